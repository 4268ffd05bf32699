/*
 * Runs station actions through the device manager against a simulated machine and checks both each
 * call's result and the exact request lines the machine received. The table-driven scenarios build
 * a fresh SimRig, install scripted replies by request pattern, make their calls in order and then
 * compare the machine's whole log. Separate tests cover timed-out exchanges and their cleanup,
 * busy transaction-lock retries, cancellation, one-at-a-time execution of concurrent callers, and
 * what a context bounds. A last test sends raw command texts straight to the simulated machine to
 * show it refuses malformed forms, which is what gives the line checks their weight.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "device/connection.h"
#include "device/manager.h"
#include "sim_rig.h"

namespace brimal::device {
namespace {

using namespace std::chrono_literals;
using testing::SimRig;
using Data = std::map<std::string, std::string>;

// One call of a scenario and what it must give.
struct Call {
  // Passed to exec unchanged; the manager checks the range itself (the "station range" scenario
  // accepts 20 and refuses 21 and -1).
  int station;
  std::string action;
  Params params;
  std::string wantErr;  // when set, the call fails with this text
  // Compared with CommandResult::ok; false for a call the machine answered with a refusal, which
  // is still not an error.
  bool wantOk = true;
  std::string wantMessage = "执行成功";
  // The unscripted simulated machine replies plain "OK", which shows up as a single firmware
  // field.
  Data wantData = {{"firmware", "OK"}};
};

// A call the machine accepts with its default reply, so the data defaults to firmware "OK".
Call succeeds(int station, std::string action, Params params = {}, Data data = {{"firmware", "OK"}}) {
  return {station, std::move(action), std::move(params), "", true, "执行成功", std::move(data)};
}
// A call that reaches the machine and gets a non-success reply: no error, ok is false, and the raw
// reply is both the message and the firmware field.
Call answered(int station, std::string action, Params params, std::string reply) {
  return {station, std::move(action), std::move(params), "", false, reply, {{"firmware", reply}}};
}
// Only the error text matters here: the test loop checks it and moves on, so the defaulted result
// fields are never compared.
Call fails(int station, std::string action, Params params, std::string err) {
  return {station, std::move(action), std::move(params), std::move(err)};
}
// Tokens come from the rig's seeded source, starting at 100000001 on a fresh rig and going up by
// one per acquire_lock, even a refused or rejected one (see the token scenarios).
Call lockGranted(int station, Params params, std::string token) {
  return {station, "acquire_lock", std::move(params), "", true, "事务锁已取得",
          {{"token", std::move(token)}, {"firmware", "OK"}}};
}

// Each scenario runs on its own SimRig, so tokens, held stations and the machine's log start
// fresh.
struct Scenario {
  const char* name;
  // Patterns are regular expressions ("XLOCK ACQUIRE .*"); a list of replies is used up in order,
  // after which the machine gives its default OK, as the busy-retry scenario's third attempt
  // shows.
  std::vector<std::pair<std::string, std::vector<sim::Reply>>> scripts;  // request pattern -> replies
  std::vector<Call> calls;
  std::vector<std::string> wantLines;  // every request line the machine saw, in order
};

// Coordinates are given as text; the built TAP line writes them with two decimals and adds 20,
// giving kTapLine3.
const Params kTap{{"x", {"540"}}, {"y", {"1200"}}};
Params withToken(Params p, std::string token) {
  p["token"] = {std::move(token)};
  return p;
}
const char* kTapLine3 = "STATION 3 TAP 540.00 1200.00 20";
// The error text for a command refused because station 2 is held by a token-less down.
const char* kHeld2 = "工位 2 正保持按下，请先调用该工位的 up";

std::vector<Scenario> scenarios() {
  using sim::Reply;
  // A token-less command is followed by USB RELEASE, and a token wraps it in XDO with no release.
  // A token-less down sends LOCK 30000 and DOWN and holds the station with no release; until an
  // up, whose UP, UNLOCK and USB RELEASE lift the hold, other stations' token-less commands are
  // refused. Lease and timeout are seconds sent as whole milliseconds: 12.3456 becomes 12345, 0.1
  // becomes 100, and the default is 30000.
  return {
      {"tap without token is followed by a release", {}, {succeeds(3, "click", kTap)}, {kTapLine3, "USB RELEASE"}},
      {"every command form is understood by the machine",
       {},
       {succeeds(1, "double_click", {{"x", {"-1.5"}}, {"y", {"2"}}, {"count", {"3"}}}),
        succeeds(1, "slide",
                 {{"x", {"0"}}, {"y", {"0"}}, {"x1", {"300"}}, {"y1", {"-40"}}, {"interpolator", {"decelerate:0.5"}},
                  {"control_points", {"2"}}}),
        succeeds(1, "move", {{"x", {"-3"}}, {"y", {"4.5"}}, {"duration_ms", {"10"}}}),
        lockGranted(1, {}, "100000001"),
        succeeds(1, "slide", {{"x", {"1"}}, {"y", {"1"}}, {"x1", {"9"}}, {"y1", {"9"}}, {"control_points", {"[2,3]"}},
                              {"token", {"100000001"}}})},
       {"STATION 1 MULTITAP -1.50 2.00 20 3 150", "USB RELEASE",
        // Random points from the rig's seeded source.
        "STATION 1 SLIDE2 0.00 0.00 300.00 -40.00 300 2 0.500 2 110.27 4.80 184.56 -10.85", "USB RELEASE",
        "STATION 1 AMOVE -3.000 4.500 10", "USB RELEASE", "STATION 1 XLOCK ACQUIRE 30000 100000001",
        "STATION 1 XDO 100000001 SLIDE2 1.00 1.00 9.00 9.00 300 0 1.000 1 2.00 3.00"}},
      {"action word is lower-cased",
       {},
       {succeeds(3, "STATUS")},
       {"STATION 3 STATE", "USB RELEASE"}},
      {"console homing on station 0", {}, {succeeds(0, "home")}, {"STATION 0 HOME", "USB RELEASE"}},
      {"tap with a token goes through XDO without a release",
       {},
       {lockGranted(3, {}, "100000001"), succeeds(3, "click", withToken(kTap, "100000001"))},
       {"STATION 3 XLOCK ACQUIRE 30000 100000001", "STATION 3 XDO 100000001 TAP 540.00 1200.00 20"}},
      {"token text is sent as written",
       {},
       {answered(3, "home", {{"token", {" 007 "}}}, "ERR TOKEN")},
       {"STATION 3 XDO 007 HOME"}},
      {"reply fields become data",
       {{"STATION 3 STATE", {Reply::answer("OK firmware=2.1 x=5 flag")}}},
       {succeeds(3, "status", {}, {{"firmware", "2.1"}, {"x", "5"}})},
       {"STATION 3 STATE", "USB RELEASE"}},
      {"a reply beginning OKAY is a success without fields",
       {{"STATION 3 STATE", {Reply::answer("OKAY a=1")}}},
       {succeeds(3, "status", {}, {{"firmware", "OKAY a=1"}})},
       {"STATION 3 STATE", "USB RELEASE"}},
      {"refused command",
       {{"STATION 3 HOME", {Reply::answer("ERR HOMING a=1")}}},
       {answered(3, "home", {}, "ERR HOMING a=1")},
       {"STATION 3 HOME", "USB RELEASE"}},

      // Held station.
      {"down holds, another station is refused, up elsewhere lifts",
       {},
       {succeeds(2, "down"), fails(3, "click", kTap, kHeld2), fails(3, "down", {}, kHeld2),
        fails(3, "up", {{"token", {"5"}}}, kHeld2), succeeds(3, "up"), succeeds(3, "click", kTap)},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN", "STATION 3 UP", "STATION 3 UNLOCK", "USB RELEASE", kTapLine3,
        "USB RELEASE"}},
      {"the held station itself takes commands without a release",
       {},
       {succeeds(2, "down"), succeeds(2, "home"), succeeds(2, "down"), succeeds(2, "up")},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN", "STATION 2 HOME", "STATION 2 LOCK 30000", "STATION 2 DOWN",
        "STATION 2 UP", "STATION 2 UNLOCK", "USB RELEASE"}},
      {"lock actions are not refused while a station is held",
       {},
       {succeeds(2, "down"), lockGranted(3, {}, "100000001"),
        succeeds(3, "release_lock", {{"token", {"100000001"}}})},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN", "STATION 3 XLOCK ACQUIRE 30000 100000001",
        "STATION 3 XLOCK RELEASE 100000001", "USB RELEASE"}},
      {"refused press unlocks and releases, holds nothing",
       {{"STATION 2 DOWN", {Reply::answer("ERR 5")}}},
       {answered(2, "down", {}, "ERR 5"), succeeds(3, "click", kTap)},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN", "STATION 2 UNLOCK", "USB RELEASE", kTapLine3, "USB RELEASE"}},
      {"refused device lock before a press sends nothing more",
       {{"STATION 2 LOCK 30000", {Reply::answer("ERR LOCKED")}}},
       {answered(2, "down", {}, "ERR LOCKED"), succeeds(3, "click", kTap)},
       {"STATION 2 LOCK 30000", kTapLine3, "USB RELEASE"}},
      {"up with nothing held takes the device lock",
       {},
       {succeeds(1, "up")},
       {"STATION 1 LOCK 30000", "STATION 1 UP", "STATION 1 UNLOCK", "USB RELEASE"}},
      {"refused device lock before a lift sends nothing more",
       {{"STATION 4 LOCK 30000", {Reply::answer("ERR LOCKED")}}},
       {answered(4, "up", {}, "ERR LOCKED")},
       {"STATION 4 LOCK 30000"}},
      {"refused lift still unlocks and releases the hold",
       {{"STATION 2 UP", {Reply::answer("ERR JAM")}}},
       {succeeds(2, "down"), answered(2, "up", {}, "ERR JAM"), succeeds(3, "click", kTap)},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN", "STATION 2 UP", "STATION 2 UNLOCK", "USB RELEASE", kTapLine3,
        "USB RELEASE"}},
      {"down and up with a token leave the hold alone",
       {},
       {lockGranted(2, {}, "100000001"), succeeds(2, "down", {{"token", {"100000001"}}}),
        succeeds(3, "click", kTap), succeeds(2, "up", {{"token", {"100000001"}}})},
       {"STATION 2 XLOCK ACQUIRE 30000 100000001", "STATION 2 XDO 100000001 DOWN", kTapLine3, "USB RELEASE",
        "STATION 2 XDO 100000001 UP"}},

      // Transaction locks.
      {"lease in whole milliseconds; OK fields are not data",
       {{"STATION 1 XLOCK ACQUIRE .*", {Reply::answer("OK lease=1")}}},
       {{1, "acquire_lock", {{"lease", {"12.3456"}}}, "", true, "事务锁已取得",
         {{"token", "100000001"}, {"firmware", "OK lease=1"}}}},
       {"STATION 1 XLOCK ACQUIRE 12345 100000001"}},
      {"bad timeout or lease draws no token",
       {},
       {fails(1, "acquire_lock", {{"timeout", {"500"}}}, "参数 timeout 超出范围"),
        fails(1, "acquire_lock", {{"lease", {"abc"}}}, "参数 lease 超出范围"),
        fails(1, "acquire_lock", {{"lease", {"30.001"}}}, "参数 lease 超出范围"),
        lockGranted(1, {{"timeout", {"0.1"}}, {"lease", {"0.1"}}}, "100000001"),
        lockGranted(2, {}, "100000002")},
       {"STATION 1 XLOCK ACQUIRE 100 100000001", "STATION 2 XLOCK ACQUIRE 30000 100000002"}},
      {"refused transaction lock still uses up its token",
       {{"STATION 1 XLOCK ACQUIRE .*", {Reply::answer("ERR DENIED")}}},
       {answered(1, "acquire_lock", {}, "ERR DENIED"), lockGranted(1, {}, "100000002")},
       {"STATION 1 XLOCK ACQUIRE 30000 100000001", "STATION 1 XLOCK ACQUIRE 30000 100000002"}},
      {"busy transaction lock retried with the same token",
       {{"STATION 1 XLOCK ACQUIRE .*", {Reply::answer("ERR BUSY"), Reply::answer("ERR BUSY x")}}},
       {lockGranted(1, {}, "100000001")},
       {"STATION 1 XLOCK ACQUIRE 30000 100000001", "STATION 1 XLOCK ACQUIRE 30000 100000001",
        "STATION 1 XLOCK ACQUIRE 30000 100000001"}},
      {"release reply read as a command reply, then a release",
       {{"STATION 1 XLOCK RELEASE 7", {Reply::answer("ERR TOKEN")}}},
       {answered(1, "release_lock", {{"token", {"7"}}}, "ERR TOKEN")},
       {"STATION 1 XLOCK RELEASE 7", "USB RELEASE"}},

      // Requests refused before anything is sent.
      {"bad parameters send nothing",
       {},
       {fails(3, "click", {{"y", {"1"}}}, "缺少参数 x"), fails(3, "click", withToken(kTap, "0"), "token 必须是正整数"),
        fails(3, "swipe", {}, "不支持的命令 \"swipe\""), fails(3, "release_lock", {}, "release_lock 需要 token"),
        fails(3, "slide", {{"x", {"1"}}, {"y", {"1"}}, {"x1", {"1"}}, {"y1", {"1"}}, {"control_points", {"NaN,1"}}},
              "control_points 包含无效坐标")},
       {}},
      {"parameters are checked before the held station",
       {},
       {succeeds(2, "down"), fails(3, "click", {}, "缺少参数 x")},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN"}},
      {"station range",
       {},
       {fails(21, "home", {}, "工位 ID 必须在 0 到 20 之间"), fails(-1, "home", {}, "工位 ID 必须在 0 到 20 之间"),
        answered(20, "home", {}, "ERR NO STATION")},
       {"STATION 20 HOME", "USB RELEASE"}},
  };
}

// Every call of a scenario runs before the log is compared, so wantLines holds the requests of all
// calls in order.
TEST(StationActionsTest, Scenarios) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    // The rig's constructor clears the identification traffic from the log, so the log holds only
    // this scenario's requests.
    SimRig rig;
    // Scripts go in before the first call so that even the first request gets its scripted reply.
    for (const auto& [pattern, replies] : sc.scripts) rig.sim().script(pattern, replies);
    for (std::size_t i = 0; i < sc.calls.size(); ++i) {
      const Call& c = sc.calls[i];
      SCOPED_TRACE("call " + std::to_string(i) + ": " + c.action);
      auto r = rig.exec(c.station, c.action, c.params);
      // A set wantErr selects the failure path: only the error text is checked, and the next call
      // still runs on the same rig.
      if (!c.wantErr.empty()) {
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.text(), c.wantErr);
        continue;
      }
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.ok, c.wantOk);
      // The result echoes the action lower-cased: "STATUS" comes back as "status".
      EXPECT_EQ(r.value.action, asciiLower(c.action));
      EXPECT_EQ(r.value.deviceId, SimRig::kId);
      EXPECT_EQ(r.value.stationId, c.station);
      EXPECT_EQ(r.value.message, c.wantMessage);
      EXPECT_EQ(r.value.data, c.wantData);
    }
    EXPECT_EQ(rig.sim().lines(), sc.wantLines);
  }
}

// The machine lookup comes before the station check: station 25 is out of range, yet the error
// names the machine, upper-cased from "nope".
TEST(StationActionsTest, LookupBeforeStation) {
  SimRig rig;
  auto r = rig.manager().ExecuteAPI(Context::background(), "nope", 25, "home", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "机器 NOPE 未连接");
  // The machine may be named by a unique suffix; the result carries its full id.
  auto bySuffix = rig.manager().ExecuteAPI(Context::background(), " 0001 ", 1, "home", {});
  // The id is trimmed, and " 0001 " matches SIM00001 by its suffix.
  ASSERT_FALSE(bySuffix.err) << bySuffix.err.text();
  EXPECT_EQ(bySuffix.value.deviceId, SimRig::kId);
}

TEST(StationActionsTest, TimedOutExchangeIsStillFollowedByARelease) {
  auto limits = testing::fastLimits();
  // Only the command exchange is short, so the silent TAP fails quickly while the release that
  // follows keeps its long limit.
  limits.commandExchange = testing::kSilentLimit;
  SimRig rig(limits);
  rig.sim().script("STATION 3 TAP .*", {sim::Reply::silence()});
  auto r = rig.exec(3, "click", kTap);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(errResponseTimeout()));
  EXPECT_EQ(r.err.text(), "设备响应超时");
  // The release is still sent after the tap times out.
  EXPECT_EQ(rig.sim().lines(), (std::vector<std::string>{kTapLine3, "USB RELEASE"}));
}

TEST(StationActionsTest, FailedExchangesStillCleanUp) {
  struct Case {
    const char* name;
    std::string silent;                 // the request the machine leaves unanswered
    Duration DeviceLimits::*limit;      // the limit of that exchange (only it is short)
    int station;
    std::string action;
    Params params;
    std::vector<std::string> wantLines;
  };
  // Each case shows the cleanup that follows a silent exchange: release_lock is followed by USB
  // RELEASE, a press or lift by UNLOCK and USB RELEASE, while a silent device lock or transaction
  // lock is followed by nothing.
  const Case cases[] = {
      {"release", "STATION 1 XLOCK RELEASE 7", &DeviceLimits::lockExchange, 1, "release_lock", {{"token", {"7"}}},
       {"STATION 1 XLOCK RELEASE 7", "USB RELEASE"}},
      {"press", "STATION 2 DOWN", &DeviceLimits::pressExchange, 2, "down", {},
       {"STATION 2 LOCK 30000", "STATION 2 DOWN", "STATION 2 UNLOCK", "USB RELEASE"}},
      {"lift", "STATION 2 UP", &DeviceLimits::pressExchange, 2, "up", {},
       {"STATION 2 LOCK 30000", "STATION 2 UP", "STATION 2 UNLOCK", "USB RELEASE"}},
      {"device lock", "STATION 2 LOCK 30000", &DeviceLimits::lockExchange, 2, "down", {}, {"STATION 2 LOCK 30000"}},
      {"transaction lock", "STATION 2 XLOCK ACQUIRE .*", &DeviceLimits::pressExchange, 2, "acquire_lock", {},
       {"STATION 2 XLOCK ACQUIRE 30000 100000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = testing::fastLimits();
    // The pointer to member shortens only the limit of the exchange left unanswered, so the
    // cleanup exchanges after it keep their long limits.
    limits.*c.limit = testing::kSilentLimit;
    SimRig rig(limits);
    rig.sim().script(c.silent, {sim::Reply::silence()});
    auto r = rig.exec(c.station, c.action, c.params);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.is(errResponseTimeout()));
    // A failed exchange carries the prefilled result.
    EXPECT_EQ(r.value.deviceId, SimRig::kId);
    EXPECT_FALSE(r.value.ok);
    // The unanswered request may reach the machine only after its exchange has timed out.
    EXPECT_TRUE(rig.sim().waitForRequest(c.silent, 30s).has_value());
    // Compared only after the wait above, so the silent request is surely in the log.
    EXPECT_EQ(rig.sim().lines(), c.wantLines);
  }
}

// A busy reply that comes once the timeout has passed ends the retries and is
// the result. (The retries before it, with the same token, are in the
// scenarios above.)
TEST(StationActionsTest, BusyTransactionLockRetriesUntilItsTimeout) {
  SimRig rig;
  const std::string pattern = "STATION 1 XLOCK ACQUIRE .*";
  // The machine holds its busy reply until the timeout has surely passed.
  auto pastTheTimeout = std::make_shared<sim::Latch>();
  // Every attempt gets a busy reply, but the machine holds it until the latch opens.
  rig.sim().always(pattern, sim::Reply::answer("ERR BUSY").heldBy(pastTheTimeout));
  // Matches the "0.1" seconds given as timeout below.
  const Duration timeout = 100ms;
  auto call = std::async(std::launch::async, [&] { return rig.exec(1, "acquire_lock", {{"timeout", {"0.1"}}}); });
  auto first = rig.sim().waitForRequest(pattern, 30s);
  ASSERT_TRUE(first.has_value());
  // The call took its deadline before it sent the request.
  while (Clock::now() <= first->at + timeout) std::this_thread::sleep_for(timeout / 4);
  pastTheTimeout->open();
  auto r = call.get();
  ASSERT_FALSE(r.err) << r.err.text();
  // The late busy reply is the result, with ok false, and only one attempt was made, carrying the
  // default lease 30000.
  EXPECT_FALSE(r.value.ok);
  EXPECT_EQ(r.value.message, "ERR BUSY");
  EXPECT_EQ(r.value.data, (Data{{"firmware", "ERR BUSY"}}));
  EXPECT_EQ(rig.sim().lines(), (std::vector<std::string>{"STATION 1 XLOCK ACQUIRE 30000 100000001"}));
}

// After a busy reply the next attempt waits for the busy pause: with a pause
// far longer than the test, a caller that leaves after the first busy reply
// finds that nothing else was sent.
TEST(StationActionsTest, BusyTransactionLockWaitsTheBusyPause) {
  auto limits = testing::fastLimits();
  // A 600s pause far outlasts the test, so any second attempt would have to come from not waiting
  // for it.
  limits.busyPause = 600s;
  SimRig rig(limits);
  rig.sim().always("STATION 1 XLOCK ACQUIRE .*", sim::Reply::answer("ERR BUSY"));
  auto request = Context::withCancel(Context::background());
  // The rig has already waited out its identification answers, so before + 1 is the first busy
  // reply of this call.
  const std::size_t before = rig.sim().answered();
  auto call = std::async(std::launch::async,
                         [&] { return rig.exec(1, "acquire_lock", {{"timeout", {"120"}}}, request); });
  ASSERT_TRUE(rig.sim().waitAnswered(before + 1, 30s));
  request.cancel();
  // The call must return within 30s despite the 600s pause, so cancelling the context ends the
  // wait.
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the pause outlived the caller";
  EXPECT_TRUE(call.get().err.same(errCanceled()));
  EXPECT_EQ(rig.sim().lines(), (std::vector<std::string>{"STATION 1 XLOCK ACQUIRE 30000 100000001"}));
}

// The busy retries of "acquire_lock" end when the caller goes away, also
// once a queue bound on its context has passed; that bound alone does not end them.
TEST(StationActionsTest, BusyTransactionLockRetriesEndWhenTheCallerLeaves) {
  struct Case {
    const char* name;
    bool queueBound;
  };
  const std::string pattern = "STATION 1 XLOCK ACQUIRE .*";
  for (const Case c : {Case{"request context", false}, Case{"queue-bounded request context", true}}) {
    SCOPED_TRACE(c.name);
    // The call must have its turn before the queue bound passes; on a loaded
    // machine that may take longer than a first bound, so the bound moves
    // further out until it does.
    for (Duration bound = 150ms;; bound *= 2) {
      SimRig rig;
      rig.sim().always(pattern, sim::Reply::answer("ERR BUSY"));
      auto request = Context::withCancel(Context::background());
      // With queueBound the call's context gets a deadline; cancelling request still ends it in
      // both cases.
      const Context ctx = c.queueBound ? Context::withTimeout(request, bound) : request;
      auto call = std::async(std::launch::async, [&] { return rig.exec(1, "acquire_lock", {{"timeout", {"120"}}}, ctx); });
      // Retries go on past the queue bound...
      if (c.queueBound) {
        // Waits until the queue bound has passed before checking that retries go on.
        ASSERT_TRUE(ctx.wait().same(errDeadlineExceeded()));
        const auto until = Clock::now() + 30s;
        // Waits for the first attempt, for the call to finish, or for 30s, whichever comes first.
        while (rig.sim().count(pattern) == 0 && call.wait_for(10ms) != std::future_status::ready &&
               Clock::now() < until) {
        }
        // The call ended with no attempt sent: the bound passed while it waited for its turn, so
        // the case is tried again with a doubled bound.
        if (rig.sim().count(pattern) == 0 && call.wait_for(0s) == std::future_status::ready) {
          EXPECT_TRUE(call.get().err.same(errDeadlineExceeded()));  // the bound passed before the turn came
          continue;
        }
      }
      const std::size_t seen = rig.sim().count(".*");
      // Waits for a further attempt after those already logged, showing the retries continue.
      ASSERT_TRUE(rig.sim().waitForRequest(pattern, 30s, seen + 1).has_value());
      // ...until the client leaves.
      request.cancel();
      ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the retries outlived the caller";
      auto r = call.get();
      EXPECT_TRUE(r.err.same(errCanceled())) << r.err.text();
      const std::size_t attempts = rig.sim().count(pattern);
      // Five busy pauses leave room for more attempts; there must be none, and no USB RELEASE
      // either.
      std::this_thread::sleep_for(5 * rig.manager().limits().busyPause);
      EXPECT_EQ(rig.sim().count(pattern), attempts);
      EXPECT_EQ(rig.sim().count("USB RELEASE"), 0u);
      break;
    }
  }
}

TEST(StationActionsTest, ConcurrentCallsRunOneAfterAnother) {
  SimRig rig;
  // Each tap's answer is delayed 50ms, so overlapping calls would interleave their lines if the
  // manager let them.
  rig.sim().always(R"(STATION \d TAP .*)", sim::Reply::ok().delayed(50ms));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int st = 1; st <= 4; ++st) {
    threads.emplace_back([&, st] {
      auto r = rig.exec(st, "click", kTap);
      if (r.err || !r.value.ok) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto lines = rig.sim().lines();
  // Four taps, each with its own release, give eight lines.
  ASSERT_EQ(lines.size(), 8u);
  // Each tap is followed by its own release before the next tap starts.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_TRUE(startsWith(lines[i], "STATION ")) << lines[i];
    EXPECT_TRUE(endsWith(lines[i], " TAP 540.00 1200.00 20")) << lines[i];
    EXPECT_EQ(lines[i + 1], "USB RELEASE") << i;
  }
}

TEST(StationActionsTest, ContextBoundsOnlyTheWaitForTheTurn) {
  SimRig rig;
  // Station 1's home keeps the machine busy while station 2 waits in the queue.
  auto homed = std::make_shared<sim::Latch>();
  // The home answer waits for the latch, keeping station 1's turn open while station 2 queues.
  rig.sim().always("STATION 1 HOME", sim::Reply::ok().heldBy(homed));
  std::thread first([&] {
    auto r = rig.exec(1, "home");
    EXPECT_FALSE(r.err) << r.err.text();
  });
  // Station 1 must own the turn before station 2 starts waiting.
  ASSERT_TRUE(rig.sim().waitForRequest("STATION 1 HOME", 30s).has_value());

  auto queued = Context::withTimeout(Context::background(), 100ms);
  // The 100ms bound passes while station 2 still waits for its turn, so its tap is never sent.
  auto r = rig.exec(2, "click", kTap, queued);
  // Opened only after station 2 has given up, so the log holds just station 1's home and release.
  homed->open();
  first.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.same(errDeadlineExceeded()));
  EXPECT_EQ(rig.sim().lines(), (std::vector<std::string>{"STATION 1 HOME", "USB RELEASE"}));

  // A context that has already ended sends nothing, even with the gate free;
  // a malformed request gets its context error, not a parameter error.
  rig.sim().clearLog();
  auto cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  // Empty params would fail for the missing x, but the ended context is reported first.
  auto early = rig.exec(2, "click", {}, cancelled);
  ASSERT_TRUE(early.err);
  EXPECT_TRUE(early.err.same(errCanceled()));
  EXPECT_TRUE(rig.sim().lines().empty());

  // Once the turn has come, ending the context interrupts nothing: it ends
  // while the machine still holds its answer.
  auto answered = std::make_shared<sim::Latch>();
  // Station 2's home answer waits until the canceller has ended the context.
  rig.sim().always("STATION 2 HOME", sim::Reply::ok().heldBy(answered));
  auto running = Context::withCancel(Context::background());
  // Cancels once the request has reached the machine, then lets the answer through; the latch
  // opens even if the wait fails, so the call cannot hang.
  std::thread canceller([&] {
    if (rig.sim().waitForRequest("STATION 2 HOME", 30s).has_value()) running.cancel();
    answered->open();
  });
  // Cancelled mid-exchange, yet the call completes with the machine's OK and its release.
  auto done = rig.exec(2, "home", {}, running);
  canceller.join();
  ASSERT_FALSE(done.err) << done.err.text();
  EXPECT_TRUE(done.value.ok);
  EXPECT_EQ(rig.sim().lines(), (std::vector<std::string>{"STATION 2 HOME", "USB RELEASE"}));
}

}  // namespace
}  // namespace brimal::device

namespace brimal::device {
namespace {

// The simulated machine checks the command texts it is sent, so the scenarios
// above also prove that every built text has the machine's exact form.
TEST(SimulatedMachineTest, RefusesMalformedCommandTexts) {
  sim::SimMachine machine;
  // A bare connection with no manager, so each line goes to the machine exactly as written, with
  // no release after it.
  auto conn = openConnection(machine.path(), testing::fastLimits());
  ASSERT_FALSE(conn.err) << conn.err.text();
  // Each line with the reply it must draw: TAP uses two decimals, AMOVE three, MULTITAP needs its
  // final count, SLIDE2's point count must match the points given and its factor has three
  // decimals, and NaN is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"STATION 1 TAP 540.00 1200.00 20", "OK"},
      {"STATION 1 TAP 540 1200 20", "ERR SYNTAX"},
      {"STATION 1 TAP 540.00 1200.00", "ERR SYNTAX"},
      {"STATION 1 MULTITAP 1.00 2.00 20 2 150", "OK"},
      {"STATION 1 MULTITAP 1.00 2.00 20 2", "ERR SYNTAX"},
      {"STATION 1 AMOVE 1.000 2.000 0", "OK"},
      {"STATION 1 AMOVE 1.00 2.00 0", "ERR SYNTAX"},
      {"STATION 1 SLIDE2 1.00 2.00 3.00 4.00 300 0 1.000 0", "OK"},
      {"STATION 1 SLIDE2 1.00 2.00 3.00 4.00 300 0 1.000 1 5.00 6.00", "OK"},
      {"STATION 1 SLIDE2 1.00 2.00 3.00 4.00 300 0 1.000 2 5.00 6.00", "ERR SYNTAX"},
      {"STATION 1 SLIDE2 1.00 2.00 3.00 4.00 300 0 1.00 0", "ERR SYNTAX"},
      {"STATION 1 SLIDE2 1.00 2.00 3.00 4.00 300 0 1.000 1 NaN 6.00", "ERR SYNTAX"},
      {"STATION 1 HOME", "OK"},
      {"STATION 1 HOME 1", "ERR SYNTAX"},
  };
  for (const auto& [line, reply] : cases) {
    SCOPED_TRACE(line);
    // The reply text is returned as the value; a refusal is still no error.
    auto r = conn.value->command(line, 30s);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, reply);
  }
  conn.value->close();
}

}  // namespace
}  // namespace brimal::device
