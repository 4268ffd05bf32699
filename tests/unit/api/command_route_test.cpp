// The device command route against a recording Executor and Capturer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "test_server.h"

namespace brimal::api::test {
namespace {

using device::CommandResult;

// The bytes the default Capturer answers with; the screenshot route must pass them on as the reply
// body unchanged. The explicit length of 8 keeps the leading signature bytes exact before the
// plain text is appended.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";
// Refusal texts that the route's replies carry; each check compares the whole body built by
// failureBody, so a changed message fails every case that uses it. This one is the body of each
// 503 caused by a deadline or a cancel.
const std::string kBusy = "设备正在执行其他命令，请稍后重试";
const std::string kPathText = "路径格式为 /{brimal_id}/{station_id}/{command}";
const std::string kQueueText = "queue_timeout 必须是 0 到 86400 之间的秒数，0 表示一直等待";
const std::string kJSONText = "JSON 请求体无效";
// Paired with status 503 when the shared allowance for bodies being read, or for what waiting
// requests keep, says no.
const std::string kBodyBusyText = "正在读取的请求体过多，请稍后重试";

// One Executor call as the fake saw it. It is recorded only after the fake's action has returned,
// so a call that is still blocked is not visible yet.
struct ExecCall {
  std::string machineId;
  int station = 0;
  std::string command;
  Params params;
  // Empty when the request's context has no deadline, which a zero queue timeout must produce.
  std::optional<TimePoint> deadline;
  // Taken from ctx.err() at the moment the action returned. This shows whether the route's context
  // was cancelled or had timed out while the call ran.
  brimal::Error endedWith;  // the context's error when the fake's action returned
};

// The Capturer's arguments only; no context and no parameters are kept, so equality covers exactly
// these fields.
struct CaptureCall {
  std::string machineId;
  int station = 0;
  Duration queueTimeout{};
  bool useCurrentPreview = false;
  bool home = false;
};

// Needed so EXPECT_EQ can compare vectors of CaptureCall.
bool operator==(const CaptureCall& a, const CaptureCall& b) {
  return a.machineId == b.machineId && a.station == b.station && a.queueTimeout == b.queueTimeout &&
         a.useCurrentPreview == b.useCurrentPreview && a.home == b.home;
}

// Lets gtest print a mismatching call readably. The queue timeout is shown as a raw count of
// nanoseconds.
std::ostream& operator<<(std::ostream& os, const CaptureCall& c) {
  return os << c.machineId << "/" << c.station << " queue=" << c.queueTimeout.count()
            << "ns preview=" << c.useCurrentPreview << " home=" << c.home;
}

// The default success answer. resultBody gives the exact JSON the route must write for it.
CommandResult okResult(int station, const std::string& action) {
  CommandResult r;
  r.ok = true;
  r.action = action;
  r.deviceId = "ABC1";
  r.stationId = station;
  r.message = "执行成功";
  r.data = {{"firmware", "OK"}};
  return r;
}

// Records every call of both entries and answers as told (a plain success
// unless an action is set).
class Fakes {
 public:
  using ExecAction = std::function<Result<CommandResult>(const Context&)>;
  using CaptureAction = std::function<Result<std::string>(const Context&)>;

  // The lambda captures `this`, so the Fakes object must outlive the server. RouteServer declares
  // `fakes` before `server`, which makes it constructed first and destroyed last.
  Executor executor() {
    return [this](const Context& ctx, const std::string& id, int station, const std::string& command,
                  const Params& params) -> Result<CommandResult> {
      // The action is copied under the lock and run without it. An action that blocks, as the
      // budget test's does, therefore holds up neither other calls nor onExecute.
      ExecAction act;
      {
        std::lock_guard lock(mu_);
        act = execAction_;
      }
      // With no action set, the command word is lowered. For example, POST /ABC1/3/home answers
      // with action "home".
      auto out = act ? act(ctx) : Result<CommandResult>(okResult(station, asciiLower(command)));
      std::lock_guard lock(mu_);
      // Recorded after the answer is known, under the lock again, so takeExec and waitExec never
      // see a half-finished call.
      execCalls_.push_back({id, station, command, params, ctx.deadline(), ctx.err()});
      // Wakes waitExec. Capturer calls do not notify, so waitExec waits for Executor calls only.
      cv_.notify_all();
      return out;
    };
  }
  Capturer capturer() {
    return [this](const Context& ctx, const std::string& id, int station, Duration queueTimeout, bool preview,
                  bool home) -> Result<std::string> {
      CaptureAction act;
      {
        std::lock_guard lock(mu_);
        act = captureAction_;
      }
      // With no action set, every screenshot succeeds with kPNG.
      auto out = act ? act(ctx) : Result<std::string>(kPNG);
      std::lock_guard lock(mu_);
      captureCalls_.push_back({id, station, queueTimeout, preview, home});
      return out;
    };
  }

