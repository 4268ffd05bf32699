// Time limits and thresholds of the device link. The defaults are the shipped
// values; tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"

namespace brimal::device {

using namespace std::chrono_literals;

struct DeviceLimits {
  // Serial line.
  std::chrono::milliseconds readTimeout = 100ms;  // one read returns after at most this long
  std::size_t readSize = 512;                     // bytes per read
  std::size_t pendingInputCap = 64 * 1024;        // unterminated input kept while waiting for a line

  // Exchanges of the registry.
  Duration identify = 2500ms;      // "DEVICE INFO"
  Duration refreshQuery = 2s;      // "STATION LIST", "STATION INFO", "LOCK KEEP" of a held station
  Duration rename = 2s;            // "NAME SET"
  Duration usbRelease = 5s;        // "USB RELEASE"

  // Discovery.
  Duration scanInterval = 3s;
  int missingScansToRemove = 3;        // removed on this many consecutive passes without the port
  int refreshTimeoutsTolerated = 90;   // removed on the next consecutive refresh timeout

  // Shut-down. Manager::Close lets the running operations and the closing
  // "USB RELEASE" of every machine go on this long, then abandons the
  // exchanges still waiting on a machine. Short: the HTTP server has already
  // given its requests their grace by then.
  Duration closeGrace = 500ms;

  // Station actions.
  Duration lockExchange = 10s;     // device lock, unlock, transaction-lock release
  Duration pressExchange = 35s;    // press, lift, transaction-lock attempt
  Duration commandExchange = 180s; // every other station command; the exclusive run's lock and homing
  Duration busyPause = 100ms;      // between busy replies

  // Exclusive runs.
  Duration leasePeriod = 2s;       // lock renewal period
  Duration leaseExchange = 5s;     // "LOCK KEEP" during the work
};

}  // namespace brimal::device
