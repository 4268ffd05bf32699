#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "device/connection.h"
#include "device/manager.h"
#include "sim_rig.h"

namespace brimal::device {
namespace {

using namespace std::chrono_literals;
using testing::SimRig;
using Lines = std::vector<std::string>;
using sim::Reply;

const char* kLock = "STATION 2 LOCK 30000";
const char* kHome = "STATION 2 HOME";
const char* kKeep = "STATION 2 LOCK KEEP";
const char* kUnlock = "STATION 2 UNLOCK";
const char* kRelease = "USB RELEASE";

DeviceLimits runLimits() {
  auto l = testing::fastLimits();
  l.leasePeriod = 10s;  // no renewals unless a test asks for them
  return l;
}

// Counts calls of the work and sees whether its context had ended when it returned.
struct WorkProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> sawEnd{false};

  ExclusiveWork returning(Error err, Duration busy = 0ms) {
    return [this, err, busy](const Context& ctx) {
      ++calls;
      std::this_thread::sleep_for(busy);
      sawEnd = ctx.done();
      return err;
    };
  }
  // Waits for the work context to end (at most `limit`) and returns `err`.
  ExclusiveWork waitingForEnd(Error err, Duration limit = 60s) {
    return [this, err, limit](const Context& ctx) {
      ++calls;
      sawEnd = static_cast<bool>(ctx.waitFor(limit));
      return err;
    };
  }
};

std::size_t countLines(const Lines& lines, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l == line ? 1 : 0;
  return n;
}

TEST(ExclusiveRunTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<Reply>>> scripts;
    bool home;
    bool withWork;
    Error workErr;
    bool opEnded;           // the operation context has ended before the run
    std::string wantErr;    // error text, or empty
    bool wantOk;
    std::string wantMessage;
    std::map<std::string, std::string> wantData;
    int wantWorkCalls;
    Lines wantLines;
    Duration DeviceLimits::*silent = nullptr;  // the limit of the unanswered exchange, if any
    Duration silentLimit = testing::kSilentLimit;
  };
  const Error boom("boom");
  const Case cases[] = {
      {"lock only", {}, false, false, {}, false, "", true, "设备锁已取得", {}, 0, {kLock, kUnlock, kRelease}},
      {"lock and home", {}, true, false, {}, false, "", true, "执行成功", {{"firmware", "OK"}}, 0,
       {kLock, kHome, kUnlock, kRelease}},
      {"homing refused: no work, still unlocked", {{kHome, {Reply::answer("ERR HOME")}}}, true, true, {}, false, "",
       false, "ERR HOME", {{"firmware", "ERR HOME"}}, 0, {kLock, kHome, kUnlock, kRelease}},
      {"lock refused: no unlock", {{kLock, {Reply::answer("ERR DENIED x=1")}}}, true, true, {}, false, "", false,
       "ERR DENIED x=1", {{"firmware", "ERR DENIED x=1"}}, 0, {kLock}},
      {"lock unanswered: no unlock", {{kLock, {Reply::silence()}}}, false, true, {}, false, "设备响应超时", false, "",
       {}, 0, {kLock}, &DeviceLimits::commandExchange},
      // The lock and the homing share their limit.
      {"homing unanswered", {{kHome, {Reply::silence()}}}, true, true, {}, false, "设备响应超时", false, "", {}, 0,
       {kLock, kHome, kUnlock, kRelease}, &DeviceLimits::commandExchange, testing::kSharedSilentLimit},
      {"work fails", {}, true, true, boom, false, "boom", true, "执行成功", {{"firmware", "OK"}}, 1,
       {kLock, kHome, kUnlock, kRelease}},
      {"work succeeds", {}, false, true, {}, false, "", true, "设备锁已取得", {}, 1, {kLock, kUnlock, kRelease}},
      {"operation context ended: work not started", {}, false, true, {}, true, "context canceled", true,
       "设备锁已取得", {}, 0, {kLock, kUnlock, kRelease}},
      {"unlock and release failures are not reported",
       {{kUnlock, {Reply::silence()}}, {kRelease, {Reply::answer("ERR")}}}, false, false, {}, false, "", true,
       "设备锁已取得", {}, 0, {kLock, kUnlock, kRelease}, &DeviceLimits::lockExchange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = runLimits();
    if (c.silent) limits.*c.silent = c.silentLimit;
    SimRig rig(limits);
    for (const auto& [pattern, replies] : c.scripts) rig.sim().script(pattern, replies);
    WorkProbe probe;
    auto op = Context::withCancel(Context::background());
    if (c.opEnded) op.cancel();
    auto r = rig.manager().RunExclusive(Context::background(), op, "0001", 2, c.home,
                                        c.withWork ? probe.returning(c.workErr) : ExclusiveWork{});
    EXPECT_EQ(r.err.text(), c.wantErr);
    // Past the gate every outcome carries the prefilled, lock or homing result.
    EXPECT_EQ(r.value.ok, c.wantOk);
    EXPECT_EQ(r.value.message, c.wantMessage);
    EXPECT_EQ(r.value.data, c.wantData);
    EXPECT_EQ(r.value.action, "home");
    EXPECT_EQ(r.value.deviceId, SimRig::kId);
    EXPECT_EQ(r.value.stationId, 2);
    EXPECT_EQ(probe.calls.load(), c.wantWorkCalls);
    // An unanswered last request may reach the machine only after its exchange has timed out.
    EXPECT_TRUE(rig.sim().waitForRequest(".*", 30s, c.wantLines.size() - 1).has_value());
    EXPECT_EQ(rig.sim().lines(), c.wantLines);
  }
}

TEST(ExclusiveRunTest, RefusedBeforeAnythingIsSent) {
  SimRig rig(runLimits());
  auto ended = Context::withCancel(Context::background());
  ended.cancel();
  struct Case {
    const char* name;
    std::string machine;
    int station;
    Context queue;
    std::string wantErr;
  };
  const Case cases[] = {
      {"unknown machine before the station", "nope", 25, Context::background(), "机器 NOPE 未连接"},
      {"station above range", SimRig::kId, 21, Context::background(), "工位 ID 必须在 0 到 20 之间"},
      {"station below range", SimRig::kId, -1, Context::background(), "工位 ID 必须在 0 到 20 之间"},
      {"queue context already ended", SimRig::kId, 2, ended, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkProbe probe;
    auto r = rig.manager().RunExclusive(c.queue, Context::background(), c.machine, c.station, true,
                                        probe.returning({}));
    EXPECT_EQ(r.err.text(), c.wantErr);
    EXPECT_EQ(r.value.action, "");  // the empty result
    EXPECT_EQ(probe.calls.load(), 0);
  }
  EXPECT_TRUE(rig.sim().lines().empty());
}

TEST(ExclusiveRunTest, BusyThenGranted) {
  SimRig rig(runLimits());
  rig.sim().script(kLock, {Reply::answer("ERR BUSY"), Reply::answer("ERR BUSY"), Reply::answer("ERR BUSY")});
  // A queue bound that only a stalled test process reaches: the grant comes before it.
  auto r = rig.manager().RunExclusive(Context::withTimeout(Context::background(), 60s), Context::background(),
                                      SimRig::kId, 2, false, {});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.value.ok);
  EXPECT_EQ(r.value.message, "设备锁已取得");
  EXPECT_EQ(rig.sim().lines(), (Lines{kLock, kLock, kLock, kLock, kUnlock, kRelease}));
  auto requests = rig.sim().requests();
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(requests[i].at - requests[i - 1].at, rig.manager().limits().busyPause - 5ms) << i;
  }
}

