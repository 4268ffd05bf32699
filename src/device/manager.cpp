/*
 * Keeps the registry of connected machines, keyed both by machine id and by port path under mu_.
 * Each discovery pass lists the serial ports, drops registrations whose port has gone missing long
 * enough, refreshes known connections, and opens, refreshes and registers new ones. Unregistered
 * connections go through retire, which closes them on closer threads tracked in retiring_. Close
 * unregisters everything and drainRetiring waits for those threads, abandoning the machines still
 * busy after the grace. Refresh and Rename take a connection's operation gate, so they never
 * interleave with a station action.
 */
#include "device/manager.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/text.h"
#include "device/ticker.h"

namespace brimal::device {

namespace {

// A signed decimal integer (leading zeros allowed) within the range of int.
bool parseStationNumber(std::string_view s, int& out) {
  // The value is read into 64 bits first, so a number past int's range, such as 3000000000, is
  // refused instead of wrapping.
  std::int64_t v = 0;
  if (!parseInteger(s, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool validNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Device describe(const Connection& conn) {
  Device d;
  d.id = conn.id();
  // Keeps the last four characters, e.g. id "A1B2C3D4" gives "C3D4"; an id of four or fewer
  // characters is kept whole.
  d.shortId = d.id.size() <= 4 ? d.id : d.id.substr(d.id.size() - 4);
  d.name = conn.name();
  // Falls back to the short id when the name is empty or is the default "Brimal-" plus short id in
  // any case, e.g. name "brimal-c3d4" with short id "C3D4" shows "C3D4".
  d.displayName = d.name.empty() || toUpper(d.name) == toUpper("Brimal-" + d.shortId) ? d.shortId : d.name;
  d.port = conn.portPath();
  d.connected = true;
  d.stations = conn.stations();
  return d;
}

}  // namespace

// A function-local static, so every caller gets the same object that shouldRemoveAfterRefresh
// tests with is().
const Error& errRefreshBusy() {
  static const Error err("设备正在执行命令，跳过状态刷新");
  return err;
}

Manager::Manager(std::shared_ptr<platform::PortLister> lister, DeviceLimits limits, PortOpener opener,
                 std::shared_ptr<RandomSource> random)
    : lister_(std::move(lister)), limits_(limits), opener_(std::move(opener)), random_(std::move(random)) {}

Manager::~Manager() {
  Close();
  // Close has already cancelled the loop context, so this join waits for at most the pass under
  // way.
  if (loop_.joinable()) loop_.join();
  // A pass that was under way during Close may have handed over connections since.
  drainRetiring(Duration::zero());
}

void Manager::Start(const Context& ctx) {
  // Starts once: a second call while the loop exists, or any call after Close, does nothing.
  if (loop_.joinable() || closed_.load()) return;
  loopCtx_ = Context::withCancel(ctx);
  loop_ = std::thread([this, loopCtx = *loopCtx_] { scanLoop(loopCtx); });
}

void Manager::scanLoop(Context ctx) {
  (void)ScanNow();
  // Ticks fall on a fixed grid from the end of the first pass.
  everyPeriod(ctx, limits_.scanInterval, [this] {
    (void)ScanNow();
    return true;
  });
}

void Manager::Close() {
  if (loopCtx_) loopCtx_->cancel();
  std::vector<std::shared_ptr<Connection>> taken;
  {
    std::unique_lock lock(mu_);
    // From now on a discovery pass registers nothing (see ScanNow).
    closed_.store(true);
    // The connections are collected under the lock but retired after it is released, so closing a
    // machine never holds mu_.
    for (auto& [id, conn] : connections_) taken.push_back(conn);
    connections_.clear();
    byPort_.clear();
  }
  // The machines close side by side: one that has gone silent delays no other.
  for (auto& conn : taken) retire(std::move(conn), true);
  drainRetiring(limits_.closeGrace);
}

void Manager::retire(std::shared_ptr<Connection> conn, bool sayRelease) {
  // Without the closing release, an idle connection is closed right here on the caller's thread
  // and nothing is tracked.
  if (!sayRelease && conn->closeIfIdle()) return;
  conn->markClosing();
  bool abandon = false;
  {
    std::lock_guard lock(retireMu_);
    // Reaps finished closers first, so retiring_ holds only entries still closing plus the new
    // one.
    for (auto it = retiring_.begin(); it != retiring_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->closer.join();
      it = retiring_.erase(it);
    }
    abandon = abandonAll_;
    // std::list keeps this entry's address fixed while others are erased, so the closer thread can
    // set done through the reference.
    Retiring& entry = retiring_.emplace_back();
    entry.conn = conn;
    entry.closer = std::thread([this, &entry, conn, sayRelease] {
      if (sayRelease) {
        conn->safeClose();
      } else {
        conn->closeWhenIdle();
      }
      std::lock_guard done(retireMu_);
      entry.done = true;
      retireCv_.notify_all();
    });
  }
  // Read under retireMu_: a connection retired after the grace has passed is abandoned at once
  // instead of waiting.
  if (abandon) conn->abandon();
}

bool Manager::retiringPort(const std::string& path) {
  std::lock_guard lock(retireMu_);
  return std::any_of(retiring_.begin(), retiring_.end(),
                     [&](const Retiring& r) { return !r.done && r.conn->portPath() == path; });
}

void Manager::drainRetiring(Duration grace) {
  std::unique_lock lock(retireMu_);
  auto allDone = [&] { return std::all_of(retiring_.begin(), retiring_.end(), [](const Retiring& r) { return r.done; }); };
  // With a zero grace this only checks once whether every closer has finished.
  if (!retireCv_.wait_for(lock, grace, allDone)) {
    // Past the grace: every exchange still waiting on a machine ends now, so
    // the operations give their gates back and the closers finish.
    abandonAll_ = true;
    std::vector<std::shared_ptr<Connection>> waiting;
    for (const Retiring& r : retiring_) {
      if (!r.done) waiting.push_back(r.conn);
    }
    // The lock is released while abandoning, because closer threads need retireMu_ to mark
    // themselves done.
    lock.unlock();
    for (const auto& conn : waiting) conn->abandon();
    lock.lock();
    retireCv_.wait(lock, allDone);
  }
  // Every entry is done here, so these joins return without waiting on a machine.
  for (Retiring& r : retiring_) r.closer.join();
  retiring_.clear();
}

std::vector<Device> Manager::List() const {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::shared_lock lock(mu_);
    conns.reserve(connections_.size());
    for (const auto& [id, conn] : connections_) conns.push_back(conn);
  }
  std::vector<Device> out;
  out.reserve(conns.size());
  for (const auto& conn : conns) out.push_back(describe(*conn));
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.id < b.id; });
  return out;
}

Error Manager::ScanNow() {
  // Serialises passes started by the loop and by direct callers of ScanNow.
  std::lock_guard scan(scanMu_);
  Result<std::vector<platform::PortInfo>> ports = lister_->listPorts();
  // A failed listing ends the pass before any registration is dropped.
  if (ports.err) return ports.err;

  std::set<std::string> candidates;
  for (const platform::PortInfo& p : ports.value) {
    // A std::set removes duplicate paths and visits ports in sorted order.
    if (p.usb || looksLikeUSBPort(p.path)) candidates.insert(p.path);
  }

  std::vector<std::shared_ptr<Connection>> missing;
  {
    std::unique_lock lock(mu_);
    for (auto it = byPort_.begin(); it != byPort_.end();) {
      std::shared_ptr<Connection> conn = it->second;
      // With missingScansToRemove 3, a port absent on three consecutive passes is dropped on the
      // third; any pass that sees it resets the count.
      if (!shouldRemoveAfterMissingScan(*conn, candidates.count(it->first) > 0, limits_)) {
        ++it;
        continue;
      }
      it = byPort_.erase(it);
      auto byId = connections_.find(conn->id());
      // The id entry is erased only if it still points at this object; the same id may already map
      // to a newer connection on another port.
      if (byId != connections_.end() && byId->second == conn) connections_.erase(byId);
      missing.push_back(std::move(conn));
    }
  }
  // Retired without the release, so each is closed once its gate is free.
  for (auto& conn : missing) retire(std::move(conn), false);

  for (const std::string& path : candidates) {
    // Once the manager is closed, a pass under way visits no further port.
    if (closed_.load()) break;
    std::shared_ptr<Connection> known;
    {
      std::shared_lock lock(mu_);
      auto it = byPort_.find(path);
      if (it != byPort_.end()) known = it->second;
    }
    if (known) {
      // A dead line is dropped at once, even while requests keep its gate
      // busy (a refresh would only find it busy); the machine is opened
      // afresh on a later pass.
      if (known->lineFailed()) {
        remove(known);
        continue;
      }
      Error err = refresh(*known);
      if (shouldRemoveAfterRefresh(*known, err, limits_)) remove(known);
      continue;
    }
    // A port whose earlier connection is still closing (it waits for a
    // running operation) is opened once that connection has closed.
    if (retiringPort(path)) continue;

    Result<std::shared_ptr<Connection>> opened = openConnection(path, limits_, opener_);
    if (opened.err) continue;
    std::shared_ptr<Connection> conn = std::move(opened.value);
    // A connection that cannot be refreshed is closed and never registered; a later pass tries the
    // port again.
    if (refresh(*conn)) {
      conn->close();
      continue;
    }
    std::shared_ptr<Connection> older;
    bool registered = false;
    {
      std::unique_lock lock(mu_);
      // Checked again under mu_, since Close may have run after the check at the top of the loop.
      if (!closed_.load()) {
        auto it = connections_.find(conn->id());
        // The same machine id on another port replaces the older connection; the older port entry
        // is removed only if it still points there.
        if (it != connections_.end()) {
          older = it->second;
          auto port = byPort_.find(older->portPath());
          if (port != byPort_.end() && port->second == older) byPort_.erase(port);
        }
        connections_[conn->id()] = conn;
        byPort_[path] = conn;
        registered = true;
      }
    }
    if (older) retire(std::move(older), false);
    // Closed meanwhile: the machine is closed as the shut-down closes every other one.
    if (!registered) conn->safeClose();
  }
  return {};
}

Error Manager::refresh(Connection& conn) {
  // Refresh never waits for the gate: a busy machine returns errRefreshBusy, which neither counts
  // against it nor resets its timeout count.
  if (!conn.tryLockOperation()) return errRefreshBusy();
  OperationHold hold(conn);

  // Renews the lock of a held station; a reply other than OK means the machine no longer holds it,
  // so the held mark is cleared.
  if (conn.heldAt >= 0) {
    Result<std::string> keep = conn.command(strformat("STATION %d LOCK KEEP", conn.heldAt), limits_.refreshQuery);
    if (keep.err) return keep.err;
    if (!startsWith(keep.value, "OK")) conn.heldAt = -1;
  }

  Result<std::string> list = conn.command("STATION LIST", limits_.refreshQuery);
  if (list.err) return list.err;
  constexpr std::string_view kPrefix = "OK stations=";
  if (!startsWith(list.value, kPrefix)) return Error("读取工位失败: " + list.value);

  std::vector<int> numbers;
  // Entries are separated by ";" and fields by ":"; an entry counts only with exactly four fields,
  // a third field of "1" and a numeric first field, e.g. "1:a:1:b;2:a:0:b" queries station 1 only.
  std::string_view rest = std::string_view(list.value).substr(kPrefix.size());
  if (!rest.empty()) {
    for (const std::string& entry : split(rest, ";")) {
      std::vector<std::string> parts = split(entry, ":");
      int number = 0;
      if (parts.size() != 4 || parts[2] != "1" || !parseStationNumber(parts[0], number)) continue;
      numbers.push_back(number);
    }
  }

  std::vector<Station> stations;
  stations.reserve(numbers.size());
  for (int number : numbers) {
    Result<std::string> info = conn.command(strformat("STATION INFO %d", number), limits_.refreshQuery);
    // Any failed INFO ends the refresh before setStations, so the stored stations stay as they
    // were.
    if (info.err) return info.err;
    auto [kv, ok] = parseOKFields(info.value);
    if (!ok) return Error(strformat("读取工位 %d 失败: %s", number, info.value.c_str()));
    Station st;
    st.id = number;
    if (auto it = kv.find("res"); it != kv.end()) st.resolution = it->second;
    auto flag = [&](const char* key) {
      auto it = kv.find(key);
      return it != kv.end() && it->second == "1";
    };
    st.xyCalibrated = flag("xy");
    st.zCalibrated = flag("z");
    stations.push_back(std::move(st));
  }
  std::stable_sort(stations.begin(), stations.end(), [](const Station& a, const Station& b) { return a.id < b.id; });
  conn.setStations(std::move(stations));
  return {};
}

void Manager::remove(const std::shared_ptr<Connection>& conn) {
  {
    std::unique_lock lock(mu_);
    auto byId = connections_.find(conn->id());
    if (byId != connections_.end() && byId->second == conn) connections_.erase(byId);
    auto port = byPort_.find(conn->portPath());
    if (port != byPort_.end() && port->second == conn) byPort_.erase(port);
  }
  retire(conn, true);
}

Result<std::shared_ptr<Connection>> Manager::find(const std::string& id) const {
  // The key is trimmed and upper-cased; an exact id match wins, otherwise the key must be the
  // ending of exactly one id, e.g. "c3d4" finds "A1B2C3D4" unless another id also ends in "C3D4".
  const std::string key = toUpper(trimSpace(id));
  std::shared_lock lock(mu_);
  if (auto it = connections_.find(key); it != connections_.end()) return it->second;
  std::shared_ptr<Connection> match;
  int matches = 0;
  for (const auto& [connId, conn] : connections_) {
    if (!endsWith(connId, key)) continue;
    ++matches;
    match = conn;
  }
  if (matches == 0) return Error(strformat("机器 %s 未连接", key.c_str()));
  if (matches > 1) return Error(strformat("机器 ID %s 不唯一，请使用完整 ID", key.c_str()));
  return match;
}

Error Manager::Rename(const std::string& id, const std::string& name) {
  const std::string trimmed = trimSpace(name);
  // The length is counted in bytes after trimming; the allowed characters below are all
  // single-byte.
  if (trimmed.empty() || trimmed.size() > 20) return Error("名称长度必须为 1 到 20 个字符");
  if (!std::all_of(trimmed.begin(), trimmed.end(), validNameChar)) {
    return Error("名称只能包含字母、数字、短横线和下划线");
  }
  Result<std::shared_ptr<Connection>> found = find(id);
  if (found.err) return found.err;
  Connection& conn = *found.value;
  // Waits for the gate with the background context, so a rename waits as long as any running
  // operation.
  if (Error err = conn.lockOperation(Context::background())) return err;
  OperationHold hold(conn);
  Result<std::string> reply = conn.command("NAME SET " + trimmed, limits_.rename);
  if (reply.err) return reply.err;
  if (!parseOKFields(reply.value).second) return Error(reply.value);
  conn.setName(trimmed);
  return {};
}

bool shouldRemoveAfterRefresh(Connection& conn, const Error& result, const DeviceLimits& limits) {
  // A busy refresh leaves both the decision and the timeout count as they were.
  if (result.is(errRefreshBusy())) return false;
  if (!result) {
    conn.refreshTimeouts = 0;
    return false;
  }
  if (result.is(errResponseTimeout())) {
    ++conn.refreshTimeouts;
    // With refreshTimeoutsTolerated 90, the 91st consecutive timeout removes the connection; any
    // other error removes it at once.
    return conn.refreshTimeouts > limits.refreshTimeoutsTolerated;
  }
  conn.refreshTimeouts = 0;
  return true;
}

bool shouldRemoveAfterMissingScan(Connection& conn, bool present, const DeviceLimits& limits) {
  if (present) {
    conn.missingScans = 0;
    return false;
  }
  ++conn.missingScans;
  return conn.missingScans >= limits.missingScansToRemove;
}

bool looksLikeUSBPort(std::string_view name) {
  // Case-insensitive substring test, e.g. "/dev/ttyACM0" lowers to contain "ttyacm".
  const std::string lower = asciiLower(name);
  for (std::string_view needle : {"usbmodem", "usbserial", "wchusb", "ttyacm", "ttyusb"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace brimal::device
