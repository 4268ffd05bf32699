// brimal-harness as a child process stops after SIGTERM whatever its viewers
// do: streams that never end by themselves, viewers waiting for a first frame
// that never comes. The harness runs with a shut-down grace and a first-frame
// wait far longer than the test waits, so a shut-down that waits for either
// fails the test instead of merely taking longer.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness_process.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

namespace brimal::harness_test {
namespace {

using namespace std::chrono_literals;
using api::test::HttpReply;
using api::test::MjpegReader;
using api::test::RawClient;
using api::test::rawRequest;

// The harness's shut-down grace and first-frame wait, in seconds: ten times
// the test's own wait.
constexpr const char* kServerWaits = "600";

std::string streamIdOf(int port) {
  const auto until = Clock::now() + HarnessProcess::kWait;
  while (Clock::now() < until) {
    RawClient client(port);
    client.send(rawRequest("GET", "/internal/camera/stream/targets", port));
    auto reply = client.readReply();
    auto at = reply ? reply->body.find("\"id\":\"") : std::string::npos;
    if (at != std::string::npos) return reply->body.substr(at + 6, reply->body.find('"', at + 6) - at - 6);
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

class HarnessShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for a thousand viewers.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    sim::SimOptions opts;
    opts.id = "BR1A2B3C";
    machine_ = std::make_unique<sim::SimMachine>(opts);
    harness_ = std::make_unique<HarnessProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--serial", machine_->path(), "--shutdown-grace", kServerWaits,
        "--first-frame-timeout", kServerWaits});
    port_ = harness_->waitListening();
    ASSERT_GT(port_, 0);
  }

  // Sends SIGTERM and returns how long the process took to exit with status
  // 0; none when it did not within HarnessProcess::kWait.
  std::optional<Duration> terminate() {
    const auto start = Clock::now();
    if (harness_->stop(SIGTERM) != 0) return std::nullopt;
    return Clock::now() - start;
  }

  std::unique_ptr<sim::SimMachine> machine_;
  std::unique_ptr<HarnessProcess> harness_;
  int port_ = 0;
};

TEST_F(HarnessShutdown, FiftyOpenStreamsDoNotHoldTheExitUp) {
  std::vector<std::unique_ptr<RawClient>> viewers;
  for (int i = 0; i < 50; ++i) {
    viewers.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(viewers.back()->send(rawRequest("GET", "/2b3c/camera/stream.mjpeg", port_)));
  }
  const auto id = streamIdOf(port_);
  ASSERT_FALSE(id.empty());
  RawClient poster(port_);
  ASSERT_TRUE(poster.send(rawRequest("POST", "/internal/camera/stream/frame?id=" + id, port_, "\xff\xd8 1 \xff\xd9")));
  auto posted = poster.readReply();
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 204);
  for (auto& viewer : viewers) {
    ASSERT_TRUE(viewer->readHead());
    MjpegReader reader(*viewer);
    ASSERT_TRUE(reader.next());
  }
  auto took = terminate();
  ASSERT_TRUE(took) << "brimal-harness did not exit cleanly while its viewers held on";
  RecordProperty("sigterm_to_exit_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
}

TEST_F(HarnessShutdown, AThousandViewersWaitingForAFirstFrameDoNotHoldTheExitUp) {
  std::vector<std::unique_ptr<RawClient>> viewers;
  auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      viewers.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(viewers.back()->connected()) << i;
      ASSERT_TRUE(viewers.back()->send(rawRequest("GET", "/2b3c/camera/stream.mjpeg", port_)));
    }
  };
  ASSERT_NO_FATAL_FAILURE(open(400));
  ASSERT_FALSE(streamIdOf(port_).empty());
  // Beyond the server's connection cap: the surplus is turned away.
  ASSERT_NO_FATAL_FAILURE(open(600));
  std::this_thread::sleep_for(500ms);  // the viewers reach their wait
  auto took = terminate();
  ASSERT_TRUE(took) << "brimal-harness did not exit cleanly while its viewers held on";
  RecordProperty("sigterm_to_exit_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
}

}  // namespace
}  // namespace brimal::harness_test
