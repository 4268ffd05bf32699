// Shutting brimal-harness down while machines misbehave: SIGTERM ends the
// process within a few seconds whatever the machines do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness_process.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

namespace brimal::harness_test {
namespace {

using namespace std::chrono_literals;
using api::test::RawClient;
using api::test::rawRequest;

// A request waits on a machine that went silent in the middle of a long
// command (its limit is 180 s). SIGTERM ends the process all the same: after
// the shut-down grace the exchange is abandoned and nothing more is said to
// that machine, while a healthy machine still gets its "USB RELEASE".
TEST(HarnessShutdown, ARequestWaitingOnASilentMachineDoesNotHoldTheExit) {
  sim::SimOptions silentOptions;
  silentOptions.id = "MUTE0001";
  sim::SimMachine silent(silentOptions);
  sim::SimOptions healthyOptions;
  healthyOptions.id = "FINE0002";
  sim::SimMachine healthy(healthyOptions);
  silent.always("STATION 1 HOME", sim::Reply::silence());

  HarnessProcess harness({"--listen", "127.0.0.1:0", "--serial", silent.path(), "--serial", healthy.path()});
  const int port = harness.waitListening();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(waitRegistered(port, "MUTE0001"));
  ASSERT_TRUE(waitRegistered(port, "FINE0002"));

  RawClient waiting(port);
  ASSERT_TRUE(waiting.send(rawRequest("GET", "/MUTE0001/1/home", port)));
  ASSERT_TRUE(silent.waitForRequest("STATION 1 HOME", HarnessProcess::kWait).has_value());
  const std::size_t sent = silent.lines().size();

  const auto start = Clock::now();
  const int status = harness.stop(SIGTERM);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("SIGTERM to exit with a request waiting on a silent machine: %lld ms\n",
              static_cast<long long>(took.count()));
  RecordProperty("sigterm_to_exit_ms", std::to_string(took.count()));
  EXPECT_EQ(status, 0) << "brimal-harness did not exit while the silent command's limit ran";

  EXPECT_EQ(silent.lines().size(), sent);  // abandoned: no "USB RELEASE" after the command
  EXPECT_TRUE(healthy.waitForRequest("USB RELEASE", HarnessProcess::kWait).has_value());
}

}  // namespace
}  // namespace brimal::harness_test
