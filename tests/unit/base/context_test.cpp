#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace brimal {
namespace {

// A context that its deadline ends after `fn` was registered with onDone, so
// that `fn` runs on a callback thread and not at once on this one (a deadline
// may pass before the registration on a loaded machine): the deadline moves
// further out until it had not passed when `fn` was registered.
struct DeadlineWatch {
  Context ctx;
  Subscription sub;
};
DeadlineWatch onDeadline(std::function<void()> fn) {
  const auto self = std::this_thread::get_id();
  for (Duration d = std::chrono::milliseconds(1);; d *= 2) {
    auto ranHere = std::make_shared<std::atomic<bool>>(false);
    DeadlineWatch w{Context::withTimeout(Context::background(), d), {}};
    w.sub = w.ctx.onDone([fn, self, ranHere] {
      if (std::this_thread::get_id() == self) {
        *ranHere = true;  // ended before the registration: try a later deadline
        return;
      }
      fn();
    });
    if (!ranHere->load()) return w;
  }
}

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(10ms));
}

TEST(Context, CancelEndsContextAndChildrenNotParent) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandChild = Context::withTimeout(child, 1h);
  child.cancel();
  EXPECT_TRUE(child.err().same(errCanceled()));
  EXPECT_TRUE(grandChild.err().same(errCanceled()));
  EXPECT_FALSE(parent.done());
  parent.cancel();
  child.cancel();  // a second end changes nothing
  EXPECT_TRUE(child.err().same(errCanceled()));
}

TEST(Context, DeadlineEndsContextAndWakesWaiter) {
  auto start = Clock::now();
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  auto child = Context::withCancel(ctx);
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_TRUE(child.wait().same(errDeadlineExceeded()));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(ctx.err().same(errDeadlineExceeded()));
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto parent = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withTimeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_TRUE(child.wait().same(errDeadlineExceeded()));
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto parent = Context::withCancel(Context::background());
  parent.cancel();
  EXPECT_TRUE(Context::withCancel(parent).err().same(errCanceled()));
  EXPECT_TRUE(Context::withTimeout(parent, 1h).err().same(errCanceled()));
}

TEST(Context, WaitForReturnsEmptyWhenTimeRunsOut) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx.waitFor(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(10s).same(errCanceled()));
  t.join();
}

TEST(Context, OnDoneWakesAnotherWaitAndUnsubscribes) {
  auto ctx = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  {
    auto sub = ctx.onDone([&] {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    });
    std::thread t([&] { ctx.cancel(); });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return woken; }));
    lock.unlock();
    t.join();
  }
  // Already ended: runs at once.
  int runs = 0;
  auto sub = ctx.onDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);

  // A registration that ended never runs.
  auto other = Context::withCancel(Context::background());
  std::atomic<int> calls{0};
  { auto gone = other.onDone([&] { ++calls; }); }
  other.cancel();
  EXPECT_EQ(calls.load(), 0);
}

// The usual wait: a callback that takes the waiter's lock wakes it, and the
// waiter tests err() under that lock. err() that sees the deadline pass before
// the deadline timer does must not run the callback there and then.
TEST(Context, ErrPastTheDeadlineRunsNoCallbackOnTheCallersThread) {
  // Keep the deadline timer busy in another context's callback, so that the
  // second deadline is seen by err() first.
  std::mutex hold;
  std::unique_lock holding(hold);
  std::atomic<bool> timerBusy{false};
  auto blocker = onDeadline([&] {
    timerBusy = true;
    std::lock_guard wait(hold);
  });

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto second = onDeadline([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  const Context& ctx = second.ctx;
  for (auto until = Clock::now() + 30s; !timerBusy.load() && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(timerBusy.load());
  while (Clock::now() <= *ctx.deadline()) std::this_thread::sleep_for(1ms);  // past the second deadline

  auto checked = std::async(std::launch::async, [&] {
    std::lock_guard lock(mu);
    return ctx.err();
  });
  if (checked.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "err() deadlocked in a callback that takes the caller's lock\n");
    std::abort();
  }
  EXPECT_TRUE(checked.get().same(errDeadlineExceeded()));

  // The timer still runs the callback once it is free.
  holding.unlock();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return woken; }));
  EXPECT_TRUE(ctx.err().same(errDeadlineExceeded()));
}

