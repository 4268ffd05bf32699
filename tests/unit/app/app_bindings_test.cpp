// The App's methods on the bridge: argument checks and JSON results.
#include "app/app_bindings.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "sim/sim_machine.h"

namespace brimal::app::testing {
namespace {

using Kind = shell::BridgeReply::Kind;

// Each case calls one bound method through the bridge by the object name "App" with raw argument
// text, and checks both the reply kind and the exact body. BadCall means the binding refused the
// arguments before the method ran (wrong count, arguments not a JSON array, wrong JSON type, or
// out of 64-bit range). Failed carries the method's own error text, and Ok carries its JSON
// result. For example, 9223372036854775808 is one past the int64 maximum, so it is a BadCall,
// while 9223372036854775807 passes the binding and the method answers null.
TEST(AppBindings, ArgumentChecks) {
  TestApp t;
  shell::Bridge bridge;
  bindApp(bridge, t.app);
  // Each row holds the method name, its raw JSON argument text, the expected reply kind and the
  // exact expected body.
  struct Case {
    std::string method, args;
    Kind kind;
    std::string body;
  } cases[] = {
      {"ListDevices", "[]", Kind::Ok, "[]"},
      {"ListDevices", "[1]", Kind::BadCall, "ListDevices takes 0 arguments, got 1"},
      {"ListDevices", "", Kind::BadCall, "arguments of ListDevices must be a JSON array"},
      {"ListDevices", "{}", Kind::BadCall, "arguments of ListDevices must be a JSON array"},
      {"RenameDevice", R"(["A1"])", Kind::BadCall, "RenameDevice takes 2 arguments, got 1"},
      {"RenameDevice", R"(["A1", 2])", Kind::BadCall, "argument 2 of RenameDevice must be a text"},
      {"HomeDevice", "[{}]", Kind::BadCall, "argument 1 of HomeDevice must be a text"},
      {"OpenStationPreview", R"(["A1", 1, 10, 1.5])", Kind::BadCall,
       "argument 4 of OpenStationPreview must be a 64-bit integer"},
      {"OpenStationPreview", R"(["A1", "1", 10, 10])", Kind::BadCall,
       "argument 2 of OpenStationPreview must be a 64-bit integer"},
      {"OpenStationPreview", R"(["A1", 9223372036854775808, 10, 10])", Kind::BadCall,
       "argument 2 of OpenStationPreview must be a 64-bit integer"},
      {"OpenStationPreview", R"(["A1", true, 10, 10])", Kind::BadCall,
       "argument 2 of OpenStationPreview must be a 64-bit integer"},
      {"OpenStationPreview", R"(["A1", 9223372036854775807, 10, 10])", Kind::Ok, "null"},
      {"OpenStationPreview", R"(["A1", -9223372036854775808, 10, 10])", Kind::Failed, "预览尺寸或工位号无效"},
      {"OpenStationPreview", R"(["A1", 1, 10, 10])", Kind::Ok, "null"},
      {"OpenAllStationPreviews", R"(["A1", [{"id": 1, "width": 10, "height": 10, "extra": 1}]])", Kind::Ok, "null"},
      {"OpenAllStationPreviews", R"(["A1", []])", Kind::Failed, "没有可预览的摄像头工位"},
      {"OpenAllStationPreviews", R"(["A1", [[1, 10, 10]]])", Kind::BadCall,
       "argument 2 of OpenAllStationPreviews must be a list of stations {id, width, height} with 64-bit integers"},
      {"OpenAllStationPreviews", R"(["A1", {"id": 1, "width": 10, "height": 10}])", Kind::BadCall,
       "argument 2 of OpenAllStationPreviews must be a list of stations {id, width, height} with 64-bit integers"},
      {"OpenAllStationPreviews", R"(["A1", [{"id": 1, "width": "10", "height": 10}]])", Kind::BadCall,
       "argument 2 of OpenAllStationPreviews must be a list of stations {id, width, height} with 64-bit integers"},
      {"SetCameraExposure", R"(["cam", 1, 100])", Kind::BadCall, "argument 2 of SetCameraExposure must be a boolean"},
      {"SetCameraExposure", R"(["cam", true, 100])", Kind::Ok, "null"},
      {"SetCameraGain", R"(["cam", false, -5])", Kind::Ok, "null"},
      {"SetCameraGain", R"(["cam", "false", -5])", Kind::BadCall, "argument 2 of SetCameraGain must be a boolean"},
      {"GetCameraExposure", R"(["cam"])", Kind::Ok,
       R"({"supported":true,"manual":true,"value":100,"min":1,"max":5000,"step":1,"default":156})"},
      {"GetCameraExposure", R"(["other"])", Kind::Failed, "未找到摄像头：other"},
      {"GetCameraGain", R"(["not connected"])", Kind::Ok,
       R"({"supported":false,"automatic":false,"value":0,"min":0,"max":0,"step":0,"default":0})"},
      {"SubmitCameraCapture", R"(["id", "data:,", ""])", Kind::Failed, "截图请求已结束或不存在"},
      {"SubmitCameraCapture", R"(["id", "data:,"])", Kind::BadCall, "SubmitCameraCapture takes 3 arguments, got 2"},
      {"SaveCameraPreview", R"(["nocomma", "x.png"])", Kind::Failed, "截图数据格式无效"},
      {"RefreshDevices", "[]", Kind::Ok, "[]"},
      {"captureStation", "[]", Kind::BadCall, "unknown method App.captureStation"},
  };
  // The method and arguments are streamed into each failure message so a failing row can be told
  // apart from the others.
  for (const auto& c : cases) {
    auto r = bridge.call("App", c.method, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.args;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.args;
  }
  // objects() maps each bound object name to its method names, and exactly one object, App, is
  // bound. The expected list is alphabetical and holds thirteen names. captureStation is not among
  // them, which matches its "unknown method" row above.
  auto objects = bridge.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects["App"],
            (std::vector<std::string>{"GetAppStatus", "GetCameraExposure", "GetCameraGain", "HomeDevice", "ListDevices",
                                      "OpenAllStationPreviews", "OpenStationPreview", "RefreshDevices", "RenameDevice",
                                      "SaveCameraPreview", "SetCameraExposure", "SetCameraGain", "SubmitCameraCapture"}));
}

// Builds the argument text for OpenAllStationPreviews: device "A1" and a list of n identical
// stations. For n = 2 the result is ["A1", [{...},{...}]]. The `i ?` test keeps a comma off the
// first element.
std::string wallOf(std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"id":1,"width":10,"height":10})";
  return R"(["A1", )" + list + "]]";
}