  // Passing nullptr restores the default answer. A call already running keeps the copy of the
  // action it took.
  void onExecute(ExecAction act) {
    std::lock_guard lock(mu_);
    execAction_ = std::move(act);
  }
  void onCapture(CaptureAction act) {
    std::lock_guard lock(mu_);
    captureAction_ = std::move(act);
  }
  // Hands over and empties the record, so each check sees only the calls made since the last take.
  std::vector<ExecCall> takeExec() {
    std::lock_guard lock(mu_);
    return std::exchange(execCalls_, {});
  }
  std::vector<CaptureCall> takeCapture() {
    std::lock_guard lock(mu_);
    return std::exchange(captureCalls_, {});
  }
  // Waits until an Executor call has returned.
  std::optional<ExecCall> waitExec(Duration timeout) {
    std::unique_lock lock(mu_);
    // Returns nullopt if no call arrives within `timeout`. Otherwise it removes the oldest call,
    // leaving any later ones for the next take.
    if (!cv_.wait_for(lock, timeout, [&] { return !execCalls_.empty(); })) return std::nullopt;
    ExecCall c = execCalls_.front();
    execCalls_.erase(execCalls_.begin());
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ExecAction execAction_;
  CaptureAction captureAction_;
  std::vector<ExecCall> execCalls_;
  std::vector<CaptureCall> captureCalls_;
};

// A real Server on an ephemeral loopback port (port 0), wired to one Fakes. It is closed when the
// object goes out of scope; copying is deleted because the executor lambdas point at this object's
// `fakes`.
class RouteServer {
 public:
  // `fakes` is already constructed when the member initialiser calls fakes.executor(), because it
  // is declared before `server`.
  explicit RouteServer(bool withCapturer = true, ServerOptions options = {})
      : server(Server::New("127.0.0.1:0", fakes.executor(), {"1.1.0"}, std::move(options))) {
    // Leaving the Capturer out is how the 503 case for screenshots is made.
    if (withCapturer) server->SetCapturer(fakes.capturer());
    server->Start();
    EXPECT_EQ(server->Error(), "");
  }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;
  ~RouteServer() { server->Close(); }

  int port() const { return server->port(); }

  // Each call opens a fresh connection and reads one reply, so requests never share a connection
  // here. readReply is told whether the method was HEAD, whose reply carries no body.
  HttpReply send(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& headers = {}) {
    RawClient client(port());
    EXPECT_TRUE(client.send(rawRequest(method, target, port(), body, headers)));
    auto reply = client.readReply(method == "HEAD");
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    // On a missing reply the failed EXPECT is reported and an empty HttpReply is returned, so the
    // caller's own checks still run.
    return reply.value_or(HttpReply{});
  }
  HttpReply get(const std::string& target) { return send("GET", target); }
  HttpReply postJSON(const std::string& target, const std::string& body) {
    return send("POST", target, body, "Content-Type: application/json\r\n");
  }

  Fakes fakes;
  std::shared_ptr<Server> server;
};

// The exact text the route writes for okResult: member order, the escaping of the Chinese message
// as raw UTF-8, and the trailing newline all count.
std::string resultBody(int station, const std::string& action) {
  return R"({"ok":true,"action":")" + action + R"(","deviceId":"ABC1","stationId":)" + std::to_string(station) +
         R"(,"message":"执行成功","data":{"firmware":"OK"}})" + "\n";
}

// Each target is sent on its own connection. A case either expects exactly one Executor call with
// the given id, station and command, or a refusal with no call at all.
TEST(CommandRoute, PathsReachTheExecutorOrAreRefused) {
  RouteServer rs;
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    std::string target;
    // Either the call the Executor receives ...
    std::string machineId;
    int station;
    std::string command;
    // ... or a refusal.
    int status = 200;
    std::string message = {};
  } cases[] = {
      {"/ABC1/3/click", "ABC1", 3, "click"},
      {"/api/v1/ABC1/3/click", "ABC1", 3, "click"},
      {"//ABC1/3/click//", "ABC1", 3, "click"},
      // Machine id and command word go on exactly as typed.
      {"/abc1%20/3/CLICK", "abc1 ", 3, "CLICK"},
      {"/api/v1/%E6%9C%BA/3/Home", "\xe6\x9c\xba", 3, "Home"},
      // Station numbers by plain decimal rules; any integer goes on.
      {"/ABC1/05/status", "ABC1", 5, "status"},
      {"/ABC1/+5/status", "ABC1", 5, "status"},
      {"/ABC1/-1/status", "ABC1", -1, "status"},
      {"/ABC1/21/status", "ABC1", 21, "status"},
      // Beyond int: held at its ends, never wrapped (2^32 + 3 is not 3).
      {"/ABC1/4294967299/status", "ABC1", kMax, "status"},
      {"/ABC1/-4294967293/status", "ABC1", kMin, "status"},
      {"/ABC1/9223372036854775807/status", "ABC1", kMax, "status"},
      {"/ABC1/9223372036854775808/status", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1/%205/status", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1/5x/status", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1/+-5/status", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1//status", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1/camera/capture", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1/x/stream.mjpeg", "", 0, "", 400, "station_id 必须是整数"},
      {"/ABC1/21/stream.mjpeg", "", 0, "", 400, "station_id 必须在 0 到 20 之间"},
      // Three segments, or five behind exactly "api" and "v1".
      {"/api/v1/ABC1/3", "", 0, "", 404, kPathText},
      {"/api/v1/ABC1/camera", "", 0, "", 404, kPathText},
      {"/API/v1/ABC1/1/click", "", 0, "", 404, kPathText},
      {"/api/V1/ABC1/1/click", "", 0, "", 404, kPathText},
      {"/v1/api/ABC1/1/click", "", 0, "", 404, kPathText},
      {"/ABC1/3", "", 0, "", 404, kPathText},
      {"/ABC1/3/click/x", "", 0, "", 404, kPathText},
      {"/", "", 0, "", 404, kPathText},
      {"/health/", "", 0, "", 404, kPathText},
      {"/api/v1/ABC1/3/click/extra", "", 0, "", 404, kPathText},
  };
  for (const auto& c : cases) {
    auto reply = rs.get(c.target);
    auto calls = rs.fakes.takeExec();
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << c.target << " " << reply.body;
      ASSERT_EQ(calls.size(), 1u) << c.target;
      EXPECT_EQ(calls[0].machineId, c.machineId) << c.target;
      EXPECT_EQ(calls[0].station, c.station) << c.target;
      EXPECT_EQ(calls[0].command, c.command) << c.target;
      // No query was sent, so the Executor must get no parameters at all.
      EXPECT_EQ(calls[0].params, Params{}) << c.target;
    } else {
      EXPECT_EQ(reply.status, c.status) << c.target;
      EXPECT_EQ(reply.body, failureBody(c.message)) << c.target;
      EXPECT_TRUE(calls.empty()) << c.target;
    }
  }
}

// Method names are matched case by case, so "get" and "Post" are refused like PUT.
TEST(CommandRoute, OnlyGETAndPOSTWhateverThePath) {
  RouteServer rs;
  const std::string methods[] = {"PUT", "DELETE", "PATCH", "get", "Post", "PURGE"};
  for (const auto& method : methods) {
    // Paths that would otherwise be 404 or 400 still get 405, so the method is judged before the
    // path.
    for (const std::string target : {"/ABC1/3/click", "/api/v1/ABC1/3/click", "/x", "/ABC1/x/stream.mjpeg"}) {
      auto reply = rs.send(method, target);
      EXPECT_EQ(reply.status, 405) << method << " " << target;
      EXPECT_EQ(reply.body, failureBody("仅支持 GET 和 POST")) << method << " " << target;
    }
  }
  // HEAD is refused as well; send reads its reply without a body.
  auto head = rs.send("HEAD", "/ABC1/3/click");
  EXPECT_EQ(head.status, 405);
  // Stream paths take GET only, once the station has read.
  auto post = rs.send("POST", "/ABC1/2/stream.mjpeg");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, failureBody("视频流仅支持 GET"));
  EXPECT_TRUE(rs.fakes.takeExec().empty());
  EXPECT_TRUE(rs.fakes.takeCapture().empty());
  // POST runs commands like GET.
  EXPECT_EQ(rs.send("POST", "/ABC1/3/home").body, resultBody(3, "home"));
}

