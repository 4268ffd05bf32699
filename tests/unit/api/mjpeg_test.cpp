/*
 * Checks MJPEG streaming end to end through a test server. A viewer opens a GET stream.mjpeg
 * request over a RawClient, and the test waits until the server's stream hub lists the target. It
 * then posts frames to the internal frame route under the id that streamKey gives for the parsed
 * target, and reads the parts with MjpegReader. That order matters: the reply head only comes once
 * a first frame has been posted. Other tests cover route checks, the error route, the first-frame
 * limit, departing or slow viewers, and Close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/mjpeg.h"
#include "api/stream_target.h"
#include "base/text.h"
#include "test_server.h"

namespace brimal::api::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Wraps a payload in the JPEG start marker (FF D8) and end marker (FF D9), so jpeg("first") is 2 +
// 5 + 2 = 9 bytes, the Content-Length the first test expects.
std::string jpeg(const std::string& payload) { return "\xff\xd8" + payload + "\xff\xd9"; }

// Uses wall-clock milliseconds since the epoch, the same scale as the X-Brimal-Timestamp-Ms header
// it is compared against.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits (generously) until the hub lists `n` streams.
bool waitForStreams(Server& server, std::size_t n) {
  // Polls the hub every 5ms for up to kReplyWait, so a stream that is created or removed
  // asynchronously has time to show up, and a timeout fails the test instead of hanging it.
  auto deadline = SteadyClock::now() + kReplyWait;
  while (SteadyClock::now() < deadline) {
    if (server.streams().targets().size() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Builds the id the server would give the same device, station and query, so frames and errors can
// be posted to it without reading the listing. Callers pass the device in upper case, matching
// what the server reports.
std::string idOf(const std::string& device, std::int64_t station, const std::string& query = {}) {
  auto t = parseStreamTarget(device, station, false, parseQuery(query));
  return streamKey(t.value);
}

// A viewer that has asked for a stream.
struct Viewer {
  // Sending in the constructor means the stream exists as soon as the hub notices it. reader is
  // built from client, so client must stay declared before reader.
  Viewer(int port, const std::string& path) : client(port), reader(client) {
    EXPECT_TRUE(client.send(rawRequest("GET", path, port)));
  }
  // The reply's head once the first part is on its way.
  HttpReply head() {
    // Blocks until the status line and headers arrive. In these tests that happens only after a
    // first frame was posted, so calling it earlier waits out kReplyWait.
    auto h = client.readHead();
    EXPECT_TRUE(h.has_value());
    return h.value_or(HttpReply{});
  }
  RawClient client;
  MjpegReader reader;
};

// One viewer and two posted frames: checks the exact reply head, then every header of the first
// part and the frame counter of the second.
TEST(Mjpeg, PartsAsWritten) {
  TestServer ts;
  // The lower-case device and the /api/v1 prefix still map to the same stream as idOf("ABC1", 3).
  Viewer viewer(ts.port(), "/api/v1/abc1/3/stream.mjpeg?preview=1");
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  const auto id = idOf("ABC1", 3);

  // Taken before the post, so the part's timestamp must fall between this and the time the part is
  // read.
  auto before = nowMs();
  EXPECT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg("first")).status, 204);
  auto head = viewer.head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.head,
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Content-Type: multipart/x-mixed-replace; boundary=brimal-frame\r\n"
            "Cache-Control: no-store, no-cache, must-revalidate\r\n"
            "Connection: keep-alive\r\n"
            "X-Accel-Buffering: no\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n");
  auto part = viewer.reader.next();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->boundaryLine, "--brimal-frame");
  // Seven headers in all: Content-Type, Content-Length, frame id, device id, station id, mode and
  // timestamp.
  EXPECT_EQ(part->headers.size(), 7u);
  EXPECT_EQ(part->headers["Content-Type"], "image/jpeg");
  EXPECT_EQ(part->headers["Content-Length"], "9");
  EXPECT_EQ(part->headers["X-Brimal-Frame-Id"], "1");
  EXPECT_EQ(part->headers["X-Brimal-Device-Id"], "ABC1");
  EXPECT_EQ(part->headers["X-Brimal-Station-Id"], "3");
  // preview=1 in the path gives mode "enhanced" here.
  EXPECT_EQ(part->headers["X-Brimal-Mode"], "enhanced");
  auto stamp = std::stoll(part->headers["X-Brimal-Timestamp-Ms"]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, nowMs());
  EXPECT_EQ(part->data, jpeg("first"));

  // The id wrapped in encoded spaces is still accepted, so the frame route trims the decoded id.
  EXPECT_EQ(ts.post("/internal/camera/stream/frame?id=%20" + id + "%20", jpeg("second")).status, 204);
  part = viewer.reader.next();
  ASSERT_TRUE(part);
  // The counter rises by one per accepted frame, from 1.
  EXPECT_EQ(part->headers["X-Brimal-Frame-Id"], "2");
  EXPECT_EQ(part->data, jpeg("second"));
}

// A machine id or a mode typed into a stream's path never ends a line of a
// part head: no header and no fake body can be injected into the parts.
TEST(Mjpeg, PartHeadsCarryNoControlBytesFromTheTarget) {
  struct Case {
    std::string device;
    std::string mode;
  } cases[] = {
      {"AB\r\nX-Injected: yes\r\n\r\nFAKEBODY", "screen"},
      {"AB\nX-Injected: yes", "screen"},
      {"AB", "screen\r\nX-Injected: yes"},
      {std::string("A\0B\x7f\x1b", 5), "screen"},
  };
  // Each case builds the part head straight from a hand-made target, without the server's parsing.
  for (const auto& c : cases) {
    StreamTarget target;
    target.deviceId = c.device;
    target.mode = c.mode;
    target.format = "jpeg";
    auto head = mjpegPartHead(target, 10, 1, 0);
    // The boundary line, seven header lines, the empty line.
    std::size_t lines = 0;
    // Counts CRLF pairs, stepping past each pair found. A clean head has exactly nine, so any
    // extra CRLF from the target raises the count.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 9u) << head;
    EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
    for (char ch : head) {
      auto b = static_cast<unsigned char>(ch);
      if (ch != '\r' && ch != '\n') {
        EXPECT_TRUE(b >= 0x20 && b != 0x7f) << head;
      }
    }
  }

  // Through a stream request: the parts keep their own headers only.
  TestServer ts;
  RawClient client(ts.port());
  // The CR and LF come in percent-encoded as %0d%0a, so they only appear after the server decodes
  // the path.
  ASSERT_TRUE(client.send(rawRequest("GET", "/AB%0d%0aX-Injected:%20yes%0d%0a%0d%0aFAKEBODY/camera/stream.mjpeg",
                                     ts.port())));
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  // The id is read from the hub rather than computed, since the sanitised device is what the
  // server keys on.
  auto id = ts.server->streams().targets().front().id;
  ASSERT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg("1")).status, 204);
  auto head = client.readHead();
  ASSERT_TRUE(head);
  MjpegReader reader(client);
  auto part = reader.next();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->headers.count("X-Injected"), 0u);
  // Each CR and each LF becomes one underscore, and the rest is upper-cased. So "\r\n" gives "__"
  // and "\r\n\r\n" gives "____".
  EXPECT_EQ(part->headers["X-Brimal-Device-Id"], "AB__X-INJECTED: YES____FAKEBODY");  // ids are upper case
  EXPECT_EQ(part->data, jpeg("1"));
}

// A whole-camera stream and a PNG station stream for the same device run side by side as two
// targets.
TEST(Mjpeg, WholeCameraAndPngStreams) {
  TestServer ts;
  // The upper-case CAMERA and STREAM.MJPEG segments are matched without regard to case, and
  // native=0 is allowed on the camera stream.
  Viewer camera(ts.port(), "/abc1/CAMERA/STREAM.MJPEG?native=0");
  Viewer png(ts.port(), "/abc1/0/stream.mjpeg?format=png&mode=rectified");
  ASSERT_TRUE(waitForStreams(*ts.server, 2));

  auto listing = ts.get("/internal/camera/stream/targets");
  EXPECT_EQ(listing.status, 200);
  // The camera target is parsed with station 0 and the third argument true, which the listing
  // shows as raw:true with mode "raw".
  auto cameraId = streamKey(parseStreamTarget("ABC1", 0, true, {}).value);
  auto pngId = idOf("ABC1", 0, "format=png&mode=rectified");
  std::string cameraJSON = "{\"id\":\"" + cameraId +
                           R"(","deviceId":"ABC1","raw":true,"mode":"raw","format":"jpeg","nativeSize":false,)"
                           R"("fps":30,"quality":85,"brightness":0,"contrast":-1,"gamma":1,"sharpness":-1,"localContrast":-1})";
  std::string pngJSON = "{\"id\":\"" + pngId +
                        R"(","deviceId":"ABC1","raw":false,"mode":"rectified","format":"png","nativeSize":false,)"
                        R"("fps":30,"quality":85,"brightness":0,"contrast":-1,"gamma":1,"sharpness":-1,"localContrast":-1})";
  // The listing's order of targets is not fixed, so either order is accepted.
  EXPECT_TRUE(listing.body == "{\"ok\":true,\"targets\":[" + cameraJSON + "," + pngJSON + "]}\n" ||
              listing.body == "{\"ok\":true,\"targets\":[" + pngJSON + "," + cameraJSON + "]}\n")
      << listing.body;

  // The 8-byte PNG signature followed by four filler bytes, 12 bytes in all.
  const std::string pngBytes("\x89PNG\r\n\x1a\n....", 12);
  // A JPEG frame posted to the PNG stream is refused with the mismatch message, and no part is
  // produced from it.
  EXPECT_EQ(ts.post("/internal/camera/stream/frame?id=" + pngId, jpeg("x")).body,
            failureBody("帧格式与视频流不匹配"));
  EXPECT_EQ(ts.post("/internal/camera/stream/frame?id=" + pngId, pngBytes).status, 204);
  EXPECT_EQ(ts.post("/internal/camera/stream/frame?id=" + cameraId, jpeg("whole")).status, 204);

  EXPECT_EQ(png.head().status, 200);
  auto p = png.reader.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->headers["Content-Type"], "image/png");
  EXPECT_EQ(p->headers["X-Brimal-Station-Id"], "0");
  EXPECT_EQ(p->headers["X-Brimal-Mode"], "rectified");
  EXPECT_EQ(p->data, pngBytes);

  EXPECT_EQ(camera.head().status, 200);
  auto c = camera.reader.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->headers["Content-Type"], "image/jpeg");
  EXPECT_EQ(c->headers["X-Brimal-Mode"], "raw");
  EXPECT_EQ(c->data, jpeg("whole"));
}

// Each bad stream request gets its own status and failure body, and none of them may leave a
// target behind.
TEST(Mjpeg, StreamRequestChecks) {
  TestServer ts;
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/ABC1/2/stream.mjpeg", 405, "视频流仅支持 GET"},
      {"POST", "/ABC1/camera/stream.mjpeg", 405, "视频流仅支持 GET"},
      {"POST", "/ABC1/x/stream.mjpeg", 400, "station_id 必须是整数"},
      {"GET", "/ABC1/21/stream.mjpeg", 400, "station_id 必须在 0 到 20 之间"},
      {"GET", "/ABC1/-1/stream.mjpeg", 400, "station_id 必须在 0 到 20 之间"},
      {"GET", "/ABC1/camera/stream.mjpeg?native=1", 400, "原始摄像头流不支持 native=1"},
      {"GET", "/ABC1/3/stream.mjpeg?fps=0&quality=0", 400, "fps 必须在 1 到 30 之间"},
      {"GET", "/%20/3/stream.mjpeg", 400, "brimal_id 不能为空"},
      {"GET", "/api/v1/ABC1/camera", 404, "路径格式为 /{brimal_id}/{station_id}/{command}"},
      {"GET", "/API/v1/ABC1/1/stream.mjpeg", 404, "路径格式为 /{brimal_id}/{station_id}/{command}"},
  };
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(rawRequest(c.method, c.target, ts.port()));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, failureBody(c.message)) << c.method << " " << c.target;
  }
  // Checked after all cases: a request that was refused never creates a stream.
  EXPECT_TRUE(ts.server->streams().targets().empty());
}

TEST(Mjpeg, TheFirstFrameLimitEndsAnUnfedStream) {
  ServerOptions options;
  // A 200ms limit lets the unfed stream fail fast. The plain GET then gets a whole 503 reply
  // instead of a stream head.
  options.limits.firstFrameTimeout = 200ms;
  TestServer ts(options);

  // Nobody feeds the stream.
  auto reply = ts.get("/ABC1/3/stream.mjpeg");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, failureBody("等待摄像头首帧超时，请确认摄像头已绑定且未被其他软件占用"));
  EXPECT_TRUE(waitForStreams(*ts.server, 0));
}

TEST(Mjpeg, APageErrorEndsTheWaitForTheFirstFrame) {
  ServerOptions options;
  options.limits.firstFrameTimeout = 10min;  // only the page's error can end the wait
  TestServer ts(options);

  // The page reports a failure while the viewer waits for its first frame.
  Viewer viewer(ts.port(), "/ABC1/4/stream.mjpeg");
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  auto id = idOf("ABC1", 4);
  // The message is sent with spaces around it, and the 503 body carries it trimmed.
  EXPECT_EQ(ts.post("/internal/camera/stream/error", "{\"id\":\"" + id + "\",\"message\":\" 摄像头被占用 \"}").status,
            204);
  auto failed = viewer.client.readReply();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, failureBody("摄像头被占用"));
}

// Once parts have flowed, an error no longer yields a status. The chunked response just ends, and
// the hub drops the target.
TEST(Mjpeg, AnErrorTextEndsARunningStream) {
  TestServer ts;
  Viewer viewer(ts.port(), "/ABC1/3/stream.mjpeg");
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  auto id = idOf("ABC1", 3);
  ASSERT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg("1")).status, 204);
  EXPECT_EQ(viewer.head().status, 200);
  ASSERT_TRUE(viewer.reader.next());
  EXPECT_EQ(ts.post("/internal/camera/stream/error", "{\"id\":\"" + id + "\",\"message\":\"掉线\"}").status, 204);
  EXPECT_FALSE(viewer.reader.next());
  EXPECT_TRUE(viewer.reader.ended());  // the response ends, without a closing boundary
  EXPECT_TRUE(waitForStreams(*ts.server, 0));
}

TEST(Mjpeg, SecondViewerStartsAtTheCurrentFrame) {
  TestServer ts;
  Viewer first(ts.port(), "/ABC1/3/stream.mjpeg");
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  auto id = idOf("ABC1", 3);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg(std::to_string(i))).status, 204);
  }
  // A lower-case device and a different fps still join the existing stream. The new viewer gets
  // the latest frame (id 3) at once instead of waiting for a new post.
  Viewer second(ts.port(), "/abc1/3/stream.mjpeg?fps=15");
  EXPECT_EQ(second.head().status, 200);
  auto part = second.reader.next();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->headers["X-Brimal-Frame-Id"], "3");
  EXPECT_EQ(part->data, jpeg("3"));
  EXPECT_EQ(ts.server->streams().targets().size(), 1u);
}

TEST(Mjpeg, ALeavingViewerEndsItsStream) {
  TestServer ts;
  // The id is computed before any viewer exists, since it depends only on device, station and
  // query.
  auto id = idOf("ABC1", 3);
  {
    Viewer viewer(ts.port(), "/ABC1/3/stream.mjpeg");
    ASSERT_TRUE(waitForStreams(*ts.server, 1));
    // Still waiting for its first frame when it goes.
  }
  // Destroying Viewer closes its socket, and the server must notice this and remove the target.
  ASSERT_TRUE(waitForStreams(*ts.server, 0));
  EXPECT_EQ(ts.get("/internal/camera/stream/targets").body, "{\"ok\":true,\"targets\":[]}\n");
  // A frame for a stream with no viewers left is refused with 404.
  auto reply = ts.post("/internal/camera/stream/frame?id=" + id, jpeg("late"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, failureBody("流订阅已结束"));

  // The same once frames flow.
  {
    Viewer viewer(ts.port(), "/ABC1/3/stream.mjpeg");
    ASSERT_TRUE(waitForStreams(*ts.server, 1));
    ASSERT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg("1")).status, 204);
    EXPECT_EQ(viewer.head().status, 200);
    ASSERT_TRUE(viewer.reader.next());
  }
  ASSERT_TRUE(waitForStreams(*ts.server, 0));
  EXPECT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg("late")).status, 404);
}

// Two viewers share one stream. The slow one stops reading, and the fast one must still get every
// frame in order.
TEST(Mjpeg, ASlowViewerSkipsFramesWithoutHoldingOthersUp) {
  // The slow viewer's blocked write must outlast the test however long a
  // loaded machine takes to pass the frames on: no write limit in reach.
  ServerOptions options;
  options.limits.writeTimeout = 10min;
  TestServer ts(options);
  Viewer slow(ts.port(), "/ABC1/3/stream.mjpeg");
  // 128 << 10 = 131072 bytes. This is far below one 4 MiB frame, so the server's write to the slow
  // viewer blocks on the first frame.
  slow.client.shrinkReceiveBuffer(128 << 10);
  Viewer fast(ts.port(), "/ABC1/3/stream.mjpeg");
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  auto id = idOf("ABC1", 3);

  // Frames far larger than what the slow viewer's connection can hold.
  constexpr int kFrames = 8;
  // 4 << 20 = 4194304 filler bytes per frame.
  const std::string filler(4 << 20, 'x');
  for (int i = 1; i <= kFrames; ++i) {
    ASSERT_EQ(ts.post("/internal/camera/stream/frame?id=" + id, jpeg(std::to_string(i) + filler)).status, 204);
    if (i == 1) {
      EXPECT_EQ(fast.head().status, 200);
    }
    // The fast viewer reads each frame before the next is posted, so it must see ids 1 to 8 with
    // none skipped.
    auto part = fast.reader.next();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->headers["X-Brimal-Frame-Id"], std::to_string(i));
  }

  // The slow viewer now reads: what it had in flight, then the newest frame.
  EXPECT_EQ(slow.head().status, 200);
  std::vector<int> ids;
  // Reads until the newest frame (id 8) arrives. Each part's data must begin with the JPEG start
  // marker and that part's own id.
  while (ids.empty() || ids.back() != kFrames) {
    auto part = slow.reader.next();
    ASSERT_TRUE(part) << ::testing::PrintToString(ids);
    ids.push_back(std::stoi(part->headers["X-Brimal-Frame-Id"]));
    EXPECT_EQ(part->data.substr(0, 2 + std::to_string(ids.back()).size()), "\xff\xd8" + std::to_string(ids.back()));
  }
  // Fewer than eight parts means frames posted while the write was blocked were dropped in favour
  // of the newest one.
  EXPECT_LT(ids.size(), static_cast<std::size_t>(kFrames)) << "no frame was skipped";
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(Mjpeg, CloseEndsOpenStreams) {
  // A grace far longer than the wait below: open streams never end by
  // themselves, so they end at the start of Close instead of using it.
  ServerOptions options;
  options.limits.shutdownGrace = 10min;
  // Held through a pointer so the server can be closed from another thread while its members stay
  // alive for the checks below.
  auto ts = std::make_unique<TestServer>(options);
  Viewer viewer(ts->port(), "/ABC1/3/stream.mjpeg");
  ASSERT_TRUE(waitForStreams(*ts->server, 1));
  ASSERT_EQ(ts->post("/internal/camera/stream/frame?id=" + idOf("ABC1", 3), jpeg("1")).status, 204);
  EXPECT_EQ(viewer.head().status, 200);
  ASSERT_TRUE(viewer.reader.next());

  // Close runs on its own thread so a Close that hangs on the open stream fails the wait_for check
  // instead of blocking the test.
  auto closed = std::async(std::launch::async, [&] { ts->server->Close(); });
  EXPECT_EQ(closed.wait_for(kReplyWait), std::future_status::ready);
  // The viewer must see its connection end, not just Close returning.
  EXPECT_TRUE(viewer.client.closedWithin(kReplyWait));
}

TEST(StreamRoutes, PageRequestChecks) {
  ServerOptions options;
  // With a 64-byte limit, jpeg of 60 'x' is 64 bytes and is accepted, while jpeg of 61 'x' is 65
  // bytes and is refused as too large.
  options.limits.frameBodyLimit = 64;
  TestServer ts(options);
  Viewer viewer(ts.port(), "/ABC1/3/stream.mjpeg");
  ASSERT_TRUE(waitForStreams(*ts.server, 1));
  auto id = idOf("ABC1", 3);
  // The expected bodies are shared by several cases below.
  const std::string gone = failureBody("流订阅已结束");
  const std::string badFrame = failureBody("图像帧无效或过大");
  const std::string mismatch = failureBody("帧格式与视频流不匹配");
  const std::string badJSON = failureBody("JSON 请求体无效");
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/internal/camera/stream/targets", "", 405, failureBody("仅支持 GET")},
      {"GET", "/internal/camera/stream/frame?id=" + id, "", 405, failureBody("仅支持 POST")},
      {"POST", "/internal/camera/stream/frame", jpeg("x"), 404, gone},
      {"POST", "/internal/camera/stream/frame?id=" + id + "x", jpeg("x"), 404, gone},
      {"POST", "/internal/camera/stream/frame?id=" + id, "\xff\xd8\xff", 400, badFrame},
      {"POST", "/internal/camera/stream/frame?id=" + id, jpeg(std::string(61, 'x')), 400, badFrame},
      {"POST", "/internal/camera/stream/frame?id=" + id, "\xff\xd8....", 400, mismatch},
      {"POST", "/internal/camera/stream/frame?id=" + id, std::string("\x89PNG\r\n\x1a\n", 8), 400, mismatch},
      {"POST", "/internal/camera/stream/frame?id=" + id, jpeg(std::string(60, 'x')), 204, ""},
      {"GET", "/internal/camera/stream/error", "", 405, failureBody("仅支持 POST")},
      {"POST", "/internal/camera/stream/error", "null", 404, gone},
      {"POST", "/internal/camera/stream/error", "", 400, badJSON},
      {"POST", "/internal/camera/stream/error", "{\"id\": 5}", 400, badJSON},
      {"POST", "/internal/camera/stream/error", "{\"id\": \" " + id + "\"}", 404, gone},
      {"POST", "/internal/camera/stream/error", "{\"id\":\"" + id + "\",\"message\":\"\",\"x\":[1]} trailing", 204, ""},
  };
  // Each case uses a fresh connection through roundTrip, so one failed request cannot affect the
  // next.
  for (const auto& c : cases) {
    // rawRequest adds Content-Length only for a non-empty body, so an empty POST gets an explicit
    // zero length here.
    auto reply = ts.roundTrip(rawRequest(c.method, c.target, ts.port(), c.body,
                                         c.body.empty() && c.method == "POST" ? "Content-Length: 0\r\n" : ""));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.target << " " << c.body.substr(0, 40);
  }
  // The one accepted frame went out, and no failed post changed the stream.
  EXPECT_EQ(viewer.head().status, 200);
  auto part = viewer.reader.next();
  ASSERT_TRUE(part);
  // Id 1 shows that only the one accepted frame took a frame number, and it still reached the
  // viewer.
  EXPECT_EQ(part->headers["X-Brimal-Frame-Id"], "1");
}

}  // namespace
}  // namespace brimal::api::test
