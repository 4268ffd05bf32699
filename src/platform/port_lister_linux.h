// Serial port listing on Linux, from sysfs.
#pragma once

#include <string>
#include <vector>

#include "platform/port_lister.h"

namespace brimal::platform {

// Lists the serial ports that sysfs knows (`sysRoot`/class/tty/*/device),
// naming them under `devRoot`.
class SysfsPortLister : public PortLister {
 public:
  explicit SysfsPortLister(std::string sysRoot = "/sys", std::string devRoot = "/dev");
  Result<std::vector<PortInfo>> listPorts() override;

 private:
  std::string sysRoot_;
  std::string devRoot_;
};

}  // namespace brimal::platform