TEST(Context, ManyThreadsCancelAndWait) {
  for (int round = 0; round < 50; ++round) {
    auto parent = Context::withCancel(Context::background());
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto child = Context::withTimeout(parent, 1h);
        if (child.wait()) ++ended;
      });
    }
    threads.emplace_back([&] { parent.cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 4);
  }
}

// A context that ends any other way, or that nobody holds any more, leaves the
// deadline timer at once: cancelled long waits must not pile up until their
// deadlines pass.
TEST(DeadlineTimer, EndedOrDroppedContextsLeaveTheQueue) {
  constexpr int kWaits = 100000;
  struct Case {
    const char* name;
    void (*end)(std::vector<Context>& waits, const Context& parent);
  };
  const Case cases[] = {
      {"cancelled", [](std::vector<Context>& waits, const Context&) { for (auto& w : waits) w.cancel(); }},
      {"parent cancelled", [](std::vector<Context>&, const Context& parent) { parent.cancel(); }},
      {"dropped", [](std::vector<Context>& waits, const Context&) { waits.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = detail::scheduledDeadlines();
    auto parent = Context::withCancel(Context::background());
    std::vector<Context> waits;
    waits.reserve(kWaits);
    for (int i = 0; i < kWaits; ++i) waits.push_back(Context::withTimeout(parent, 24h));
    EXPECT_EQ(detail::scheduledDeadlines(), before + kWaits);
    c.end(waits, parent);
    EXPECT_EQ(detail::scheduledDeadlines(), before);
  }
  // A wait that ends on its own deadline leaves the queue too.
  const std::size_t before = detail::scheduledDeadlines();
  auto shortWait = Context::withTimeout(Context::background(), 1ms);
  EXPECT_TRUE(shortWait.wait().same(errDeadlineExceeded()));
  for (auto until = Clock::now() + 30s; detail::scheduledDeadlines() != before && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(detail::scheduledDeadlines(), before);
}

// Callbacks of passed deadlines do not run on the timer's thread: one that
// blocks holds up no other deadline.
TEST(DeadlineTimer, ABlockingCallbackDelaysNoOtherDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  auto blocker = onDeadline([&] {
    blocking.set_value();
    released.wait();
  });
  ASSERT_EQ(blocking.get_future().wait_for(30s), std::future_status::ready);

  std::promise<void> woken;
  auto later = onDeadline([&] { woken.set_value(); });
  const bool ran = woken.get_future().wait_for(30s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ran) << "the second deadline's callback waited for the first one's";
}

TEST(Context, WithoutOwnDeadlineKeepsOnlyCancellation) {
  // The deadline it added no longer ends it...
  auto parent = Context::withCancel(Context::background());
  auto bounded = Context::withTimeout(parent, 1ms);
  auto caller = bounded.withoutOwnDeadline();
  EXPECT_TRUE(bounded.wait().same(errDeadlineExceeded()));
  EXPECT_FALSE(caller.waitFor(20ms));
  EXPECT_FALSE(caller.deadline());
  // ...the parent's end still does.
  parent.cancel();
  EXPECT_TRUE(caller.err().same(errCanceled()));

  // Cancelling the bounded context ends it, before or after it was derived.
  auto early = Context::withTimeout(Context::background(), 1h);
  early.cancel();
  EXPECT_TRUE(early.withoutOwnDeadline().err().same(errCanceled()));
  auto late = Context::withTimeout(Context::background(), 1h);
  auto lateCaller = late.withoutOwnDeadline();
  EXPECT_FALSE(lateCaller.done());
  late.cancel();
  EXPECT_TRUE(lateCaller.err().same(errCanceled()));

  // An inherited deadline stays, and a context without one of its own is itself.
  auto outer = Context::withTimeout(Context::background(), 1h);
  auto inner = Context::withTimeout(outer, 2h);
  EXPECT_EQ(inner.withoutOwnDeadline().deadline(), outer.deadline());
  auto plain = Context::withCancel(outer);
  auto same = plain.withoutOwnDeadline();
  same.cancel();
  EXPECT_TRUE(plain.err().same(errCanceled()));
  EXPECT_FALSE(Context::background().withoutOwnDeadline().done());
}

}  // namespace
}  // namespace brimal
