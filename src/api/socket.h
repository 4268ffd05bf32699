// The sockets of the HTTP server behind a small interface: a listener that
// another thread can stop, and non-blocking I/O with bounded waits on a
// connected socket. socket_posix.cpp and socket_linux.cpp implement it; the
// build picks the files for the platform.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace brimal::api::sock {

// A piece of bytes to send.
struct Piece {
  const char* data = nullptr;
  std::size_t size = 0;
};

// The outcome of one send or receive attempt: bytes moved, or why none.
struct IoResult {
  enum Kind { done, wouldBlock, ended, failed };
  Kind kind = done;
  std::size_t bytes = 0;
  int error = 0;  // the system's error number, for `failed`
};

// Sends what the socket takes at once from the pieces without waiting.
// Never raises a signal for a peer that has gone.
IoResult sendSome(int fd, const Piece* pieces, std::size_t count);
// Receives what has arrived without waiting; `ended` at the end of input.
IoResult receiveSome(int fd, char* buf, std::size_t len);

enum class Wait { ready, timedOut };
// Waits until input (or the end of input, or an error) is there, or the
// deadline passes; none waits without a limit.
Wait waitReadable(int fd, std::optional<TimePoint> deadline);
// Waits until the socket takes more bytes (or has failed), or the deadline passes.
Wait waitWritable(int fd, std::optional<TimePoint> deadline);

// Ends both directions; every wait on the socket ends. Safe from any thread
// while the descriptor stays open.
void shutdownBoth(int fd);
void shutdownWrite(int fd);

// A listening TCP socket whose wait for connections another thread can stop.
class Listener {
 public:
  // Listens on "host:port"; failures are worded like "listen tcp
  // 127.0.0.1:9099: bind: Address already in use".
  static Result<std::unique_ptr<Listener>> open(const std::string& address);
  virtual ~Listener() = default;

  int port() const { return port_; }

  enum class Outcome { connection, stopped, retry, pause, failed };
  // Waits for and accepts one connection (close-on-exec, without Nagle's
  // delay) into `conn`, which the caller then owns. `retry`: a passing failure; `pause`: out of descriptors or
  // memory, wait before the next try; `failed`: the listener cannot go on
  // (`error` says why).
  virtual Outcome accept(int& conn, std::string& error) = 0;
  // Waits up to `d`; false when stopped meanwhile.
  virtual bool pause(Duration d) = 0;
  // Ends the current and every later wait. Any thread.
  virtual void stop() = 0;

 protected:
  int port_ = 0;
};

}  // namespace brimal::api::sock
