// The loopback HTTP server of the console: route table, cross-origin
// headers, listening and graceful shutdown, the error text of the console's
// status, and the routes of the local HTTP API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/body_budget.h"
#include "api/http.h"
#include "api/http_connection.h"
#include "api/limits.h"
#include "api/socket.h"
#include "api/stream_hub.h"
#include "api/stream_target.h"
#include "base/context.h"
#include "base/error.h"
#include "camera/exposure.h"
#include "device/command_result.h"

namespace brimal::api {

// The command entry: (context, machine id, station, command word, parameters).
using Executor = std::function<Result<device::CommandResult>(const Context& ctx, const std::string& machineId,
                                                             int station, const std::string& command,
                                                             const device::Params& params)>;
// The screenshot entry: (context, machine id, station, queue timeout,
// use-current-preview flag, home flag) -> PNG bytes.
using Capturer = std::function<Result<std::string>(const Context& ctx, const std::string& machineId, int station,
                                                   Duration queueTimeout, bool useCurrentPreview, bool home)>;
// The sink of a page-rendered capture: (request id, PNG bytes).
using CaptureSubmitter = std::function<brimal::Error(const std::string& requestId, std::string png)>;

// The camera controls the exposure route calls. The application supplies
// the real ones; without them the route answers that none are available.
struct CameraControls {
  std::function<Result<camera::ExposureControl>(const std::string& name)> getExposure;
  std::function<brimal::Error(const std::string& name, bool manual, std::int64_t value)> setExposure;
};

// Sees each request once its host and origin are judged: whether it is
// served or refused for them (the window tests log the origins this way).
using RequestWatch = std::function<void(const Request& req, bool served)>;

struct ServerOptions {
  ServerLimits limits;
  CameraControls camera;
  RequestWatch watch;  // empty: none
};

class Server : public std::enable_shared_from_this<Server>, private ConnectionHost {
 public:
  // A server for `address` ("127.0.0.1:9099"). The version is the first of
  // `versions` with surrounding white space removed, or "dev" when that is
  // missing or blank.
  static std::shared_ptr<Server> New(std::string address, Executor execute, std::vector<std::string> versions,
                                     ServerOptions options = {});

  struct Key {
   private:
    friend class Server;
    Key() = default;
  };
  Server(Key, std::string address, std::string version, Executor execute, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  // Installed before Start and never changed afterwards.
  void SetCapturer(Capturer capture) { capture_ = std::move(capture); }
  void SetCaptureSubmitter(CaptureSubmitter submit) { submitCapture_ = std::move(submit); }
  // Page origins (besides loopback ones) whose requests are served, such as
  // the desktop shell's page. Empty by default.
  void SetAllowedOrigins(std::vector<std::string> origins);

  // Listens and serves in the background. A listen failure is not returned:
  // it becomes the error text, and nothing listens.
  void Start();
  // Stops listening at once, ends open streams and releases the viewers
  // still waiting for a first frame, closes idle connections, gives the
  // other requests in progress up to the shutdown grace, then cuts them.
  // Does nothing when Start never ran; later calls do nothing.
  void Close();
  // The text of the last listen or serve failure; empty while none happened.
  std::string Error() const;

  // The port actually listened on (useful with port 0), or 0.
  int port() const { return port_.load(); }
  const std::string& address() const { return address_; }
  const std::string& version() const { return version_; }
  StreamHub& streams() { return streams_; }

  // Serves one viewer of the target's stream until it ends (MJPEG).
  void serveMJPEG(Request& req, Response& res, const StreamTarget& target);

 private:
  using Handler = void (Server::*)(Request&, Response&);

  // ConnectionHost
  void serveHTTP(Request& req, Response& res) override;

  void setError(std::string text);
  void serveConnectionThread(std::uint64_t connId, std::shared_ptr<ConnectionSlot> slot, TimePoint accepted);
  bool allowedHost(const Request& req) const;
  bool allowedOrigin(const Request& req) const;
  // A page of another site (the browser says so in Sec-Fetch-Site) without
  // an allowed Origin: an <img> or a link that must not reach a station.
  bool crossSiteWithoutOrigin(const Request& req) const;

  // Routes.
  void health(Request& req, Response& res);
  void cameraExposure(Request& req, Response& res);
  void cameraGain(Request& req, Response& res);
  void captureResult(Request& req, Response& res);
  void streamTargets(Request& req, Response& res);
  void streamFrame(Request& req, Response& res);
  void streamError(Request& req, Response& res);
  void command(Request& req, Response& res);

  const std::string address_;
  const std::string version_;
  const Executor execute_;
  Capturer capture_;
  CaptureSubmitter submitCapture_;
  StreamHub streams_;
  const ServerLimits limits_;
  const CameraControls camera_;
  const RequestWatch watch_;
  BodyBudget commandBodies_{limits_.commandBodyBudget};
  BodyBudget commandKept_{limits_.commandKeptBudget};
  BodyBudget pageBodies_{limits_.pageBodyBudget};

  mutable std::shared_mutex originsMu_;
  std::vector<std::string> allowedOrigins_;

  mutable std::shared_mutex mu_;  // guards err_ only
  std::string err_;

  // Listening and connections. The accept thread holds only the listener
  // and a weak reference to the server; each connection's thread holds the
  // server itself.
  static void acceptLoop(std::weak_ptr<Server> weak, std::shared_ptr<sock::Listener> listener);
  void admit(int fd);

  // Ends with the start of Close: open streams and waiting viewers end with it.
  Context streamsCtx_;
  std::mutex lifecycleMu_;  // Start and Close
  bool started_ = false;
  bool closed_ = false;
  std::atomic<int> port_{0};
  std::shared_ptr<sock::Listener> listener_;
  std::thread acceptThread_;

  // Taken when a connection begins or ends, never per request.
  std::mutex connMu_;
  std::condition_variable connChanged_;
  std::map<std::uint64_t, std::shared_ptr<ConnectionSlot>> conns_;
  std::uint64_t nextConnId_ = 1;
  std::atomic<bool> closing_{false};
};

}  // namespace brimal::api