// Query values keep their order and repeats; a key with no "=" gets one empty value; a pair whose
// encoding is broken (%zz) is dropped; and queue_timeout never reaches the Executor.
TEST(CommandRoute, ParametersFromTheQueryAndAJSONBody) {
  RouteServer rs;
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string method, target, headers, body;
    Params want;
  } cases[] = {
      {"GET", "/ABC1/3/click?x=1&y=2&x=3&e=&flag", "", "", {{"x", {"1", "3"}}, {"y", {"2"}}, {"e", {""}}, {"flag", {""}}}},
      {"GET", "/ABC1/3/click?a+b=c%20d&bad=%zz&k=%E5%B7%A5", "", "", {{"a b", {"c d"}}, {"k", {"工"}}}},
      {"POST", "/ABC1/3/click", json, R"({"x":540,"y":1200,"queue_timeout":5})", {{"x", {"540"}}, {"y", {"1200"}}}},
      // Body members replace the query's values of their keys; other keys stay.
      {"POST", "/ABC1/3/click?x=1&x=5&y=7&X=9", json, R"({"x":2})", {{"x", {"2"}}, {"y", {"7"}}, {"X", {"9"}}}},
      {"POST", "/ABC1/3/slide?x=1", json, R"({"control_points":[700,1600,800,1100],"interpolator":{"b":2,"a":"x"}})",
       {{"x", {"1"}}, {"control_points", {"700,1600,800,1100"}}, {"interpolator", {"map[a:x b:2]"}}}},
      {"POST", "/ABC1/3/status", json, R"({"token":null,"x":100000001,"y":1000000,"dur":0.00001})",
       {{"token", {"<nil>"}}, {"x", {"100000001"}}, {"y", {"1000000"}}, {"dur", {"1e-05"}}}},
      // Body members that no station command reads are not passed on; query
      // parameters are.
      {"POST", "/ABC1/3/click?p=1", json, R"({"x":1,"p":2,"q":{"a":[1]},"X":3})", {{"x", {"1"}}, {"p", {"1"}}}},
      {"POST", "/ABC1/3/status?x=1", json, "null", {{"x", {"1"}}}},
      {"POST", "/ABC1/3/status", "Content-Type: application/json; charset=utf-8\r\n", R"({"x":"y"})", {{"x", {"y"}}}},
      {"POST", "/ABC1/3/status", "Content-Type: text/plain; application/json\r\n", R"({"x":"y"})", {{"x", {"y"}}}},
      // Other content types and GET bodies are never read.
      {"POST", "/ABC1/3/status?x=1", "Content-Type: text/plain\r\n", R"({"x":2})", {{"x", {"1"}}}},
      {"POST", "/ABC1/3/status?x=1", "Content-Type: APPLICATION/JSON\r\n", R"({"x":2})", {{"x", {"1"}}}},
      {"POST", "/ABC1/3/status?x=1", "", R"({"x":2})", {{"x", {"1"}}}},
      {"GET", "/ABC1/3/status?x=1", json, R"({"x":2})", {{"x", {"1"}}}},
      {"GET", "/ABC1/3/status?x=1", json, "not json", {{"x", {"1"}}}},
      // Only the first Content-Type counts.
      {"POST", "/ABC1/3/status?x=1", "Content-Type: text/plain\r\n" + json, R"({"x":2})", {{"x", {"1"}}}},
  };
  // Each case expects one Executor call, and its parameters must equal `want` exactly.
  for (const auto& c : cases) {
    auto reply = rs.send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, 200) << c.target << " " << c.body << " " << reply.body;
    auto calls = rs.fakes.takeExec();
    ASSERT_EQ(calls.size(), 1u) << c.target << " " << c.body;
    EXPECT_EQ(calls[0].params, c.want) << c.target << " " << c.body;
  }
}

