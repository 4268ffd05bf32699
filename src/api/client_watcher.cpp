#include "api/client_watcher.h"

#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

namespace brimal::api {

struct ClientWatcher::Entry {
  int fd = -1;
  std::uint64_t id = 0;
  std::mutex mu;
  std::condition_variable cancelEnded;
  std::optional<Context> ctx;  // the running request's
  bool gone = false;           // the client hung up
  bool cancelling = false;     // a cancel of the context taken from here runs
};

namespace {

// Cancels on a thread of its own: a cancel runs the context's callbacks,
// and one of them may block.
void cancelOffThread(std::shared_ptr<ClientWatcher::Entry>& entry, Context ctx);

}  // namespace

ClientWatcher& ClientWatcher::shared() {
  static auto* watcher = new ClientWatcher();  // lives for the whole process
  return *watcher;
}

ClientWatcher::ClientWatcher() : backend_(Backend::create(*this)) {}

ClientWatcher::~ClientWatcher() {
  if (backend_) backend_->stop();
}

ClientWatcher::Watch ClientWatcher::watch(int fd) {
  std::lock_guard lock(mu_);
  // A backend that failed to start is tried again with the next watch.
  if (!backend_ || !backend_->start()) return {};
  auto entry = std::make_shared<Entry>();
  entry->fd = fd;
  entry->id = nextId_++;
  if (!backend_->add(fd, entry->id)) return {};
  // A client that left before the watch began (its request was read after
  // it had gone) cancels the first context at once, not once the thread
  // has reported it: that request must not get to run meanwhile.
  entry->gone = backend_->hungUp(fd);
  entries_.emplace(entry->id, entry);
  return Watch(this, std::move(entry));
}

ClientWatcher::Watch ClientWatcher::watch(int fd, Context ctx) {
  auto w = watch(fd);
  if (w) w.setContext(std::move(ctx));
  return w;
}

void ClientWatcher::unwatch(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    if (entries_.erase(entry->id) > 0) backend_->remove(entry->fd);
  }
}

void ClientWatcher::hangUp(std::uint64_t id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // the watch has ended (its number is never used again)
    entry = std::move(it->second);
    entries_.erase(it);
    // Dropped here, so the hang-up is not reported again.
    backend_->remove(entry->fd);
  }
  std::optional<Context> ctx;
  {
    std::lock_guard lock(entry->mu);
    entry->gone = true;
    if (entry->ctx) {
      ctx = std::move(entry->ctx);
      entry->ctx.reset();
      entry->cancelling = true;
    }
  }
  if (ctx) cancelOffThread(entry, std::move(*ctx));
}

namespace {

void cancelOffThread(std::shared_ptr<ClientWatcher::Entry>& entry, Context ctx) {
  auto run = [entry, ctx]() {
    ctx.cancel();
    {
      std::lock_guard lock(entry->mu);
      entry->cancelling = false;
    }
    entry->cancelEnded.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // out of threads: cancel here rather than not at all
  }
}

}  // namespace

void ClientWatcher::Watch::setContext(Context ctx) {
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->mu);
    if (!entry_->gone) {
      entry_->ctx = std::move(ctx);
      return;
    }
  }
  ctx.cancel();
}

void ClientWatcher::Watch::clearContext() {
  if (!entry_) return;
  std::optional<Context> old;
  {
    std::unique_lock lock(entry_->mu);
    entry_->cancelEnded.wait(lock, [&] { return !entry_->cancelling; });
    old = std::move(entry_->ctx);
    entry_->ctx.reset();
  }
  // The handle is let go outside the lock.
}

void ClientWatcher::Watch::reset() {
  if (owner_ == nullptr) return;
  auto* owner = std::exchange(owner_, nullptr);
  owner->unwatch(entry_);
  clearContext();
  entry_.reset();
}

}  // namespace brimal::api
