// One client connection of the HTTP server: reads its requests one after
// another, hands each to the host, writes the replies.
#pragma once

#include <cstdint>

#include "api/http.h"
#include "api/limits.h"
#include "base/context.h"

namespace brimal::api {

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // A request's header has been read. False when the server is closing: the
  // request is not served and the connection ends.
  virtual bool beginRequest(std::uint64_t connId) = 0;
  // The request's reply is complete. False when the connection must end.
  virtual bool endRequest(std::uint64_t connId) = 0;
  virtual void serveHTTP(Request& req, Response& res) = 0;
  // The parent of every request context; the server cuts requests through it.
  virtual Context requestParent() = 0;
};

// Serves the connection on `fd` until it ends; does not close `fd`.
void serveConnection(int fd, std::uint64_t connId, ConnectionHost& host, const ServerLimits& limits,
                     TimePoint accepted);

}  // namespace brimal::api