// The same bodies are refused both on a command and on a screenshot, and nothing runs for any of
// them.
TEST(CommandRoute, MalformedJSONBodiesAreRefusedBeforeAnythingRuns) {
  RouteServer rs;
  const std::string bodies[] = {"", "[1,2]", "{", R"({"x":)", "\"x\"", "7", R"({"x":1e400})", "{x:1}"};
  for (const std::string target : {"/ABC1/3/click?x=1", "/ABC1/3/capture"}) {
    for (const auto& body : bodies) {
      // rawRequest gives a non-empty body its length.
      auto reply = rs.send("POST", target, body,
                           std::string("Content-Type: application/json\r\n") + (body.empty() ? "Content-Length: 0\r\n" : ""));
      EXPECT_EQ(reply.status, 400) << target << " " << body;
      EXPECT_EQ(reply.body, failureBody(kJSONText)) << target << " " << body;
    }
  }
  // A body beyond 32 MiB is refused on its announced length alone.
  RawClient client(rs.port());
  // 33554433 is 32 MiB (33554432) plus one byte. No body bytes are sent, so a reply can only come
  // from judging the header.
  ASSERT_TRUE(client.send(rawRequest("POST", "/ABC1/3/click", rs.port(), "",
                                     "Content-Type: application/json\r\nContent-Length: 33554433\r\n")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, failureBody(kJSONText));
  EXPECT_TRUE(rs.fakes.takeExec().empty());
  EXPECT_TRUE(rs.fakes.takeCapture().empty());
}

// `depth` opening brackets, then as many closing ones. Inside the body's object, nested(63)
// reaches 64 levels, the most allowed.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "0,0,...,0" of about `bytes` bytes.
std::string zeroList(std::size_t bytes) {
  std::string out = "0";
  while (out.size() < bytes) out += ",0";
  return out;
}

// Unused members are parsed but not kept, so a large or numerous one is accepted. Limits on
// nesting and on the number of values apply to the members that are kept.
TEST(CommandRoute, BodiesAreReadWithinBoundsKeepingOnlyWhatCommandsRead) {
  RouteServer rs;
  const std::string text(4 << 20, 'a');
  std::string members = "{";
  for (int i = 0; i < 300000; ++i) members += "\"k" + std::to_string(i) + "\":1,";
  members += R"("x":1,"y":2})";
  struct Case {
    std::string what, body;
    int status;
    Params want = {};  // what the Executor gets for an accepted body
  } cases[] = {
      {"unused values of any size",
       R"({"zz":[)" + zeroList(8 << 20) + R"(],"x":540,"s":")" + text + R"(","y":1200})", 200,
       {{"x", {"540"}}, {"y", {"1200"}}}},
      {"many unused members", members, 200, {{"x", {"1"}}, {"y", {"2"}}}},
      {"nesting at the limit", R"({"zz":)" + nested(63) + R"(,"x":)" + nested(63) + "}", 200,
       {{"x", {std::string(62, '[') + std::string(62, ']')}}}},
      {"nesting beyond it, unused", R"({"zz":)" + nested(64) + R"(,"x":1})", 400},
      {"nesting beyond it, kept", R"({"x":)" + nested(64) + "}", 400},
      {"a kept member of 10000 values", R"({"control_points":[)" + zeroList(19996) + "]}", 200,
       {{"control_points", {zeroList(19996)}}}},
      {"a kept member of more", R"({"control_points":[)" + zeroList(19998) + "]}", 400},
      // Refused at their first byte; small enough that the rest is skipped
      // and the connection kept.
      {"a list", "[" + zeroList(200000) + "]", 400},
      {"a text", "\"" + std::string(200000, 'a') + "\"", 400},
  };
  // Accepted bodies must reach the Executor with `want`; refused ones must carry the JSON refusal
  // text and cause no call.
  for (const auto& c : cases) {
    auto reply = rs.postJSON("/ABC1/3/click", c.body);
    auto calls = rs.fakes.takeExec();
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 200) {
      ASSERT_EQ(calls.size(), 1u) << c.what;
      EXPECT_EQ(calls[0].params, c.want) << c.what;
    } else {
      EXPECT_EQ(reply.body, failureBody(kJSONText)) << c.what;
      EXPECT_TRUE(calls.empty()) << c.what;
    }
  }
}

// The head of a command request announcing a 30 MiB JSON body, and its first bytes.
std::string bodyStart(int port, const std::string& first) {
  return "POST /ABC1/3/click HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(30 << 20) + "\r\n\r\n" + first;
}

TEST(CommandRoute, RefusalsComeBeforeTheRestOfTheBody) {
  ServerOptions options;
  // Stall timeout set very long.
  options.limits.bodyStallTimeout = 10min;  // a server that waited for the rest would not answer
  // A 1 MiB budget for bodies being read. The 800 KiB kept text is held about twice while it is
  // read, roughly 1.6 MiB, so it is refused with 503 rather than 400.
  options.limits.commandBodyBudget = 1 << 20;
  RouteServer rs(true, options);
  struct Case {
    std::string what, first;
    int status;
    std::string message;
  } cases[] = {
      {"a list", "[0,0,0,", 400, kJSONText},
      {"a text", " \"abc", 400, kJSONText},
      {"a number", "\n1234", 400, kJSONText},
      {"nesting too deep", R"({"zz":)" + std::string(65, '['), 400, kJSONText},
      {"a kept text beyond the budget", R"({"token":")" + std::string(800 << 10, 'a'), 503, kBodyBusyText},
  };
  for (const auto& c : cases) {
    RawClient client(rs.port());
    ASSERT_TRUE(client.send(bodyStart(rs.port(), c.first))) << c.what;
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    EXPECT_EQ(reply->body, failureBody(c.message)) << c.what;
    // The rest of the body was never read, so the connection cannot carry another request and must
    // be closed.
    EXPECT_EQ(reply->header("Connection"), "close") << c.what;
  }
  // None of the refused requests reached the Executor.
  EXPECT_TRUE(rs.fakes.takeExec().empty());
}

