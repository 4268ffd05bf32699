#include "device/connection.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace brimal::device {

namespace {

constexpr std::string_view kMarker = "0 0 ";

// Cuts every complete line off `pending` and returns the payload of the first
// one that carries the answer marker, if any.
bool takeAnswer(std::string& pending, std::string& payload) {
  std::size_t start = 0;
  bool found = false;
  while (!found) {
    std::size_t lf = pending.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line(pending.data() + start, lf - start);
    start = lf + 1;
    // Trimming also takes the carriage return of a CRLF line.
    std::string text = trimSpace(line);
    std::size_t at = text.find(kMarker);
    if (at == std::string::npos) continue;
    payload = trimSpace(std::string_view(text).substr(at + kMarker.size()));
    found = true;
  }
  pending.erase(0, start);
  return found;
}

}  // namespace

const Error& errResponseTimeout() {
  static const Error err("设备响应超时");
  return err;
}

const Error& errConnectionClosing() {
  static const Error err("设备连接正在关闭");
  return err;
}

Connection::Connection(std::string portPath, std::unique_ptr<platform::SerialPort> port, const DeviceLimits& limits)
    : portPath_(std::move(portPath)), port_(std::move(port)), limits_(limits) {}

Connection::~Connection() = default;

Result<std::string> Connection::command(std::string_view line, Duration limit) {
  std::lock_guard io(ioMu_);
  if (abandoned_.load()) return Result<std::string>(std::string(), errConnectionClosing());
  (void)port_->discardInput();
  std::string request(line);
  request.push_back('\n');
  if (Error err = port_->write(request)) {
    lineFailed_.store(true);
    return Result<std::string>(std::string(), err);
  }

  const TimePoint deadline = Clock::now() + limit;
  std::string buf(std::max<std::size_t>(limits_.readSize, 1), '\0');
  std::string pending;
  std::string payload;
  while (Clock::now() < deadline) {
    if (abandoned_.load()) return Result<std::string>(std::string(), errConnectionClosing());
    Result<std::size_t> got = port_->read(buf.data(), buf.size());
    if (got.err) {
      lineFailed_.store(true);
      return Result<std::string>(std::string(), got.err);
    }
    if (got.value == 0) continue;
    pending.append(buf.data(), std::min(got.value, buf.size()));
    if (takeAnswer(pending, payload)) return payload;
    // What is left holds no line feed. Keep only its newest bytes: the end of
    // an over-long line is where an answer would still be found.
    if (pending.size() > limits_.pendingInputCap) pending.erase(0, pending.size() - limits_.pendingInputCap);
  }
  return Result<std::string>(std::string(), errResponseTimeout());
}

Error Connection::acquireOperation(const Context& ctx) {
  if (Error err = ctx.err()) return err;
  // The subscription wakes this waiter when the context ends. It is made before
  // the gate's lock is taken (it may run at once) and ends after it is released.
  Subscription wake = ctx.onDone([this] {
    std::lock_guard lock(gateMu_);
    gateCv_.notify_all();
  });
  std::unique_lock lock(gateMu_);
  for (;;) {
    if (gateFree_) {
      gateFree_ = false;
      return {};
    }
    if (Error err = ctx.err()) return err;
    gateCv_.wait(lock);
    // A release wakes one waiter. One that leaves instead of taking the free
    // gate hands that wake-up on to the next.
    if (gateFree_ && ctx.err()) {
      gateCv_.notify_one();
      return ctx.err();
    }
  }
}

Error Connection::lockOperation(const Context& ctx) {
  if (closing_.load()) return errConnectionClosing();
  if (Error err = acquireOperation(ctx)) return err;
  if (closing_.load()) {
    unlockOperation();
    return errConnectionClosing();
  }
  return {};
}

bool Connection::tryLockOperation() {
  if (closing_.load()) return false;
  {
    std::lock_guard lock(gateMu_);
    if (!gateFree_) return false;
    gateFree_ = false;
  }
  if (closing_.load()) {
    unlockOperation();
    return false;
  }
  return true;
}

void Connection::unlockOperation() {
  {
    std::lock_guard lock(gateMu_);
    gateFree_ = true;
  }
  // One token: one waiter can take it, so only one is woken.
  gateCv_.notify_one();
}

void Connection::takeGateUnbounded() {
  // Unbounded on purpose: the closer waits for the running operation, every
  // exchange of that operation carries its own time limit, and a shut-down
  // cuts those short with abandon().
  std::unique_lock lock(gateMu_);
  gateCv_.wait(lock, [this] { return gateFree_; });
  gateFree_ = false;
}

void Connection::closeAfterIdle(bool sayRelease) {
  closing_.store(true);
  takeGateUnbounded();
  if (sayRelease && !portClosed_.load() && !abandoned_.load()) (void)command("USB RELEASE", limits_.usbRelease);
  heldAt = -1;
  close();
  unlockOperation();
}

void Connection::safeClose() { closeAfterIdle(true); }

void Connection::closeWhenIdle() { closeAfterIdle(false); }

bool Connection::closeIfIdle() {
  closing_.store(true);
  {
    std::lock_guard lock(gateMu_);
    if (!gateFree_) return false;
    gateFree_ = false;
  }
  heldAt = -1;
  close();
  unlockOperation();
  return true;
}

void Connection::abandon() {
  abandoned_.store(true);
  abandonCtx_.cancel();
}

void Connection::close() {
  portClosed_.store(true);
  (void)port_->close();
}

std::string Connection::name() const {
  std::shared_lock lock(stateMu_);
  return name_;
}

void Connection::setName(std::string name) {
  std::unique_lock lock(stateMu_);
  name_ = std::move(name);
}

std::vector<Station> Connection::stations() const {
  std::shared_lock lock(stateMu_);
  return stations_;
}

void Connection::setStations(std::vector<Station> stations) {
  std::unique_lock lock(stateMu_);
  stations_ = std::move(stations);
}

std::pair<std::map<std::string, std::string>, bool> parseOKFields(std::string_view payload) {
  std::map<std::string, std::string> out;
  std::vector<std::string> words = fields(payload);
  if (words.empty() || words.front() != "OK") return {std::move(out), false};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return {std::move(out), true};
}

Result<std::shared_ptr<Connection>> openConnection(const std::string& portPath, const DeviceLimits& limits,
                                                   const PortOpener& opener) {
  Result<std::unique_ptr<platform::SerialPort>> opened = opener(portPath);
  if (opened.err) return opened.err;
  if (!opened.value) return Error(strformat("open %s: no port", portPath.c_str()));
  if (Error err = opened.value->setReadTimeout(limits.readTimeout)) {
    (void)opened.value->close();
    return err;
  }
  auto conn = std::make_shared<Connection>(portPath, std::move(opened.value), limits);
  Result<std::string> info = conn->command("DEVICE INFO", limits.identify);
  if (info.err) {
    conn->close();
    return info.err;
  }
  auto [kv, ok] = parseOKFields(info.value);
  auto id = kv.find("id");
  if (!ok || id == kv.end() || id->second.empty()) {
    conn->close();
    return Error("不是 Brimal 设备: " + info.value);
  }
  conn->id_ = toUpper(id->second);
  if (auto name = kv.find("name"); name != kv.end()) conn->name_ = name->second;
  return conn;
}

}  // namespace brimal::device
