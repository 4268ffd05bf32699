// Station actions: one named action on one machine, run under the machine's
// operation gate, with transaction locks, the held station and the device lock
// that guards a press.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "device/commands.h"
#include "device/manager.h"

namespace brimal::device {

namespace {

Error heldElsewhere(int held) { return Error(strformat("工位 %d 正保持按下，请先调用该工位的 up", held)); }

// Exchanges whose outcome does not matter: unlock and "USB RELEASE".
void sendQuietly(Connection& conn, const std::string& line, Duration limit) {
  [[maybe_unused]] auto ignored = conn.command(line, limit);
}

std::string stationLine(int station, std::string_view text) {
  return strformat("STATION %d %.*s", station, static_cast<int>(text.size()), text.data());
}

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace

CommandResult responseResult(CommandResult result, const std::string& reply) {
  result.ok = startsWith(reply, "OK");
  result.data["firmware"] = reply;
  auto [fields, isOK] = parseOKFields(reply);
  if (isOK) {
    for (auto& [key, value] : fields) result.data[key] = std::move(value);
  }
  result.message = result.ok ? "执行成功" : reply;
  return result;
}

Result<std::shared_ptr<Connection>> Manager::findStation(const std::string& machineId, int station) const {
  auto found = find(machineId);
  if (!found.ok()) return found;
  if (station < 0 || station > 20) return Error("工位 ID 必须在 0 到 20 之间");
  return found;
}

Result<BuiltCommand> Manager::buildCommand(const std::string& action, const Params& params) const {
  return device::buildCommand(action, params, *random_);
}

Result<CommandResult> Manager::ExecuteAPI(const Context& ctx, const std::string& machineId, int station,
                                          const std::string& action, const Params& params) {
  auto found = findStation(machineId, station);
  if (!found.ok()) return found.err;
  if (Error e = ctx.err()) return e;
  // Keeps the connection alive while it may be removed from the registry meanwhile.
  const std::shared_ptr<Connection> conn = found.value;
  if (Error e = conn->lockOperation(ctx)) return e;
  OperationHold hold(*conn);
  // The context bounds the wait for the machine's turn: after this check no
  // exchange is interrupted, and only a caller that goes away still ends the
  // busy retries of "acquire_lock".
  if (Error e = ctx.err()) return e;
  return executeLocked(*conn, station, asciiLower(action), params, ctx);
}

Result<CommandResult> Manager::executeLocked(Connection& conn, int station, const std::string& action,
                                             const Params& params, const Context& caller) {
  auto built = buildCommand(action, params);
  if (!built.ok()) return built.err;
  const std::string& command = built.value.command;
  const std::string& token = built.value.token;

  CommandResult result;
  result.action = action;
  result.deviceId = conn.id();
  result.stationId = station;

  auto release = [&] { sendQuietly(conn, "USB RELEASE", limits_.usbRelease); };
  auto unlockAndRelease = [&] {
    sendQuietly(conn, strformat("STATION %d UNLOCK", station), limits_.lockExchange);
    release();
  };
  // The device lock before a token-less press or lift: empty when granted,
  // else the result (and error) to return.
  auto deviceLock = [&]() -> std::optional<Result<CommandResult>> {
    auto r = conn.command(strformat("STATION %d LOCK 30000", station), limits_.lockExchange);
    if (!r.ok()) return Result<CommandResult>(result, r.err);
    if (!startsWith(r.value, "OK")) return Result<CommandResult>(responseResult(result, r.value));
    return std::nullopt;
  };

  if (action == "acquire_lock") {
    const ActionSpec* spec = findAction("acquire_lock");
    auto timeout = readParam(params, *findParam(*spec, "timeout"));
    if (!timeout.ok()) return timeout.err;
    auto lease = readParam(params, *findParam(*spec, "lease"));
    if (!lease.ok()) return lease.err;

    const std::uint32_t lockToken = nextToken();
    const TimePoint deadline = Clock::now() + seconds(timeout.value);
    const auto leaseMs = static_cast<long long>(lease.value * 1000);  // the fraction is dropped
    const std::string line = strformat("STATION %d XLOCK ACQUIRE %lld %u", station, leaseMs, lockToken);
    // The queue bound of the caller's context has done its part; its
    // cancellation (the client went away, the server shuts down) ends the retries.
    const Context stay = caller.withoutOwnDeadline();
    for (;;) {
      auto r = conn.command(line, limits_.pressExchange);
      if (!r.ok()) return {result, r.err};
      if (startsWith(r.value, "OK")) {
        result.ok = true;
        result.message = "事务锁已取得";
        result.data = {{"token", std::to_string(lockToken)}, {"firmware", r.value}};
        return result;
      }
      if (!startsWith(r.value, "ERR BUSY") || Clock::now() > deadline) return responseResult(result, r.value);
      if (Error e = stay.waitFor(limits_.busyPause)) return {result, e};
    }
  }

  if (action == "release_lock") {
    auto r = conn.command(strformat("STATION %d XLOCK RELEASE %s", station, token.c_str()), limits_.lockExchange);
    release();
    if (!r.ok()) return {result, r.err};
    return responseResult(result, r.value);
  }

  if (action == "down" && token.empty()) {
    if (conn.heldAt >= 0 && conn.heldAt != station) return heldElsewhere(conn.heldAt);
    if (auto refused = deviceLock()) return *refused;
    auto r = conn.command(stationLine(station, command), limits_.pressExchange);
    if (r.ok() && startsWith(r.value, "OK")) {
      // The device lock stays on the machine until "up".
      conn.heldAt = station;
      return responseResult(result, r.value);
    }
    unlockAndRelease();
    if (!r.ok()) return {result, r.err};
    return responseResult(result, r.value);
  }

  if (action == "up" && token.empty()) {
    // "up" makes no held-station test: it also lifts a station held elsewhere.
    if (conn.heldAt < 0) {
      if (auto refused = deviceLock()) return *refused;
    }
    auto r = conn.command(stationLine(station, command), limits_.pressExchange);
    unlockAndRelease();
    conn.heldAt = -1;
    if (!r.ok()) return {result, r.err};
    return responseResult(result, r.value);
  }

  if (conn.heldAt >= 0 && conn.heldAt != station) return heldElsewhere(conn.heldAt);
  const std::string text = token.empty() ? command : "XDO " + token + " " + command;
  auto r = conn.command(stationLine(station, text), limits_.commandExchange);
  if (token.empty() && conn.heldAt < 0) release();
  if (!r.ok()) return {result, r.err};
  return responseResult(result, r.value);
}

}  // namespace brimal::device