// The head of a command request with a JSON body of `length` bytes.
std::string jsonHead(int port, std::size_t length) {
  // Only the head is built; the caller sends as much of the body as it wants, and when.
  return "POST /ABC1/3/click HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(CommandRoute, BodiesBeingReadShareOneBudgetAndWaitingRequestsKeepWithinAnother) {
  ServerOptions options;
  // 4 MiB for all bodies being read at once; 1 MiB for what requests waiting in the Executor keep
  // together.
  options.limits.commandBodyBudget = 4 << 20;
  options.limits.commandKeptBudget = 1 << 20;
  options.limits.bodyStallTimeout = 10min;  // the blank body below waits while the rest runs
  RouteServer rs(true, options);
  // The kept and unused bodies hold 700 KiB of text each.
  const std::string token(700 << 10, 'a');
  const std::string kept = R"({"token":")" + token + R"("})";
  const std::string unused = R"({"zz":")" + std::string(700 << 10, 'b') + R"(","x":1})";

  // A request waits for its machine with a 700 KiB text that it keeps.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks until `release` is set, so the request keeps its 700 KiB token for as long as the cases
  // below run.
  rs.fakes.onExecute([&entered, released](const Context&) -> Result<CommandResult> {
    entered.set_value();
    released.wait();
    return okResult(3, "click");
  });
  // Run on another thread because the reply only comes once the fake is released.
  auto waiting = std::async(std::launch::async, [&] { return rs.postJSON("/ABC1/3/click", kept); });
  // The request is known to be inside the Executor before any case runs.
  ASSERT_EQ(entered.get_future().wait_for(kReplyWait), std::future_status::ready);
  // Later requests get the default answer at once. The blocked call keeps its own copy of the
  // action.
  rs.fakes.onExecute(nullptr);

  // What it keeps takes nothing from the bodies being read; beyond its own
  // allowance it counts against what waiting requests keep together.
  struct Case {
    std::string what, body;
    int status;
  } cases[] = {
      {"an unused text that needs most of the reading budget", unused, 200},
      {"a small command", R"({"x":1})", 200},
      {"a kept text within a request's allowance", R"({"token":")" + std::string(60 << 10, 'c') + R"("})", 200},
      {"a second large kept text", kept, 503},
  };
  for (const auto& c : cases) {
    auto reply = rs.postJSON("/ABC1/3/click", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 503) {
      EXPECT_EQ(reply.body, failureBody(kBodyBusyText)) << c.what;
    }
  }
  release.set_value();
  EXPECT_EQ(waiting.get().status, 200);
  // Once the waiting request has been answered, the same body fits again.
  EXPECT_EQ(rs.postJSON("/ABC1/3/click", kept).status, 200);  // its keeping ended with it
  // Clears the calls so far, so that only the calls below are checked at the end.
  rs.fakes.takeExec();

  // Blank space costs nothing to hold: a client that sent megabytes of it and
  // stopped holds up no one.
  const std::string blankBody = "{\"x\":1," + std::string(3 << 20, ' ') + "\"y\":2}";
  RawClient blank(rs.port());
  // All but the last seven bytes are sent: one blank and "y":2}. The body stays open through the
  // loop while it holds about 3 MiB of blanks.
  ASSERT_TRUE(blank.send(jsonHead(rs.port(), blankBody.size()) + blankBody.substr(0, blankBody.size() - 7)));
  // A client that stopped in the middle of a large text holds its share
  // until it goes on: a body that needs more is refused part way, a small
  // one is not, and the stalled one is read once it goes on.
  bool shown = false;
  // For the server to read the stalled body that far before the other comes;
  // longer each time round on a slow machine.
  Duration readTime = 50ms;
  // Retried until the refusal is seen or kReplyWait has passed. The pause doubles each round up to
  // 2s: 50, 100, 200 ms and so on to 1600 ms, then 2s.
  for (auto until = Clock::now() + kReplyWait; !shown && Clock::now() < until; readTime = std::min<Duration>(2 * readTime, 2s)) {
    // Drops the calls of an earlier round, so only the last round's calls remain at the end.
    rs.fakes.takeExec();
    RawClient stalled(rs.port());
    // Stops 650 KiB into the roughly 700 KiB unused body, in the middle of its text.
    ASSERT_TRUE(stalled.send(jsonHead(rs.port(), unused.size()) + unused.substr(0, 650 << 10)));
    std::this_thread::sleep_for(readTime);
    auto refused = rs.postJSON("/ABC1/3/click", unused);
    // The second body finished before the stalled one had taken its share, so there was nothing to
    // refuse; the round is tried again.
    if (refused.status != 503) continue;  // the other body came first after all: again
    EXPECT_EQ(refused.body, failureBody(kBodyBusyText));
    // A small body still fits while the stalled one holds its share.
    EXPECT_EQ(rs.postJSON("/ABC1/3/click", R"({"x":5})").status, 200);
    // The stalled client goes on with the rest of its body.
    ASSERT_TRUE(stalled.send(unused.substr(650 << 10)));
    auto stalledReply = stalled.readReply();
    ASSERT_TRUE(stalledReply.has_value());
    // Both refused at once when each grew while the other held: again.
    shown = stalledReply->status == 200;
  }
  EXPECT_TRUE(shown);
  // Sends the last seven bytes; the blank body, held open all along, must now succeed.
  ASSERT_TRUE(blank.send(blankBody.substr(blankBody.size() - 7)));
  auto blankReply = blank.readReply();
  ASSERT_TRUE(blankReply.has_value());
  EXPECT_EQ(blankReply->status, 200);
  std::vector<Params> got;
  for (const auto& call : rs.fakes.takeExec()) got.push_back(call.params);
  std::sort(got.begin(), got.end());
  // Sorted because the order in which calls arrive is not fixed. The three expected calls come
  // from the stalled body, the blank body and the small one; every refused body caused no call.
  EXPECT_EQ(got, (std::vector<Params>{{{"x", {"1"}}}, {{"x", {"1"}}, {"y", {"2"}}}, {{"x", {"5"}}}}));
}

