// The device registry: discovery against simulated machines, refresh, lookup,
// listing and renaming.
#include "device/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>

#include "sim/fixed_port_lister.h"
#include "sim/sim_machine.h"
#include "unit/device/fake_port.h"
#include "unit/device/sim_rig.h"

namespace brimal::device {
namespace {

using namespace std::chrono_literals;
using sim::Reply;
using sim::SimMachine;
using sim::SimOptions;

// Generous exchange limits (a machine that answers never times out on a
// loaded machine), a short read and a short scan interval. The close grace
// only a stalled test process reaches: Close gets the closing "USB RELEASE"
// of every answering machine out.
DeviceLimits testLimits() {
  DeviceLimits l = testing::fastLimits();
  l.readTimeout = 10ms;
  l.scanInterval = 50ms;
  l.closeGrace = 30s;
  return l;
}

SimOptions machineWith(std::string id, std::string name = "", std::vector<sim::SimStation> stations = {{1}}) {
  SimOptions o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.stations = std::move(stations);
  return o;
}

std::vector<std::string> ids(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const Device& d : list) out.push_back(d.id);
  return out;
}

std::vector<int> stationIds(const std::vector<Station>& stations) {
  std::vector<int> out;
  for (const Station& s : stations) out.push_back(s.id);
  return out;
}

struct Registry {
  std::shared_ptr<sim::FixedPortLister> lister = std::make_shared<sim::FixedPortLister>();
  std::unique_ptr<Manager> manager;

  explicit Registry(DeviceLimits limits = testLimits(), PortOpener opener = platform::openSerialPort) {
    manager = std::make_unique<Manager>(lister, limits, std::move(opener), seededRandomSource(1));
  }
  void scan(const std::vector<std::string>& paths) {
    lister->setPaths(paths);
    ASSERT_FALSE(manager->ScanNow());
  }
};

// ---- Discovery ----

TEST(Discovery, IdentifiesAndListsANewMachine) {
  SimMachine machine(machineWith("ab12cd", "Line-3",
                                 {{5, "720x1600", false, true}, {2, "1080x2400", true, true}, {7, "x", true, true, false}}));
  Registry r;
  r.scan({machine.path()});
  std::vector<Device> list = r.manager->List();
  ASSERT_EQ(list.size(), 1u);
  const Device& d = list[0];
  EXPECT_EQ(d.id, "AB12CD");
  EXPECT_EQ(d.shortId, "12CD");
  EXPECT_EQ(d.name, "Line-3");
  EXPECT_EQ(d.displayName, "Line-3");
  EXPECT_EQ(d.port, machine.path());
  EXPECT_TRUE(d.connected);
  EXPECT_FALSE(d.camera.has_value());
  ASSERT_EQ(stationIds(d.stations), (std::vector<int>{2, 5}));
  EXPECT_EQ(d.stations[0].resolution, "1080x2400");
  EXPECT_TRUE(d.stations[0].xyCalibrated);
  EXPECT_EQ(d.stations[1].resolution, "720x1600");
  EXPECT_FALSE(d.stations[1].xyCalibrated);
  EXPECT_TRUE(d.stations[1].zCalibrated);
  EXPECT_EQ(machine.lines(), (std::vector<std::string>{"DEVICE INFO", "STATION LIST", "STATION INFO 5",
                                                        "STATION INFO 2"}));

  // The next pass refreshes the known machine instead of opening it again.
  machine.clearLog();
  r.scan({machine.path()});
  EXPECT_EQ(machine.lines(), (std::vector<std::string>{"STATION LIST", "STATION INFO 5", "STATION INFO 2"}));
}

TEST(Discovery, CandidatePortsAreUSBOrLookLikeIt) {
  testing::FakeOpener fakes;
  Registry r(testLimits(), fakes.opener());
  r.lister->setPorts({{"/dev/ttyS0", false},
                      {"/dev/cu.usbmodem1101", false},
                      {"/dev/ttyUSB3", false},
                      {"/dev/pts/9", true}});
  ASSERT_FALSE(r.manager->ScanNow());
  std::vector<std::string> opened = fakes.opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"/dev/cu.usbmodem1101", "/dev/pts/9", "/dev/ttyUSB3"}));
}

TEST(Discovery, LooksLikeUSBPort) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/dev/cu.usbmodem14101", true}, {"/dev/tty.USBSERIAL-1", true}, {"/dev/cu.wchusbserial10", true},
      {"/dev/ttyACM0", true},          {"/dev/ttyUSB0", true},         {"/dev/ttyS0", false},
      {"/dev/cu.Bluetooth", false},    {"", false},                    {"/dev/ttyAC", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(looksLikeUSBPort(name), want) << name;
}

