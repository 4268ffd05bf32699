// The serial link: the answer rule, identification, the operation gate and closing.
#include "device/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "sim/sim_machine.h"
#include "unit/device/fake_port.h"

namespace brimal::device {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeLine;
using testing::FakePort;

// A short read timeout keeps the polling on fake lines quick; apart from usbRelease, every other
// limit keeps its default.
DeviceLimits fastLimits() {
  DeviceLimits l;
  l.readTimeout = 5ms;
  l.usbRelease = 200ms;
  return l;
}

// Limits for a simulated machine on a pseudo-terminal: a short read, and
// limits that only a stalled test process reaches for the exchanges that the
// machine answers (identification, the closing release).
DeviceLimits ptyLimits() {
  DeviceLimits l;
  l.readTimeout = 10ms;
  l.identify = 30s;
  l.usbRelease = 30s;
  return l;
}

// The connection is built directly, skipping openConnection, which sets the port's read timeout
// (see the OpenConnection test). So the helper copies limits.readTimeout onto the line itself,
// under the line's mutex.
std::shared_ptr<Connection> fakeConnection(const std::shared_ptr<FakeLine>& line,
                                           const DeviceLimits& limits = fastLimits()) {
  {
    std::lock_guard lock(line->mu);
    line->readTimeout = limits.readTimeout;
  }
  return std::make_shared<Connection>("fake", std::make_unique<FakePort>(line), limits);
}

// ---- The answer rule ----

struct AnswerCase {
  const char* name;
  std::string prior;                // arrived before the request (a late answer of an earlier one)
  std::vector<std::string> chunks;  // arrive after the request, one per read
  std::string payload;              // expected payload; empty with timeout
  bool timeout = false;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Keeps failure messages readable when a flood ends up in a payload.
std::string shortened(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "..." : s; }

// The rows pin the rule. The answer is the first line, ended by LF, whose text after its first "0
// 0 " marker is not blank; the payload is that text with blanks and trailing CRs trimmed. Anything
// after that line is dropped, and input already waiting before the request is discarded. In "10 0
// 0 OK" the first marker starts at the second character, so the payload is "0 OK". Unterminated
// input keeps only its newest 64 KiB, so the EARLY marker at the head of a line over 100 KiB long
// is lost.
TEST(AnswerRule, PicksTheAnswerLine) {
  const std::vector<AnswerCase> cases = {
      {"plain line", "", {"0 0 OK id=A1\n"}, "OK id=A1"},
      {"text before the marker", "", {"12 0 0 OK id=A1 name=X\r\n"}, "OK id=A1 name=X"},
      {"line without marker is ignored", "", {"OK id=A1\r\n", "0 0 OK\r\n"}, "OK"},
      {"marker alone is not an answer", "", {"0 0 \r\n", "junk 0 0    \r\n", "0 0 B\n"}, "B"},
      {"first marker counts", "", {"0 0 a 0 0 b\n"}, "a 0 0 b"},
      {"marker inside a longer number", "", {"10 0 0 OK\n"}, "0 OK"},
      {"CRLF and LF alike", "", {"0 0 OK x=1\r\n"}, "OK x=1"},
      {"only one CR is special, the rest is trimmed", "", {"0 0 OK\r\r\n"}, "OK"},
      {"blanks around the payload", "", {" \t 0 0    OK a=1 \t\r\n"}, "OK a=1"},
      {"answer split over reads", "", {"0 0 O", "K x", "=1\r", "\n"}, "OK x=1"},
      {"two answers in one read: the first", "", {"0 0 FIRST\r\n0 0 SECOND\r\n"}, "FIRST"},
      {"rest after the answer is dropped", "", {"0 0 A\nunterminated"}, "A"},
      {"late answer discarded before the request", "0 0 LATE\r\n", {"0 0 OK\r\n"}, "OK"},
      {"binary bytes and invalid UTF-8 kept", "", {std::string("\xff\x00\x01 0 0 OK \xc3\x28 z=\xfe\n", 18)},
       "OK \xc3\x28 z=\xfe"},
      {"no line feed until the limit", "", {"0 0 OK"}, "", true},
      {"only lines without marker", "", {"OK\r\n", "0 0\r\n", "00 OK\r\n"}, "", true},
      {"silence", "", {}, "", true},
      // Unterminated input is capped at its newest 64 KiB: the early marker is
      // dropped with the head of the over-long line, the late one survives.
      {"flood keeps its newest bytes", "", {"0 0 EARLY ", repeat('x', 100 * 1024), " 0 0 LATE\r\n"}, "LATE"},
      {"flood then an answer line", "", {repeat('y', 200 * 1024), "\r\n0 0 OK\r\n"}, "OK"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = std::make_shared<FakeLine>();
    if (!c.prior.empty()) line->arrive(c.prior);
    // Each request gets the whole chunk list back, and each chunk comes out of its own read.
    line->responder = [&](const std::string&) {
      std::vector<Chunk> out;
      for (const std::string& s : c.chunks) out.push_back({s, {}});
      return out;
    };
    auto conn = fakeConnection(line);
    // Timeout rows get 100 ms so they end quickly; the others get 5 s, far more than they need.
    const Duration limit = c.timeout ? 100ms : 5s;
    Result<std::string> r = conn->command("STATION LIST", limit);
    if (c.timeout) {
      EXPECT_TRUE(r.err.same(errResponseTimeout())) << r.err.text();
      EXPECT_EQ(r.value, "");
    } else {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(shortened(r.value), c.payload);
    }
    // Exactly one line is written, the request with LF appended, and every read asks for 512
    // bytes.
    EXPECT_EQ(line->lines(), std::vector<std::string>{"STATION LIST\n"});
    std::lock_guard lock(line->mu);
    for (std::size_t n : line->readSizes) EXPECT_EQ(n, 512u);
  }
}

// With a 16-byte cap, the 49 bytes of "0 0 HEAD " plus 40 x's shrink to their last 16, all x's, so
// the HEAD marker is gone and the TAIL line answers.
TEST(AnswerRule, CapsUnterminatedInputAtTheConfiguredSize) {
  // With a tiny cap the head of an unterminated line is dropped: the first
  // marker is no longer in what is kept.
  DeviceLimits limits = fastLimits();
  limits.pendingInputCap = 16;
  auto line = std::make_shared<FakeLine>();
  line->responder = [](const std::string&) {
    return std::vector<Chunk>{{"0 0 HEAD " + repeat('x', 40), {}}, {" 0 0 TAIL\n", {}}};
  };
  auto conn = fakeConnection(line, limits);
  Result<std::string> r = conn->command("X", 5s);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(shortened(r.value), "TAIL");
}

// The timeout must not be reported before the full limit has passed, counted from before the call.
TEST(AnswerRule, TimeoutComesNoEarlierThanTheLimit) {
  auto line = std::make_shared<FakeLine>();
  auto conn = fakeConnection(line);
  const auto start = Clock::now();
  Result<std::string> r = conn->command("X", 150ms);
  EXPECT_TRUE(r.err.same(errResponseTimeout()));
  EXPECT_GE(Clock::now() - start, 150ms);
}

// Errors of the line itself come back as they are, not turned into a timeout. A read failure after
// a partial marker leaves an empty value, a failed write ends the exchange before any read, and a
// failure to discard old input is ignored.
TEST(AnswerRule, LineFailuresPassUnchanged) {
  const Error readErr("read fake: the line hung up");
  const Error writeErr("write fake: broken");
  {
    SCOPED_TRACE("read failure");
    auto line = std::make_shared<FakeLine>();
    line->responder = [&](const std::string&) { return std::vector<Chunk>{{"0 0 ", {}}, {"", readErr}}; };
    Result<std::string> r = fakeConnection(line)->command("X", 5s);
    EXPECT_TRUE(r.err.same(readErr));
    EXPECT_EQ(r.value, "");
  }
  {
    SCOPED_TRACE("write failure: nothing is read");
    auto line = std::make_shared<FakeLine>();
    line->writeErr = writeErr;
    line->arrive("0 0 OK\n");
    line->discardErr = Error("discard fails too");  // keeps the input, so a read would find an answer
    Result<std::string> r = fakeConnection(line)->command("X", 5s);
    EXPECT_TRUE(r.err.same(writeErr));
    std::lock_guard lock(line->mu);
    EXPECT_TRUE(line->readSizes.empty());
  }
  {
    SCOPED_TRACE("discard failure is ignored");
    auto line = std::make_shared<FakeLine>();
    line->discardErr = Error("discard failed");
    line->responder = [](const std::string&) { return std::vector<Chunk>{{"0 0 OK\n", {}}}; };
    Result<std::string> r = fakeConnection(line)->command("X", 5s);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "OK");
  }
}

// ---- parseOKFields ----

TEST(ParseOKFields, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string payload;
    bool ok;
    Map fields;
  };
  // The first word must be exactly "OK" (not "ok" or "OKAY"). Each later word splits at its first
  // '=', words without '=' are dropped, a repeated key keeps its last value, and an empty key is
  // kept. Blanks, tabs and the no-break space all separate words; other bytes are kept as they
  // are.
  const std::vector<Case> cases = {
      {"OK", true, {}},
      {"OK a=1 b c= a=2 d=x=y", true, {{"a", "2"}, {"c", ""}, {"d", "x=y"}}},
      {"  OK\t=v  k=\xff ", true, {{"", "v"}, {"k", "\xff"}}},
      {"OK\xc2\xa0k=v", true, {{"k", "v"}}},  // no-break space separates words
      {"ok a=1", false, {}},
      {"OKAY a=1", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {"ERR a=1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto [fields, ok] = parseOKFields(c.payload);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(fields, c.fields);
  }
}

// ---- Opening ----

TEST(OpenConnection, IdentifiesOrFailsAndClosesThePort) {
  struct Case {
    const char* name;
    std::vector<Chunk> reply;  // answer to "DEVICE INFO"
    std::string id, machineName;
    std::string errText;       // empty: success
  };
  const Error lineDown("read fake: the line hung up");
  const std::vector<Case> cases = {
      {"id upper-cased, name as sent", {{"0 0 OK id=ab12cd name=Line-3\r\n", {}}}, "AB12CD", "Line-3", ""},
      {"name optional", {{"0 0 OK id=x1\r\n", {}}}, "X1", "", ""},
      {"any bytes in the id", {{"0 0 OK id=\xff\xe6\x9c\xba" "ab name=\xc3\x28\r\n", {}}}, "\xff\xe6\x9c\xba" "AB",
       "\xc3\x28", ""},
      {"no id", {{"0 0 OK name=X\r\n", {}}}, "", "", "不是 Brimal 设备: OK name=X"},
      {"empty id", {{"0 0 OK id= name=X\r\n", {}}}, "", "", "不是 Brimal 设备: OK id= name=X"},
      {"not OK", {{"0 0 ERR id=A1\r\n", {}}}, "", "", "不是 Brimal 设备: ERR id=A1"},
      {"silence", {}, "", "", errResponseTimeout().text()},
      {"line failure", {{"", lineDown}}, "", "", lineDown.text()},
  };
  // Opening writes exactly "DEVICE INFO" and needs an OK answer with a non-empty id. In the id the
  // ASCII letters are upper-cased and other bytes kept, while the name stays as sent. Every
  // failure row closes the port: a wrong answer gives the not-a-device text followed by the
  // payload, and a timeout or line error is passed on unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeOpener opener;
    auto line = opener.add("/dev/ttyACM0", [&](const std::string&) { return c.reply; });
    DeviceLimits limits = fastLimits();
    // Short only where nothing answers.
    limits.identify = c.reply.empty() ? 100ms : 30s;
    Result<std::shared_ptr<Connection>> r = openConnection("/dev/ttyACM0", limits, opener.opener());
    EXPECT_EQ(line->lines(), std::vector<std::string>{"DEVICE INFO\n"});
    {
      std::lock_guard lock(line->mu);
      // openConnection sets the port's read timeout from limits.readTimeout, here 5 ms, on success
      // and on failure alike.
      EXPECT_EQ(line->readTimeout, 5ms);
    }
    if (c.errText.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value->id(), c.id);
      EXPECT_EQ(r.value->name(), c.machineName);
      EXPECT_EQ(r.value->portPath(), "/dev/ttyACM0");
      // A fresh connection holds no station (heldAt −1) and knows no stations yet.
      EXPECT_EQ(r.value->heldAt, -1);
      EXPECT_TRUE(r.value->stations().empty());
      EXPECT_FALSE(line->isClosed());
    } else {
      EXPECT_EQ(r.err.text(), c.errText);
      EXPECT_TRUE(line->isClosed());
    }
  }
}

// A path the opener does not know yields its open error unchanged; a port whose read timeout
// cannot be set is closed again before anything is written.
TEST(OpenConnection, PortFailuresPassUnchanged) {
  testing::FakeOpener opener;
  Result<std::shared_ptr<Connection>> missing = openConnection("/dev/nothing", fastLimits(), opener.opener());
  EXPECT_EQ(missing.err.text(), "open /dev/nothing: no such device");

  auto line = opener.add("/dev/ttyUSB0", nullptr);
  const Error timeoutErr("invalid read timeout");
  line->timeoutErr = timeoutErr;
  Result<std::shared_ptr<Connection>> r = openConnection("/dev/ttyUSB0", fastLimits(), opener.opener());
  EXPECT_TRUE(r.err.same(timeoutErr));
  EXPECT_TRUE(line->isClosed());
  EXPECT_TRUE(line->lines().empty());
}

// ---- The operation gate ----

TEST(OperationGate, TryLockIsImmediateAndExclusive) {
  // lockOperation returns an Error that is false on success. After it, tryLockOperation fails
  // until unlockOperation, just as after a successful tryLockOperation.
  auto conn = fakeConnection(std::make_shared<FakeLine>());
  ASSERT_TRUE(conn->tryLockOperation());
  EXPECT_FALSE(conn->tryLockOperation());
  conn->unlockOperation();
  EXPECT_TRUE(conn->tryLockOperation());
  conn->unlockOperation();
  EXPECT_FALSE(conn->lockOperation(Context::background()));
  EXPECT_FALSE(conn->tryLockOperation());
  conn->unlockOperation();
}

// Either close path, called on an idle connection, marks it as closing; from then on neither lock
// call grants the gate, although nobody holds it.
TEST(OperationGate, ClosedConnectionRefusesEvenWhenFree) {
  for (bool safe : {true, false}) {
    SCOPED_TRACE(safe ? "safeClose" : "closeWhenIdle");
    auto conn = fakeConnection(std::make_shared<FakeLine>());
    if (safe) {
      conn->safeClose();
    } else {
      conn->closeWhenIdle();
    }
    EXPECT_TRUE(conn->closing());
    EXPECT_TRUE(conn->lockOperation(Context::background()).same(errConnectionClosing()));
    EXPECT_FALSE(conn->tryLockOperation());
  }
}

// A waiter blocked on a held gate returns the error of its own context, whether that context is
// cancelled later, passes its deadline, or was cancelled before the call, and the gate stays with
// its holder.
TEST(OperationGate, WaiterEndsWithItsContextsOwnError) {
  struct Case {
    const char* name;
    std::function<Context()> make;
    bool cancelLater;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"cancelled while waiting", [] { return Context::withCancel(Context::background()); }, true, errCanceled()},
      {"deadline passes while waiting", [] { return Context::withTimeout(Context::background(), 50ms); }, false,
       errDeadlineExceeded()},
      {"already cancelled", [] {
         Context c = Context::withCancel(Context::background());
         c.cancel();
         return c;
       }, false, errCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = fakeConnection(std::make_shared<FakeLine>());
    ASSERT_TRUE(conn->tryLockOperation());
    Context ctx = c.make();
    // launch::async runs the wait on its own thread; get() below collects it before this row's
    // locals go away.
    auto waiter = std::async(std::launch::async, [&] { return conn->lockOperation(ctx); });
    if (c.cancelLater) {
      std::this_thread::sleep_for(30ms);
      ctx.cancel();
    }
    Error err = waiter.get();
    EXPECT_TRUE(err.same(c.want)) << err.text();
    // The gate is still the first holder's.
    EXPECT_FALSE(conn->tryLockOperation());
    conn->unlockOperation();
  }
}

// A waiter already blocked when closeWhenIdle starts must not take the gate once the holder lets
// go: it gets errConnectionClosing, closeWhenIdle can then finish, and lock calls keep refusing
// afterwards.
TEST(OperationGate, WaiterOfAClosingConnectionGivesTheGateBack) {
  auto conn = fakeConnection(std::make_shared<FakeLine>());
  ASSERT_TRUE(conn->tryLockOperation());
  auto waiter = std::async(std::launch::async, [&] { return conn->lockOperation(Context::background()); });
  std::this_thread::sleep_for(20ms);  // let it wait (the outcome does not depend on it)
  auto closer = std::async(std::launch::async, [&] { conn->closeWhenIdle(); });
  while (!conn->closing()) std::this_thread::sleep_for(1ms);
  // The holder lets go only after closing() is seen, so the waiter wakes to a connection that is
  // already closing.
  conn->unlockOperation();
  EXPECT_TRUE(waiter.get().same(errConnectionClosing()));
  closer.get();
  EXPECT_TRUE(conn->lockOperation(Context::background()).same(errConnectionClosing()));
}

// 8 threads × 200 lock cycles; the counter is raised inside the gate, and any second occupant
// counts as an overlap.
TEST(OperationGate, ManyContendersOneAtATime) {
  auto conn = fakeConnection(std::make_shared<FakeLine>());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // An ASSERT inside a thread's lambda returns only from that lambda, not from the test.
        ASSERT_FALSE(conn->lockOperation(Context::background()));
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        inside.fetch_sub(1);
        conn->unlockOperation();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// ---- Closing after the running operation, on a simulated machine ----

TEST(Closing, WaitsForTheRunningOperation) {
  // The sim delays its TAP answer by 300 ms, so the close is asked for while the operation is
  // still waiting on the line. The gate is taken on this thread and heldAt set to 1 before the
  // operation thread starts; after the close, heldAt must be −1 again.
  for (bool safe : {true, false}) {
    SCOPED_TRACE(safe ? "safeClose says USB RELEASE" : "closeWhenIdle says nothing");
    sim::SimMachine machine;
    machine.script("STATION 1 TAP .*", {sim::Reply::ok().delayed(300ms)});
    auto opened = openConnection(machine.path(), ptyLimits());
    ASSERT_FALSE(opened.err) << opened.err.text();
    auto conn = opened.value;

    ASSERT_FALSE(conn->lockOperation(Context::background()));
    conn->heldAt = 1;
    auto op = std::async(std::launch::async, [&] {
      OperationHold hold(*conn);
      return conn->command("STATION 1 TAP 1 2 20", 10s);
    });
    // Waiting until the machine has the request makes sure the close cannot begin before the
    // operation.
    ASSERT_TRUE(machine.waitForRequest("STATION 1 TAP .*", 10s));
    std::atomic<bool> closed{false};
    auto closer = std::async(std::launch::async, [&] {
      if (safe) {
        conn->safeClose();
      } else {
        conn->closeWhenIdle();
      }
      closed = true;
    });
    // An OK result shows that the close waited for the operation's answer instead of cutting it
    // off.
    Result<std::string> r = op.get();
    EXPECT_FALSE(r.err) << r.err.text();  // the close did not cut the operation short
    EXPECT_EQ(r.value, "OK");
    closer.get();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(conn->heldAt, -1);

    // The machine log must match exactly: safeClose adds USB RELEASE after the operation, and
    // closeWhenIdle adds nothing. The wait lets the release reach the sim before its log is read.
    std::vector<std::string> want = {"DEVICE INFO", "STATION 1 TAP 1 2 20"};
    if (safe) {
      ASSERT_TRUE(machine.waitForRequest("USB RELEASE", 10s));
      want.push_back("USB RELEASE");
    }
    EXPECT_EQ(machine.lines(), want);
    // The port is closed: the line is no longer usable.
    EXPECT_TRUE(conn->command("DEVICE INFO", 1s).err);
    // A second close sends nothing more.
    conn->safeClose();
    EXPECT_EQ(machine.lines(), want);
  }
}

// ---- Exchanges over a real pseudo-terminal ----

// Waits until at least `n` bytes wait unread on the terminal side of a
// pseudo-terminal. What the sim writes passes through the kernel's buffers
// before it can be read (or discarded) there.
bool waitUnread(const std::string& path, int n, Duration timeout) {
  // Opens a separate non-blocking, read-only descriptor on the path and polls the unread count
  // every millisecond until n bytes wait or the time runs out; the descriptor is closed once the
  // loop ends.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  const TimePoint until = Clock::now() + timeout;
  while (!ok && Clock::now() < until) {
    int unread = 0;
    // A failed ioctl counts as "not yet", so only the timeout ends the wait in that case.
    ok = ::ioctl(fd, FIONREAD, &unread) == 0 && unread >= n;
    if (!ok) std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  return ok;
}

// The sim prefixes its output with "7 " here and reports the id SIM00001, so its answers carry
// text before their marker.
TEST(ExchangeOverPty, ScriptedReplies) {
  sim::SimOptions opts;
  opts.prefix = "7 ";
  sim::SimMachine machine(opts);
  auto opened = openConnection(machine.path(), ptyLimits());
  ASSERT_FALSE(opened.err) << opened.err.text();
  Connection& conn = *opened.value;
  EXPECT_EQ(conn.id(), "SIM00001");

  {
    SCOPED_TRACE("split across writes with pauses");
    // The noise line has no marker and is skipped; the answer arrives in four writes 20 ms apart
    // and must be joined.
    machine.script("A", {sim::Reply::split({"noise\r\n7 0 0 O", "K spl", "it=1\r", "\n"}, 20ms)});
    auto r = conn.command("A", 10s);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "OK split=1");
  }
  {
    // B's reply also carries a SECOND answer line, which must not be taken as C's answer.
    SCOPED_TRACE("two answers in one write: the second does not answer the next request");
    machine.script("B", {sim::Reply::raw("0 0 FIRST\r\n0 0 SECOND\r\n")});
    machine.script("C", {sim::Reply::answer("THIRD")});
    EXPECT_EQ(conn.command("B", 10s).value, "FIRST");
    EXPECT_EQ(conn.command("C", 10s).value, "THIRD");
  }
  {
    SCOPED_TRACE("late answer of a timed-out request is not taken for the next one");
    // The machine answers only once the request has timed out.
    auto timedOut = std::make_shared<sim::Latch>();
    machine.script("D", {sim::Reply::answer("LATE").heldBy(timedOut)});
    // The count taken before lets waitAnswered see D's late answer go out, and waitUnread then
    // makes sure it sits in the input when E is sent, so E passes only if that input is discarded
    // first.
    const std::size_t before = machine.answered();
    EXPECT_TRUE(conn.command("D", 50ms).err.same(errResponseTimeout()));
    timedOut->open();
    ASSERT_TRUE(machine.waitAnswered(before + 1, 10s));
    ASSERT_TRUE(waitUnread(machine.path(), 10, 10s));  // LATE is now waiting on the line
    machine.script("E", {sim::Reply::answer("ON TIME")});
    EXPECT_EQ(conn.command("E", 10s).value, "ON TIME");
  }
  {
    SCOPED_TRACE("flood without line feed, then the machine answers the next request");
    // 300 KiB without a line feed exceeds the 64 KiB cap while F times out, and STATION INFO 1
    // must still get its own answer afterwards.
    machine.script("F", {sim::Reply::flood(300 * 1024)});
    EXPECT_TRUE(conn.command("F", 200ms).err.same(errResponseTimeout()));
    EXPECT_EQ(conn.command("STATION INFO 1", 10s).value, "OK res=1080x2400 xy=1 z=1");
  }
  {
    SCOPED_TRACE("binary bytes without marker are ignored");
    // Raw lines of binary bytes and an escape sequence carry no marker and are skipped before the
    // real answer.
    machine.script("G", {sim::Reply::raw(std::string("\x00\xff\xfe\r\n\x1b[2J\n", 9)).thenAnswer("OK g=\xff")});
    EXPECT_EQ(conn.command("G", 10s).value, "OK g=\xff");
  }
  {
    SCOPED_TRACE("hang-up is a line failure, not a timeout");
    // A hang-up must surface as a line error of some kind, not as errResponseTimeout.
    machine.script("H", {sim::Reply::hangUp()});
    auto r = conn.command("H", 10s);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.same(errResponseTimeout())) << r.err.text();
  }
  // Every request appears once and in order, including D and F, which timed out; the sim records
  // each request without its line feed.
  std::vector<std::string> lines = machine.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"DEVICE INFO", "A", "B", "C", "D", "E", "F", "STATION INFO 1", "G",
                                             "H"}));
}

}  // namespace
}  // namespace brimal::device
