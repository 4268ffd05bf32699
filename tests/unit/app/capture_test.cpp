// The station capture round trip between a screenshot request and the page.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "base/text.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

namespace brimal::app::testing {
namespace {

// Parses the event's JSON and reads its requestId. at() throws when the field is missing, which
// fails the test.
std::string requestIdOf(const Event& e) { return nlohmann::json::parse(e.json).at("requestId").get<std::string>(); }

// Starts a screenshot without homing on a thread of its own.
std::future<Result<std::string>> captureAsync(App& app, const Context& ctx = Context::background(),
                                              const std::string& id = "a1", int station = 2) {
  // The lambda holds app by reference, so the App must outlive the returned future. ctx, id and
  // station are copied. The call passes a zero queue bound, useCurrentPreview true and homing
  // false.
  return std::async(std::launch::async, [&app, ctx, id, station] {
    return app.captureStation(ctx, id, station, 0s, true, false);
  });
}

TEST(Capture, EventCarriesTheRequestAndIdsAreUnguessable) {
  TestApp t;
  t.start();
  t.shell->onEvent = [&](const Event& e) { t.app->SubmitCameraCapture(requestIdOf(e), "data:,aGk=", ""); };
  for (int i = 1; i <= 2; ++i) {
    auto r = t.app->captureStation(Context::background(), " a1<x>", 7, 0s, i == 1, false);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "hi");
  }
  auto events = t.shell->events();
  ASSERT_EQ(events.size(), 2u);
  // The request id has the form capture-<n>-<counter>-<32 hex digits>. Group 1 is the counter,
  // which reads 1 and then 2 across the two captures.
  const std::regex idForm("capture-[0-9]+-([0-9]+)-[0-9a-f]{32}");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].name, "camera:capture");
    const std::string id = requestIdOf(events[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, idForm)) << id;
    EXPECT_EQ(m[1].str(), std::to_string(i + 1));
    // The machine id travels only as a JSON value, exactly as written.
    EXPECT_EQ(events[i].json, R"({"requestId":")" + id +
                                  R"(","deviceId":" a1\u003cx\u003e","stationId":7,"useCurrentPreview":)" +
                                  (i == 0 ? "true" : "false") + "}");
  }
  // The two ids end in different 32-hex-digit tails, and no capture stays pending once both
  // return.
  EXPECT_NE(requestIdOf(events[0]).substr(requestIdOf(events[0]).size() - 32),
            requestIdOf(events[1]).substr(requestIdOf(events[1]).size() - 32));
  EXPECT_EQ(t.app->pendingCaptures(), 0u);
}

