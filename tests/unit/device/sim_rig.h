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

// Limits small enough that a silent machine costs a test little time, yet far
// above a pseudo-terminal round trip under the sanitizers.
inline DeviceLimits fastLimits() {
  DeviceLimits l;
  l.readTimeout = 20ms;
  l.lockExchange = 2s;
  l.pressExchange = 2s;
  l.commandExchange = 2s;
  l.usbRelease = 2s;
  l.leaseExchange = 2s;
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
