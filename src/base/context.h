// Cancellation context: an optional deadline and a cancel signal handed down a
// call. A context ends once: cancelled, past its deadline, or because its
// parent ended. Waits bounded by a context end with its error, which is one of
// errCanceled() or errDeadlineExceeded() (or the parent's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace brimal {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The error of a context that was cancelled.
const Error& errCanceled();
// The error of a context whose deadline passed.
const Error& errDeadlineExceeded();
// True for either context error, also when wrapped.
bool isContextError(const Error& err);

namespace detail {
struct ContextState;
// How many deadlines the deadline timer holds (for tests and diagnostics).
std::size_t scheduledDeadlines();
}  // namespace detail

// A registration made with Context::onDone; ends when destroyed. Destroying it
// while its function runs on another thread waits for that run to finish.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void reset();

 private:
  friend struct detail::ContextState;
  Subscription(std::shared_ptr<detail::ContextState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context background();
  // A child that ends when cancelled or when the parent ends.
  static Context withCancel(const Context& parent);
  // A child that also ends at `deadline` (or earlier, with its parent).
  static Context withDeadline(const Context& parent, TimePoint deadline);
  static Context withTimeout(const Context& parent, Duration timeout);

  // This context without the deadline that it added itself (withDeadline,
  // withTimeout): a context that still ends when this one is cancelled or its
  // parent ends. Any other context is returned as it is. For a caller whose
  // deadline bounded only a wait that is over, but whose departure still counts.
  Context withoutOwnDeadline() const;

  Context() : Context(background()) {}

  // Ends the context with errCanceled(); no effect once it has ended or on background().
  void cancel() const;
  // Empty while the context runs, else the error it ended with.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> deadline() const;

  // Runs `fn` once when the context ends: on the thread that cancels it (or
  // its parent), on a callback thread when its deadline passes (never on the
  // deadline timer's own thread, so a blocking `fn` delays no other deadline),
  // or at once on this thread when it has already ended. Use it to wake a waiter.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  // Blocks until the context ends or `until` passes; returns err() (empty when time ran out first).
  Error waitUntil(TimePoint until) const;
  Error waitFor(Duration d) const { return waitUntil(Clock::now() + d); }
  // Blocks until the context ends and returns its error (never returns for background()).
  Error wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace brimal
