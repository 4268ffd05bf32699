// A device manager with one simulated machine registered, for the tests of
// station actions and exclusive runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/manager.h"
#include "sim/fixed_port_lister.h"
#include "sim/sim_machine.h"

namespace brimal::device::testing {

using namespace std::chrono_literals;

// The limit of an exchange that a test leaves unanswered on purpose: it runs
// out in full, so it is short. Give it only to the exchanges meant to go
// unanswered: an answered exchange under it may miss its answer on a loaded machine.
constexpr Duration kSilentLimit = 300ms;
// The limit of an unanswered exchange that shares its limit with exchanges the
// machine answers in the same test: long enough for those answers on a loaded
// machine, and paid in full once.
constexpr Duration kSharedSilentLimit = 5s;

// Limits for a machine that answers: only a stalled test process reaches
// them, so a slow pseudo-terminal round trip under the sanitizers or a busy
// machine never turns into a timeout. A test that wants an exchange to go
// unanswered sets that exchange's limit to kSilentLimit.
inline DeviceLimits fastLimits() {
  DeviceLimits l;
  l.readTimeout = 20ms;
  l.identify = 30s;
  l.refreshQuery = 30s;
  l.lockExchange = 30s;
  l.pressExchange = 30s;
  l.commandExchange = 30s;
  l.usbRelease = 30s;
  l.leaseExchange = 30s;
  return l;
}

class SimRig {
 public:
  static constexpr const char* kId = "SIM00001";

  explicit SimRig(DeviceLimits limits = fastLimits())
      : lister_(std::make_shared<sim::FixedPortLister>()),
        manager_(lister_, limits, platform::openSerialPort, seededRandomSource(7)) {
    lister_->setPaths({sim_.path()});
    EXPECT_FALSE(manager_.ScanNow());
    EXPECT_EQ(manager_.List().size(), 1u) << "simulated machine not registered";
    // The sim counts an answer once it is written, which may be after the
    // manager has read it: settled, answered() counts only a test's own requests.
    EXPECT_TRUE(sim_.waitAnswered(sim_.requests().size(), 30s));
    sim_.clearLog();
  }

  sim::SimMachine& sim() { return sim_; }
  Manager& manager() { return manager_; }

  Result<CommandResult> exec(int station, const std::string& action, const Params& params = {},
                             const Context& ctx = Context::background()) {
    return manager_.ExecuteAPI(ctx, kId, station, action, params);
  }

 private:
  sim::SimMachine sim_;
  std::shared_ptr<sim::FixedPortLister> lister_;
  Manager manager_;
};

}  // namespace brimal::device::testing