TEST(Discovery, PortMissingFromThreePassesIsDroppedQuietly) {
  SimMachine machine;
  Registry r;
  const std::string path = machine.path();
  r.scan({path});
  auto conn = r.manager->find("SIM00001");
  ASSERT_FALSE(conn.err) << conn.err.text();

  r.scan({});
  r.scan({});
  EXPECT_EQ(r.manager->List().size(), 1u);
  EXPECT_EQ(conn.value->missingScans, 2);
  r.scan({path});
  EXPECT_EQ(conn.value->missingScans, 0);

  r.scan({});
  r.scan({});
  EXPECT_EQ(r.manager->List().size(), 1u);
  r.scan({});
  EXPECT_TRUE(r.manager->List().empty());
  EXPECT_TRUE(r.manager->find("SIM00001").err);
  EXPECT_EQ(machine.count("USB RELEASE"), 0u);
  EXPECT_TRUE(conn.value->closing());
  EXPECT_TRUE(conn.value->command("DEVICE INFO", 1s).err);  // port closed
}

TEST(Discovery, FailedPortListingChangesNothing) {
  SimMachine machine;
  Registry r;
  r.scan({machine.path()});
  const Error listErr("list ports: permission denied");
  r.lister->setError(listErr);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.manager->ScanNow().same(listErr));
  ASSERT_EQ(r.manager->List().size(), 1u);
  EXPECT_EQ(r.manager->find("SIM00001").value->missingScans, 0);
}

TEST(Discovery, HangUpDropsTheMachineAtOnceAndItComesBackOnItsNewPort) {
  SimMachine machine;
  Registry r;
  const std::string oldPath = machine.path();
  r.scan({oldPath});
  ASSERT_EQ(r.manager->List().size(), 1u);

  machine.hangUp(/*reopen=*/true);
  const std::string newPath = machine.waitForPathChange(oldPath, 10s);
  ASSERT_FALSE(newPath.empty());
  r.scan({oldPath});  // the old port is still listed but the line is gone
  EXPECT_TRUE(r.manager->List().empty());

  r.scan({newPath});
  std::vector<Device> list = r.manager->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].port, newPath);
}

