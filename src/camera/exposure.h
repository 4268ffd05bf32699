// Camera exposure control of a USB Video Class camera chosen by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace brimal::camera {

class UvcBackend;

// Exposure times are in the UVC unit of 100 µs.
struct ExposureControl {
  bool supported = false;
  bool manual = false;
  std::int64_t value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  std::int64_t defaultValue = 0;  // JSON key "default"
  std::vector<std::int64_t> values;  // left out of JSON when empty
};

// The camera has no gain control that is driven; only the zero value is reported.
struct GainControl {
  bool supported = false;
  bool automatic = false;
  std::int64_t value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  std::int64_t defaultValue = 0;  // JSON key "default"
};

// Reads the exposure control of the camera called `name`.
Result<ExposureControl> GetExposure(const std::string& name);
// Sets automatic exposure, or manual exposure with the given time.
Error SetExposure(const std::string& name, bool manual, std::int64_t value);

// The same over a given control channel backend (the two above use the
// platform's own).
Result<ExposureControl> GetExposure(UvcBackend& backend, const std::string& name);
Error SetExposure(UvcBackend& backend, const std::string& name, bool manual, std::int64_t value);

}  // namespace brimal::camera
