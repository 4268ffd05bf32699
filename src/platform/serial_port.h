// Serial ports: open by device path at 115200 8N1 with DTR and RTS de-asserted,
// read with a timeout, write, discard pending input, close. POSIX systems open
// them in serial_port_posix.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace brimal::platform
