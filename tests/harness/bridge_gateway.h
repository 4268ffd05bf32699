// The bridge gateway of the headless test server: a small HTTP server on a
// loopback address through which a test, or the built page in a plain
// browser, calls the App's bound methods and receives its events.
//
//   POST /call    {"object": "App", "method": "...", "args": [...]}
//                 -> 200 {"result": value} | 200 {"error": text} | 400 {"error": text}
//   GET /events   text/event-stream: "event: NAME", "data: JSON", blank line
//   GET /window-ops  the headless shell's recorded window operations (JSON list)
//   GET /         the page's index.html with the stand-in bridge script first
//   GET /bridge-standin.js  the stand-in bridge script
//   GET /FILE     any other file of the page folder (gateway_page.h)
//   anything else 404
//
// One request per connection, answered with "Connection: close". Only
// loopback Host names (and loopback page origins) are served. Call bodies are
// read within a byte budget shared by every request (503 when it is spent)
// and parsed within bounds of nesting and size (400). Each event stream has a
// queue and a writer of its own: a stream that stops reading holds up no one,
// and is dropped once its queue overflows. Beyond the most event streams open
// at once, a new one is answered 503.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "shell/bridge.h"

namespace brimal::harness {

// Where the page's files come from.
struct GatewayPage {
  std::string dir;          // the built page (index.html, assets/...)
  std::string standinPath;  // the stand-in bridge script
};

struct GatewayLimits {
  std::size_t maxBody = 64 << 20;          // one request's body: data URLs of whole screenshots
  std::size_t bodyBudget = 128 << 20;      // the bodies of every request being served, together
  std::size_t maxQueuedEvents = 1 << 20;   // bytes of events waiting for one stream
  std::size_t maxEventStreams = 256;       // event streams open at once (two threads each)
};

class BridgeGateway {
 public:
  // `windowOps` lists the shell's recorded window operations.
  BridgeGateway(const shell::Bridge& bridge, std::function<std::vector<std::string>()> windowOps,
                GatewayPage page = {}, GatewayLimits limits = {});
  ~BridgeGateway();
  BridgeGateway(const BridgeGateway&) = delete;
  BridgeGateway& operator=(const BridgeGateway&) = delete;

  // Listens on "127.0.0.1:PORT" (0: any free port) and serves in the background.
  Error start(const std::string& address);
  int port() const { return port_; }
  // The API address the stand-in hands the page ("http://127.0.0.1:PORT");
  // until it is set, the page gets the App's own values.
  void setApiAddress(const std::string& address);
  // Queues one event for every connected event stream; never waits for one.
  void broadcast(const std::string& name, const std::string& json);
  // Stops listening, ends every connection and waits for their threads.
  void stop();

 private:
  struct Request {
    std::string method, target, host, origin;
    std::string body;
    std::size_t budgeted = 0;  // bytes of the shared body budget this request holds
  };
  // One event stream: the events not yet written, and its writer's state.
  struct Stream {
    explicit Stream(int socket) : fd(socket) {}
    const int fd;
    std::mutex mu;
    std::condition_variable wake;
    std::vector<std::string> queue;
    std::size_t queued = 0;  // bytes in queue
    bool ended = false;      // the client went, the gateway stops, or the queue overflowed
  };
  void acceptLoop();
  void serve(int fd);
  bool readRequest(int fd, Request& req, int& status);
  void serveEvents(int fd);
  static void writeEvents(const std::shared_ptr<Stream>& stream);
  void answerCall(int fd, Request& req);
  void servePage(int fd, const Request& req);

  const shell::Bridge& bridge_;
  const std::function<std::vector<std::string>()> windowOps_;
  const GatewayPage page_;
  const GatewayLimits limits_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> conns_;                      // every open connection
  std::set<std::shared_ptr<Stream>> streams_;  // connections that receive events
  std::size_t bodyBytes_ = 0;                // of the body budget, held by requests being served
  int running_ = 0;                          // connection threads
  bool stopping_ = false;
  std::string apiAddress_;
};

}  // namespace brimal::harness
