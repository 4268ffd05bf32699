// Station entry of a preview wall: the argument of App.OpenAllStationPreviews
// and an entry of the wall's configuration.
#pragma once

#include <cstdint>

namespace brimal::app {

struct PreviewStation {
  std::int64_t id = 0;      // station number
  std::int64_t width = 0;   // pixel size of the station's image
  std::int64_t height = 0;
};

}  // namespace brimal::app
