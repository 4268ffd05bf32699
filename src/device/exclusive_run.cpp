// Exclusive runs: a machine held for a piece of work that does not itself talk
// to the machine, with one station under the device lock (optionally homed),
// kept alive by a lease renewal while the work runs.
#include <string>
#include <thread>
#include <utility>

#include "base/text.h"
#include "device/manager.h"
#include "device/ticker.h"

namespace brimal::device {

namespace {

// Runs a function when the scope ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

// Renews the device lock every lease period until the work context ends. A
// failed renewal ends the work context and is returned.
Error renewLease(Connection& conn, int station, const Context& work, const DeviceLimits& limits) {
  const std::string line = strformat("STATION %d LOCK KEEP", station);
  Error failure;
  everyPeriod(work, limits.leasePeriod, [&] {
    auto r = conn.command(line, limits.leaseExchange);
    Error cause = r.err;
    if (!cause && !startsWith(r.value, "OK")) cause = Error(r.value);
    if (!cause) return true;
    work.cancel();
    failure = Error::wrap("设备锁续租失败: ", cause);
    return false;
  });
  return failure;
}

}  // namespace

Result<CommandResult> Manager::RunExclusive(const Context& queueCtx, const Context& opCtx,
                                            const std::string& machineId, int station, bool home,
                                            const ExclusiveWork& work) {
  auto found = findStation(machineId, station);
  if (!found.ok()) return found.err;
  const std::shared_ptr<Connection> conn = found.value;
  if (Error e = conn->lockOperation(queueCtx)) return e;
  OperationHold hold(*conn);
  if (Error e = queueCtx.err()) return e;

  CommandResult result;
  result.action = "home";
  result.deviceId = conn->id();
  result.stationId = station;

  const std::string lockLine = strformat("STATION %d LOCK 30000", station);
  for (;;) {
    auto r = conn->command(lockLine, limits_.commandExchange);
    if (!r.ok()) return {result, r.err};
    if (startsWith(r.value, "OK")) break;
    if (!startsWith(r.value, "ERR BUSY")) return responseResult(result, r.value);
    if (Error e = queueCtx.waitFor(limits_.busyPause)) return {result, e};
  }

  // Granted: every exit from here unlocks the station and says "USB RELEASE"
  // before the gate is given back.
  ScopeExit unlock([&] {
    [[maybe_unused]] auto u = conn->command(strformat("STATION %d UNLOCK", station), limits_.lockExchange);
    [[maybe_unused]] auto r = conn->command("USB RELEASE", limits_.usbRelease);
  });
  if (Error e = queueCtx.err()) return {result, e};

  if (home) {
    auto r = conn->command(strformat("STATION %d HOME", station), limits_.commandExchange);
    if (!r.ok()) return {result, r.err};
    result = responseResult(result, r.value);
  } else {
    result.ok = true;
    result.message = "设备锁已取得";
  }
  if (!result.ok || !work) return result;
  if (Error e = opCtx.err()) return {result, e};

  const Context workCtx = Context::withCancel(opCtx);
  // A shut-down that gives up on the machine ends the work too.
  const Subscription abandoned = conn->onAbandon([&workCtx] { workCtx.cancel(); });
  Error renewalErr;  // written by the renewal task, read once it has been joined
  std::thread renewer([&] { renewalErr = renewLease(*conn, station, workCtx, limits_); });
  Error workErr;
  {
    // Ends the work context and waits for the renewal task on every way out,
    // including a renewal exchange that is already on the line.
    ScopeExit join([&] {
      workCtx.cancel();
      renewer.join();
    });
    workErr = work(workCtx);
  }
  if (renewalErr) return {result, renewalErr};
  return {result, workErr};
}

}  // namespace brimal::device