// Each row gets a fresh app. `submitted` starts as a non-empty error, so a handler that never ran
// would fail the first check. Malformed data URLs do not fail SubmitCameraCapture itself; their
// decoding error comes back to the captureStation caller instead. A non-empty error text wins over
// the data and is returned exactly, surrounding spaces included.
TEST(Capture, PageAnswersThroughTheBoundMethod) {
  struct Case {
    std::string name, dataURL, errText;
    std::string image, err;
  } cases[] = {
      {"image", "data:image/png;base64,iVBORw0K", "", "\x89PNG\r\n", ""},
      {"empty payload", "data:image/png;base64,", "", "", ""},
      {"line feeds inside", "data:,aG\nk=", "", "hi", ""},
      {"error text kept exactly", "data:,aGk=", " 摄像头未绑定 ", "", " 摄像头未绑定 "},
      {"no comma", "iVBOR", "", "", "截图数据格式无效"},
      {"bad base64", "data:,a*==", "", "", "截图数据解码失败: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.start();
    Error submitted = Error("not called");
    t.shell->onEvent = [&](const Event& e) {
      submitted = t.app->SubmitCameraCapture(requestIdOf(e), c.dataURL, c.errText);
    };
    auto r = t.app->captureStation(Context::background(), "A1", 1, 0s, false, false);
    EXPECT_FALSE(submitted) << c.name << ": " << submitted.text();  // the page is never told of a decoding failure
    EXPECT_EQ(r.err.text(), c.err) << c.name;
    EXPECT_EQ(r.value, c.image) << c.name;
  }
}

// Inside the one event, the first answer is accepted (empty text). The second answer and the PNG
// answer are refused as already submitted, and an id with an extra "0" is refused as unknown. Once
// captureStation returns, the request is removed, so even the original id gets the
// ended-or-missing text.
TEST(Capture, SecondAnswerRefusedUnknownAndLateIdsRefused) {
  TestApp t;
  t.start();
  std::vector<std::string> texts;
  std::string id;
  t.shell->onEvent = [&](const Event& e) {
    id = requestIdOf(e);
    texts.push_back(t.app->SubmitCameraCapture(id, "data:,aGk=", "").text());
    texts.push_back(t.app->SubmitCameraCapture(id, "data:,aGk=", "").text());
    texts.push_back(t.app->submitCameraCapturePNG(id, "png").text());
    texts.push_back(t.app->SubmitCameraCapture(id + "0", "data:,aGk=", "").text());
  };
  auto r = t.app->captureStation(Context::background(), "A1", 1, 0s, false, false);
  EXPECT_EQ(r.value, "hi");
  EXPECT_EQ(texts, (std::vector<std::string>{"", "截图结果已提交", "截图结果已提交", "截图请求已结束或不存在"}));
  // After the end the id is gone.
  EXPECT_EQ(t.app->SubmitCameraCapture(id, "data:,aGk=", "").text(), "截图请求已结束或不存在");
  EXPECT_EQ(t.app->submitCameraCapturePNG(id, "png").text(), "截图请求已结束或不存在");
  EXPECT_EQ(t.app->SubmitCameraCapture("capture-1-1", "", "x").text(), "截图请求已结束或不存在");
}

// captureAsync runs on its own thread. waitEvents(1) returns once the event is out, and at that
// point the request counts as pending. submitCameraCapturePNG passes raw bytes with no data-URL
// decoding, and they come back unchanged as the capture value.
TEST(Capture, AnswerFromAnotherThreadWhileWaiting) {
  TestApp t;
  t.start();
  auto pending = captureAsync(*t.app);
  ASSERT_TRUE(t.shell->waitEvents(1));
  EXPECT_EQ(t.app->pendingCaptures(), 1u);
  EXPECT_FALSE(t.app->submitCameraCapturePNG(requestIdOf(t.shell->events()[0]), "PNGBYTES"));
  auto r = pending.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "PNGBYTES");
  EXPECT_EQ(t.app->pendingCaptures(), 0u);
}

// With a 100 ms limit and no handler answering, the wait ends with the timeout text. The request
// is removed, and exactly one event was sent.
TEST(Capture, TheLimitAndTheContextEndTheWait) {
  TestApp t([](AppOptions& o) { o.limits.captureTimeout = 100ms; });
  t.start();
  auto timedOut = t.app->captureStation(Context::background(), "A1", 1, 0s, false, false);
  EXPECT_EQ(timedOut.err.text(), "摄像头截图超时，请确认摄像头已绑定且未被其他软件占用");
  EXPECT_EQ(t.app->pendingCaptures(), 0u);
  EXPECT_EQ(t.shell->events().size(), 1u);

  // A client that leaves ends the wait with the context's own error.
  TestApp slow([](AppOptions& o) { o.limits.captureTimeout = 600s; });
  slow.start();
  auto ctx = Context::withCancel(Context::background());
  auto pending = captureAsync(*slow.app, ctx);
  ASSERT_TRUE(slow.shell->waitEvents(1));
  ctx.cancel();
  EXPECT_TRUE(pending.get().err.same(errCanceled()));
  EXPECT_EQ(slow.app->pendingCaptures(), 0u);

  // An ended context sends no event at all.
  auto r = slow.app->captureStation(ctx, "A1", 1, 0s, false, false);
  EXPECT_TRUE(r.err.same(errCanceled()));
  EXPECT_EQ(slow.shell->events().size(), 1u);
}

// The GET on the shot connection waits until the page answers. The page posts the raw PNG bytes to
// the internal result route with the request id in the query. An accepted answer gets 204, and the
// waiting GET then replies 200 with exactly those bytes. A second post with the same id is refused
// with the ended-or-missing text.
TEST(Capture, AnswerThroughTheHttpRoute) {
  const std::string png("\x89PNG\r\n\x1a\nIHDR", 12);
  TestApp t;
  t.start();
  const int port = t.app->server()->port();
  api::test::RawClient shot(port);
  ASSERT_TRUE(shot.send(api::test::rawRequest("GET", "/A1/4/capture", port)));
  ASSERT_TRUE(t.shell->waitEvents(1));
  const std::string id = requestIdOf(t.shell->events()[0]);
  api::test::RawClient page(port);
  ASSERT_TRUE(page.send(api::test::rawRequest("POST", "/internal/camera/capture/result?id=" + id, port, png)));
  auto answered = page.readReply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204) << answered->body;
  auto reply = shot.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, png);
  // The same id again: already ended.
  api::test::RawClient late(port);
  ASSERT_TRUE(late.send(api::test::rawRequest("POST", "/internal/camera/capture/result?id=" + id, port, png)));
  auto refused = late.readReply();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  EXPECT_NE(refused->body.find("截图请求已结束或不存在"), std::string::npos) << refused->body;
}

