#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace brimal {

const Error& errCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& errDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

bool isContextError(const Error& err) { return err.is(errCanceled()) || err.is(errDeadlineExceeded()); }

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  using Callback = std::function<void(const Error&)>;

  bool cancellable = true;
  std::optional<TimePoint> deadline;

  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Callback> callbacks;
  std::uint64_t runningId = 0;  // callback being run by finish(), 0 when none
  std::thread::id runningThread;
  bool callbacksPending = false;  // ended by err() seeing the deadline; the timer runs the callbacks
  Subscription parentSub;  // keeps this context linked to its parent

  // Ends the context with `e` unless it has already ended, then runs the callbacks.
  void finish(const Error& e) {
    std::unique_lock lock(mu);
    if (err && !callbacksPending) return;
    if (!err) {
      err = e;
      cv.notify_all();
    }
    callbacksPending = false;
    const Error ended = err;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      runningId = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      runningThread = std::this_thread::get_id();
      lock.unlock();
      fn(ended);
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
  }

  // Past its deadline the context has ended, but its callbacks are left to the
  // deadline timer: the caller of err() may hold a lock that a callback takes.
  Error currentErr() {
    std::lock_guard lock(mu);
    if (!err && deadline && Clock::now() >= *deadline) {
      err = errDeadlineExceeded();
      callbacksPending = true;
      cv.notify_all();
    }
    return err;
  }

  Subscription subscribe(Callback fn) {
    std::unique_lock lock(mu);
    if (err) {
      auto e = err;
      lock.unlock();
      fn(e);
      return {};
    }
    auto id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return Subscription(shared_from_this(), id);
  }

  void unsubscribe(std::uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (runningThread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return runningId != id; });
    }
  }
};

namespace {

// One thread that ends contexts when their deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void schedule(TimePoint at, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{at, state});
    cv_.notify_one();
  }

 private:
  struct Entry {
    TimePoint at;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->finish(errDeadlineExceeded());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace
}  // namespace detail

Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (state_) state_->unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const auto state = [] {
    auto s = std::make_shared<detail::ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(state);
}

namespace {

// A new context state with `deadline` that ends when `parent` ends.
std::shared_ptr<detail::ContextState> childOf(const std::shared_ptr<detail::ContextState>& parent,
                                              std::optional<TimePoint> deadline) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = deadline;
  if (parent->cancellable) {
    std::weak_ptr<detail::ContextState> weak = state;
    state->parentSub = parent->subscribe([weak](const Error& e) {
      if (auto child = weak.lock()) child->finish(e);
    });
  }
  return state;
}

}  // namespace

Context Context::withDeadline(const Context& parent, TimePoint deadline) {
  auto d = parent.deadline();
  if (!d || deadline < *d) d = deadline;
  auto state = childOf(parent.state_, d);
  detail::DeadlineTimer::instance().schedule(*d, state);
  return Context(state);
}

Context Context::withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withCancel(const Context& parent) {
  // The inherited deadline is the parent's, which ends the parent and so this child.
  return Context(childOf(parent.state_, parent.deadline()));
}

void Context::cancel() const {
  if (state_->cancellable) state_->finish(errCanceled());
}

Error Context::err() const { return state_->currentErr(); }

std::optional<TimePoint> Context::deadline() const { return state_->deadline; }

Subscription Context::onDone(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  return state_->subscribe([fn = std::move(fn)](const Error&) { fn(); });
}

Error Context::waitUntil(TimePoint until) const {
  auto& s = *state_;
  if (s.deadline && *s.deadline < until) {
    // The deadline ends the context: wait for it and report it.
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, *s.deadline, [&] { return static_cast<bool>(s.err); });
    lock.unlock();
    return err();
  }
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, until, [&] { return static_cast<bool>(s.err); });
  return s.err;
}

Error Context::wait() const {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return static_cast<bool>(s.err); });
  return s.err;
}

}  // namespace brimal
