// The fixed-period loop's schedule, on made-up time points.
#include "device/ticker.h"

#include <gtest/gtest.h>

namespace brimal::device {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, ASlowTickKeepsOneMissedPeriodAndTheGrid) {
  const Duration period = 500ms;
  const TimePoint start{};  // the grid: start + k * period
  const TimePoint due = start + period;
  struct Case {
    const char* name;
    Duration tickEnd;  // when the tick that began at `due` ended, from start
    bool wantPending;
    Duration wantNext;  // from start
  };
  const Case cases[] = {
      {"a quick tick waits for the next grid point", 600ms, false, 1000ms},
      {"ending just before the next point", 999ms, false, 1000ms},
      {"ending on the next point serves it at once", 1000ms, true, 1500ms},
      // Due at 1000 and 1500: the first is served at once, the second dropped, 2000 on time.
      {"a tick of 2.25 periods", 1625ms, true, 2000ms},
      {"a very slow tick still keeps only one", 10'100ms, true, 10'500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AfterTick step = afterTick(start + c.tickEnd, due + period, period);
    EXPECT_EQ(step.pending, c.wantPending);
    EXPECT_EQ(step.next - start, c.wantNext);
  }
}

}  // namespace
}  // namespace brimal::device