// Scripts that keep a machine busy must not keep its dead line registered: a
// refresh would only find the gate taken, pass after pass.
TEST(Discovery, DeadLineIsDroppedEvenWhileItsGateIsBusy) {
  SimMachine machine;
  Registry r;
  const std::string path = machine.path();
  r.scan({path});
  auto conn = r.manager->find("SIM00001").value;
  ASSERT_TRUE(conn);

  machine.hangUp(/*reopen=*/false);
  ASSERT_FALSE(conn->lockOperation(Context::background()));  // a request holds the gate...
  EXPECT_FALSE(conn->command("STATION 1 STATE", 1s).ok());  // ...and meets the dead line
  EXPECT_TRUE(conn->lineFailed());

  // The machine leaves the registry at once; the pass does not wait for the
  // request, and the connection closes once the request has given the gate back.
  auto pass = std::async(std::launch::async, [&] { return r.manager->ScanNow(); });
  const bool passEnded = pass.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(passEnded) << "the pass waited for the busy machine";
  EXPECT_TRUE(r.manager->List().empty());
  EXPECT_TRUE(conn->closing());
  EXPECT_FALSE(conn->closed());
  conn->unlockOperation();
  EXPECT_FALSE(pass.get());
  for (auto until = Clock::now() + 30s; !conn->closed() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(conn->closed());
}

// A machine dropped or replaced while a long command holds its gate is closed
// off the discovery path once the command has ended: the pass goes on and
// finds a machine plugged in meanwhile, and does not open the old port again
// while its old connection is still closing.
TEST(Discovery, DroppingABusyMachineNeverStallsThePass) {
  struct Case {
    const char* name;
    bool replaced;  // the machine's id shows up on another port (else its port vanishes)
  };
  for (const Case c : {Case{"port vanished", false}, Case{"id moved to another port", true}}) {
    SCOPED_TRACE(c.name);
    SimMachine busy(machineWith("BUSY1"));
    SimMachine twin(machineWith("BUSY1"));
    SimMachine plugged(machineWith("NEW01"));
    // The long command: the machine answers once the test lets it.
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    busy.on("STATION 1 HOME", [finished](sim::SimState&, const std::smatch&) {
      finished.wait();
      return Reply::ok();
    });
    struct Release {
      std::promise<void>& p;
      bool done = false;
      void operator()() {
        if (!done) p.set_value();
        done = true;
      }
      ~Release() { (*this)(); }
    } release{finish};

    std::mutex openedMu;
    std::vector<std::string> opened;
    DeviceLimits limits = testLimits();
    limits.commandExchange = 120s;
    Registry r(limits, [&](const std::string& path) {
      {
        std::lock_guard lock(openedMu);
        opened.push_back(path);
      }
      return platform::openSerialPort(path);
    });
    auto opens = [&](const std::string& path) {
      std::lock_guard lock(openedMu);
      return std::count(opened.begin(), opened.end(), path);
    };

    r.scan({busy.path()});
    auto old = r.manager->find("BUSY1").value;
    ASSERT_TRUE(old);
    auto command = std::async(std::launch::async, [&] {
      return r.manager->ExecuteAPI(Context::background(), "BUSY1", 1, "home", {});
    });
    ASSERT_TRUE(busy.waitForRequest("STATION 1 HOME", 30s).has_value());

    std::vector<std::string> ports = {plugged.path()};
    if (c.replaced) {
      ports = {busy.path(), twin.path(), plugged.path()};
    } else {
      r.scan({});
      r.scan({});
    }
    r.lister->setPaths(ports);
    auto pass = std::async(std::launch::async, [&] { return r.manager->ScanNow(); });
    const bool passEnded = pass.wait_for(30s) == std::future_status::ready;
    if (!passEnded) release();
    ASSERT_TRUE(passEnded) << "the pass waited for the busy machine";
    EXPECT_FALSE(pass.get());
    EXPECT_EQ(ids(r.manager->List()), c.replaced ? (std::vector<std::string>{"BUSY1", "NEW01"})
                                                 : std::vector<std::string>{"NEW01"});
    EXPECT_NE(r.manager->find("BUSY1").value, old);
    EXPECT_TRUE(old->closing());
    EXPECT_FALSE(old->closed());

    // The old port is listed again: not opened while its connection closes.
    const auto oldOpens = opens(busy.path());
    r.scan({busy.path(), plugged.path()});
    EXPECT_EQ(opens(busy.path()), oldOpens);

    // The command runs to its end; then the old connection closes without a word.
    release();
    auto result = command.get();
    ASSERT_FALSE(result.err) << result.err.text();
    EXPECT_TRUE(result.value.ok);
    for (auto until = Clock::now() + 30s; !old->closed() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(busy.count("USB RELEASE"), 1u);  // the command's own release only
    // A pass once the closer has finished opens the port again, once.
    for (auto until = Clock::now() + 30s; opens(busy.path()) == oldOpens && Clock::now() < until;) {
      r.scan({busy.path(), plugged.path()});
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(opens(busy.path()), oldOpens + 1);
  }
}

TEST(Discovery, SameIdOnANewPortReplacesTheOldConnection) {
  SimMachine first(machineWith("DUP1"));
  SimMachine second(machineWith("dup1"));
  Registry r;
  r.scan({first.path()});
  auto old = r.manager->find("DUP1").value;
  ASSERT_TRUE(old);

  r.lister->setPaths({first.path(), second.path()});
  // One pass visits both ports; whichever order it takes, the connection
  // opened last is the one registered and the other is closed quietly.
  ASSERT_FALSE(r.manager->ScanNow());
  std::vector<Device> list = r.manager->List();
  ASSERT_EQ(list.size(), 1u);
  auto now = r.manager->find("DUP1").value;
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_TRUE(old->closing());
  EXPECT_EQ(list[0].port, now->portPath());
  EXPECT_EQ(first.count("USB RELEASE"), 0u);
  EXPECT_EQ(second.count("USB RELEASE"), 0u);
}

TEST(Discovery, MalformedMachinesAreNeverListed) {
  struct Case {
    const char* name;
    const char* pattern;
    Reply reply;
    bool reopenable = true;  // the port is still there for the next pass
  };
  const std::vector<Case> cases = {
      {"identity without id", "DEVICE INFO", Reply::ok("name=X")},
      {"identity refused", "DEVICE INFO", Reply::answer("ERR")},
      {"station list refused", "STATION LIST", Reply::answer("ERR BUSY")},
      {"station list without prefix", "STATION LIST", Reply::ok("station=1:a:1:b")},
      {"station list silent", "STATION LIST", Reply::silence()},
      {"station info refused", "STATION INFO 1", Reply::answer("OKAY res=1x1")},
      {"station list hangs up", "STATION LIST", Reply::hangUp(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine machine;
    machine.always(c.pattern, c.reply);
    DeviceLimits limits = testLimits();
    // A silent station list is the first exchange under this limit; identification answers.
    if (c.reply.steps.empty()) limits.refreshQuery = testing::kSilentLimit;
    Registry r(limits);
    const std::string path = machine.path();
    r.scan({path});
    EXPECT_TRUE(r.manager->List().empty());
    r.scan({path});
    EXPECT_TRUE(r.manager->List().empty());
    // Each pass opens and identifies it again, and closes it without a word.
    EXPECT_EQ(machine.count("DEVICE INFO"), c.reopenable ? 2u : 1u);
    EXPECT_EQ(machine.count("USB RELEASE"), 0u);
  }
}

// ---- Refresh ----

TEST(Refresh, StationListGrammar) {
  struct Case {
    std::string list;
    std::vector<int> queried;  // "STATION INFO" in this order
    std::vector<int> stored;
  };
  const std::vector<Case> cases = {
      {"OK stations=1:a:1:b;2:a:0:b;3:a:1;x:a:1:b;4:a:1:b", {1, 4}, {1, 4}},
      {"OK stations=", {}, {}},
      {"OK stations=3:a:1:b;1:a:1:b;3:a:1:b", {3, 1, 3}, {1, 3, 3}},
      {"OK stations=+2:a:1:b;-1:a:1:b;007:a:1:b;99:a:1:b", {2, -1, 7, 99}, {-1, 2, 7, 99}},
      {"OK stations= 5:a:1:b;6 :a:1:b;7:a: 1:b;8:a:1 :b", {}, {}},
      {"OK stations=1:a:1:b:c;2::1:;3:a:01:b;4:a:true:b", {2}, {2}},
      {"OK stations=1:a:1:b;;", {1}, {1}},
      // Numbers beyond the int range are not read as station numbers.
      {"OK stations=99999999999:a:1:b;--1:a:1:b;+-1:a:1:b;+:a:1:b;1e3:a:1:b;0x1:a:1:b", {}, {}},
      {"OK stations=1:\xff:1:\xfe;2:\xe6\x9c\xba:1:b", {1, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    SimMachine machine;
    machine.on("STATION LIST", [&](sim::SimState&, const std::smatch&) { return Reply::answer(c.list); });
    machine.on(R"(STATION INFO (-?\d+))", [](sim::SimState&, const std::smatch&) { return Reply::ok("res=1x2"); });
    Registry r;
    auto conn = openConnection(machine.path(), testLimits());
    ASSERT_FALSE(conn.err) << conn.err.text();
    machine.clearLog();
    EXPECT_FALSE(r.manager->refresh(*conn.value));
    std::vector<std::string> want = {"STATION LIST"};
    for (int n : c.queried) want.push_back("STATION INFO " + std::to_string(n));
    EXPECT_EQ(machine.lines(), want);
    EXPECT_EQ(stationIds(conn.value->stations()), c.stored);
  }
}

TEST(Refresh, StationInfoFields) {
  struct Case {
    std::string info;
    std::string res;
    bool xy, z;
  };
  const std::vector<Case> cases = {
      {"OK res=1080x2400 xy=1 z=1", "1080x2400", true, true},
      {"OK xy=01 z=true", "", false, false},
      {"OK res= xy=1 xy=0 z=1 extra", "", false, true},
      {"OK res=\xff\xfe", "\xff\xfe", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    SimMachine machine(machineWith("F1"));
    machine.always("STATION INFO 1", Reply::answer(c.info));
    Registry r;
    auto conn = openConnection(machine.path(), testLimits());
    ASSERT_FALSE(conn.err) << conn.err.text();
    ASSERT_FALSE(r.manager->refresh(*conn.value));
    std::vector<Station> st = conn.value->stations();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].resolution, c.res);
    EXPECT_EQ(st[0].xyCalibrated, c.xy);
    EXPECT_EQ(st[0].zCalibrated, c.z);
  }
}

TEST(Refresh, FailuresKeepTheStoredStations) {
  struct Case {
    const char* pattern;
    Reply reply;
    std::string errText;  // empty: errResponseTimeout
  };
  const std::vector<Case> cases = {
      {"STATION LIST", Reply::answer("ERR 3"), "读取工位失败: ERR 3"},
      {"STATION LIST", Reply::answer("OK station=1"), "读取工位失败: OK station=1"},
      {"STATION INFO 2", Reply::answer("ERR NO PHONE"), "读取工位 2 失败: ERR NO PHONE"},
      {"STATION LIST", Reply::silence(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errText);
    SimMachine machine(machineWith("R1", "", {{1}, {2}}));
    Registry r;
    auto conn = openConnection(machine.path(), testLimits());
    ASSERT_FALSE(conn.err) << conn.err.text();
    ASSERT_FALSE(r.manager->refresh(*conn.value));
    ASSERT_EQ(stationIds(conn.value->stations()), (std::vector<int>{1, 2}));
    machine.script(c.pattern, {c.reply});
    // The failing refresh: a short limit for the silent case, whose first exchange goes unanswered.
    DeviceLimits limits = testLimits();
    if (c.errText.empty()) limits.refreshQuery = testing::kSilentLimit;
    Registry failing(limits);
    Error err = failing.manager->refresh(*conn.value);
    if (c.errText.empty()) {
      EXPECT_TRUE(err.same(errResponseTimeout())) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.errText);
    }
    EXPECT_EQ(stationIds(conn.value->stations()), (std::vector<int>{1, 2}));
  }
}

TEST(Refresh, RenewsAHeldStationFirst) {
  struct Case {
    Reply keep;
    int heldAfter;
    bool fails;
  };
  const std::vector<Case> cases = {
      {Reply::ok(), 2, false},
      {Reply::answer("OKAY"), 2, false},  // only the first two characters are tested
      {Reply::answer("ERR NOT LOCKED"), -1, false},
      {Reply::silence(), 2, true},
  };
  for (const Case& c : cases) {
    SimMachine machine;
    machine.script("STATION 2 LOCK KEEP", {c.keep});
    DeviceLimits limits = testLimits();
    if (c.fails) limits.refreshQuery = testing::kSilentLimit;  // the renewal is the first exchange
    Registry r(limits);
    auto conn = openConnection(machine.path(), limits);
    ASSERT_FALSE(conn.err) << conn.err.text();
    conn.value->heldAt = 2;
    machine.clearLog();
    Error err = r.manager->refresh(*conn.value);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.text();
    EXPECT_EQ(conn.value->heldAt, c.heldAfter);
    // An unanswered renewal may reach the machine only after its exchange has timed out.
    EXPECT_TRUE(machine.waitForRequest("STATION 2 LOCK KEEP", 30s).has_value());
    std::vector<std::string> lines = machine.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "STATION 2 LOCK KEEP");
    EXPECT_EQ(lines.size() > 1, !c.fails);  // the refresh goes on unless the exchange failed
  }
}

TEST(Refresh, BusyMachineIsSkippedUntouched) {
  SimMachine machine;
  Registry r;
  r.scan({machine.path()});
  auto conn = r.manager->find("SIM00001").value;
  ASSERT_TRUE(conn->tryLockOperation());
  conn->refreshTimeouts = 5;
  machine.clearLog();
  EXPECT_TRUE(r.manager->refresh(*conn).same(errRefreshBusy()));
  r.scan({machine.path()});
  EXPECT_TRUE(machine.lines().empty());
  EXPECT_EQ(conn->refreshTimeouts, 5);
  EXPECT_EQ(r.manager->List().size(), 1u);
  conn->unlockOperation();
}

TEST(Refresh, RemovalCounters) {
  // Steps through shouldRemoveAfterRefresh as a sequence of results.
  enum Kind { Ok, Timeout, WrappedTimeout, Busy, Other };
  struct Step {
    Kind result;
    int repeat;
    bool removeOnLast;
    int countAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"90 timeouts keep, the 91st removes", {{Timeout, 90, false, 90}, {Timeout, 1, true, 91}}},
      {"a success starts the count again", {{Timeout, 90, false, 90}, {Ok, 1, false, 0}, {Timeout, 90, false, 90}}},
      {"busy neither counts nor resets", {{Timeout, 90, false, 90}, {Busy, 5, false, 90}, {Timeout, 1, true, 91}}},
      {"another failure removes at once", {{Timeout, 3, false, 3}, {Other, 1, true, 0}}},
      {"a wrapped timeout counts as one", {{WrappedTimeout, 91, true, 91}}},
  };
  const DeviceLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn("fake", std::make_unique<testing::FakePort>(std::make_shared<testing::FakeLine>()), limits);
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.repeat; ++i) {
        Error result;
        if (s.result == Timeout) result = errResponseTimeout();
        if (s.result == WrappedTimeout) result = Error::wrap("STATION LIST: ", errResponseTimeout());
        if (s.result == Busy) result = errRefreshBusy();
        if (s.result == Other) result = Error("read: the line hung up");
        bool removed = shouldRemoveAfterRefresh(conn, result, limits);
        EXPECT_EQ(removed, s.removeOnLast && i == s.repeat - 1) << i;
      }
      EXPECT_EQ(conn.refreshTimeouts, s.countAfter);
    }
  }
}

TEST(Refresh, MissingScanCounter) {
  const DeviceLimits limits;
  Connection conn("fake", std::make_unique<testing::FakePort>(std::make_shared<testing::FakeLine>()), limits);
  const std::vector<std::pair<bool, bool>> steps = {// present, removed
                                                    {false, false}, {false, false}, {true, false},
                                                    {false, false}, {false, false}, {false, true}};
  for (const auto& [present, removed] : steps) EXPECT_EQ(shouldRemoveAfterMissingScan(conn, present, limits), removed);
}

TEST(Refresh, TimeoutsBeyondTheToleranceRemoveWithRelease) {
  SimMachine machine;
  DeviceLimits limits = testLimits();
  // The registration's refresh is answered under the same limit.
  limits.refreshQuery = testing::kSharedSilentLimit;
  limits.refreshTimeoutsTolerated = 1;
  Registry r(limits);
  r.scan({machine.path()});
  machine.always("STATION LIST", Reply::silence());
  r.scan({machine.path()});
  EXPECT_EQ(r.manager->List().size(), 1u);
  EXPECT_EQ(machine.count("USB RELEASE"), 0u);
  r.scan({machine.path()});
  EXPECT_TRUE(r.manager->List().empty());
  // The release is said off the discovery path.
  EXPECT_TRUE(machine.waitForRequest("USB RELEASE", 30s).has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(machine.count("USB RELEASE"), 1u);
}

// ---- Closing ----

TEST(ManagerClose, ReleasesEveryMachineAfterItsRunningOperation) {
  SimMachine a(machineWith("AAA1"));
  SimMachine b(machineWith("BBB2"));
  DeviceLimits limits = testLimits();
  limits.closeGrace = 60s;  // far beyond the running operation
  Registry r(limits);  // the loop is never started
  r.scan({a.path(), b.path()});
  ASSERT_EQ(r.manager->List().size(), 2u);

  auto conn = r.manager->find("AAA1").value;
  a.script("STATION 1 TAP .*", {Reply::ok().delayed(300ms)});
  ASSERT_FALSE(conn->lockOperation(Context::background()));
  auto op = std::async(std::launch::async, [&] {
    OperationHold hold(*conn);
    return conn->command("STATION 1 TAP 1 1 20", 10s);
  });
  ASSERT_TRUE(a.waitForRequest("STATION 1 TAP .*", 10s));
  r.manager->Close();
  EXPECT_EQ(op.get().value, "OK");
  EXPECT_TRUE(r.manager->List().empty());
  std::vector<std::string> lines = a.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "STATION 1 TAP 1 1 20");
  EXPECT_EQ(lines.back(), "USB RELEASE");
  EXPECT_EQ(b.count("USB RELEASE"), 1u);
  EXPECT_TRUE(conn->lockOperation(Context::background()).same(errConnectionClosing()));
}

// Past the close grace, what still waits on a machine is abandoned: the
// exchange fails at once with errConnectionClosing, an exclusive run's work
// ends, nothing more is said to that machine, and Close returns. Every other
// machine is closed as usual meanwhile.
TEST(ManagerClose, AbandonsMachinesStillBusyAfterTheGrace) {
  struct Case {
    const char* name;
    bool exclusive;  // an exclusive run's work holds the gate (else a command the machine never answers)
  };
  for (const Case c : {Case{"silent command", false}, Case{"exclusive work", true}}) {
    SCOPED_TRACE(c.name);
    SimMachine silent(machineWith("MUTE1"));
    SimMachine healthy(machineWith("FINE2"));
    silent.always("STATION 1 HOME", Reply::silence());
    DeviceLimits limits = testLimits();
    limits.commandExchange = 600s;
    limits.leasePeriod = 600s;
    // Enough for the healthy machine's release on a loaded machine; the busy one waits it out.
    limits.closeGrace = testing::kSharedSilentLimit;
    Registry r(limits);
    r.scan({silent.path(), healthy.path()});
    ASSERT_EQ(r.manager->List().size(), 2u);
    auto conn = r.manager->find("MUTE1").value;

    std::promise<void> working;
    auto op = std::async(std::launch::async, [&]() -> Error {
      if (!c.exclusive) return r.manager->ExecuteAPI(Context::background(), "MUTE1", 1, "home", {}).err;
      return r.manager
          ->RunExclusive(Context::background(), Context::background(), "MUTE1", 1, false,
                         [&](const Context& work) {
                           working.set_value();
                           return work.wait();
                         })
          .err;
    });
    if (c.exclusive) {
      ASSERT_EQ(working.get_future().wait_for(30s), std::future_status::ready);
    } else {
      ASSERT_TRUE(silent.waitForRequest("STATION 1 HOME", 30s).has_value());
    }
    const std::size_t sent = silent.lines().size();

    auto closing = std::async(std::launch::async, [&] { r.manager->Close(); });
    if (closing.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "Manager::Close waited for the busy machine\n");
      std::abort();
    }
    closing.get();
    Error err = op.get();
    if (c.exclusive) {
      EXPECT_TRUE(err.same(errCanceled())) << err.text();  // the work's own error
    } else {
      EXPECT_TRUE(err.same(errConnectionClosing())) << err.text();
    }
    EXPECT_EQ(silent.lines().size(), sent);  // no unlock, no "USB RELEASE"
    EXPECT_TRUE(conn->closed());
    EXPECT_TRUE(healthy.waitForRequest("USB RELEASE", 30s).has_value());
    EXPECT_EQ(healthy.count("USB RELEASE"), 1u);
    EXPECT_TRUE(r.manager->List().empty());
  }
}

