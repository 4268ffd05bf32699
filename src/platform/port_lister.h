// The listing of the computer's serial ports. Each operating system lists them
// in a file of its own (port_lister_linux.cpp) and picks its lister in
// defaultPortLister().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace brimal::platform {

struct PortInfo {
  std::string path;  // device path, such as /dev/ttyACM0
  bool usb = false;  // the port sits on a USB device
};

class PortLister {
 public:
  virtual ~PortLister() = default;
  virtual Result<std::vector<PortInfo>> listPorts() = 0;
};

// The operating system's own lister (defined in the platform's default_platform_*.cpp).
std::shared_ptr<PortLister> defaultPortLister();

}  // namespace brimal::platform
