// End to end over real sockets: the headless test server (brimal-harness, run
// as a child process) or the real device manager and HTTP server in this
// process, against simulated machines on pseudo-terminals.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/device_executor.h"
#include "api/server.h"
#include "base/text.h"
#include "device/manager.h"
#include "harness/harness_process.h"
#include "sim/fixed_port_lister.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

namespace brimal::harness_test {
namespace {

using namespace std::chrono_literals;
using api::test::HttpReply;
using api::test::RawClient;
using api::test::rawRequest;

std::string failureBody(const std::string& message) { return "{\"message\":\"" + message + "\",\"ok\":false}\n"; }

std::string resultBody(const std::string& action, const std::string& id, int station) {
  return R"({"ok":true,"action":")" + action + R"(","deviceId":")" + id + R"(","stationId":)" +
         std::to_string(station) + R"(,"message":"执行成功","data":{"firmware":"OK"}})" + "\n";
}

HttpReply httpGet(int port, const std::string& target) {
  RawClient client(port);
  EXPECT_TRUE(client.send(rawRequest("GET", target, port)));
  auto reply = client.readReply();
  EXPECT_TRUE(reply.has_value()) << target;
  return reply.value_or(HttpReply{});
}

// (<regex> is left out: GCC 12 warns falsely inside it under the sanitizers.)
bool isDiscoveryLine(const std::string& line) {
  return line == "DEVICE INFO" || line == "STATION LIST" || startsWith(line, "STATION INFO ") ||
         (startsWith(line, "STATION ") && endsWith(line, " LOCK KEEP"));
}

// The lines a machine received, without the discovery loop's own requests.
std::vector<std::string> commandLines(const sim::SimMachine& machine) {
  std::vector<std::string> out;
  for (auto& line : machine.lines()) {
    if (!isDiscoveryLine(line)) out.push_back(line);
  }
  return out;
}

// Simulated machines served by a running brimal-harness.
class HarnessTest : public ::testing::Test {
 protected:
  void startWith(const std::vector<std::string>& ids) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    for (const auto& id : ids) {
      sim::SimOptions opts;
      opts.id = id;
      machines_.push_back(std::make_unique<sim::SimMachine>(opts));
      args.push_back("--serial");
      args.push_back(machines_.back()->path());
    }
    harness_ = std::make_unique<HarnessProcess>(args);
    port_ = harness_->waitListening();
    ASSERT_GT(port_, 0);
    for (const auto& id : ids) ASSERT_TRUE(waitRegistered(port_, id)) << id;
    for (auto& m : machines_) m->clearLog();
  }

  void TearDown() override {
    if (harness_) {
      EXPECT_EQ(harness_->stop(SIGTERM), 0) << "brimal-harness did not stop cleanly";
    }
  }

  HttpReply get(const std::string& target) { return httpGet(port_, target); }
  sim::SimMachine& machine(std::size_t i = 0) { return *machines_.at(i); }

  std::vector<std::unique_ptr<sim::SimMachine>> machines_;
  std::unique_ptr<HarnessProcess> harness_;
  int port_ = 0;
};

TEST_F(HarnessTest, ATapReachesTheMachineAsItsLineAndComesBackAsJSON) {
  ASSERT_NO_FATAL_FAILURE(startWith({"SIM00001"}));
  auto reply = get("/SIM00001/3/click?x=540&y=1200");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, resultBody("click", "SIM00001", 3));
  EXPECT_EQ(commandLines(machine()), (std::vector<std::string>{"STATION 3 TAP 540.00 1200.00 20", "USB RELEASE"}));

  // The same through the versioned path with a JSON body.
  machine().clearLog();
  RawClient client(port_);
  ASSERT_TRUE(client.send(rawRequest("POST", "/api/v1/sim00001/2/move", port_, R"({"x":10.5,"y":20,"duration_ms":300})",
                                     "Content-Type: application/json\r\n")));
  auto posted = client.readReply();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->body, resultBody("move", "SIM00001", 2));
  EXPECT_EQ(commandLines(machine()), (std::vector<std::string>{"STATION 2 AMOVE 10.500 20.000 300", "USB RELEASE"}));

  // A machine's refusal is 409 with its reply.
  machine().script("STATION 1 HOME", {sim::Reply::answer("ERR 5")});
  auto refused = get("/SIM00001/1/home");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            R"({"ok":false,"action":"home","deviceId":"SIM00001","stationId":1,"message":"ERR 5","data":{"firmware":"ERR 5"}})"
            "\n");
}

