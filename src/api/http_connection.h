// One client connection of the HTTP server: reads its requests one after
// another, hands each to the host, writes the replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "api/http.h"
#include "api/limits.h"
#include "base/context.h"

namespace brimal::api {

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual void serveHTTP(Request& req, Response& res) = 0;
};

// What the server holds of one connection, shared with the connection's
// thread: whether a request runs and its context. Each connection has its
// own lock, so requests take no lock that other connections share.
class ConnectionSlot {
 public:
  // `closing` is the server's flag, set once when it starts closing.
  ConnectionSlot(int fd, const std::atomic<bool>& closing) : fd_(fd), closing_(closing) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  int fd() const { return fd_; }

  // A request's header has been read. False when the server is closing: the
  // request is not served and the connection ends.
  bool beginRequest();
  // The running request's context, which a cut of the server ends.
  void setContext(const Context& ctx);
  // The request's reply is complete. False when the connection must end.
  bool endRequest();

  // For the closing server (`closing` is set): ends the connection at once
  // when no request runs on it; true when it did.
  bool endIfIdle();
  // Ends the running request's context and the connection.
  void cut();

 private:
  const int fd_;
  const std::atomic<bool>& closing_;
  std::mutex mu_;
  bool active_ = false;
  std::optional<Context> ctx_;
};

// Serves the connection of `slot` until it ends; does not close its descriptor.
void serveConnection(ConnectionSlot& slot, ConnectionHost& host, const ServerLimits& limits, TimePoint accepted);

}  // namespace brimal::api
