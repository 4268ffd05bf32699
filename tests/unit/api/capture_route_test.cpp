/*
 * Tests the capture-result route, which takes an uploaded PNG body for a capture request id and
 * hands it to a CaptureSubmitter. FakeSink's submitter records each id with its body size and
 * keeps the last body. It refuses the id "unknown" with an error that the route turns into a 404.
 * The tests cover method, id and PNG-signature checks, a missing sink (503), the body size limit
 * at its exact boundary, chunked bodies and Expect: 100-continue.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "test_server.h"

namespace brimal::api::test {
namespace {

// The eight-byte PNG file signature. Bodies that do not start with it are rejected.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// A capture sink that records what it receives and refuses unknown ids.
struct FakeSink {
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> received;  // id, size
  std::string lastBody;

  // The lambda captures this and locks mu, because the server calls it from its own threads.
  CaptureSubmitter submitter() {
    return [this](const std::string& id, std::string png) -> Error {
      std::lock_guard lock(mu);
      // Refused before anything is recorded, so a 404 case leaves received unchanged.
      if (id == "unknown") return Error("截图请求不存在或已结束: unknown");
      received.emplace_back(id, png.size());
      lastBody = std::move(png);
      return {};
    };
  }
  std::vector<std::pair<std::string, std::size_t>> take() {
    std::lock_guard lock(mu);
    return std::exchange(received, {});
  }
};

// Wrong methods get a bare 405, and a missing or blank id gets 400. Bodies that are empty, one
// byte short of the signature, wrong in its last byte, or JPEG data all get the invalid-PNG
// failure.
TEST(CaptureResult, RequestChecks) {
  FakeSink sink;
  TestServer ts(ServerOptions{}, {"1.1.0"}, sink.submitter());
  const std::string png = kSignature + "IHDR...";
  const std::string bad = failureBody("PNG 图片无效或过大");
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/internal/camera/capture/result?id=1", "", 405, ""},
      {"PUT", "/internal/camera/capture/result?id=1", png, 405, ""},
      {"POST", "/internal/camera/capture/result", png, 400, failureBody("缺少截图请求 ID")},
      {"POST", "/internal/camera/capture/result?id=%20%20", png, 400, failureBody("缺少截图请求 ID")},
      {"POST", "/internal/camera/capture/result?id=r1", "", 400, bad},
      {"POST", "/internal/camera/capture/result?id=r1", kSignature.substr(0, 7), 400, bad},
      {"POST", "/internal/camera/capture/result?id=r1", "\x89PNG\r\n\x1a!", 400, bad},
      {"POST", "/internal/camera/capture/result?id=r1", "\xff\xd8\xff\xe0 JFIF ...\xff\xd9", 400, bad},
      {"POST", "/internal/camera/capture/result?id=unknown", png, 404,
       failureBody("截图请求不存在或已结束: unknown")},
  };
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(rawRequest(c.method, c.target, ts.port(), c.body));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body.size();
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.target;
  }
  // None of the rejected requests may reach the sink.
  EXPECT_TRUE(sink.take().empty());

  // Exactly the signature is enough; the id is trimmed.
  auto reply = ts.post("/internal/camera/capture/result?id=+r7+&id=r8", kSignature);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(sink.take(), (std::vector<std::pair<std::string, std::size_t>>{{"r7", 8}}));
}

// With no submitter given, the route answers 503 with an empty body and an explicit zero length.
TEST(CaptureResult, WithoutASinkAnswers503) {
  TestServer ts;
  auto reply = ts.post("/internal/camera/capture/result?id=r1", kSignature);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("Content-Length"), "0");
}

// 32 << 20 is 33554432 bytes. The cases sit one below, at, and one above it, so the limit is
// inclusive.
TEST(CaptureResult, BodyLimitIs32MiB) {
  FakeSink sink;
  TestServer ts(ServerOptions{}, {"1.1.0"}, sink.submitter());
  constexpr std::size_t kLimit = 32u << 20;
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{kLimit - 1, 204}, {kLimit, 204}, {kLimit + 1, 400}};
  for (const auto& c : cases) {
    std::string body = kSignature;
    body.resize(c.size, 'p');
    RawClient client(ts.port());
    // The reply to an oversized body may come before the body is sent.
    std::thread sender([&] { client.send(rawRequest("POST", "/internal/camera/capture/result?id=big", ts.port(), body)); });
    auto reply = client.readReply();
    sender.join();
    ASSERT_TRUE(reply) << c.size;
    EXPECT_EQ(reply->status, c.status) << c.size;
    if (c.status == 400) {
      EXPECT_EQ(reply->body, failureBody("PNG 图片无效或过大"));
      // Past the limit the server gives up on the connection rather than reading the rest of the
      // body.
      EXPECT_EQ(reply->header("Connection"), "close");
    }
  }
  // Only the two accepted uploads reach the sink, each with its full size.
  EXPECT_EQ(sink.take(), (std::vector<std::pair<std::string, std::size_t>>{{"big", kLimit - 1}, {"big", kLimit}}));
}

TEST(CaptureResult, ChunkedBodiesAndExpectContinue) {
  FakeSink sink;
  ServerOptions options;
  // The limit is lowered to 16 so that the chunked cases can sit on it: the 8-byte signature plus
  // 8 bytes is 16 and passes, while plus 9 is 17 and fails. This shows the limit counts decoded
  // bytes across chunks.
  options.limits.captureBodyLimit = 16;
  TestServer ts(options, {"1.1.0"}, sink.submitter());
  auto chunked = [&](const std::vector<std::string>& chunks) {
    std::string raw = "POST /internal/camera/capture/result?id=c HTTP/1.1\r\nHost: localhost\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk is its size in hex, a line end, the data, and another line end. A zero-size chunk
    // ends the body.
    for (const auto& c : chunks) raw += strformat("%zx\r\n", c.size()) + c + "\r\n";
    return raw + "0\r\n\r\n";
  };
  EXPECT_EQ(ts.roundTrip(chunked({kSignature, "12345678"})).status, 204);  // 16 bytes: at the limit
  auto over = ts.roundTrip(chunked({kSignature, "123456789"}));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, failureBody("PNG 图片无效或过大"));

  // A client that waits for "100 Continue" before it sends the body.
  RawClient client(ts.port());
  // Only the head is sent, and the 8-byte body is held back until the server sends the interim
  // 100.
  ASSERT_TRUE(client.send("POST /internal/camera/capture/result?id=e HTTP/1.1\r\nHost: localhost\r\n"
                          "Expect: 100-continue\r\nContent-Length: 8\r\n\r\n"));
  auto interim = client.readHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send(kSignature));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  // The over-limit chunked upload never reaches the sink, and the two accepted ones arrive in
  // order with their decoded sizes.
  EXPECT_EQ(sink.take(), (std::vector<std::pair<std::string, std::size_t>>{{"c", 16}, {"e", 8}}));
}

}  // namespace
}  // namespace brimal::api::test
