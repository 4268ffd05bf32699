// A fixed-period loop for the background tasks of the device link: the
// discovery passes and the lease renewal of an exclusive run.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/context.h"

namespace brimal::device {

// The ticker's step after a tick that ended at `now` while it waited for the
// grid point `next`: a period that fell due during the tick is served at once
// (`pending`), and `next` moves to the first grid point after `now`, dropping
// the other periods that fell due meanwhile.
struct AfterTick {
  bool pending = false;
  TimePoint next;
};

inline AfterTick afterTick(TimePoint now, TimePoint next, Duration period) {
  if (now < next) return {false, next};
  return {true, next + ((now - next) / period + 1) * period};
}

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
    const AfterTick step = afterTick(Clock::now(), next, period);
    pending = step.pending;
    next = step.next;
  }
}

}  // namespace brimal::device
