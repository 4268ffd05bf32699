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
// loopback Host names (and loopback page origins) are served.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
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

class BridgeGateway {
 public:
  // `windowOps` lists the shell's recorded window operations.
  BridgeGateway(const shell::Bridge& bridge, std::function<std::vector<std::string>()> windowOps,
                GatewayPage page = {});
  ~BridgeGateway();
  BridgeGateway(const BridgeGateway&) = delete;
  BridgeGateway& operator=(const BridgeGateway&) = delete;

  // Listens on "127.0.0.1:PORT" (0: any free port) and serves in the background.
  Error start(const std::string& address);
  int port() const { return port_; }
  // The API address the stand-in hands the page ("http://127.0.0.1:PORT");
  // until it is set, the page gets the App's own values.
  void setApiAddress(const std::string& address);
  // Sends one event to every connected event stream; nothing is kept.
  void broadcast(const std::string& name, const std::string& json);
  // Stops listening, ends every connection and waits for their threads.
  void stop();

 private:
  struct Request {
    std::string method, target, host, origin;
    std::string body;
  };
  void acceptLoop();
  void serve(int fd);
  bool readRequest(int fd, Request& req, int& status);
  void serveEvents(int fd);
  void answerCall(int fd, const Request& req);
  void servePage(int fd, const Request& req);

  const shell::Bridge& bridge_;
  const std::function<std::vector<std::string>()> windowOps_;
  const GatewayPage page_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> conns_;    // every open connection
  std::set<int> streams_;  // connections that receive events
  int running_ = 0;        // connection threads
  bool stopping_ = false;
  std::string apiAddress_;
};

}  // namespace brimal::harness
