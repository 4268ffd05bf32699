/*
 * Tests the camera HTTP routes against a fake camera whose exposure callbacks record every camera
 * name and set call and return whatever the test last stored. The server calls those callbacks
 * from its own threads, so the fake and the test both go through the fake's mutex. The tests check
 * four things: the camera query is checked before the method, exposure reads are rendered as JSON
 * with escaped error text, exposure bodies are parsed loosely but typed strictly, and the gain
 * routes answer without ever calling the camera.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <utility>

#include "test_server.h"

namespace brimal::api::test {
namespace {

// Camera controls that record what they were asked.
struct FakeCamera {
  // Guards every field below, because the callbacks built in options() run on server threads while
  // the test reads and changes the same data.
  std::mutex mu;
  // Returned by value from each get call. A later setExposure is seen by the next request because
  // the callback reads this field under the lock each time.
  Result<camera::ExposureControl> exposure;
  // Returned from every set call. The success cases in SetsExposureFromTheBody rely on it being
  // left default-constructed until failSets is called.
  Error setErr;
  struct SetCall {
    std::string name;
    bool manual;
    std::int64_t value;
  };
  std::vector<SetCall> sets;
  std::vector<std::string> gets;

  // The test reads and changes the fake under its lock too: the server's
  // threads use it.
  void setExposure(Result<camera::ExposureControl> e) {
    std::lock_guard lock(mu);
    exposure = std::move(e);
  }
  void failSets(Error e) {
    std::lock_guard lock(mu);
    setErr = std::move(e);
  }
  // Exchanges with an empty vector, so each loop case sees only the calls its own request made.
  std::vector<SetCall> takeSets() {
    std::lock_guard lock(mu);
    return std::exchange(sets, {});
  }
  std::vector<std::string> takeGets() {
    std::lock_guard lock(mu);
    return std::exchange(gets, {});
  }

  // Both callbacks capture this, so the fake must outlive the server. Each test declares the fake
  // before the TestServer, which destroys the server first.
  ServerOptions options() {
    ServerOptions o;
    o.camera.getExposure = [this](const std::string& name) {
      std::lock_guard lock(mu);
      gets.push_back(name);
      return exposure;
    };
    o.camera.setExposure = [this](const std::string& name, bool manual, std::int64_t value) {
      std::lock_guard lock(mu);
      sets.push_back({name, manual, value});
      return setErr;
    };
    return o;
  }
};

// The cases pair up: a PUT without a usable camera gets 400, and the same PUT with camera=c gets
// 405. A whitespace-only value (space, tab, ideographic space) counts as missing, and the
// parameter name is case-sensitive.
TEST(CameraRoutes, CameraNameIsCheckedBeforeTheMethod) {
  FakeCamera cam;
  TestServer ts(cam.options());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/internal/camera/exposure", 400, failureBody("缺少 camera 参数")},
      {"PUT", "/internal/camera/exposure", 400, failureBody("缺少 camera 参数")},
      {"GET", "/internal/camera/exposure?camera=+%09%E3%80%80", 400, failureBody("缺少 camera 参数")},
      {"GET", "/internal/camera/exposure?Camera=x", 400, failureBody("缺少 camera 参数")},
      {"PUT", "/internal/camera/exposure?camera=c", 405, failureBody("仅支持 GET 和 POST")},
      {"PUT", "/internal/camera/gain", 400, failureBody("缺少 camera 参数")},
      {"PUT", "/internal/camera/gain?camera=c", 405, failureBody("仅支持 GET 和 POST")},
  };
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(rawRequest(c.method, c.target, ts.port()));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  // No rejected request may reach the camera getter.
  EXPECT_TRUE(cam.takeGets().empty());
}

TEST(CameraRoutes, ReadsExposure) {
  FakeCamera cam;
  // The fields map in order to supported, manual, value, min, max, step and default, then the list
  // of discrete values. An empty list leaves "values" out of the JSON.
  cam.setExposure(camera::ExposureControl{true, true, 156, 1, 5000, 1, 156, {}});
  TestServer ts(cam.options());
  // The value is percent-decoded and trimmed, and only the first camera parameter is used, so the
  // getter sees exactly "USB Cam".
  auto reply = ts.get("/internal/camera/exposure?camera=%20USB%20Cam%20&camera=other");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"supported":true,"manual":true,"value":156,"min":1,"max":5000,"step":1,"default":156})" "\n");
  EXPECT_EQ(cam.takeGets(), std::vector<std::string>{"USB Cam"});

  cam.setExposure(camera::ExposureControl{true, true, 156, 1, 5000, 1, 156, {1, 2, 4}});
  EXPECT_EQ(ts.get("/internal/camera/exposure?camera=c").body,
            R"({"supported":true,"manual":true,"value":156,"min":1,"max":5000,"step":1,"default":156,"values":[1,2,4]})" "\n");

  cam.setExposure(Error("找不到摄像头 <USB & Cam>"));
  reply = ts.get("/internal/camera/exposure?camera=c");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"message\":\"找不到摄像头 \\u003cUSB \\u0026 Cam\\u003e\",\"ok\":false}\n");
}

// In these cases, key names match without regard to case and a later duplicate wins. Values must
// be JSON integers within int64, and booleans must be JSON booleans. Null and absent fields leave
// false and 0. Only the first JSON value is read, so trailing text or a second object is ignored.
// Unknown keys are skipped at any depth. Anything that is not an object or null is rejected.
TEST(CameraRoutes, SetsExposureFromTheBody) {
  FakeCamera cam;
  TestServer ts(cam.options());
  const std::string invalid = failureBody("JSON 请求体无效");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string body;
    bool ok;
    bool manual = false;
    std::int64_t value = 0;
  } cases[] = {
      {R"({"manual": true, "value": 50})", true, true, 50},
      {R"({"manual": false})", true, false, 0},
      {R"({"MANUAL": true, "Value": 7})", true, true, 7},
      {R"({"value": 7, "manual": true, "MaNuAl": false})", true, false, 7},
      {R"({"manual": true, "value": 50.5})", false},
      {R"({"value": 5e1})", false},
      {R"({"value": 50.0})", false},
      {R"({"value": "50"})", false},
      {R"({"manual": "true"})", false},
      {R"({"manual": 1})", false},
      {R"({"manual": {}})", false},
      {R"({"value": [1]})", false},
      {R"({"value": 9223372036854775807})", true, false, kMax},
      {R"({"value": -9223372036854775808})", true, false, kMin},
      {R"({"value": 9223372036854775808})", false},
      {R"({"value": -0})", true, false, 0},
      {R"({"manual": null, "value": null})", true, false, 0},
      {R"({"manual": true, "value": null})", true, true, 0},
      {"null", true, false, 0},
      {"  null  trailing", true, false, 0},
      {R"({"manual": true} trailing data)", true, true, 0},
      {R"({"manual": true}{"manual": false})", true, true, 0},
      {R"({"other": {"deep": [1, "x", null, {"value": 9}]}, "value": 3, "extra": 1.5e300})", true, false, 3},
      {"", false},
      {"   ", false},
      {"[1,2]", false},
      {"\"x\"", false},
      {"42", false},
      {"true", false},
      {R"({"manual": true)", false},
      {"{manual: true}", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // The empty-body case adds an explicit Content-Length: 0 header alongside the otherwise plain
    // POST.
    auto reply = ts.roundTrip(
        rawRequest("POST", "/internal/camera/exposure?camera=cam", ts.port(), c.body,
                   c.body.empty() ? "Content-Length: 0\r\n" : ""));
    auto sets = cam.takeSets();
    // A rejected body must produce the generic invalid-JSON failure and no set call at all.
    if (!c.ok) {
      EXPECT_EQ(reply.status, 400) << c.body;
      EXPECT_EQ(reply.body, invalid) << c.body;
      EXPECT_TRUE(sets.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.body, "{\"ok\":true}\n") << c.body;
    ASSERT_EQ(sets.size(), 1u) << c.body;
    EXPECT_EQ(sets[0].name, "cam");
    EXPECT_EQ(sets[0].manual, c.manual) << c.body;
    EXPECT_EQ(sets[0].value, c.value) << c.body;
  }

  // From here on, every set returns this error, and the route passes its message back with status
  // 400.
  cam.failSets(Error("设置曝光失败: device busy"));
  auto reply = ts.post("/internal/camera/exposure?camera=cam", R"({"manual":true,"value":10})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, failureBody("设置曝光失败: device busy"));
}

// The camera name does not exist, yet GET returns the all-zero unsupported shape and well-formed
// POSTs return ok. Only bad typing still yields 400. Neither callback may run for any case.
TEST(CameraRoutes, GainIsNeverDriven) {
  FakeCamera cam;
  TestServer ts(cam.options());
  const std::string zero =
      R"({"supported":false,"automatic":false,"value":0,"min":0,"max":0,"step":0,"default":0})" "\n";
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "", 200, zero},
      {"POST", R"({"automatic": true, "value": 3})", 200, "{\"ok\":true}\n"},
      {"POST", R"({"AUTOMATIC": false} junk)", 200, "{\"ok\":true}\n"},
      {"POST", R"({"automatic": 1})", 400, failureBody("JSON 请求体无效")},
      {"POST", R"({"value": 1.5})", 400, failureBody("JSON 请求体无效")},
  };
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(rawRequest(c.method, "/internal/camera/gain?camera=no-such-camera", ts.port(), c.body));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.body;
  }
  EXPECT_TRUE(cam.takeGets().empty());
  EXPECT_TRUE(cam.takeSets().empty());
}

}  // namespace
}  // namespace brimal::api::test
