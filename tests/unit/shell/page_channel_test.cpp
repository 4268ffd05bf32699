// The page channel: the page's messages decoded and refused, the runtime
// operations run on the window, bound calls through the bridge; and the one
// list of runtime operations that the injected script, the page's bridge
// module and the stand-in bridge all follow.
#include "shell/page_channel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <cctype>
#include <set>
#include <sstream>

#include "shell/bridge.h"
#include "shell/page_script.h"

namespace brimal::shell {
namespace {

// Logs each window operation as one text line and answers queries with fixed values, so a case can
// compare both the log and the reply.
class RecordingWindow : public PageWindow {
 public:
  std::vector<std::string> ops;
  void setAlwaysOnTop(bool onTop) override { ops.push_back(std::string("onTop ") + (onTop ? "true" : "false")); }
  void center() override { ops.push_back("center"); }
  void setSize(int w, int h) override { ops.push_back("size " + std::to_string(w) + " " + std::to_string(h)); }
  void setPosition(int x, int y) override { ops.push_back("move " + std::to_string(x) + " " + std::to_string(y)); }
  Position position() override { return {12, -3}; }
  // These values are the ones the Screens case expects, serialized in this order with the first
  // screen current and primary.
  std::vector<PageScreen> screens() override {
    return {{{0, 0, 1280, 800, true}, true}, {{1280, 0, 1920, 1080, false}, false}};
  }
  void quit() override { ops.push_back("quit"); }
  void pageMounted(const std::string& view) override { ops.push_back("mounted " + view); }
  void startDrag() override { ops.push_back("drag"); }
};

// Handles one message and waits for its reply.
PageReply send(PageChannel& channel, std::string_view text) {
  // The promise is held through a shared_ptr so the lambda capturing it stays copyable; get then
  // blocks until handle has replied.
  auto reply = std::make_shared<std::promise<PageReply>>();
  auto got = reply->get_future();
  channel.handle(text, [reply](PageReply r) { reply->set_value(std::move(r)); });
  return got.get();
}

std::string runtimeMessage(const std::string& op, const std::string& args) {
  // args is spliced in unquoted and must already be JSON: ("WindowCenter", "[]") gives
  // {"kind":"runtime","op":"WindowCenter","args":[]}.
  return R"({"kind":"runtime","op":")" + op + R"(","args":)" + args + "}";
}

TEST(PageChannel, RuntimeOperationsRunOnTheWindow) {
  // Sizes are rounded to the nearest integer, so 800.4 and 600.6 become 800 and 601. A missing
  // argument, a string, or 1e300 is refused with the op name followed by 参数无效.
  struct Case {
    std::string op, args;
    PageReply reply;
    std::string done;  // what the window saw; empty: nothing
  } cases[] = {
      {"WindowSetAlwaysOnTop", "[true]", {}, "onTop true"},
      {"WindowSetAlwaysOnTop", "[1]", {false, "WindowSetAlwaysOnTop: 参数无效"}, ""},
      {"WindowSetAlwaysOnTop", "[]", {false, "WindowSetAlwaysOnTop: 参数无效"}, ""},
      {"WindowCenter", "[]", {}, "center"},
      {"WindowSetSize", "[800.4, 600.6]", {}, "size 800 601"},
      {"WindowSetSize", "[800]", {false, "WindowSetSize: 参数无效"}, ""},
      {"WindowSetSize", "[\"800\", 600]", {false, "WindowSetSize: 参数无效"}, ""},
      {"WindowSetSize", "[1e300, 600]", {false, "WindowSetSize: 参数无效"}, ""},
      {"WindowSetPosition", "[-20, 40]", {}, "move -20 40"},
      {"WindowGetPosition", "[]", {true, R"({"x":12,"y":-3})"}, ""},
      {"Screens",
       "[]",
       {true,
        R"([{"isCurrent":true,"isPrimary":true,"size":{"width":1280,"height":800}},)"
        R"({"isCurrent":false,"isPrimary":false,"size":{"width":1920,"height":1080}}])"},
       ""},
      {"Quit", "[]", {}, "quit"},
      {"PageMounted", R"(["console"])", {}, "mounted console"},
      {"PageMounted", "[]", {false, "PageMounted: 参数无效"}, ""},
      {"WindowStartDrag", "[]", {}, "drag"},
      // EventsOn is the injected script's own; it never travels.
      {"EventsOn", "[]", {false, "未知的窗口操作: EventsOn"}, ""},
      {"WindowClose", "[]", {false, "未知的窗口操作: WindowClose"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    RecordingWindow window;
    // Each case gets a fresh window and a channel with no bridge; runtime operations do not need
    // one.
    PageChannel channel(nullptr, window);
    EXPECT_EQ(send(channel, runtimeMessage(c.op, c.args)), c.reply);
    // An empty done means the window must record no call at all, so a refused operation has no
    // side effect.
    EXPECT_EQ(window.ops, c.done.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.done});
  }
}

TEST(PageChannel, BoundCallsGoThroughTheBridge) {
  Bridge bridge;
  bridge.bind("App", "Echo", [](const std::string& args) { return BridgeReply{BridgeReply::Kind::Ok, args}; });
  bridge.bind("App", "Fail", [](const std::string&) { return BridgeReply{BridgeReply::Kind::Failed, "坏了"}; });
  RecordingWindow window;
  PageChannel channel(&bridge, window);
  // The args array is passed to the bridge as JSON text, and an Ok body comes back unchanged as
  // the reply body.
  EXPECT_EQ(send(channel, R"({"kind":"call","object":"App","method":"Echo","args":[1,"a",{"b":[null]}]})"),
            (PageReply{true, R"([1,"a",{"b":[null]}])"}));
  // Failed and an unknown method both become ok=false, carrying the bridge's text.
  EXPECT_EQ(send(channel, R"({"kind":"call","object":"App","method":"Fail","args":[]})"), (PageReply{false, "坏了"}));
  EXPECT_EQ(send(channel, R"({"kind":"call","object":"App","method":"Nope","args":[]})"),
            (PageReply{false, "unknown method App.Nope"}));

  // With a null bridge every call is refused with 没有绑定对象, and the window still sees nothing.
  PageChannel unbound(nullptr, window);
  EXPECT_EQ(send(unbound, R"({"kind":"call","object":"App","method":"Echo","args":[]})"),
            (PageReply{false, "没有绑定对象"}));
  EXPECT_TRUE(window.ops.empty());
}

TEST(PageChannel, MalformedAndDeepMessagesAreRefused) {
  const std::string deep(100000, '[');
  const std::string deepCall = R"({"kind":"call","object":"App","method":"Echo","args":)" + deep + std::string(100000, ']') + "}";
  // nested(d) puts d-1 brackets in args inside the outer object, so the message is d levels deep;
  // kMaxMessageDepth must pass and one level more must fail.
  auto nested = [](int depth) {
    return R"({"kind":"call","object":"App","method":"Echo","args":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // Missing args, object args, a numeric op, a missing method or an unknown kind all give 无效的页面消息.
  // Deep brackets give 页面消息嵌套过深 even when unclosed or bare, but 100000 open braces give 无效的页面消息.
  struct Case {
    std::string text;
    PageReply reply;
  } cases[] = {
      {"", {false, "无效的页面消息"}},
      {"not json", {false, "无效的页面消息"}},
      {"[]", {false, "无效的页面消息"}},
      {R"({"kind":"runtime","op":"Quit"})", {false, "无效的页面消息"}},
      {R"({"kind":"runtime","op":"Quit","args":{}})", {false, "无效的页面消息"}},
      {R"({"kind":"runtime","op":7,"args":[]})", {false, "无效的页面消息"}},
      {R"({"kind":"call","object":"App","args":[]})", {false, "无效的页面消息"}},
      {R"({"kind":"other","object":"App","method":"Echo","args":[]})", {false, "无效的页面消息"}},
      {deepCall, {false, "页面消息嵌套过深"}},
      {deep, {false, "页面消息嵌套过深"}},
      {std::string(100000, '['), {false, "页面消息嵌套过深"}},
      {std::string(100000, '{'), {false, "无效的页面消息"}},
      // The deepest message taken, and one level more.
      {nested(kMaxMessageDepth), {true, std::string(kMaxMessageDepth - 1, '[') + std::string(kMaxMessageDepth - 1, ']')}},
      {nested(kMaxMessageDepth + 1), {false, "页面消息嵌套过深"}},
      // Brackets inside strings are text.
      {R"({"kind":"call","object":"App","method":"Echo","args":[")" + deep + R"(\"]"]})",
       {true, R"([")" + deep + R"(\"]"])"}},
  };
  // Only App.Echo is bound, so a message that passes comes back as its own args text.
  Bridge bridge;
  bridge.bind("App", "Echo", [](const std::string& args) { return BridgeReply{BridgeReply::Kind::Ok, args}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    RecordingWindow window;
    PageChannel channel(&bridge, window);
    auto reply = send(channel, c.text);
    EXPECT_EQ(reply.ok, c.reply.ok);
    EXPECT_EQ(reply.body, c.reply.body);
    // No refused message reaches the window.
    EXPECT_TRUE(window.ops.empty());
  }
}

std::string readSource(const std::string& path) {
  // A missing file leaves the stream empty, so readSource returns "", which the ASSERT_FALSE
  // checks below turn into failures.
  std::ifstream in(std::string(BRIMAL_SOURCE_DIR) + "/" + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The block of `text` from `start` up to the first `end` after it, line by
// line: each line that opens (after its indent) with a name followed by
// `mark` gives that name; `upperOnly` keeps names that start in upper case.
std::set<std::string> namesIn(const std::string& text, const std::string& start, const std::string& end, char mark,
                              bool upperOnly) {
  std::set<std::string> out;
  auto from = text.find(start);
  if (from == std::string::npos) return out;
  // Searching for end only after start keeps a start string that contains end from closing the
  // block at once.
  auto to = text.find(end, from + start.size());
  // to - from - start.size() is the length between the two markers; with no end the rest of text
  // is taken.
  std::istringstream block(text.substr(from + start.size(), to == std::string::npos ? std::string::npos : to - from - start.size()));
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::string line; std::getline(block, line);) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    auto last = first;
    while (last < line.size() && isName(line[last])) ++last;
    // The name must be followed directly by mark: "  Quit(): void;" with '(' gives Quit, while "
    // // Quit" or "x = 1" give nothing.
    if (last == first || last >= line.size() || line[last] != mark) continue;
    // isupper is given the byte as unsigned char because a negative char is outside its allowed
    // range.
    if (upperOnly && !std::isupper(static_cast<unsigned char>(line[first]))) continue;
    out.insert(line.substr(first, last - first));
  }
  return out;
}

TEST(RuntimeOps, OneListForTheShellThePageAndTheStandIn) {
  std::set<std::string> onPage;
  for (const auto& info : kRuntimeOps) {
    if (info.onPage) onPage.insert(std::string(info.name));
    if (info.message) {
      // Every entry with message set must be found again by runtimeOpByName under its own name.
      EXPECT_EQ(runtimeOpByName(info.name), info.op) << info.name;
    }
  }
  EXPECT_FALSE(runtimeOpByName("EventsOn"));

  // The injected script makes the page's operations from the list.
  std::set<std::string> scripted{"EventsOn"};
  // Each name counts as scripted when the script holds it as a quoted string; EventsOn is seeded
  // above because the script defines it rather than forwarding it.
  std::string script = injectedScript({});
  for (const auto& name : onPage) {
    if (name != "EventsOn" && script.find("\"" + name + "\"") != std::string::npos) scripted.insert(name);
  }
  EXPECT_EQ(scripted, onPage);

  // bridge.ts's Runtime interface: one method per operation.
  const std::string bridgeTs = readSource("frontend/src/bridge.ts");
  ASSERT_FALSE(bridgeTs.empty());
  // The Runtime block ends at the first line that is a bare closing brace, and its methods are the
  // names followed by '('.
  EXPECT_EQ(namesIn(bridgeTs, "export interface Runtime {", "\n}", '(', false), onPage)
      << "frontend/src/bridge.ts's Runtime differs from src/shell/runtime_ops.h";

  // The stand-in bridge's runtime object.
  const std::string standin = readSource("frontend/standin/bridge-standin.js");
  ASSERT_FALSE(standin.empty());
  EXPECT_EQ(namesIn(standin, "runtime: {", "\n    },", ':', true), onPage)
      << "frontend/standin/bridge-standin.js's runtime differs from src/shell/runtime_ops.h";
}

}  // namespace
}  // namespace brimal::shell
