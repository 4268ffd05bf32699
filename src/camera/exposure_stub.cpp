// Placeholder until the UVC control core lands.
#include "camera/exposure.h"

namespace brimal::camera {

Result<ExposureControl> GetExposure(const std::string&) { return Error("camera control unavailable"); }
Error SetExposure(const std::string&, bool, std::int64_t) { return Error("camera control unavailable"); }

}  // namespace brimal::camera
