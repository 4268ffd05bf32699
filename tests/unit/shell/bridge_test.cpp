/*
 * Exercises Bridge, which maps an object name and a method name to a bound function that takes the
 * raw argument text and returns a BridgeReply. call looks the pair up by exact case and turns a
 * thrown exception into a Failed reply prefixed "internal error: ". An unknown object or method
 * gives BadCall instead. Binding the same pair again replaces it, and objects lists each object's
 * methods sorted. callAsync runs calls off the caller's thread and delivers every reply, BadCall
 * included, through its callback.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brimal::shell {
namespace {

using Kind = BridgeReply::Kind;

// Three methods go on App and one on PreviewApp; ObjectsListsMethodsSorted expects exactly this
// shape.
Bridge echoBridge() {
  Bridge b;
  b.bind("App", "Echo", [](const std::string& args) { return BridgeReply{Kind::Ok, args}; });
  b.bind("App", "Fail", [](const std::string&) { return BridgeReply{Kind::Failed, "不行"}; });
  b.bind("App", "Throw", [](const std::string&) -> BridgeReply { throw std::runtime_error("boom"); });
  b.bind("PreviewApp", "GetPreviewConfig", [](const std::string&) { return BridgeReply{Kind::Ok, "{}"}; });
  return b;
}

TEST(Bridge, CallsReachTheBoundMethodOrAreRefused) {
  // Object names match by exact case: "app" is unknown while "App" exists, and an empty object
  // name is reported as unknown with nothing after the space.
  const Bridge b = echoBridge();
  struct Case {
    std::string object, method, args;
    Kind kind;
    std::string body;
  } cases[] = {
      {"App", "Echo", "[1,\"a\"]", Kind::Ok, "[1,\"a\"]"},
      {"App", "Fail", "[]", Kind::Failed, "不行"},
      {"App", "Throw", "[]", Kind::Failed, "internal error: boom"},
      {"App", "Nope", "[]", Kind::BadCall, "unknown method App.Nope"},
      {"app", "Echo", "[]", Kind::BadCall, "unknown object app"},
      {"", "", "[]", Kind::BadCall, "unknown object "},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.object, c.method, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.object << "." << c.method;
    EXPECT_EQ(r.body, c.body) << c.object << "." << c.method;
  }
}

TEST(Bridge, BindingTwiceReplaces) {
  Bridge b = echoBridge();
  b.bind("App", "Echo", [](const std::string&) { return BridgeReply{Kind::Ok, "2"}; });
  EXPECT_EQ(b.call("App", "Echo", "[]").body, "2");
}

TEST(Bridge, ObjectsListsMethodsSorted) {
  const Bridge b = echoBridge();
  std::map<std::string, std::vector<std::string>> want{{"App", {"Echo", "Fail", "Throw"}},
                                                       {"PreviewApp", {"GetPreviewConfig"}}};
  EXPECT_EQ(b.objects(), want);
}

TEST(Bridge, AsyncCallsRunOnThreadsOfTheirOwn) {
  Bridge b;
  // The shared future lets Wait block until the test sets release, which happens only after the
  // second call has been answered.
  std::promise<void> release;
  auto released = release.get_future().share();
  b.bind("App", "Wait", [released](const std::string&) {
    released.wait();
    return BridgeReply{Kind::Ok, "null"};
  });
  b.bind("App", "Id", [](const std::string&) {
    return BridgeReply{Kind::Ok, std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()))};
  });
  std::promise<BridgeReply> first, second;
  b.callAsync("App", "Wait", "[]", [&](BridgeReply r) { first.set_value(std::move(r)); });
  // A second call completes while the first still blocks.
  b.callAsync("App", "Id", "[]", [&](BridgeReply r) { second.set_value(std::move(r)); });
  // Waiting for the second reply while Wait still blocks shows the two calls do not run one after
  // another on a single thread; otherwise this get would never return.
  auto idReply = second.get_future().get();
  // Id answers with a hash of its own thread id, which must differ from the test thread's.
  EXPECT_NE(idReply.body, std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  release.set_value();
  EXPECT_EQ(first.get_future().get().kind, Kind::Ok);
  // Unknown methods are answered through the callback too.
  std::promise<BridgeReply> bad;
  b.callAsync("App", "Nope", "[]", [&](BridgeReply r) { bad.set_value(std::move(r)); });
  // An unknown method is not refused by callAsync itself; its BadCall comes back through the same
  // callback.
  EXPECT_EQ(bad.get_future().get().kind, Kind::BadCall);
}

}  // namespace
}  // namespace brimal::shell
