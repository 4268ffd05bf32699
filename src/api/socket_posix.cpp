// POSIX sockets: getaddrinfo, bind and listen, poll, recv and shutdown. The
// calls that differ between systems come from socket_os_posix.h.
#include "api/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "api/socket_os_posix.h"

namespace brimal::api::sock {

namespace {

// A missing deadline gives -1, so poll waits without limit. The rest is rounded up, so 0.3 ms left
// gives 1 ms rather than a zero-timeout spin. A past deadline gives 0, and very long waits are
// clamped to INT_MAX.
int pollTimeoutMs(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// An EINTR restarts poll with the timeout worked out again from the deadline. A zero return before
// the deadline (clock rounding) also loops, so timedOut is returned only once the deadline has
// really passed.
Wait waitFor(int fd, short events, std::optional<TimePoint> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollTimeoutMs(deadline));
    if (r > 0) return Wait::ready;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::ready;  // the next I/O call reports the failure
    if (deadline && Clock::now() >= *deadline) return Wait::timedOut;
  }
}

// EAGAIN and EWOULDBLOCK become wouldBlock with no error number; every other errno becomes failed
// and keeps it.
IoResult failure(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return {IoResult::wouldBlock, 0, 0};
  return {IoResult::failed, 0, err};
}

}  // namespace

// At most 64 pieces (fewer if IOV_MAX is smaller) go into one sendmsg. Later pieces are not sent
// in this call; the returned byte count tells the caller how far it got.
IoResult sendSome(int fd, const Piece* pieces, std::size_t count) {
  iovec vec[IOV_MAX < 64 ? IOV_MAX : 64];
  std::size_t n = std::min<std::size_t>(count, sizeof vec / sizeof vec[0]);
  // The cast only fits iovec's non-const base; sendmsg reads the bytes and does not write them.
  for (std::size_t i = 0; i < n; ++i) vec[i] = iovec{const_cast<char*>(pieces[i].data), pieces[i].size};
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = n;
  auto sent = os::sendNoSignal(fd, &msg);
  if (sent < 0) return failure(errno);
  return {IoResult::done, static_cast<std::size_t>(sent), 0};
}

// A zero return from recv is the peer's orderly close, reported as ended; EINTR retries.
IoResult receiveSome(int fd, char* buf, std::size_t len) {
  for (;;) {
    auto n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n > 0) return {IoResult::done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoResult::ended, 0, 0};
    if (errno != EINTR) return failure(errno);
  }
}

Wait waitReadable(int fd, std::optional<TimePoint> deadline) { return waitFor(fd, POLLIN, deadline); }

Wait waitWritable(int fd, std::optional<TimePoint> deadline) { return waitFor(fd, POLLOUT, deadline); }

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

namespace {

// Errors after which accept may be tried again at once.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: acceptLoop backs off before the next try.
bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Stopping uses a pipe. stop writes one byte, and accept and pause poll its read end. The byte is
// never read, so once stopped, every later poll sees it at once.
class PosixListener final : public Listener {
 public:
  PosixListener(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, int port)
      : fd_(std::move(fd)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {
    port_ = port;
  }

  Outcome accept(int& conn, std::string& error) override {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    // The wake pipe is checked first, so a stop wins even when a connection is also waiting.
    if (r > 0 && p[1].revents != 0) return Outcome::stopped;
    if (r <= 0 || p[0].revents == 0) return Outcome::retry;
    int fd = os::acceptCloseOnExec(fd_.get());
    if (fd < 0) {
      int err = errno;
      if (temporaryAcceptError(err)) return Outcome::retry;
      if (resourceShortage(err)) return Outcome::pause;
      error = std::strerror(err);
      return Outcome::failed;
    }
    // A failure to turn off Nagle's delay is ignored; the connection is still used.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn = fd;
    return Outcome::connection;
  }

  // True only when the whole wait passed with no stop byte.
  bool pause(Duration d) override {
    return waitFor(wakeRead_.get(), POLLIN, Clock::now() + d) == Wait::timedOut;
  }

  void stop() override {
    char b = 1;
    while (::write(wakeWrite_.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
};

}  // namespace

// The split is at the last colon, so "[::1]:9099" gives host "[::1]", whose brackets are then
// removed. An empty host passes nullptr, which with AI_PASSIVE means every local address.
Result<std::unique_ptr<Listener>> Listener::open(const std::string& address) {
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
  // Each address found is tried in turn, and the first that binds and listens is used. When none
  // does, the error of the last one tried is returned.
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(os::socketCloseOnExec(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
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
    // The port is read back from the socket, so address port 0 yields the port the system chose.
    // It stays 0 for an unknown address family.
    int port = 0;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    int p[2];
    // A pipe failure returns at once without trying the remaining addresses; UniqueFd closes the
    // bound socket.
    if (!os::closeOnExecPipe(p)) return fail(std::string("pipe: ") + std::strerror(errno));
    return std::unique_ptr<Listener>(std::make_unique<PosixListener>(std::move(fd), UniqueFd(p[0]), UniqueFd(p[1]), port));
  }
  return last;
}

}  // namespace brimal::api::sock
