// The station entry shared by the preview wall's command line and the
// console's request to open a wall.
#pragma once

#include <cstdint>

namespace brimal::app {

struct PreviewStation {
  std::int64_t id = 0, width = 0, height = 0;
};

}  // namespace brimal::app