TEST(ManagerClose, PassUnderWayRegistersNothingAndClosesWhatItOpened) {
  // Links give the ports a known order: the pass visits "a" before "b".
  const std::string dir = ::testing::TempDir() + "brimal_close_race_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  SimOptions first = machineWith("RACE1");
  first.linkPath = dir + "/a";
  SimOptions second = machineWith("RACE2");
  second.linkPath = dir + "/b";
  SimMachine a(first);
  SimMachine b(second);
  // The machine answers the pass's refresh only once Close has returned.
  auto closed = std::make_shared<sim::Latch>();
  a.script("STATION LIST", {Reply::ok("stations=1:a:1:b").heldBy(closed)});

  Registry r;
  r.lister->setPaths({dir + "/a", dir + "/b"});
  auto pass = std::async(std::launch::async, [&] { return r.manager->ScanNow(); });
  EXPECT_TRUE(a.waitForRequest("STATION LIST", 30s));  // the pass is refreshing the new machine
  r.manager->Close();
  closed->open();
  EXPECT_FALSE(pass.get());

  EXPECT_TRUE(r.manager->List().empty());
  EXPECT_TRUE(r.manager->find("RACE1").err);
  ASSERT_TRUE(a.waitForRequest("USB RELEASE", 10s));  // closed as the shut-down closes machines
  EXPECT_EQ(b.count("DEVICE INFO"), 0u);              // and the pass visited no further port
  // A later pass registers nothing either.
  EXPECT_FALSE(r.manager->ScanNow());
  EXPECT_TRUE(r.manager->List().empty());
  std::filesystem::remove_all(dir);
}

