// One open tapping machine: its serial port, identity, operation gate, line
// lock and orderly closing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "device/limits.h"
#include "platform/serial_port.h"

namespace brimal::device {

// "设备响应超时": no answer line before the exchange's time limit.
const Error& errResponseTimeout();
// "设备连接正在关闭": the gate was asked for while the connection closes.
const Error& errConnectionClosing();

struct Station {
  int id = 0;
  std::string resolution;  // width "x" height, as the machine reports it
  bool xyCalibrated = false;
  bool zCalibrated = false;
};

// Opens a serial port by path; the seam lets tests open what they like.
using PortOpener = std::function<Result<std::unique_ptr<platform::SerialPort>>(const std::string& path)>;

class Connection {
 public:
  Connection(std::string portPath, std::unique_ptr<platform::SerialPort> port, const DeviceLimits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One request/reply exchange: writes `line` + "\n" and returns the payload
  // of the first answer line, errResponseTimeout() after `limit`, or the line's failure.
  // Unterminated input beyond limits.pendingInputCap is dropped from the front,
  // so a machine that floods the line cannot grow memory without bound.
  Result<std::string> command(std::string_view line, Duration limit);

  // The operation gate.
  Error acquireOperation(const Context& ctx);
  Error lockOperation(const Context& ctx);
  bool tryLockOperation();
  void unlockOperation();

  // Closing: after the running operation, with or without "USB RELEASE"; close() at once.
  void safeClose();
  void closeWhenIdle();
  void close();
  // Marks the connection as closing: no operation starts on it any more.
  void markClosing() { closing_.store(true); }
  // closeWhenIdle() when the gate is free at once (true); else only marks the
  // connection as closing and returns false, without waiting.
  bool closeIfIdle();
  // Gives up on the machine: every exchange under way ends within one read
  // timeout and every later one fails at once, with errConnectionClosing(),
  // and nothing more is said to the machine; the holder of the gate learns it
  // through onAbandon. Lets a shut-down end whatever the machine does.
  void abandon();
  bool abandoned() const { return abandoned_.load(); }
  // Runs `fn` once when the connection is abandoned (at once if it already is).
  [[nodiscard]] Subscription onAbandon(std::function<void()> fn) const { return abandonCtx_.onDone(std::move(fn)); }

  const std::string& portPath() const { return portPath_; }
  const std::string& id() const { return id_; }
  std::string name() const;
  void setName(std::string name);
  std::vector<Station> stations() const;
  void setStations(std::vector<Station> stations);
  bool closing() const { return closing_.load(); }
  // The port has been closed.
  bool closed() const { return portClosed_.load(); }
  // An exchange failed on the line itself (a write or read failure, such as
  // a hang-up): the port is dead and the machine must be opened afresh.
  bool lineFailed() const { return lineFailed_.load(); }

  // Station held down by a token-less "down", or -1; touched by the gate holder only.
  int heldAt = -1;
  // Registry counters, touched by the discovery pass only.
  int refreshTimeouts = 0;
  int missingScans = 0;

 private:
  friend Result<std::shared_ptr<Connection>> openConnection(const std::string&, const DeviceLimits&, const PortOpener&);
  void closeAfterIdle(bool sayRelease);
  // Takes the gate's token, waiting without a limit (closing only).
  void takeGateUnbounded();

  const std::string portPath_;
  std::unique_ptr<platform::SerialPort> port_;
  const DeviceLimits limits_;
  std::mutex gateMu_;               // the operation gate: one token, held or free
  std::condition_variable gateCv_;
  bool gateFree_ = true;
  std::mutex ioMu_;                 // the line lock
  mutable std::shared_mutex stateMu_;
  std::string id_;
  std::string name_;
  std::vector<Station> stations_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> lineFailed_{false};
  std::atomic<bool> portClosed_{false};  // set by close(); a later safeClose sends nothing
  std::atomic<bool> abandoned_{false};
  const Context abandonCtx_ = Context::withCancel(Context::background());  // ends on abandon()
};

// Holds a connection's operation gate for a scope.
class OperationHold {
 public:
  explicit OperationHold(Connection& conn) : conn_(&conn) {}
  ~OperationHold() { if (conn_) conn_->unlockOperation(); }
  OperationHold(const OperationHold&) = delete;
  OperationHold& operator=(const OperationHold&) = delete;

 private:
  Connection* conn_;
};

// Opens the port, sets the read timeout and identifies the machine with "DEVICE INFO".
Result<std::shared_ptr<Connection>> openConnection(const std::string& portPath, const DeviceLimits& limits = {},
                                                   const PortOpener& opener = platform::openSerialPort);

// Reads an "OK" reply's key=value words; false (and an empty map) when the first word is not exactly "OK".
std::pair<std::map<std::string, std::string>, bool> parseOKFields(std::string_view payload);

}  // namespace brimal::device
