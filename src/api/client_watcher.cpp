#include "api/client_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace brimal::api {

namespace {
constexpr std::uint64_t kWakeId = 0;
}

ClientWatcher& ClientWatcher::shared() {
  static auto* watcher = new ClientWatcher();  // lives for the whole process
  return *watcher;
}

ClientWatcher::~ClientWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool ClientWatcher::startLocked() {
  if (thread_.joinable()) return true;
  if (stopping_) return false;
  // Each piece that failed is tried again with the next watch.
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

ClientWatcher::Watch ClientWatcher::watch(int fd, Context ctx) {
  std::lock_guard lock(mu_);
  if (!startLocked()) return {};
  std::uint64_t id = nextId_++;
  auto [it, inserted] = entries_.try_emplace(id, Entry{fd, std::move(ctx)});
  // Hang-ups only: EPOLLHUP and EPOLLERR always count, EPOLLRDHUP is the
  // client closing its sending side. Without EPOLLIN, bytes that arrive
  // (a pipelined request) wake nothing.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  if (!inserted || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (inserted) entries_.erase(it);
    return {};
  }
  return Watch(this, id);
}

void ClientWatcher::unwatch(std::uint64_t id) {
  std::unique_lock lock(mu_);
  // A cancel of this watch that already started finishes first.
  cancelEnded_.wait(lock, [&] { return cancelling_ != id; });
  auto node = entries_.extract(id);
  if (node) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, node.mapped().fd, nullptr);
  lock.unlock();
  // The context handle in `node` is let go outside the lock.
}

void ClientWatcher::hangUp(std::uint64_t id) {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // the watch has ended (its number may be in use again)
    // Dropped here, so the level-triggered hang-up is not reported again.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    ctx = std::move(it->second.ctx);
    entries_.erase(it);
    cancelling_ = id;
  }
  ctx.cancel();
  ctx = Context();
  {
    std::lock_guard lock(mu_);
    cancelling_ = 0;
  }
  cancelEnded_.notify_all();
}

void ClientWatcher::run() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == kWakeId) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mu_);
        if (stopping_) return;
        continue;
      }
      hangUp(id);
    }
  }
}

}  // namespace brimal::api