TEST(CommandRoute, ChunkedBodiesAndExpectContinue) {
  ServerOptions options;
  // A 64-byte body limit that counts the chunk contents.
  options.limits.commandBodyLimit = 64;
  RouteServer rs(true, options);
  auto chunked = [&](const std::vector<std::string>& chunks) {
    std::string raw = "POST /ABC1/3/click HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk's size is written in hex, as chunked encoding requires.
    for (const auto& c : chunks) raw += strformat("%zx\r\n", c.size()) + c + "\r\n";
    return raw + "0\r\n\r\n";
  };
  struct Case {
    std::vector<std::string> chunks;
    int status;
    Params want = {};
  } cases[] = {
      {{"{\"x\":", "540,\"zz\":[1", "]}"}, 200, {{"x", {"540"}}}},
      {{"{\"x\":1}", std::string(57, ' ')}, 200, {{"x", {"1"}}}},  // 64 bytes: at the limit
      {{"{\"x\":1}", std::string(58, ' ')}, 400},
      {{"[1,", "2]"}, 400},
  };
  for (const auto& c : cases) {
    RawClient client(rs.port());
    ASSERT_TRUE(client.send(chunked(c.chunks)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << c.chunks[0];
    auto calls = rs.fakes.takeExec();
    if (c.status == 200) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].params, c.want);
    } else {
      EXPECT_EQ(reply->body, failureBody(kJSONText));
      EXPECT_TRUE(calls.empty());
    }
  }
  // A client that waits for "100 Continue" before it sends the body.
  RawClient waiting(rs.port());
  // Content-Length 7 is the length of {"x":5}, which is sent only after the interim reply.
  ASSERT_TRUE(waiting.send("POST /ABC1/3/click HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n"));
  // readHead reads just the head of the interim 100 reply.
  auto interim = waiting.readHead();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(waiting.send(R"({"x":5})"));
  auto answered = waiting.readReply();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 200);
  auto calls = rs.fakes.takeExec();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, (Params{{"x", {"5"}}}));

  // The unread rest of a small refused body is skipped: the connection goes on.
  RawClient client(rs.port());
  // The refused body is small and fully sent, so the server skips it and keeps the connection for
  // the next request.
  ASSERT_TRUE(client.send(rawRequest("POST", "/ABC1/3/click", rs.port(), "[1,2,3]", "Content-Type: application/json\r\n")));
  auto refused = client.readReply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  ASSERT_TRUE(client.send(rawRequest("GET", "/ABC1/3/status", rs.port())));
  auto next = client.readReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, resultBody(3, "status"));
}

TEST(CommandRoute, QueueTimeout) {
  RouteServer rs;
  struct Case {
    std::string value;  // query-encoded
    Duration want;
  } accepted[] = {
      {"", 0s}, {"%20%20", 0s}, {"0", 0s}, {"%207%20", 7s}, {"0.25", 250ms}, {"86400", 86400s}, {"1e-9", 1ns},
  };
  for (const auto& c : accepted) {
    const std::string query = "?x=1&queue_timeout=" + c.value;
    // A screenshot hands the duration to the Capturer as it is.
    auto shot = rs.get("/ABC1/3/capture" + query);
    EXPECT_EQ(shot.status, 200) << c.value;
    // The Capturer gets the parsed duration as it is, including zero.
    EXPECT_EQ(rs.fakes.takeCapture(), (std::vector<CaptureCall>{{"ABC1", 3, c.want, false, false}})) << c.value;

    // A command gets a context whose deadline is the queue timeout after the
    // request came in, or no deadline at all.
    const auto sent = Clock::now();
    auto reply = rs.get("/ABC1/3/click" + query);
    const auto answered = Clock::now();
    EXPECT_EQ(reply.status, 200) << c.value;
    auto calls = rs.fakes.takeExec();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params, (Params{{"x", {"1"}}})) << c.value;
    if (c.want == Duration::zero()) {
      // A zero timeout means waiting without limit, so the context has no deadline.
      EXPECT_FALSE(calls[0].deadline.has_value()) << c.value;
    } else {
      ASSERT_TRUE(calls[0].deadline.has_value()) << c.value;
      EXPECT_GE(*calls[0].deadline, sent + c.want) << c.value;
      EXPECT_LE(*calls[0].deadline, answered + c.want) << c.value;
    }
  }
  // From a JSON body as well.
  auto fromBody = rs.postJSON("/ABC1/3/capture", R"({"queue_timeout":0.5})");
  EXPECT_EQ(fromBody.status, 200);
  EXPECT_EQ(rs.fakes.takeCapture(), (std::vector<CaptureCall>{{"ABC1", 3, 500ms, false, false}}));

  const std::string refused[] = {"86400.5", "-1", "abc", "NaN", "Inf", "-0.5", "0x10", "1e400", "5s"};
  for (const auto& v : refused) {
    // "CAPTURE" still reaches the screenshot route, since command words there match in any case.
    for (const std::string word : {"click", "capture", "CAPTURE"}) {
      auto reply = rs.get("/ABC1/3/" + word + "?queue_timeout=" + v);
      EXPECT_EQ(reply.status, 400) << word << " " << v;
      EXPECT_EQ(reply.body, failureBody(kQueueText)) << word << " " << v;
    }
  }
  // A queue_timeout from the body is refused the same way, and nothing runs.
  auto bodyRefused = rs.postJSON("/ABC1/3/click", R"({"queue_timeout":"abc"})");
  EXPECT_EQ(bodyRefused.body, failureBody(kQueueText));
  EXPECT_TRUE(rs.fakes.takeExec().empty());
  EXPECT_TRUE(rs.fakes.takeCapture().empty());
}

