// Discovery in brimal-harness while a machine is busy: its scan loop never
// waits for a machine's running command.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "harness/harness_process.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

namespace brimal::harness_test {
namespace {

using namespace std::chrono_literals;
using api::test::RawClient;
using api::test::rawRequest;

sim::SimOptions machineAt(std::string id, std::string link) {
  sim::SimOptions o;
  o.id = std::move(id);
  o.linkPath = std::move(link);
  return o;
}

// A machine is kept busy by a command it never answers (its limit is 180 s).
// Its id then shows up on another port, which replaces it, while a new machine
// is plugged in; the ports are named so that the pass meets the replacement
// first. The new machine is still found by the next passes.
TEST(HarnessDiscovery, ABusyMachineReplacedMeanwhileDoesNotHideANewOne) {
  const std::string dir = ::testing::TempDir() + "brimal_busy_scan_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  sim::SimMachine busy(machineAt("BUSY0001", dir + "/a-busy"));
  busy.always("STATION 1 HOME", sim::Reply::silence());

  HarnessProcess harness({"--listen", "127.0.0.1:0", "--serial", dir + "/a-busy", "--serial", dir + "/b-twin",
                          "--serial", dir + "/c-new"});
  const int port = harness.waitListening();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(waitRegistered(port, "BUSY0001"));
  RawClient waiting(port);
  ASSERT_TRUE(waiting.send(rawRequest("GET", "/BUSY0001/1/home", port)));
  ASSERT_TRUE(busy.waitForRequest("STATION 1 HOME", HarnessProcess::kWait).has_value());

  const auto plugged = Clock::now();
  sim::SimMachine twin(machineAt("BUSY0001", dir + "/b-twin"));
  sim::SimMachine fresh(machineAt("NEW00003", dir + "/c-new"));
  const bool found = waitRegistered(port, "NEW00003");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - plugged);
  std::printf("new machine listed %lld ms after it was plugged in\n", static_cast<long long>(took.count()));
  RecordProperty("plugged_to_listed_ms", std::to_string(took.count()));
  EXPECT_TRUE(found) << "the scan waited for the busy machine";
  EXPECT_TRUE(twin.waitForRequest("DEVICE INFO", HarnessProcess::kWait).has_value());

  EXPECT_EQ(harness.stop(SIGTERM), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimal::harness_test