TEST_F(HarnessTest, AMachineNamedByAUniqueSuffix) {
  ASSERT_NO_FATAL_FAILURE(startWith({"SIMA1234", "SIMB1234"}));
  EXPECT_EQ(get("/b1234/1/status").body, resultBody("status", "SIMB1234", 1));
  EXPECT_EQ(get("/%20A1234/2/status").body, resultBody("status", "SIMA1234", 2));
  EXPECT_EQ(commandLines(machine(0)), (std::vector<std::string>{"STATION 2 STATE", "USB RELEASE"}));
  EXPECT_EQ(commandLines(machine(1)), (std::vector<std::string>{"STATION 1 STATE", "USB RELEASE"}));

  auto ambiguous = get("/1234/1/status");
  EXPECT_EQ(ambiguous.status, 400);
  EXPECT_EQ(ambiguous.body, failureBody("机器 ID 1234 不唯一，请使用完整 ID"));
  auto unknown = get("/SIM/1/status");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, failureBody("机器 SIM 未连接"));
}

TEST_F(HarnessTest, TwoScriptsOnOneMachineTakeTurns) {
  ASSERT_NO_FATAL_FAILURE(startWith({"SIM00001"}));
  const auto hold = 500ms;
  machine().always(R"(STATION \d+ HOME)", sim::Reply::ok().delayed(hold));
  auto first = std::async(std::launch::async, [&] { return get("/SIM00001/1/home"); });
  auto second = std::async(std::launch::async, [&] { return get("/SIM00001/2/home"); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);

  // One whole action after the other: a home and its release, then the next.
  auto lines = commandLines(machine());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "USB RELEASE");
  EXPECT_EQ(lines[3], "USB RELEASE");
  EXPECT_TRUE((lines[0] == "STATION 1 HOME" && lines[2] == "STATION 2 HOME") ||
              (lines[0] == "STATION 2 HOME" && lines[2] == "STATION 1 HOME"));
  // The second began only after the first had its (delayed) answer.
  std::vector<TimePoint> homes;
  for (const auto& r : machine().requests()) {
    if (startsWith(r.line, "STATION ") && endsWith(r.line, " HOME")) homes.push_back(r.at);
  }
  ASSERT_EQ(homes.size(), 2u);
  EXPECT_GE(homes[1] - homes[0], hold);
}

TEST_F(HarnessTest, AClientThatLeavesWhileQueuedRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(startWith({"SIM00001"}));
  // The machine stays busy with the home until the queued client has left.
  auto left = std::make_shared<sim::Latch>();
  machine().script("STATION 1 HOME", {sim::Reply::ok().heldBy(left)});
  auto busy = std::async(std::launch::async, [&] { return get("/SIM00001/1/home"); });
  ASSERT_TRUE(machine().waitForRequest("STATION 1 HOME", HarnessProcess::kWait).has_value());
  {
    RawClient queued(port_);
    ASSERT_TRUE(queued.send(rawRequest("GET", "/SIM00001/2/click?x=1&y=1", port_)));
    std::this_thread::sleep_for(300ms);  // lets it reach the machine's gate (it runs nothing either way)
    // It leaves by closing its sending side, which still lets it see that
    // its request has ended while the machine is busy.
    ASSERT_EQ(::shutdown(queued.fd(), SHUT_WR), 0);
    auto ended = queued.readReply();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 503);
  }
  left->open();
  EXPECT_EQ(busy.get().status, 200);
  // The machine is free: a later command runs, the abandoned one never does.
  EXPECT_EQ(get("/SIM00001/3/status").status, 200);
  EXPECT_FALSE(machine().waitForRequest(R"(STATION 2 .*)", 1s).has_value());
  EXPECT_EQ(commandLines(machine()),
            (std::vector<std::string>{"STATION 1 HOME", "USB RELEASE", "STATION 3 STATE", "USB RELEASE"}));
}

TEST_F(HarnessTest, AWaitPastTheQueueTimeoutIs503AndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(startWith({"SIM00001"}));
  // The machine stays busy with the home until the late request has its answer.
  auto answered = std::make_shared<sim::Latch>();
  machine().script("STATION 1 HOME", {sim::Reply::ok().heldBy(answered)});
  auto busy = std::async(std::launch::async, [&] { return get("/SIM00001/1/home"); });
  ASSERT_TRUE(machine().waitForRequest("STATION 1 HOME", HarnessProcess::kWait).has_value());
  auto late = get("/SIM00001/2/click?x=1&y=1&queue_timeout=0.2");
  answered->open();
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, failureBody("设备正在执行其他命令，请稍后重试"));
  EXPECT_EQ(busy.get().status, 200);
  EXPECT_EQ(commandLines(machine()), (std::vector<std::string>{"STATION 1 HOME", "USB RELEASE"}));
}