TEST(ExclusiveRunTest, AlwaysBusyEndsWithTheQueueDeadline) {
  // The lock must be asked for before the queue deadline passes; on a loaded
  // machine that may take longer than a first deadline, so the deadline
  // moves further out until it does.
  for (Duration queueFor = 500ms;; queueFor *= 2) {
    SimRig rig(runLimits());
    rig.sim().always(kLock, Reply::answer("ERR BUSY"));
    WorkProbe probe;
    auto r = rig.manager().RunExclusive(Context::withTimeout(Context::background(), queueFor), Context::background(),
                                        SimRig::kId, 2, true, probe.returning({}));
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.same(errDeadlineExceeded()));
    EXPECT_EQ(probe.calls.load(), 0);
    auto lines = rig.sim().lines();
    if (lines.empty()) continue;  // the deadline passed before the lock was asked for
    EXPECT_EQ(countLines(lines, kLock), lines.size()) << "only lock requests, no unlock";
    break;
  }
}

TEST(ExclusiveRunTest, GrantAfterTheQueueDeadlineIsUndone) {
  // The lock must be asked for before the queue deadline passes; on a loaded
  // machine that may take longer than a first deadline, so the deadline
  // moves further out until it does.
  for (Duration queueFor = 200ms;; queueFor *= 2) {
    SCOPED_TRACE("queue deadline " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(queueFor).count()) + " ms");
    SimRig rig(testing::fastLimits());
    // The machine grants the lock only once the queue deadline has passed.
    auto granted = std::make_shared<sim::Latch>();
    rig.sim().script(kLock, {Reply::ok().heldBy(granted)});
    const Context queue = Context::withTimeout(Context::background(), queueFor);
    std::thread grant([&] {
      queue.wait();
      granted->open();
    });
    WorkProbe probe;
    auto r = rig.manager().RunExclusive(queue, Context::background(), SimRig::kId, 2, true, probe.returning({}));
    grant.join();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.same(errDeadlineExceeded()));
    EXPECT_EQ(probe.calls.load(), 0);
    if (rig.sim().lines().empty()) continue;  // the deadline passed before the lock was asked for
    EXPECT_EQ(rig.sim().lines(), (Lines{kLock, kUnlock, kRelease}));
    break;
  }
}

