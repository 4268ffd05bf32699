// The platform facilities this operating system uses. Serial ports are opened
// through POSIX termios (serial_port_posix.cpp).
#include "platform/port_lister.h"
#include "platform/port_lister_linux.h"

namespace brimal::platform {

std::shared_ptr<PortLister> defaultPortLister() { return std::make_shared<SysfsPortLister>(); }

}  // namespace brimal::platform
