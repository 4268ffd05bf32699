// Serial ports: open by device path at 115200 8N1 with DTR and RTS de-asserted,
// read with a timeout, write, discard pending input, close; and the listing of
// the computer's serial ports.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimal::platform {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // A read returns what has arrived, or no bytes and no error once this much time has passed.
  virtual Error setReadTimeout(std::chrono::milliseconds timeout) = 0;
  // Reads up to `n` bytes. A hang-up of the line is an error, never silence.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Writes all of `data`.
  virtual Error write(std::string_view data) = 0;
  // Drops input that has arrived but was not read.
  virtual Error discardInput() = 0;
  virtual Error close() = 0;
};

// Opens the port at `path` (115200 baud, 8 data bits, no parity, 1 stop bit,
// DTR and RTS de-asserted, close-on-exec). Pseudo-terminals are accepted.
Result<std::unique_ptr<SerialPort>> openSerialPort(const std::string& path);

struct PortInfo {
  std::string path;  // device path, such as /dev/ttyACM0
  bool usb = false;  // the port sits on a USB device
};

class PortLister {
 public:
  virtual ~PortLister() = default;
  virtual Result<std::vector<PortInfo>> listPorts() = 0;
};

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