TEST(ManagerLoop, ScansAtOnceAndKeepsScanningUntilClosed) {
  SimMachine machine;
  Registry r;
  r.lister->setPaths({machine.path()});
  r.manager->Start(Context::background());
  const TimePoint until = Clock::now() + 20s;
  while (r.lister->calls() < 3 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(r.lister->calls(), 3);
  EXPECT_EQ(ids(r.manager->List()), std::vector<std::string>{"SIM00001"});
  r.manager->Close();
  r.manager.reset();  // joins the loop
  EXPECT_EQ(machine.count("USB RELEASE"), 1u);
}

TEST(ManagerLoop, EndsWithItsContext) {
  Registry r;
  Context ctx = Context::withCancel(Context::background());
  r.manager->Start(ctx);
  const TimePoint until = Clock::now() + 20s;
  while (r.lister->calls() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ctx.cancel();
  std::this_thread::sleep_for(500ms);  // lets a pass under way finish
  const int calls = r.lister->calls();
  std::this_thread::sleep_for(500ms);  // many intervals: a live loop would have listed again
  EXPECT_EQ(r.lister->calls(), calls);
}

// ---- Lookup, listing, renaming over fake machines ----

struct FakeRegistry {
  testing::FakeOpener fakes;
  Registry reg;
  std::map<std::string, std::shared_ptr<testing::FakeLine>> lines;

  FakeRegistry() : reg(testLimits(), fakes.opener()) {}
  void add(const std::vector<std::pair<std::string, std::string>>& machines) {  // id, name
    std::vector<std::string> paths;
    for (const auto& [id, name] : machines) {
      std::string path = "/dev/ttyACM-" + std::to_string(paths.size());
      lines[id] = fakes.add(path, testing::machineResponder({id, name}));
      paths.push_back(path);
    }
    reg.scan(paths);
  }
};

TEST(Find, ByIdOrUniqueSuffix) {
  struct Case {
    std::vector<std::string> registered;
    std::string key;
    std::string found;  // empty: fails with errText
    std::string errText;
  };
  const std::vector<Case> cases = {
      {{}, "ab12", "", "机器 AB12 未连接"},
      {{}, "", "", "机器  未连接"},
      {{"A0012", "B0012"}, "0012", "", "机器 ID 0012 不唯一，请使用完整 ID"},
      {{"A0012", "B0012"}, "  12\t", "", "机器 ID 12 不唯一，请使用完整 ID"},
      {{"A0012", "B0012"}, "a0012", "A0012", ""},
      {{"A0012", "B0012"}, "", "", "机器 ID  不唯一，请使用完整 ID"},
      {{"A0012", "B0012"}, "C0012", "", "机器 C0012 未连接"},
      {{"A0012"}, "12", "A0012", ""},
      {{"A0012"}, "0012", "A0012", ""},
      {{"A0012"}, "", "A0012", ""},
      {{"12", "012"}, "12", "12", ""},
      {{"12", "012"}, "2", "", "机器 ID 2 不唯一，请使用完整 ID"},
      {{"A1B2"}, "xa1b2", "", "机器 XA1B2 未连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    FakeRegistry f;
    std::vector<std::pair<std::string, std::string>> machines;
    for (const std::string& id : c.registered) machines.push_back({id, ""});
    f.add(machines);
    auto r = f.reg.manager->find(c.key);
    if (c.found.empty()) {
      EXPECT_EQ(r.err.text(), c.errText);
    } else {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value->id(), c.found);
    }
  }
}

TEST(List, ShortIdAndDisplayName) {
  struct Case {
    std::string id, name;
    std::string shortId, displayName;
  };
  const std::vector<Case> cases = {
      {"A1B2C3D4", "brimal-c3d4", "C3D4", "C3D4"},
      {"A1B2C3D4", "", "C3D4", "C3D4"},
      {"A1B2C3D4", "Line-3", "C3D4", "Line-3"},
      {"A1B2C3D4", "Brimal-C3D4-2", "C3D4", "Brimal-C3D4-2"},
      {"A1B2C3D4", "Brimal-B2C3D4", "C3D4", "Brimal-B2C3D4"},
      {"AB", "", "AB", "AB"},
      {"AB", "BRIMAL-ab", "AB", "AB"},
      {"ABCD", "x", "ABCD", "x"},
      // Bytes, not characters: the short id may cut a character in two.
      {"\xe6\x9c\xba\xe5\x99\xa8X", "", "\xe5\x99\xa8X", "\xe5\x99\xa8X"},
      {"\xe6\x9c\xba\xe5\x99\xa8", "", "\xba\xe5\x99\xa8", "\xba\xe5\x99\xa8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.name);
    FakeRegistry f;
    f.add({{c.id, c.name}});
    std::vector<Device> list = f.reg.manager->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].shortId, c.shortId);
    EXPECT_EQ(list[0].displayName, c.displayName);
    EXPECT_EQ(list[0].name, c.name);
  }
}

TEST(List, SortedByIdBytes) {
  FakeRegistry f;
  f.add({{"b", ""}, {"AB", ""}, {"A0", ""}, {"\xc3\xa9", ""}, {"_1", ""}});
  EXPECT_EQ(ids(f.reg.manager->List()), (std::vector<std::string>{"A0", "AB", "B", "_1", "\xc3\x89"}));
}

TEST(Rename, ChecksNameThenMachineThenAsksTheMachine) {
  struct Case {
    std::string machine;  // id named by the caller
    std::string name;
    std::string errText;  // empty: success
    std::string stored;   // the name afterwards
    bool sent;            // "NAME SET " + trimmed name went out
  };
  const std::string lengthErr = "名称长度必须为 1 到 20 个字符";
  const std::string charsetErr = "名称只能包含字母、数字、短横线和下划线";
  const std::vector<Case> cases = {
      {"C3D4", "  Line-3\t", "", "Line-3", true},
      {"a1b2c3d4", "abcdefghijklmnopqrst", "", "abcdefghijklmnopqrst", true},
      {"C3D4", "abcdefghijklmnopqrstu", lengthErr, "old", false},
      {"C3D4", "   ", lengthErr, "old", false},
      {"C3D4", "", lengthErr, "old", false},
      {"C3D4", "Line 3", charsetErr, "old", false},
      {"C3D4", "机器", charsetErr, "old", false},
      {"C3D4", "机器机器机器机", lengthErr, "old", false},  // 21 bytes
      {"C3D4", "a.b", charsetErr, "old", false},
      {"FFFF", "Line-3", "机器 FFFF 未连接", "old", false},
      {"FFFF", "bad name", charsetErr, "old", false},  // the name is checked before the machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry f;
    f.add({{"A1B2C3D4", "old"}});
    Error err = f.reg.manager->Rename(c.machine, c.name);
    if (c.errText.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.errText);
    }
    EXPECT_EQ(f.reg.manager->List()[0].name, c.stored);
    std::vector<std::string> sent = f.lines["A1B2C3D4"]->lines();
    EXPECT_EQ(sent.back() == "NAME SET " + trimSpace(c.name) + "\n", c.sent) << sent.back();
  }
}

