// The client watcher's backend on Linux: one epoll set of every watched
// connection and an eventfd that stops its thread.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "api/client_watcher.h"
#include "base/unique_fd.h"

namespace brimal::api {

namespace {

constexpr std::uint64_t kWakeId = 0;

class EpollBackend final : public ClientWatcher::Backend {
 public:
  explicit EpollBackend(ClientWatcher& owner) : owner_(owner) {}
  ~EpollBackend() override { stop(); }

  bool start() override {
    if (thread_.joinable()) return true;
    // Each piece that failed is tried again with the next start.
    if (!epoll_) {
      epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll_) return false;
    }
    if (!wake_) {
      UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeId;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
      wake_ = std::move(wake);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  bool add(int fd, std::uint64_t id) override {
    // Hang-ups only: EPOLLHUP and EPOLLERR always count, EPOLLRDHUP is the
    // client closing its sending side. Without EPOLLIN, bytes that arrive
    // (a pipelined request) wake nothing.
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  bool hungUp(int fd) override {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void remove(int fd) override { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  void stop() override {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == kWakeId) return;
        owner_.hangUp(id);
      }
    }
  }

  ClientWatcher& owner_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ClientWatcher::Backend> ClientWatcher::Backend::create(ClientWatcher& owner) {
  return std::make_unique<EpollBackend>(owner);
}

}  // namespace brimal::api
