#include "api/server.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "api/json_reply.h"
#include "base/text.h"

namespace brimal::api {

namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "127.0.0.1", "localhost" or "[::1]", each with an optional ":port".
bool loopbackAuthority(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = hostPort.substr(0, close + 1);
    auto rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (!allDigits(port)) return false;
  auto name = asciiLower(host);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace

std::shared_ptr<Server> Server::New(std::string address, Executor execute, std::vector<std::string> versions,
                                    ServerOptions options) {
  std::string version = versions.empty() ? std::string() : trimSpace(versions.front());
  if (version.empty()) version = "dev";
  return std::make_shared<Server>(Key(), std::move(address), std::move(version), std::move(execute),
                                  std::move(options));
}

Server::Server(Key, std::string address, std::string version, Executor execute, ServerOptions options)
    : address_(std::move(address)),
      version_(std::move(version)),
      execute_(std::move(execute)),
      limits_(options.limits),
      camera_(std::move(options.camera)),
      watch_(std::move(options.watch)),
      streamsCtx_(Context::withCancel(Context::background())) {}

Server::~Server() { Close(); }

void Server::SetAllowedOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(originsMu_);
  allowedOrigins_ = std::move(origins);
}

std::string Server::Error() const {
  std::shared_lock lock(mu_);
  return err_;
}

void Server::setError(std::string text) {
  std::unique_lock lock(mu_);
  err_ = std::move(text);
}

void Server::Start() {
  std::lock_guard lock(lifecycleMu_);
  if (started_ || closed_) return;
  started_ = true;

  auto opened = sock::Listener::open(address_);
  if (opened.err) {
    setError(opened.err.text());
    return;
  }
  std::shared_ptr<sock::Listener> listener = std::move(opened.value);
  port_ = listener->port();
  listener_ = listener;
  try {
    acceptThread_ = std::thread(&Server::acceptLoop, weak_from_this(), listener);
  } catch (const std::system_error& e) {
    listener_.reset();
    port_ = 0;
    setError(std::string("serve: ") + e.what());
  }
}

void Server::acceptLoop(std::weak_ptr<Server> weak, std::shared_ptr<sock::Listener> listener) {
  int backoffMs = 0;
  for (;;) {
    int fd = -1;
    std::string error;
    switch (listener->accept(fd, error)) {
      case sock::Listener::Outcome::stopped:
        return;
      case sock::Listener::Outcome::retry:
        continue;
      case sock::Listener::Outcome::pause:
        // Out of resources: wait a little (longer each time) before the next try.
        backoffMs = std::min(backoffMs == 0 ? 5 : backoffMs * 2, 1000);
        if (!listener->pause(std::chrono::milliseconds(backoffMs))) return;
        continue;
      case sock::Listener::Outcome::failed:
        if (auto self = weak.lock()) self->setError("accept tcp " + self->address_ + ": " + error);
        return;
      case sock::Listener::Outcome::connection:
        break;
    }
    backoffMs = 0;
    auto self = weak.lock();
    if (!self) {
      UniqueFd closed(fd);
      return;
    }
    self->admit(fd);
  }
}

namespace {

// The answer to a connection beyond the most-connections limit: sent without
// waiting (the accept thread never blocks on a client), then the connection
// is closed.
void refuseBusy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\n"
      "Connection: close\r\n\r\n"
      "503 Service Unavailable\n";
  sock::Piece piece{kBusy.data(), kBusy.size()};
  (void)sock::sendSome(fd, &piece, 1);
  // Input already there is dropped, so closing does not reset the
  // connection before the client reads the answer.
  char buf[4096];
  for (int i = 0; i < 16 && sock::receiveSome(fd, buf, sizeof buf).kind == sock::IoResult::done; ++i) {
  }
  sock::shutdownWrite(fd);
}

}  // namespace

void Server::admit(int fd) {
  std::uint64_t id = 0;
  std::shared_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(connMu_);
    if (closing_.load() || conns_.size() >= limits_.maxConnections) {
      UniqueFd owned(fd);
      if (!closing_.load()) refuseBusy(fd);
      return;
    }
    // From here the connection's thread closes it.
    id = nextConnId_++;
    slot = std::make_shared<ConnectionSlot>(fd, closing_);
    conns_.emplace(id, slot);
  }
  auto accepted = Clock::now();
  try {
    std::thread([self = shared_from_this(), id, slot, accepted] { self->serveConnectionThread(id, slot, accepted); })
        .detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(connMu_);
    conns_.erase(id);
    UniqueFd closed(fd);
    connChanged_.notify_all();
  }
}

