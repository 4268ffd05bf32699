// The pending-capture table: ids, one answer per id, and the ways a wait ends.
#include "app/pending_captures.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace brimal::app {
namespace {

using namespace std::chrono_literals;
using End = PendingCaptures::Ticket::End;

// kGone is the submit error for an id that is unknown or already forgotten; kTaken is the error
// for a second answer to an occupied slot.
constexpr const char* kGone = "截图请求已结束或不存在";
constexpr const char* kTaken = "截图结果已提交";

TEST(PendingCaptures, IdsAreCountedUnguessableAndForgottenWithTheirTicket) {
  PendingCaptures table;
  // Group 2 counts tickets from 1 within this table, and group 3 is 32 hex digits that must differ
  // between tickets.
  const std::regex idForm("capture-([0-9]+)-([0-9]+)-([0-9a-f]{32})");
  std::vector<std::unique_ptr<PendingCaptures::Ticket>> tickets;
  std::set<std::string> secrets;
  for (int i = 1; i <= 3; ++i) {
    auto t = table.add();
    ASSERT_FALSE(t.err);
    std::smatch m;
    const std::string id = t.value->id();
    ASSERT_TRUE(std::regex_match(id, m, idForm)) << id;
    EXPECT_EQ(m[2].str(), std::to_string(i));
    secrets.insert(m[3].str());
    tickets.push_back(std::move(t.value));
  }
  EXPECT_EQ(secrets.size(), 3u);
  EXPECT_EQ(table.size(), 3u);
  const std::string first = tickets[0]->id();
  // Destroying a ticket removes its entry: the size drops to 2, and a submit to its id gets kGone.
  tickets.erase(tickets.begin());
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.submit(first, {}).text(), kGone);
  // Empty text means the submit succeeded.
  EXPECT_EQ(table.submit(tickets[0]->id(), {}).text(), "");
  tickets.clear();
  EXPECT_EQ(table.size(), 0u);
}

// All steps share one ticket and run in order. Once a wait has consumed an answer, the slot takes
// a new one: in the first step the second submit is refused with kTaken, and the first answer is
// the one received.
TEST(PendingCaptures, OneAnswerPerSlotAndEachWayAWaitEnds) {
  PendingCaptures table;
  auto ticket = table.add().value;
  const std::string id = ticket->id();
  const Error pageError("页面说不行");
  struct Step {
    std::string name;
    std::vector<std::pair<CaptureResult, std::string>> submits;  // answer, error text of the submit
    bool cancelled;
    TimePoint deadline;
    End end;
    std::string image, err;
  } steps[] = {
      {"answered", {{{"png", Error()}, ""}, {{"second", Error()}, kTaken}}, false, TimePoint::max(), End::Answered, "png", ""},
      {"slot free again", {{{"", pageError}, ""}}, false, TimePoint::max(), End::Answered, "", "页面说不行"},
      {"an answer wins over a passed deadline", {{{"late", Error()}, ""}}, false, Clock::now(), End::Answered, "late", ""},
      {"deadline", {}, false, Clock::now() + 20ms, End::TimedOut, "", ""},
      {"context", {}, true, TimePoint::max(), End::ContextDone, "", ""},
  };
  for (auto& s : steps) {
    for (auto& [answer, text] : s.submits) EXPECT_EQ(table.submit(id, answer).text(), text) << s.name;
    auto ctx = Context::withCancel(Context::background());
    // A context cancelled before the wait ends it with ContextDone.
    if (s.cancelled) ctx.cancel();
    CaptureResult got;
    EXPECT_EQ(ticket->wait(ctx, s.deadline, got), s.end) << s.name;
    EXPECT_EQ(got.image, s.image) << s.name;
    EXPECT_EQ(got.err.text(), s.err) << s.name;
  }
  // A well-formed id whose hex part matches no ticket is refused like an unknown id.
  EXPECT_EQ(table.submit("capture-1-1-" + std::string(32, '0'), {}).text(), kGone);
}

// 64 waiters each add their own ticket and publish its id through a promise; 64 separate threads
// submit "image i" to id i. Each waiter must get its own image, and the table is empty once every
// ticket has gone out of scope with its waiter.
TEST(PendingCaptures, AnswersFromOtherThreadsReachTheirOwnWaiters) {
  PendingCaptures table;
  constexpr int kCaptures = 64;
  std::vector<std::future<std::string>> waiters;
  std::vector<std::promise<std::string>> ids(kCaptures);
  for (int i = 0; i < kCaptures; ++i) {
    waiters.push_back(std::async(std::launch::async, [&table, &ids, i] {
      auto ticket = table.add().value;
      ids[static_cast<std::size_t>(i)].set_value(ticket->id());
      CaptureResult got;
      auto end = ticket->wait(Context::background(), TimePoint::max(), got);
      return end == End::Answered ? got.image : std::string("no answer");
    }));
  }
  std::vector<std::thread> answerers;
  for (int i = 0; i < kCaptures; ++i) {
    answerers.emplace_back([&table, &ids, i] {
      const std::string id = ids[static_cast<std::size_t>(i)].get_future().get();
      EXPECT_FALSE(table.submit(id, {"image " + std::to_string(i), Error()}));
    });
  }
  for (auto& t : answerers) t.join();
  for (int i = 0; i < kCaptures; ++i) EXPECT_EQ(waiters[static_cast<std::size_t>(i)].get(), "image " + std::to_string(i));
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingCaptures, TheEndOfTheContextWakesAWaiter) {
  PendingCaptures table;
  auto ticket = table.add().value;
  auto ctx = Context::withCancel(Context::background());
  auto waiting = std::async(std::launch::async, [&] {
    CaptureResult got;
    return ticket->wait(ctx, TimePoint::max(), got);
  });
  std::this_thread::sleep_for(10ms);
  // Cancelling from another thread must wake a waiter that has no deadline.
  ctx.cancel();
  EXPECT_EQ(waiting.get(), End::ContextDone);
}

}  // namespace
}  // namespace brimal::app