TEST(HarnessProcess, StopsOnSIGINTToo) {
  sim::SimMachine machine;
  HarnessProcess harness({"--listen", "127.0.0.1:0", "--serial", machine.path()});
  int port = harness.waitListening();
  ASSERT_GT(port, 0);
  EXPECT_EQ(httpGet(port, "/health").status, 200);
  EXPECT_EQ(harness.stop(SIGINT), 0);
  EXPECT_FALSE(RawClient(port).connected());
}

TEST(HarnessProcess, CommandLineAndListenFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--listen", "127.0.0.1:0"}, 2},
      {{"--serial", "/dev/null"}, 2},
      {{"--listen", "127.0.0.1:0", "--serial"}, 2},
      {{"--listen", "127.0.0.1:0", "--serial", "/dev/null", "--verbose"}, 2},
      {{"--listen", "127.0.0.1:nope", "--serial", "/nonexistent"}, 1},
  };
  for (const auto& c : cases) {
    HarnessProcess harness(c.args);
    EXPECT_EQ(harness.stop(0), c.status) << ::testing::PrintToString(c.args);
  }
}

// The real device manager and HTTP server in this process. Exchanges the
// machine answers have limits that only a stalled test process reaches; the
// press and lift, which a test leaves unanswered, have a short one.
class InProcessRig {
 public:
  InProcessRig() {
    device::DeviceLimits limits;
    limits.readTimeout = 20ms;
    limits.identify = 30s;
    limits.refreshQuery = 30s;
    limits.lockExchange = 30s;
    limits.pressExchange = 300ms;
    limits.commandExchange = 30s;
    limits.usbRelease = 30s;
    auto lister = std::make_shared<sim::FixedPortLister>();
    lister->setPaths({machine.path()});
    manager = std::make_shared<device::Manager>(lister, limits);
    EXPECT_FALSE(manager->ScanNow());
    server = api::Server::New("127.0.0.1:0", app::deviceExecutor(manager), {"1.1.0"});
    server->Start();
    EXPECT_EQ(server->Error(), "");
    machine.clearLog();
  }
  InProcessRig(const InProcessRig&) = delete;
  InProcessRig& operator=(const InProcessRig&) = delete;
  ~InProcessRig() {
    server->Close();
    manager->Close();
  }

  HttpReply get(const std::string& target) { return httpGet(server->port(), target); }

  sim::SimMachine machine;
  std::shared_ptr<device::Manager> manager;
  std::shared_ptr<api::Server> server;
};

TEST(InProcess, ASilentMachineTimesOutAndTheNextCommandStillWorks) {
  InProcessRig rig;
  rig.machine.script("STATION 1 DOWN", {sim::Reply::silence()});
  auto silent = rig.get("/SIM00001/1/down");
  EXPECT_EQ(silent.status, 400);
  EXPECT_EQ(silent.body, failureBody("设备响应超时"));
  auto next = rig.get("/SIM00001/1/status");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, resultBody("status", "SIM00001", 1));
  EXPECT_EQ(rig.machine.lines(), (std::vector<std::string>{"STATION 1 LOCK 30000", "STATION 1 DOWN", "STATION 1 UNLOCK",
                                                           "USB RELEASE", "STATION 1 STATE", "USB RELEASE"}));
}

TEST(InProcess, StationsBeyondIntAreOutOfRangeNotWrapped) {
  InProcessRig rig;
  for (const std::string station : {"4294967299", "-4294967293", "21", "-1"}) {
    auto reply = rig.get("/SIM00001/" + station + "/status");
    EXPECT_EQ(reply.status, 400) << station;
    EXPECT_EQ(reply.body, failureBody("工位 ID 必须在 0 到 20 之间")) << station;
  }
  // The machine is looked up first.
  EXPECT_EQ(rig.get("/NOPE/4294967299/status").body, failureBody("机器 NOPE 未连接"));
  EXPECT_TRUE(rig.machine.lines().empty());
}

}  // namespace
}  // namespace brimal::harness_test
