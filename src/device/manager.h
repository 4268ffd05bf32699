// The device registry: discovery, refresh, lookup, listing, renaming, and the
// station actions and exclusive runs that go through a machine's operation gate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "device/command_result.h"
#include "device/commands.h"
#include "device/connection.h"
#include "device/limits.h"
#include "platform/port_lister.h"
#include "platform/serial_port.h"

namespace brimal::device {

// "设备正在执行命令，跳过状态刷新": a refresh found the operation gate taken.
const Error& errRefreshBusy();

struct CameraBinding {
  std::string id;
  std::string name;
};

struct Device {
  std::string id;
  std::string shortId;
  std::string name;
  std::string displayName;
  std::string port;
  bool connected = true;
  std::vector<Station> stations;
  std::optional<CameraBinding> camera;  // never filled here
};

// The work of an exclusive run; gets the work context.
using ExclusiveWork = std::function<Error(const Context& work)>;

class Manager {
 public:
  // NewManager: empty registry, token counter at 100000000, loop not started.
  explicit Manager(std::shared_ptr<platform::PortLister> lister = platform::defaultPortLister(),
                   DeviceLimits limits = {}, PortOpener opener = platform::openSerialPort,
                   std::shared_ptr<RandomSource> random = defaultRandomSource());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Start(const Context& ctx);
  void Close();
  std::vector<Device> List() const;
  Error ScanNow();
  Error Rename(const std::string& id, const std::string& name);

  // Station actions.
  Result<CommandResult> ExecuteAPI(const Context& ctx, const std::string& machineId, int station,
                                   const std::string& action, const Params& params);
  // `caller` is the context of the request: once the turn has come only its
  // cancellation (the caller went away) still counts, and only for the busy
  // retries of "acquire_lock".
  Result<CommandResult> executeLocked(Connection& conn, int station, const std::string& action,
                                      const Params& params, const Context& caller = Context::background());
  Result<BuiltCommand> buildCommand(const std::string& action, const Params& params) const;

  // Exclusive run: lock a station (and home it), run `work` with lease renewal, unlock.
  Result<CommandResult> RunExclusive(const Context& queueCtx, const Context& opCtx, const std::string& machineId,
                                     int station, bool home, const ExclusiveWork& work);

  Result<std::shared_ptr<Connection>> find(const std::string& id) const;
  Error refresh(Connection& conn);
  // Unregisters the connection and closes it with safeClose, off the caller's path.
  void remove(const std::shared_ptr<Connection>& conn);

  // Draws the next transaction-lock token.
  std::uint32_t nextToken() { return token_.fetch_add(1) + 1; }

  const DeviceLimits& limits() const { return limits_; }

 private:
  void scanLoop(Context ctx);
  // Closes an unregistered connection once its gate is free, without waiting
  // here: closeWhenIdle at once when the gate is free, else on a closer
  // thread; safeClose always on a closer thread.
  void retire(std::shared_ptr<Connection> conn, bool sayRelease);
  // A connection on `path` is still being closed.
  bool retiringPort(const std::string& path);
  // Waits for the closer threads; after `grace` abandons the machines they still wait on.
  void drainRetiring(Duration grace);
  // The machine `machineId` for an action on `station`: fails when the
  // machine is unknown, then when the station number is out of range.
  Result<std::shared_ptr<Connection>> findStation(const std::string& machineId, int station) const;

  const std::shared_ptr<platform::PortLister> lister_;
  const DeviceLimits limits_;
  const PortOpener opener_;
  const std::shared_ptr<RandomSource> random_;

  mutable std::shared_mutex mu_;  // the registry lock
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::map<std::string, std::shared_ptr<Connection>> byPort_;
  std::mutex scanMu_;  // one discovery pass at a time
  std::optional<Context> loopCtx_;
  std::thread loop_;
  std::atomic<std::uint32_t> token_{100000000};
  std::atomic<bool> closed_{false};

  struct Retiring {
    std::shared_ptr<Connection> conn;
    std::thread closer;
    bool done = false;
  };
  std::mutex retireMu_;  // guards retiring_ and abandonAll_
  std::condition_variable retireCv_;
  std::list<Retiring> retiring_;
  bool abandonAll_ = false;  // the shut-down's grace has passed: closers abandon their machines at once
};

// Whether a refresh result or a missing port ends a connection's registration.
bool shouldRemoveAfterRefresh(Connection& conn, const Error& result, const DeviceLimits& limits);
bool shouldRemoveAfterMissingScan(Connection& conn, bool present, const DeviceLimits& limits);
// The port-name test for serial ports that do not report USB.
bool looksLikeUSBPort(std::string_view name);

// Turns a machine's reply into a result (the reply-to-result rule).
CommandResult responseResult(CommandResult result, const std::string& reply);

}  // namespace brimal::device
