// NewApp builds without starting; startup starts the scan and the server;
// shutdown closes both, bounded, and wins over a start-up that comes later.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/app_bindings.h"
#include "fakes.h"
#include "unit/api/raw_client.h"

namespace brimal::app::testing {
namespace {

bool accepts(int port) {
  if (port <= 0) return false;
  api::test::RawClient c(port);
  return c.connected();
}

bool waitFor(const std::function<bool()>& cond, Duration timeout = 30s) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(AppLifeCycle, NewAppStartsNothingStartupStartsScanThenServer) {
  TestApp t;
  // Built only: nothing scans, nothing listens, the window is not touched.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.lister->calls(), 0);
  EXPECT_EQ(t.app->server()->port(), 0);
  t.app->showWindow();
  EXPECT_TRUE(t.shell->ops().empty());
  auto early = t.app->captureStation(Context::background(), "A1", 1, 0s, false, false);
  EXPECT_EQ(early.err.text(), "Brimal 桌面摄像头服务尚未就绪");
  EXPECT_TRUE(t.shell->events().empty());

  t.start();
  // The server listens before startup returns; the scan runs on its own.
  EXPECT_TRUE(accepts(t.app->server()->port()));
  EXPECT_TRUE(waitFor([&] { return t.lister->calls() > 0; }));
  t.app->showWindow();
  EXPECT_EQ(t.shell->ops(), std::vector<std::string>{"WindowShow"});
  auto status = t.app->GetAppStatus();
  EXPECT_EQ(status.apiAddress, "http://127.0.0.1:" + std::to_string(t.app->server()->port()));
  EXPECT_EQ(status.apiError, "");
  EXPECT_EQ(status.version, "1.1.0");

  const int port = t.app->server()->port();
  t.app->shutdown();
  EXPECT_FALSE(accepts(port));
  const int calls = t.lister->calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.lister->calls(), calls) << "the scan loop still runs after shutdown";
}

TEST(AppLifeCycle, StatusReportsAListenFailureAndLeavesTheKeyOutWhenHealthy) {
  // Another program holds the port.
  api::test::TakenPort holder;
  ASSERT_GT(holder.port(), 0);
  const std::string port = std::to_string(holder.port());

  TestApp taken([&](AppOptions& o) { o.address = "127.0.0.1:" + port; });
  taken.start();
  shell::Bridge bridge;
  bindApp(bridge, taken.app);
  auto reply = bridge.call("App", "GetAppStatus", "[]");
  EXPECT_EQ(reply.kind, shell::BridgeReply::Kind::Ok);
  EXPECT_EQ(reply.body, R"({"apiAddress":"http://127.0.0.1:)" + port +
                            R"(","apiError":"listen tcp 127.0.0.1:)" + port +
                            R"(: bind: Address already in use","version":"1.1.0"})");
  // The console keeps working without its API.
  EXPECT_EQ(bridge.call("App", "ListDevices", "[]").body, "[]");

  TestApp healthy;
  healthy.start();
  shell::Bridge b2;
  bindApp(b2, healthy.app);
  EXPECT_EQ(b2.call("App", "GetAppStatus", "[]").body,
            R"({"apiAddress":"http://127.0.0.1:)" + std::to_string(healthy.app->server()->port()) +
                R"(","version":"1.1.0"})");
}

TEST(AppLifeCycle, DefaultAddressIsTheConsolePort) {
  AppOptions o;
  EXPECT_EQ(o.address, "127.0.0.1:9099");
  EXPECT_EQ(o.limits.captureTimeout, 25s);
}

TEST(AppLifeCycle, ShutdownCutsAWaitingScreenshotWithinTheServersGrace) {
  TestApp t([](AppOptions& o) { o.limits.captureTimeout = 600s; });
  t.start();
  const int port = t.app->server()->port();
  api::test::RawClient client(port);
  ASSERT_TRUE(client.send(api::test::rawRequest("GET", "/A1/1/capture", port)));
  ASSERT_TRUE(t.shell->waitEvents(1));  // the screenshot waits for the page
  const auto began = Clock::now();
  t.app->shutdown();
  // Far below the screenshot's own limit: the server's grace, then the cut.
  EXPECT_LT(Clock::now() - began, 60s);
  EXPECT_TRUE(waitFor([&] { return t.app->pendingCaptures() == 0; }));
}

TEST(AppLifeCycle, ShutdownBeforeStartupLeavesNothingRunning) {
  TestApp t;
  t.app->shutdown();
  t.start();
  EXPECT_EQ(t.app->server()->port(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.lister->calls(), 0);
}

TEST(AppLifeCycle, ShutdownWaitsForAStartupStillRunning) {
  for (int i = 0; i < 20; ++i) {
    TestApp t;
    std::thread starter([&] { t.start(); });
    t.app->shutdown();
    starter.join();
    // Whichever came first, nothing listens afterwards.
    EXPECT_FALSE(accepts(t.app->server()->port())) << i;
  }
}

}  // namespace
}  // namespace brimal::app::testing