// Homing before the screenshot goes through the machine's exclusive run.
// The machine grants its lock at once: a queue bound only a stalled test process reaches.
constexpr Duration kQueueBound = 60s;
// SetUp points the lister at the simulator, starts the app and refreshes, so both "0001" and
// "SIM00001" resolve to the one machine. commandLines keeps station 2 commands and "USB RELEASE"
// from the simulator log. It drops any line containing "LOCK KEEP", so the compared list does not
// depend on how many of those were sent.
class HomedCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_unique<TestApp>();
    t_->lister->setPaths({sim_.path()});
    t_->start();
    ASSERT_FALSE(t_->app->RefreshDevices().err);
    ASSERT_EQ(t_->app->ListDevices().size(), 1u);
  }
  std::vector<std::string> commandLines() {
    std::vector<std::string> out;
    for (auto& l : sim_.lines()) {
      if (l.rfind("STATION 2", 0) == 0 && l.find("LOCK KEEP") == std::string::npos) out.push_back(l);
      if (l == "USB RELEASE") out.push_back(l);
    }
    return out;
  }
  sim::SimMachine sim_;
  std::unique_ptr<TestApp> t_;
};

TEST_F(HomedCapture, LocksHomesAnswersThenUnlocks) {
  // Clearing the log drops the commands SetUp's refresh sent. The capture then leaves exactly lock
  // (30000), home and unlock on station 2, followed by "USB RELEASE".
  sim_.clearLog();
  t_->shell->onEvent = [&](const Event& e) { t_->app->SubmitCameraCapture(requestIdOf(e), "data:,aGk=", ""); };
  auto r = t_->app->captureStation(Context::background(), "0001", 2, kQueueBound, false, true);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "hi");
  EXPECT_EQ(commandLines(), (std::vector<std::string>{"STATION 2 LOCK 30000", "STATION 2 HOME", "STATION 2 UNLOCK",
                                                      "USB RELEASE"}));
}

TEST_F(HomedCapture, RefusedHomingSendsNoEvent) {
  // A homing refusal ends the capture with the pre-capture homing prefix plus the machine's reply,
  // and the page is never asked.
  sim_.always("STATION 2 HOME", sim::Reply::answer("ERR NO HOME"));
  auto r = t_->app->captureStation(Context::background(), "SIM00001", 2, kQueueBound, false, true);
  EXPECT_EQ(r.err.text(), "截图前归零失败: ERR NO HOME");
  EXPECT_TRUE(t_->shell->events().empty());
}

// The page's error text comes back under the station-capture prefix. An unknown device gets the
// same prefix but fails before any event, so only one event is counted.
TEST_F(HomedCapture, FailuresAreWrappedWithTheirCause) {
  // The page's error text, and a machine that is not there.
  t_->shell->onEvent = [&](const Event& e) { t_->app->SubmitCameraCapture(requestIdOf(e), "", "摄像头未绑定"); };
  auto r = t_->app->captureStation(Context::background(), "SIM00001", 2, kQueueBound, false, true);
  EXPECT_EQ(r.err.text(), "工位截图失败: 摄像头未绑定");
  auto missing = t_->app->captureStation(Context::background(), "NOPE", 2, kQueueBound, false, true);
  EXPECT_TRUE(startsWith(missing.err.text(), "工位截图失败: ")) << missing.err.text();
  EXPECT_EQ(t_->shell->events().size(), 1u);

  // A client that leaves while the page renders: the cancellation stays recognisable.
  auto ctx = Context::withCancel(Context::background());
  // The context is cancelled from inside the event handler while the capture waits. The error
  // carries the station-capture prefix, yet isContextError still recognises its cause.
  t_->shell->onEvent = [&](const Event&) { ctx.cancel(); };
  auto gone = t_->app->captureStation(ctx, "SIM00001", 2, kQueueBound, false, true);
  EXPECT_TRUE(startsWith(gone.err.text(), "工位截图失败: ")) << gone.err.text();
  EXPECT_TRUE(isContextError(gone.err));
}

}  // namespace
}  // namespace brimal::app::testing