TEST(Rename, RefusalTextIsTheError) {
  SimMachine machine(machineWith("RN01", "old"));
  machine.script("NAME SET .*", {Reply::answer("ERR NAME LOCKED"), Reply::answer("OKAY")});
  Registry r;
  r.scan({machine.path()});
  EXPECT_EQ(r.manager->Rename("rn01", "New_1").text(), "ERR NAME LOCKED");
  EXPECT_EQ(r.manager->Rename("rn01", "New_1").text(), "OKAY");
  EXPECT_EQ(r.manager->List()[0].name, "old");
  EXPECT_FALSE(r.manager->Rename("rn01", "New_1"));
  EXPECT_EQ(r.manager->List()[0].name, "New_1");
  EXPECT_EQ(machine.count("NAME SET New_1"), 3u);
  // The name from a rename survives refreshes: it is never reloaded.
  machine.setName("other");
  r.scan({machine.path()});
  EXPECT_EQ(r.manager->List()[0].name, "New_1");
}

TEST(Rename, WaitsForTheRunningOperation) {
  SimMachine machine(machineWith("RN02"));
  Registry r;
  r.scan({machine.path()});
  auto conn = r.manager->find("RN02").value;
  ASSERT_TRUE(conn->tryLockOperation());
  auto rename = std::async(std::launch::async, [&] { return r.manager->Rename("RN02", "Later"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(machine.count("NAME SET .*"), 0u);  // still waiting for the gate
  conn->unlockOperation();
  EXPECT_FALSE(rename.get());
  EXPECT_EQ(machine.count("NAME SET Later"), 1u);
}

}  // namespace
}  // namespace brimal::device