TEST(ExclusiveRunTest, RenewalsFollowTheWorkLength) {
  struct Case {
    const char* name;
    Duration period;
    Duration work;
    std::size_t atLeast;  // the work lasts until this many renewals have been sent
  };
  const Case cases[] = {
      {"long work is renewed", 200ms, 0ms, 3},
      {"short work is not", 1s, 50ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Duration period = c.period;
    auto limits = testing::fastLimits();
    limits.leasePeriod = period;
    SimRig rig(limits);
    WorkProbe probe;
    const auto start = Clock::now();
    auto work = probe.returning({}, c.work);
    if (c.atLeast > 0) {
      work = [&](const Context& ctx) {
        const auto until = Clock::now() + 30s;
        while (rig.sim().count(kKeep) < c.atLeast && Clock::now() < until) std::this_thread::sleep_for(10ms);
        return probe.returning({})(ctx);
      };
    }
    auto r = rig.manager().RunExclusive(Context::background(), Context::background(), SimRig::kId, 2, false, work);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(probe.sawEnd.load());
    auto lines = rig.sim().lines();
    const std::size_t keeps = countLines(lines, kKeep);
    EXPECT_GE(keeps, c.atLeast);
    // One renewal per period elapsed, plus at most one that was on the line at the end.
    EXPECT_LE(keeps, static_cast<std::size_t>(elapsed / period) + 1);
    ASSERT_GE(lines.size(), keeps + 3);
    EXPECT_EQ(lines.front(), kLock);
    EXPECT_EQ(countLines(Lines(lines.begin() + 1, lines.end() - 2), kKeep), keeps) << "renewals inside the run";
    EXPECT_EQ(lines[lines.size() - 2], kUnlock);
    EXPECT_EQ(lines.back(), kRelease);
    auto requests = rig.sim().requests();
    if (keeps > 0) {
      EXPECT_GE(requests[1].at - requests[0].at, period - 5ms) << "first renewal one period after the work starts";
    }
  }
}

// A renewal that the machine answers only after several periods does not end
// the renewals: the next ones follow on the same line. (Which periods are then
// served and which dropped is the ticker's schedule, in ticker_test.cpp.)
TEST(ExclusiveRunTest, RenewalsGoOnAfterASlowRenewal) {
  const Duration period = 200ms;
  auto limits = testing::fastLimits();
  limits.leasePeriod = period;
  SimRig rig(limits);
  auto slowAnswer = std::make_shared<sim::Latch>();
  rig.sim().script(kKeep, {Reply::ok().heldBy(slowAnswer)});
  std::thread answer([&] {
    auto first = rig.sim().waitForRequest(kKeep, 30s);
    if (first) {
      while (Clock::now() < first->at + 3 * period) std::this_thread::sleep_for(period / 4);
    }
    slowAnswer->open();
  });
  WorkProbe probe;
  // The work lasts until three renewals have been sent.
  auto r = rig.manager().RunExclusive(Context::background(), Context::background(), SimRig::kId, 2, false,
                                      [&](const Context& ctx) {
                                        const auto until = Clock::now() + 30s;
                                        while (rig.sim().count(kKeep) < 3 && Clock::now() < until) {
                                          std::this_thread::sleep_for(10ms);
                                        }
                                        return probe.returning({})(ctx);
                                      });
  answer.join();
  ASSERT_FALSE(r.err) << r.err.text();
  const auto lines = rig.sim().lines();
  EXPECT_GE(countLines(lines, kKeep), 3u);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), kLock);
  EXPECT_EQ(lines[lines.size() - 2], kUnlock);
  EXPECT_EQ(lines.back(), kRelease);
}