void Server::serveConnectionThread(std::uint64_t connId, std::shared_ptr<ConnectionSlot> slot, TimePoint accepted) {
  try {
    serveConnection(*slot, *this, limits_, accepted);
  } catch (const std::exception&) {
    // The connection ends; the server goes on.
  }
  std::lock_guard lock(connMu_);
  conns_.erase(connId);
  // Closed under the lock: Close never shuts down a descriptor number that
  // has already been handed out again.
  UniqueFd(slot->fd()).reset();
  connChanged_.notify_all();
}

void Server::Close() {
  {
    std::lock_guard lock(lifecycleMu_);
    bool run = started_ && !closed_;
    closed_ = true;
    if (!run) return;
  }
  closing_ = true;
  // Open streams never end by themselves, and viewers waiting for a first
  // frame need not wait for one: both end now.
  streamsCtx_.cancel();
  // Stop listening at once.
  if (listener_) listener_->stop();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) {
      acceptThread_.detach();
    } else {
      acceptThread_.join();
    }
  }
  listener_.reset();

  std::unique_lock lock(connMu_);
  // Idle connections close now; requests in progress get the grace period.
  for (const auto& [id, slot] : conns_) slot->endIfIdle();
  auto graceEnd = Clock::now() + limits_.shutdownGrace;
  if (connChanged_.wait_until(lock, graceEnd, [&] { return conns_.empty(); })) return;

  // Cut what is still running: end the request contexts and shut the sockets.
  std::vector<std::shared_ptr<ConnectionSlot>> running;
  for (const auto& [id, slot] : conns_) running.push_back(slot);
  for (const auto& slot : running) slot->cut();
  connChanged_.wait_until(lock, Clock::now() + limits_.cutWait, [&] { return conns_.empty(); });
}

bool Server::allowedHost(const Request& req) const {
  // A target in absolute form names the host itself.
  if (req.authority() && !loopbackAuthority(*req.authority())) return false;
  for (const auto& host : req.headerValues("Host")) {
    if (!loopbackAuthority(host)) return false;
  }
  return true;
}

// Served: loopback http(s) origins and the allowed page origins. Anything
// else is refused, "null" included: browsers send it for sandboxed frames,
// pages opened from files and other opaque origins, which any site can make.
bool Server::allowedOrigin(const Request& req) const {
  for (const auto& origin : req.headerValues("Origin")) {
    {
      std::shared_lock lock(originsMu_);
      if (std::find(allowedOrigins_.begin(), allowedOrigins_.end(), origin) != allowedOrigins_.end()) continue;
    }
    auto lower = asciiLower(origin);
    std::string_view rest;
    if (startsWith(lower, "http://")) {
      rest = std::string_view(origin).substr(7);
    } else if (startsWith(lower, "https://")) {
      rest = std::string_view(origin).substr(8);
    } else {
      return false;
    }
    if (!loopbackAuthority(rest)) return false;
  }
  return true;
}

bool Server::crossSiteWithoutOrigin(const Request& req) const {
  bool crossSite = false;
  for (const auto& site : req.headerValues("Sec-Fetch-Site")) {
    auto value = asciiLower(trimSpace(site));
    if (value == "cross-site" || value == "same-site") crossSite = true;
  }
  // An Origin that is present has been judged already: refused unless allowed.
  return crossSite && !req.hasHeader("Origin");
}

void Server::serveHTTP(Request& req, Response& res) {
  setCORSHeaders(res);
  // Only pages of this computer may drive it: a foreign host name (DNS
  // rebinding) or a foreign page origin is refused.
  const bool hostAllowed = allowedHost(req);
  const bool originAllowed = hostAllowed && allowedOrigin(req);
  if (watch_) watch_(req, originAllowed);
  if (!hostAllowed) {
    writeFailure(res, 403, "仅接受发往本机地址（127.0.0.1、localhost）的请求");
    return;
  }
  if (!originAllowed) {
    writeFailure(res, 403, "不接受来自该页面来源的请求");
    return;
  }
  if (req.method() == "OPTIONS") {
    res.send(204);
    return;
  }
  static constexpr std::pair<std::string_view, Handler> kRoutes[] = {
      {"/health", &Server::health},
      {"/internal/camera/exposure", &Server::cameraExposure},
      {"/internal/camera/gain", &Server::cameraGain},
      {"/internal/camera/capture/result", &Server::captureResult},
      {"/internal/camera/stream/targets", &Server::streamTargets},
      {"/internal/camera/stream/frame", &Server::streamFrame},
      {"/internal/camera/stream/error", &Server::streamError},
  };
  for (const auto& [path, handler] : kRoutes) {
    if (path == req.path()) {
      (this->*handler)(req, res);
      return;
    }
  }
  command(req, res);
}

}  // namespace brimal::api
