#include "base/context.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

namespace {
using TimerKey = std::pair<TimePoint, std::uint64_t>;
void unschedule(const TimerKey& key);
}  // namespace

struct ContextState : std::enable_shared_from_this<ContextState> {
  using Callback = std::function<void(const Error&)>;

  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  // A context that nobody holds any more leaves the deadline timer at once.
  ~ContextState() {
    if (timerKey) unschedule(*timerKey);
  }

  bool cancellable = true;
  std::optional<TimePoint> deadline;
  // The context this one was made from (empty for background()), and whether
  // this one added a deadline of its own. Both are set before it is shared.
  std::shared_ptr<ContextState> parent;
  bool ownDeadline = false;
  // Its entry in the deadline timer; set before it is shared.
  std::optional<TimerKey> timerKey;

  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Callback> callbacks;
  std::uint64_t runningId = 0;  // callback being run by finish(), 0 when none
  std::thread::id runningThread;
  bool callbacksPending = false;  // ended by its deadline; the callbacks are still to run
  Subscription parentSub;  // keeps this context linked to its parent
  Subscription originSub;  // withoutOwnDeadline(): the link to the context it was made from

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
    // An ended context waits for no deadline.
    if (timerKey) {
      lock.unlock();
      unschedule(*timerKey);
      lock.lock();
    }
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

  // The deadline timer's part: ends the context and wakes its waiters, but
  // leaves the callbacks to the callback runner. True when there are callbacks to run.
  bool expire() {
    std::lock_guard lock(mu);
    if (!err) {
      err = errDeadlineExceeded();
      callbacksPending = true;
      cv.notify_all();
    }
    return callbacksPending && !callbacks.empty();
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

// Runs the callbacks of contexts whose deadlines passed, off the timer's
// thread: a callback may block (take a lock, wait for a running callback), and
// it must not hold up the other deadlines. A worker is started whenever none
// is idle; idle workers end after a while.
class CallbackRunner {
 public:
  static CallbackRunner& instance() {
    static auto* runner = new CallbackRunner();  // lives for the whole process
    return *runner;
  }

  void post(std::shared_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(state));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { work(); }).detach();
  }

 private:
  static constexpr auto kKeepIdle = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!jobs_.empty()) {
        auto state = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        state->finish(errDeadlineExceeded());
        state.reset();
        lock.lock();
      }
      ++idle_;
      const bool woken = cv_.wait_for(lock, kKeepIdle, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ContextState>> jobs_;
  std::size_t idle_ = 0;
};

// One thread that ends contexts when their deadlines pass. A context leaves
// its queue when it ends otherwise or is dropped, so cancelled waits hold
// nothing here.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  TimerKey schedule(TimePoint at, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    TimerKey key{at, nextId_++};
    const bool earliest = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, state);
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      const TimePoint at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) {
        if (state->expire()) CallbackRunner::instance().post(std::move(state));
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t nextId_ = 1;
  std::map<TimerKey, std::weak_ptr<ContextState>> queue_;
};

void unschedule(const TimerKey& key) { DeadlineTimer::instance().remove(key); }

}  // namespace

std::size_t scheduledDeadlines() { return DeadlineTimer::instance().size(); }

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

// A new context state with `deadline` that ends when `parent` ends; with
// `schedule`, the deadline timer ends it at its deadline.
std::shared_ptr<detail::ContextState> childOf(const std::shared_ptr<detail::ContextState>& parent,
                                              std::optional<TimePoint> deadline, bool schedule) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = deadline;
  state->parent = parent;
  state->ownDeadline = schedule;
  if (schedule && deadline) state->timerKey = detail::DeadlineTimer::instance().schedule(*deadline, state);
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
  return Context(childOf(parent.state_, d, true));
}

Context Context::withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withCancel(const Context& parent) {
  // The inherited deadline is the parent's, which ends the parent and so this child.
  return Context(childOf(parent.state_, parent.deadline(), false));
}

Context Context::withoutOwnDeadline() const {
  if (!state_->ownDeadline) return *this;
  const auto& parent = state_->parent;
  auto state = childOf(parent, parent->deadline, false);
  std::weak_ptr<detail::ContextState> weak = state;
  state->originSub = state_->subscribe([weak](const Error& e) {
    if (!e.is(errCanceled())) return;
    if (auto s = weak.lock()) s->finish(e);
  });
  return Context(state);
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