TEST(ExclusiveRunTest, FailedRenewalEndsTheWorkAndWins) {
  struct Case {
    const char* name;
    Reply keep;
    Error workErr;
    std::string wantErr;
    bool wantTimeoutCause;
  };
  const Case cases[] = {
      {"refused renewal beats a successful work", Reply::answer("ERR LOST"), {}, "设备锁续租失败: ERR LOST", false},
      {"refused renewal beats the work's error", Reply::answer("ERR LOST"), Error("work failed"),
       "设备锁续租失败: ERR LOST", false},
      {"unanswered renewal", Reply::silence(), {}, "设备锁续租失败: 设备响应超时", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = testing::fastLimits();
    limits.leasePeriod = 200ms;
    if (c.wantTimeoutCause) limits.leaseExchange = testing::kSilentLimit;
    SimRig rig(limits);
    rig.sim().script(kKeep, {c.keep});
    WorkProbe probe;
    auto r = rig.manager().RunExclusive(Context::background(), Context::background(), SimRig::kId, 2, true,
                                        probe.waitingForEnd(c.workErr));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.wantErr);
    EXPECT_EQ(r.err.is(errResponseTimeout()), c.wantTimeoutCause);
    EXPECT_TRUE(probe.sawEnd.load()) << "the work context ends with the failed renewal";
    EXPECT_TRUE(r.value.ok);  // the homing result
    EXPECT_EQ(rig.sim().lines(), (Lines{kLock, kHome, kKeep, kUnlock, kRelease}));
  }
}

TEST(ExclusiveRunTest, RenewalOnTheLineWhenTheWorkEndsIsAwaited) {
  auto limits = testing::fastLimits();
  limits.leasePeriod = 200ms;
  SimRig rig(limits);
  // The machine answers the first renewal only once the work has returned.
  auto workDone = std::make_shared<sim::Latch>();
  rig.sim().script(kKeep, {Reply::answer("ERR LOST").heldBy(workDone)});
  std::atomic<bool> returned{false};
  std::thread answer([&] {
    const auto until = Clock::now() + 60s;
    while (!returned.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    workDone->open();
  });
  // The work ignores its context and returns while the first renewal is on the line.
  auto r = rig.manager().RunExclusive(Context::background(), Context::background(), SimRig::kId, 2, false,
                                      [&](const Context&) {
                                        EXPECT_TRUE(rig.sim().waitForRequest(kKeep, 30s).has_value());
                                        returned = true;
                                        return Error();
                                      });
  answer.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "设备锁续租失败: ERR LOST");
  EXPECT_EQ(rig.sim().lines(), (Lines{kLock, kKeep, kUnlock, kRelease}));
}

TEST(ExclusiveRunTest, CancelledOperationEndsTheWork) {
  auto limits = testing::fastLimits();
  limits.leasePeriod = 200ms;
  SimRig rig(limits);
  auto op = Context::withCancel(Context::background());
  std::thread canceller([&] {
    if (rig.sim().waitForRequest(kKeep, 30s).has_value()) op.cancel();
  });
  auto r = rig.manager().RunExclusive(Context::background(), op, SimRig::kId, 2, false, [](const Context& ctx) {
    return ctx.waitFor(60s);  // the work's error is the context's
  });
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.same(errCanceled()));
  EXPECT_TRUE(r.value.ok);
  auto lines = rig.sim().lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], kUnlock);
  EXPECT_EQ(lines.back(), kRelease);
}

TEST(ExclusiveRunTest, HoldsTheMachineForTheWholeRun) {
  SimRig rig(testing::fastLimits());
  std::atomic<bool> working{false};
  std::thread other;
  auto r = rig.manager().RunExclusive(Context::background(), Context::background(), SimRig::kId, 2, true,
                                      [&](const Context&) {
                                        working = true;
                                        other = std::thread([&] {
                                          auto c = rig.exec(3, "home");
                                          EXPECT_FALSE(c.err) << c.err.text();
                                        });
                                        std::this_thread::sleep_for(200ms);
                                        return Error();
                                      });
  ASSERT_TRUE(working.load());
  other.join();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(rig.sim().lines(), (Lines{kLock, kHome, kUnlock, kRelease, "STATION 3 HOME", kRelease}));
}

}  // namespace
}  // namespace brimal::device