// Arguments decode like the page's values: null and left-out fields take
// their zero value, and then the method's own checks and texts apply.
TEST(AppBindings, MissingAndNullValuesMeetTheMethodsOwnChecks) {
  TestApp t;
  shell::Bridge bridge;
  bindApp(bridge, t.app);
  // A station left out or given as null decodes with id 0, which is why the rows with {} and null
  // name station 0 in their failure. Keys match regardless of case ("ID", "Width", "HEIGHT"). The
  // wall size has two limits. Each station is four JSON values (one object and three numbers), so
  // wallOf(2000) is about 8000 values: it reaches the method, which refuses more than 20 stations.
  // wallOf(3000) is about 12000 values, over the 10000-value limit, so the binding refuses it
  // first.
  struct Case {
    std::string method, args;
    Kind kind;
    std::string body;
  } cases[] = {
      {"OpenAllStationPreviews", R"(["A1", [{"id": 1, "width": 10}]])", Kind::Failed, "工位 1 的预览尺寸无效"},
      {"OpenAllStationPreviews", R"(["A1", [{"id": 1, "width": 10, "height": null}]])", Kind::Failed,
       "工位 1 的预览尺寸无效"},
      {"OpenAllStationPreviews", R"(["A1", [{"id": 2, "width": 10, "height": 10}, {}]])", Kind::Failed,
       "工位 0 的预览尺寸无效"},
      {"OpenAllStationPreviews", R"(["A1", [null]])", Kind::Failed, "工位 0 的预览尺寸无效"},
      {"OpenAllStationPreviews", R"(["A1", [{"width": 10, "height": 10}]])", Kind::Ok, "null"},  // station 0
      {"OpenAllStationPreviews", R"(["A1", [{"ID": 2, "Width": 10, "HEIGHT": 10}]])", Kind::Ok, "null"},
      {"OpenAllStationPreviews", R"(["A1", null])", Kind::Failed, "没有可预览的摄像头工位"},
      {"OpenAllStationPreviews", R"([null, [{"id": 1, "width": 10, "height": 10}]])", Kind::Failed,
       "设备 ID 不能为空"},
      {"OpenAllStationPreviews", wallOf(20), Kind::Ok, "null"},
      {"OpenAllStationPreviews", wallOf(21), Kind::Failed, "没有可预览的摄像头工位"},
      {"OpenAllStationPreviews", wallOf(2000), Kind::Failed, "没有可预览的摄像头工位"},
      {"OpenStationPreview", R"(["A1", 1, 10, null])", Kind::Failed, "预览尺寸或工位号无效"},
      {"OpenStationPreview", R"([null, 1, 10, 10])", Kind::Failed, "设备 ID 不能为空"},
      {"SaveCameraPreview", R"([null, "x.png"])", Kind::Failed, "截图数据格式无效"},
      {"SubmitCameraCapture", R"([null, null, null])", Kind::Failed, "截图请求已结束或不存在"},
      // Wrong JSON types, and lists no page sends, stay refused before the method.
      {"OpenAllStationPreviews", R"(["A1", [{"id": 1, "width": 10, "height": "10"}]])", Kind::BadCall,
       "argument 2 of OpenAllStationPreviews must be a list of stations {id, width, height} with 64-bit integers"},
      {"OpenAllStationPreviews", wallOf(3000), Kind::BadCall,
       "arguments of OpenAllStationPreviews: JSON with more than 10000 values"},
      {"OpenAllStationPreviews", R"(["A1", )" + std::string(70000, '[') + std::string(70000, ']') + "]", Kind::BadCall,
       "arguments of OpenAllStationPreviews: JSON nested deeper than 64 levels"},
  };
  // The arguments are cut to 200 characters in messages because the nesting row is 140000
  // characters long.
  for (const auto& c : cases) {
    auto r = bridge.call("App", c.method, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.args.substr(0, 200);
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.args.substr(0, 200);
  }
}

// The fake lister reports one simulated machine's path. RefreshDevices answers with that machine's
// device JSON, and a later ListDevices returns the same text, so the refreshed list is what
// ListDevices reports.
TEST(AppBindings, DevicesAndFailuresOfTheManager) {
  sim::SimMachine machine;
  TestApp t;
  t.lister->setPaths({machine.path()});
  shell::Bridge bridge;
  bindApp(bridge, t.app);
  auto refreshed = bridge.call("App", "RefreshDevices", "[]");
  ASSERT_EQ(refreshed.kind, Kind::Ok) << refreshed.body;
  const std::string want = R"([{"id":"SIM00001","shortId":"0001","name":"Brimal-0001","displayName":"0001","port":")" +
                           machine.path() +
                           R"(","connected":true,"stations":[{"id":1,"resolution":"1080x2400","xyCalibrated":true,)"
                           R"("zCalibrated":true},{"id":2,"resolution":"1080x2400","xyCalibrated":true,"zCalibrated":true},)"
                           R"({"id":3,"resolution":"1080x2400","xyCalibrated":true,"zCalibrated":true}]}])";
  EXPECT_EQ(refreshed.body, want);
  EXPECT_EQ(bridge.call("App", "ListDevices", "[]").body, want);

  // Homing before startup has no shell context to pass on.
  EXPECT_EQ(bridge.call("App", "HomeDevice", R"(["0001"])").body, "Brimal 桌面服务尚未就绪");
  // Only after start does homing reach the machine and succeed.
  t.start();
  EXPECT_EQ(bridge.call("App", "HomeDevice", R"(["0001"])").kind, Kind::Ok);
  // From here on, the simulator answers the device's homing command ("STATION 0 HOME") with "ERR
  // MOTOR". The reply body is the homing-failure prefix followed by the machine's own reply.
  machine.always("STATION 0 HOME", sim::Reply::answer("ERR MOTOR"));
  EXPECT_EQ(bridge.call("App", "HomeDevice", R"(["0001"])").body, "归零失败: ERR MOTOR");
  // `rfind(prefix, 0) == 0` is a prefix test. An unknown device id fails with the same homing
  // prefix, and renaming an unknown device fails with the rename prefix.
  EXPECT_EQ(bridge.call("App", "HomeDevice", R"(["NOPE"])").body.rfind("归零失败: ", 0), 0u);
  auto renamed = bridge.call("App", "RenameDevice", R"(["NOPE", "x"])");
  EXPECT_EQ(renamed.kind, Kind::Failed);
  EXPECT_EQ(renamed.body.rfind("修改名称失败: ", 0), 0u) << renamed.body;

  // A listing failure fails the refresh with the listing's own text.
  t.lister->setError(Error("list ports: gone"));
  auto failed = bridge.call("App", "RefreshDevices", "[]");
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.body, "list ports: gone");
}

}  // namespace
}  // namespace brimal::app::testing
