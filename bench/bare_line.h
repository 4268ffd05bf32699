// The bare round trip of one request line on a raw serial port, the yardstick
// the command benchmarks compare against.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/serial_port.h"

namespace brimal::bench {

// Discards pending input, writes `request` and reads until a line with the answer marker.
inline Result<Duration> bareRoundTrip(platform::SerialPort& port, const std::string& request) {
  const auto start = Clock::now();
  (void)port.discardInput();
  if (Error e = port.write(request)) return e;
  std::string pending;
  char buf[512];
  for (;;) {
    auto got = port.read(buf, sizeof buf);
    if (got.err) return got.err;
    if (got.value == 0) return Error("no answer on the raw port");
    pending.append(buf, got.value);
    const auto lf = pending.find('\n');
    if (lf != std::string::npos && pending.find("0 0 ") < lf) break;
  }
  return Clock::now() - start;
}

}  // namespace brimal::bench
