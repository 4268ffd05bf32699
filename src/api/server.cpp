#include "api/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "api/json_reply.h"
#include "base/text.h"

namespace brimal::api {

struct Server::Listener {
  UniqueFd fd;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;

  void wake() {
    char b = 1;
    while (::write(wakeWrite.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }
  // Waits for a connection; false once woken.
  bool waitReady(bool& ready) {
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      ready = r > 0 && p[0].revents != 0;
      return !(r > 0 && p[1].revents != 0);
    }
  }
};

namespace {

// Listens on TCP at "host:port"; failures are worded like "listen tcp
// 127.0.0.1:9099: bind: Address already in use".
Result<UniqueFd> listenTCP(const std::string& address, int& port) {
  auto fail = [&](const std::string& what) { return brimal::Error("listen tcp " + address + ": " + what); };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail("lookup " + address + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  brimal::Error last = fail("no usable address");
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = fail(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = fail(std::string("bind: ") + std::strerror(errno));
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = fail(std::string("listen: ") + std::strerror(errno));
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return fd;
  }
  return last;
}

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

bool temporaryAcceptError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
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
      serverCtx_(Context::withCancel(Context::background())) {}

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

  int port = 0;
  auto listened = listenTCP(address_, port);
  if (listened.err) {
    setError(listened.err.text());
    return;
  }
  auto listener = std::make_shared<Listener>();
  listener->fd = std::move(listened.value);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    setError(std::string("listen tcp ") + address_ + ": pipe: " + std::strerror(errno));
    return;
  }
  listener->wakeRead.reset(p[0]);
  listener->wakeWrite.reset(p[1]);
  port_ = port;
  listener_ = listener;
  try {
    acceptThread_ = std::thread(&Server::acceptLoop, weak_from_this(), listener);
  } catch (const std::system_error& e) {
    listener_.reset();
    port_ = 0;
    setError(std::string("serve: ") + e.what());
  }
}

void Server::acceptLoop(std::weak_ptr<Server> weak, std::shared_ptr<Listener> listener) {
  int backoffMs = 0;
  for (;;) {
    bool ready = false;
    if (!listener->waitReady(ready)) return;
    if (!ready) continue;
    int fd = ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!temporaryAcceptError(err)) {
        if (auto self = weak.lock()) self->setError(std::string("accept tcp ") + self->address_ + ": " + std::strerror(err));
        return;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of resources: wait a little (longer each time) before the next try.
        backoffMs = std::min(backoffMs == 0 ? 5 : backoffMs * 2, 1000);
        pollfd wake{listener->wakeRead.get(), POLLIN, 0};
        if (::poll(&wake, 1, backoffMs) > 0) return;
      }
      continue;
    }
    backoffMs = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto self = weak.lock();
    if (!self) {
      ::close(fd);
      return;
    }
    self->admit(fd);
  }
}

void Server::admit(int fd) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(connMu_);
    if (closing_) {
      ::close(fd);
      return;
    }
    id = nextConnId_++;
    conns_[id] = ConnEntry{fd, false};
  }
  auto accepted = Clock::now();
  try {
    std::thread([self = shared_from_this(), id, fd, accepted] { self->serveConnectionThread(id, fd, accepted); })
        .detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(connMu_);
    conns_.erase(id);
    ::close(fd);
    connChanged_.notify_all();
  }
}

void Server::serveConnectionThread(std::uint64_t connId, int fd, TimePoint accepted) {
  try {
    serveConnection(fd, connId, *this, limits_, accepted);
  } catch (const std::exception&) {
    // The connection ends; the server goes on.
  }
  std::lock_guard lock(connMu_);
  conns_.erase(connId);
  // Closed under the lock: Close never shuts down a descriptor number that
  // has already been handed out again.
  ::close(fd);
  connChanged_.notify_all();
}

bool Server::beginRequest(std::uint64_t connId) {
  std::lock_guard lock(connMu_);
  if (closing_) return false;
  conns_[connId].active = true;
  return true;
}

bool Server::endRequest(std::uint64_t connId) {
  std::lock_guard lock(connMu_);
  conns_[connId].active = false;
  connChanged_.notify_all();
  return !closing_;
}

void Server::Close() {
  {
    std::lock_guard lock(lifecycleMu_);
    bool run = started_ && !closed_;
    closed_ = true;
    if (!run) return;
  }
  {
    std::lock_guard lock(connMu_);
    closing_ = true;
  }
  // Stop listening at once.
  if (listener_) listener_->wake();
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
  for (const auto& [id, conn] : conns_) {
    if (!conn.active) ::shutdown(conn.fd, SHUT_RDWR);
  }
  auto graceEnd = Clock::now() + limits_.shutdownGrace;
  if (connChanged_.wait_until(lock, graceEnd, [&] { return conns_.empty(); })) return;

  // Cut what is still running: end the request contexts and shut the sockets.
  lock.unlock();
  serverCtx_.cancel();
  lock.lock();
  for (const auto& [id, conn] : conns_) ::shutdown(conn.fd, SHUT_RDWR);
  connChanged_.wait_until(lock, Clock::now() + limits_.cutWait, [&] { return conns_.empty(); });
}

bool Server::allowedHost(const Request& req) const {
  for (const auto& host : req.headerValues("Host")) {
    if (!loopbackAuthority(host)) return false;
  }
  return true;
}

bool Server::allowedOrigin(const Request& req) const {
  for (const auto& origin : req.headerValues("Origin")) {
    if (origin == "null") continue;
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

void Server::serveHTTP(Request& req, Response& res) {
  setCORSHeaders(res);
  // Only pages of this computer may drive it: a foreign host name (DNS
  // rebinding) or a foreign page origin is refused.
  if (!allowedHost(req)) {
    writeFailure(res, 403, "仅接受发往本机地址（127.0.0.1、localhost）的请求");
    return;
  }
  if (!allowedOrigin(req)) {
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
