// A fixed-period loop for the background tasks of the device link: the
// discovery passes and the lease renewal of an exclusive run.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/context.h"

namespace brimal::device {

// Calls `tick` on a fixed grid of `period` counted from now, until `ctx` ends
// or `tick` returns false. Like a ticker with a one-slot buffer: a period that
// falls due while `tick` runs is served right after it; further ones that fell
// due meanwhile are dropped.
template <class Tick>
void everyPeriod(const Context& ctx, Duration period, Tick&& tick) {
  period = std::max<Duration>(period, std::chrono::milliseconds(1));
  TimePoint next = Clock::now() + period;
  bool pending = false;
  for (;;) {
    if (pending) {
      if (ctx.done()) return;
      pending = false;
    } else {
      if (ctx.waitUntil(next)) return;
      next += period;
    }
    if (!tick()) return;
    const TimePoint now = Clock::now();
    if (now >= next) {
      pending = true;
      next += ((now - next) / period + 1) * period;
    }
  }
}

}  // namespace brimal::device
