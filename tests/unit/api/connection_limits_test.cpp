// The limits that keep clients from holding the server's threads, buffers
// and memory, and the bounded shutdown with open streams.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/stream_target.h"
#include "test_server.h"

namespace brimal::api::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string jpeg(const std::string& payload) { return "\xff\xd8" + payload + "\xff\xd9"; }

bool waitForStreams(Server& server, std::size_t n) {
  auto deadline = SteadyClock::now() + kReplyWait;
  while (SteadyClock::now() < deadline) {
    if (server.streams().targets().size() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string streamId(const std::string& device, std::int64_t station) {
  return streamKey(parseStreamTarget(device, station, false, {}).value);
}

// Posts large frames until the stream is gone (true) or the wait runs out.
bool postUntilStreamEnds(TestServer& ts, const std::string& id, int atLeast) {
  const std::string frame = jpeg(std::string(1 << 20, 'x'));
  auto deadline = SteadyClock::now() + kReplyWait;
  for (int i = 0; SteadyClock::now() < deadline; ++i) {
    if (ts.server->streams().targets().empty()) return i >= atLeast;
    auto status = ts.post("/internal/camera/stream/frame?id=" + id, frame).status;
    if (status == 404) return i >= atLeast;
    if (i >= atLeast) std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ConnectionLimits, AViewerThatStopsReadingIsDroppedAfterTheWriteLimit) {
  ServerOptions options;
  options.limits.writeTimeout = 300ms;
  TestServer ts(options);
  RawClient stalled(ts.port());
  stalled.shrinkReceiveBuffer(4096);
  ASSERT_TRUE(stalled.send(rawRequest("GET", "/ABC1/3/stream.mjpeg", ts.port())));
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  EXPECT_TRUE(postUntilStreamEnds(ts, streamId("ABC1", 3), 1));
}

TEST(ConnectionLimits, AClientHangUpWakesAWriterThatWaits) {
  ServerOptions options;
  options.limits.writeTimeout = 10min;  // only the hang-up can end the write
  TestServer ts(options);
  RawClient stalled(ts.port());
  stalled.shrinkReceiveBuffer(4096);
  ASSERT_TRUE(stalled.send(rawRequest("GET", "/ABC1/3/stream.mjpeg", ts.port())));
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  const auto id = streamId("ABC1", 3);
  // Far more than the socket buffers hold: the writer ends up waiting.
  const std::string frame = jpeg(std::string(1 << 20, 'x'));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, frame).status, 204);
  stalled.shutdownWrite();
  EXPECT_TRUE(waitForStreams(*ts.server, 0));
}

TEST(ConnectionLimits, AnIdleKeptAliveConnectionClosesAfterTheIdleLimit) {
  ServerOptions options;
  options.limits.idleTimeout = 300ms;
  TestServer ts(options);
  RawClient client(ts.port());
  ASSERT_TRUE(client.send(rawRequest("GET", "/health", ts.port())));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(client.closedWithin(kReplyWait));
}

TEST(ConnectionLimits, BeyondTheCapANewConnectionGets503AndTheOthersAreStillServed) {
  ServerOptions options;
  options.limits.maxConnections = 3;
  options.limits.firstFrameTimeout = 10min;
  TestServer ts(options);
  // Two kept-alive connections and a viewer waiting for its first frame.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(held.back()->send(rawRequest("GET", "/health", ts.port())));
    ASSERT_TRUE(held.back()->readReply());
  }
  RawClient viewer(ts.port());
  ASSERT_TRUE(viewer.send(rawRequest("GET", "/ABC1/3/stream.mjpeg", ts.port())));
  ASSERT_TRUE(waitForStreams(*ts.server, 1));

  RawClient refused(ts.port());
  auto busy = refused.readReply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Connection"), "close");
  EXPECT_TRUE(refused.closedWithin(kReplyWait));

  for (auto& client : held) {
    ASSERT_TRUE(client->send(rawRequest("GET", "/health", ts.port())));
    auto reply = client->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  // A connection that ends makes room for a new one.
  held.front()->close();
  auto deadline = SteadyClock::now() + kReplyWait;
  int status = 0;
  while (status != 200 && SteadyClock::now() < deadline) {
    RawClient next(ts.port());
    next.send(rawRequest("GET", "/health", ts.port()));
    auto reply = next.readReply();
    status = reply ? reply->status : 0;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(ConnectionLimits, ABodyThatStopsArrivingIsCut) {
  ServerOptions options;
  options.limits.bodyStallTimeout = 300ms;
  TestServer ts(options);
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"gain", "POST /internal/camera/gain?camera=c HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{\"au"},
      {"exposure",
       "POST /internal/camera/exposure?camera=c HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{\"ma"},
      {"stream error",
       "POST /internal/camera/stream/error HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{\"id"},
      {"command",
       "POST /ABC1/1/click HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n{\"x\""},
      {"chunked", "POST /internal/camera/gain?camera=c HTTP/1.1\r\nHost: localhost\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"au"},
  };
  for (const auto& c : cases) {
    RawClient client(ts.port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_TRUE(client.closedWithin(kReplyWait)) << c.name;
  }
}

// A capture sink that takes every answer.
CaptureSubmitter takeAll() {
  return [](const std::string&, std::string) { return Error(); };
}

TEST(ConnectionLimits, ABodyMustArriveWholeWithinItsTimeLimit) {
  ServerOptions options;
  options.limits.bodyReadTimeout = 500ms;
  options.limits.bodyStallTimeout = 10min;  // a byte now and then never stalls
  TestServer ts(options, {"1.1.0"}, takeAll());
  RawClient viewer(ts.port());
  ASSERT_TRUE(viewer.send(rawRequest("GET", "/ABC1/3/stream.mjpeg", ts.port())));
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  struct Case {
    std::string name, head;
  } cases[] = {
      {"capture result", "POST /internal/camera/capture/result?id=r1 HTTP/1.1\r\nHost: localhost\r\n"},
      {"stream frame", "POST /internal/camera/stream/frame?id=" + streamId("ABC1", 3) +
                           " HTTP/1.1\r\nHost: localhost\r\n"},
      {"command", "POST /ABC1/1/click HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"},
      {"unread", "POST /health HTTP/1.1\r\nHost: localhost\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(ts.port());
    ASSERT_TRUE(client.send(c.head + "Content-Length: 100000\r\n\r\n{"));
    std::promise<void> answered;
    auto done = answered.get_future();
    std::thread trickle([&client, &done] {
      while (done.wait_for(50ms) == std::future_status::timeout && client.send(" ")) {
      }
    });
    auto reply = client.readReply();
    answered.set_value();
    trickle.join();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.name == "unread" ? 200 : 400) << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
  }
}

TEST(ConnectionLimits, PageBodiesShareABudgetThatGrowsWithTheirBytes) {
  ServerOptions options;
  options.limits.pageBodyBudget = 2 << 20;
  TestServer ts(options, {"1.1.0"}, takeAll());
  RawClient viewer(ts.port());
  ASSERT_TRUE(viewer.send(rawRequest("GET", "/ABC1/3/stream.mjpeg", ts.port())));
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(900 << 10, 'p');
  const std::string frameTarget = "/internal/camera/stream/frame?id=" + streamId("ABC1", 3);
  const std::string frame = jpeg(std::string(1000 << 10, 'f'));
  auto head = [&](const std::string& target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  // Claimed lengths alone hold next to nothing.
  std::vector<std::unique_ptr<RawClient>> claimers;
  for (int i = 0; i < 20; ++i) {
    claimers.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(claimers.back()->send(head("/internal/camera/capture/result?id=c", 32u << 20) + png.substr(0, 8)));
  }
  EXPECT_EQ(ts.post(frameTarget, frame).status, 204);
  claimers.clear();

  // A capture result that stopped at 800 KiB of 900 holds its storage: a
  // frame that needs more than the rest is refused, then taken once it is done.
  bool shown = false;
  // For the server to read the stalled body that far before the frame comes;
  // longer each time round on a slow machine.
  std::chrono::milliseconds readTime = 50ms;
  for (auto until = SteadyClock::now() + kReplyWait; !shown && SteadyClock::now() < until;
       readTime = std::min<std::chrono::milliseconds>(2 * readTime, 2s)) {
    RawClient stalled(ts.port());
    ASSERT_TRUE(stalled.send(head("/internal/camera/capture/result?id=s", png.size()) + png.substr(0, 800 << 10)));
    std::this_thread::sleep_for(readTime);
    auto refused = ts.post(frameTarget, frame);
    if (refused.status != 503) continue;  // the frame came first after all: again
    EXPECT_EQ(refused.body, failureBody("正在读取的请求体过多，请稍后重试"));
    ASSERT_TRUE(stalled.send(png.substr(800 << 10)));
    auto taken = stalled.readReply();
    ASSERT_TRUE(taken);
    // Both refused at once when each grew while the other held: again.
    shown = taken->status == 204;
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(ts.post(frameTarget, frame).status, 204);
}

TEST(ConnectionLimits, CameraAndStreamErrorBodiesTakeAtMost64KiB) {
  ServerOptions options;
  options.camera.setExposure = [](const std::string&, bool, std::int64_t) { return Error(); };
  TestServer ts(options);
  struct Case {
    std::string target;
    std::string json;  // a well-formed body
    int accepted;      // its status when it fits
  } cases[] = {
      {"/internal/camera/gain?camera=c", R"({"automatic":true,"value":1})", 200},
      {"/internal/camera/exposure?camera=c", R"({"bogus":1})", 200},
      {"/internal/camera/stream/error", R"({"id":"none","message":"m"})", 404},
  };
  constexpr std::size_t kLimit = 64 << 10;
  for (const auto& c : cases) {
    // A declared 1 GiB body is refused before a byte of it is read.
    RawClient huge(ts.port());
    ASSERT_TRUE(huge.send("POST " + c.target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n"));
    auto refused = huge.readReply();
    ASSERT_TRUE(refused) << c.target;
    EXPECT_EQ(refused->status, 400) << c.target;
    EXPECT_EQ(refused->body, failureBody("JSON 请求体无效")) << c.target;

    // Padded to the limit it is read; one byte more is refused.
    std::string fits = c.json + std::string(kLimit - c.json.size(), ' ');
    EXPECT_EQ(ts.post(c.target, fits).status, c.accepted) << c.target;
    EXPECT_EQ(ts.post(c.target, fits + " ").status, 400) << c.target;
  }
}

// Close with a grace far longer than the wait below: streams and viewers
// waiting for a first frame must not use it.
TEST(ServerClose, OpenStreamsAndWaitingViewersEndAtTheStartOfClose) {
  ServerOptions options;
  options.limits.shutdownGrace = 10min;
  options.limits.firstFrameTimeout = 10min;
  auto ts = std::make_unique<TestServer>(options);
  const int port = ts->port();

  std::vector<std::unique_ptr<RawClient>> streaming;
  for (int i = 0; i < 3; ++i) {
    streaming.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(streaming.back()->send(rawRequest("GET", "/ABC1/3/stream.mjpeg", port)));
  }
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(waiting.back()->send(rawRequest("GET", "/ABC1/4/stream.mjpeg", port)));
  }
  ASSERT_TRUE(waitForStreams(*ts->server, 2));
  ASSERT_EQ(ts->post("/internal/camera/stream/frame?id=" + streamId("ABC1", 3), jpeg("1")).status, 204);
  for (auto& viewer : streaming) {
    MjpegReader reader(*viewer);
    auto head = viewer->readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    ASSERT_TRUE(reader.next());
  }
  std::this_thread::sleep_for(100ms);  // the waiting viewers reach their wait

  auto closed = std::async(std::launch::async, [&] { ts->server->Close(); });
  ASSERT_EQ(closed.wait_for(kReplyWait), std::future_status::ready);
  // The streams end properly, the waiting viewers' connections close.
  for (auto& viewer : streaming) {
    MjpegReader reader(*viewer);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.ended());
  }
  for (auto& viewer : waiting) EXPECT_TRUE(viewer->closedWithin(kReplyWait));
}

}  // namespace
}  // namespace brimal::api::test