TEST(CommandRoute, ScreenshotFlags) {
  RouteServer rs;
  // home takes 0 or 1 and true or false in any case, with blanks trimmed. use_current_preview is
  // on only for exactly "1". For both, the first value counts. Any other home value, or both flags
  // set together, is refused with 400.
  struct Case {
    std::string query;
    bool preview, home;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"", false, false, ""},
      {"?home=TRUE", false, true, ""},
      {"?home=%20true%20", false, true, ""},
      {"?home=1", false, true, ""},
      {"?home=0&home=1", false, false, ""},
      {"?home=False", false, false, ""},
      {"?use_current_preview=1", true, false, ""},
      {"?use_current_preview=1&use_current_preview=0", true, false, ""},
      {"?use_current_preview=true", false, false, ""},
      {"?use_current_preview=01", false, false, ""},
      {"?use_current_preview=%201", false, false, ""},
      {"?use_current_preview=1&home=0", true, false, ""},
      {"?home=yes", false, false, "home 仅支持 0 或 1"},
      {"?home=2&use_current_preview=1", false, false, "home 仅支持 0 或 1"},
      {"?use_current_preview=1&home=1", false, false, "当前校准预览不支持同时归零"},
  };
  for (const auto& c : cases) {
    auto reply = rs.get("/ABC1/4/capture" + c.query);
    auto calls = rs.fakes.takeCapture();
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.status, 200) << c.query;
      EXPECT_EQ(calls, (std::vector<CaptureCall>{{"ABC1", 4, 0s, c.preview, c.home}})) << c.query;
    } else {
      EXPECT_EQ(reply.status, 400) << c.query;
      EXPECT_EQ(reply.body, failureBody(c.refusal)) << c.query;
      EXPECT_TRUE(calls.empty()) << c.query;
    }
  }
  // The flags may come from a JSON body too; the command word in any case.
  EXPECT_EQ(rs.postJSON("/ABC1/4/Capture", R"({"home":true})").status, 200);
  EXPECT_EQ(rs.fakes.takeCapture(), (std::vector<CaptureCall>{{"ABC1", 4, 0s, false, true}}));
  EXPECT_EQ(rs.postJSON("/ABC1/4/capture", R"({"use_current_preview":1})").status, 200);
  EXPECT_EQ(rs.fakes.takeCapture(), (std::vector<CaptureCall>{{"ABC1", 4, 0s, true, false}}));
  EXPECT_TRUE(rs.fakes.takeExec().empty());
}

TEST(CommandRoute, ScreenshotReply) {
  RouteServer rs;
  rs.fakes.onCapture([](const Context&) -> Result<std::string> {
    // The 5 ms pause makes the reported capture time at least 5.0.
    std::this_thread::sleep_for(5ms);
    return kPNG;
  });
  // Id and station are given as typed; the station "05" reaches the Capturer as 5.
  auto reply = rs.get("/api/v1/abc1/05/capture");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kPNG);
  EXPECT_EQ(rs.fakes.takeCapture(), (std::vector<CaptureCall>{{"abc1", 5, 0s, false, false}}));
  EXPECT_EQ(reply.header("Content-Type"), "image/png");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("Content-Disposition"), "inline; filename=brimal-abc1-station-5.png");
  const std::string timing = reply.header("Server-Timing");
  ASSERT_TRUE(startsWith(timing, "capture;dur=")) << timing;
  // Removes the 12 characters of "capture;dur=", leaving the milliseconds.
  const std::string ms = timing.substr(12);
  ASSERT_GE(ms.size(), 4u);
  // The time has exactly two decimals: the '.' is third from the end.
  EXPECT_EQ(ms[ms.size() - 3], '.') << timing;
  EXPECT_GE(std::stod(ms), 5.0) << timing;
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  // The four headers in their order.
  std::vector<std::string> order;
  // Collects only these four headers, in the order they appear in the reply.
  for (const auto& [name, value] : reply.headers) {
    for (const char* h : {"Content-Type", "Server-Timing", "Cache-Control", "Content-Disposition"}) {
      if (name == h) order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "Server-Timing", "Cache-Control", "Content-Disposition"}));
}

TEST(CommandRoute, ScreenshotFileNameIsOneSafeToken) {
  RouteServer rs;
  struct Case {
    std::string path, id, disposition;
  } cases[] = {
      {"/abc1/05/capture", "abc1", "inline; filename=brimal-abc1-station-5.png"},
      {"/A1B2.c_d-E/3/capture", "A1B2.c_d-E", "inline; filename=brimal-A1B2.c_d-E-station-3.png"},
      // A quote and a second parameter stay inside the one name.
      {"/a%22;%20filename=%22evil.exe/3/capture", "a\"; filename=\"evil.exe",
       "inline; filename=brimal-a___filename__evil.exe-station-3.png"},
      {"/ab%0D%0AX-Injected:%201%00/-7/capture", std::string("ab\r\nX-Injected: 1\0", 18),
       "inline; filename=brimal-ab__X-Injected__1_-station--7.png"},
      // One "_" for each character beyond ASCII, and for each invalid byte.
      {"/%E5%B7%A5%E4%BD%8D%FF%5C/1/capture", "工位\xff\\", "inline; filename=brimal-____-station-1.png"},
  };
  // Each byte outside the allowed set becomes '_'. For example, the two three-byte characters,
  // \xff and the backslash give four underscores.
  for (const auto& c : cases) {
    auto reply = rs.get(c.path);
    ASSERT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.header("Content-Disposition"), c.disposition) << c.path;
    // The encoded CR LF must not start a header line of its own.
    EXPECT_FALSE(reply.has("X-Injected"));
    // The Capturer still gets the machine id exactly as typed.
    auto calls = rs.fakes.takeCapture();
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].machineId, c.id) << c.path;
  }
}

