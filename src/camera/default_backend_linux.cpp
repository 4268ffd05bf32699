// The camera control channel this operating system uses.
#include "camera/uvc_backend.h"
#include "camera/uvc_backend_linux.h"

namespace brimal::camera {

std::unique_ptr<UvcBackend> defaultUvcBackend() { return std::make_unique<LinuxUvcBackend>(); }

}  // namespace brimal::camera