TEST(CommandRoute, WithoutACapturerScreenshotsAre503) {
  RouteServer rs(/*withCapturer=*/false);
  auto reply = rs.get("/ABC1/3/capture");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, failureBody("摄像头截图服务尚未就绪"));
  // Flags are judged first.
  EXPECT_EQ(rs.get("/ABC1/3/capture?home=yes").status, 400);
  EXPECT_TRUE(rs.fakes.takeExec().empty());
}

TEST(CommandRoute, OutcomesBecomeStatuses) {
  RouteServer rs;
  // A result with ok false becomes 409, with the full result JSON as the body.
  CommandResult refused = okResult(2, "click");
  refused.ok = false;
  refused.message = "ERR 5";
  refused.data = {{"firmware", "ERR 5"}};
  const brimal::Error lineFailure("设备响应超时");
  // An Error alone becomes 400 with its text. A Result that holds both a result and an error takes
  // the error. Deadline and cancel errors, even wrapped twice, become 503 with the busy text.
  struct Case {
    Result<CommandResult> outcome;
    int status;
    std::string body;
  } cases[] = {
      {okResult(2, "click"), 200, resultBody(2, "click")},
      {refused, 409,
       R"({"ok":false,"action":"click","deviceId":"ABC1","stationId":2,"message":"ERR 5","data":{"firmware":"ERR 5"}})"
       "\n"},
      {Result<CommandResult>(brimal::Error("机器 ABC1 未连接")), 400, failureBody("机器 ABC1 未连接")},
      {Result<CommandResult>(refused, lineFailure), 400, failureBody("设备响应超时")},
      {Result<CommandResult>(brimal::Error("a <b> & c")), 400,
       R"({"message":"a \u003cb\u003e \u0026 c","ok":false})" "\n"},
      {Result<CommandResult>(errDeadlineExceeded()), 503, failureBody(kBusy)},
      {Result<CommandResult>(errCanceled()), 503, failureBody(kBusy)},
      {Result<CommandResult>(brimal::Error::wrap("等待设备", brimal::Error::wrap("gate", errDeadlineExceeded()))), 503,
       failureBody(kBusy)},
  };
  for (const auto& c : cases) {
    // `c` is captured by reference; this is valid because the action runs during rs.get in the
    // same iteration.
    rs.fakes.onExecute([&](const Context&) { return c.outcome; });
    auto reply = rs.get("/ABC1/2/click");
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    // Failures and results alike are sent as UTF-8 JSON.
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  }
  // Drops the calls made by these cases.
  rs.fakes.takeExec();

  struct CaptureCase {
    brimal::Error err;
    int status;
    std::string message = {};
  } captureCases[] = {
      {brimal::Error("截图超时"), 400, "截图超时"},
      {errCanceled(), 503, kBusy},
      {brimal::Error::wrap("归零失败", errDeadlineExceeded()), 503, kBusy},
  };
  for (const auto& c : captureCases) {
    rs.fakes.onCapture([&](const Context&) { return Result<std::string>(c.err); });
    auto reply = rs.get("/ABC1/2/capture");
    EXPECT_EQ(reply.status, c.status) << c.message;
    EXPECT_EQ(reply.body, failureBody(c.message));
    // A failed screenshot sends no file name header.
    EXPECT_FALSE(reply.has("Content-Disposition"));
  }
}

TEST(CommandRoute, AWaitThatRunsPastTheQueueTimeoutIs503) {
  RouteServer rs;
  // The machine's turn never comes: the fake waits for its context.
  rs.fakes.onExecute([](const Context& ctx) -> Result<CommandResult> {
    // Ends only when the context does, so the route's own deadline decides the outcome.
    if (brimal::Error e = ctx.waitFor(30s)) return e;
    return brimal::Error("the context never ended");
  });
  // A 0.2s queue timeout gives a 200 ms deadline, long before the fake's 30s.
  auto reply = rs.get("/ABC1/1/click?queue_timeout=0.2");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, failureBody(kBusy));
  auto calls = rs.fakes.takeExec();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].endedWith.same(errDeadlineExceeded()));
}

TEST(CommandRoute, AClientThatGoesAwayEndsTheWait) {
  // The client's hang-up must cancel the wait, both with no queue timeout and with a 100s one.
  for (const std::string query : {"", "?queue_timeout=100"}) {
    // A new server for each query, so a blocked call from an earlier round cannot affect this one.
    RouteServer rs;
    rs.fakes.onExecute([](const Context& ctx) -> Result<CommandResult> {
      if (brimal::Error e = ctx.waitFor(30s)) return e;
      return brimal::Error("the context never ended");
    });
    {
      RawClient client(rs.port());
      ASSERT_TRUE(client.send(rawRequest("GET", "/ABC1/1/click" + query, rs.port())));
      // Gone before any answer.
    }
    // No reply is ever read, so the call is waited for directly; it is recorded once the fake
    // returns after the cancel.
    auto call = rs.fakes.waitExec(30s);
    ASSERT_TRUE(call.has_value()) << query;
    EXPECT_TRUE(call->endedWith.same(errCanceled())) << query << ": " << call->endedWith.text();
  }
}

}  // namespace
}  // namespace brimal::api::test
