// The headless test server with --bridge, run as a child process: a test acts
// as the page through the bridge gateway against the real App, and reads the
// page the gateway serves.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/text.h"
#include "harness/bridge_gateway.h"
#include "harness/harness_process.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

namespace brimal::harness_test {
namespace {

using namespace std::chrono_literals;
using api::test::HttpReply;
using api::test::RawClient;
using api::test::rawRequest;
namespace fs = std::filesystem;

// brimal-harness --bridge as a child process; reads its two start lines.
class BridgedHarness {
 public:
  // Expects exactly two lines, in either order: "bridge on …" and either "listening on …" or "api
  // error: …". In the error case apiPort stays 0, and substr(11) drops the 11-character prefix.
  explicit BridgedHarness(const std::vector<std::string>& args) : process_(args) {
    for (int i = 0; i < 2; ++i) {
      const std::string line = process_.readLine();
      const std::string bridgeOn = "bridge on 127.0.0.1:", listeningOn = "listening on 127.0.0.1:";
      if (startsWith(line, bridgeOn)) bridgePort = HarnessProcess::portAfter(line, bridgeOn);
      else if (startsWith(line, listeningOn)) apiPort = HarnessProcess::portAfter(line, listeningOn);
      else if (startsWith(line, "api error: ")) apiError = line.substr(11);
      else ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  // SIGTERM; the exit status, or -1.
  int stop() { return process_.stop(SIGTERM); }

  // POST /call; the reply.
  HttpReply call(const std::string& method, const std::string& args, const std::string& object = "App") {
    // args is JSON text parsed here, so the cases write arguments as JSON literals. ordered_json
    // keeps object, method and args in that order.
    nlohmann::ordered_json body;
    body["object"] = object;
    body["method"] = method;
    body["args"] = nlohmann::ordered_json::parse(args);
    return post("/call", body.dump());
  }
  HttpReply post(const std::string& target, const std::string& body, const std::string& extra = {}) {
    return send(rawRequest("POST", target, bridgePort, body, extra));
  }
  // A fresh connection per request, since the gateway closes after one reply. A failure is
  // recorded and an empty reply returned, so the test goes on.
  HttpReply send(const std::string& request) {
    RawClient c(bridgePort);
    EXPECT_TRUE(c.send(request));
    auto r = c.readReply();
    EXPECT_TRUE(r.has_value()) << request;
    return r.value_or(HttpReply{});
  }

  int bridgePort = 0;
  int apiPort = 0;
  std::string apiError;

 private:
  HarnessProcess process_;
};

// A reader of the gateway's event stream.
class EventStream {
 public:
  // Reads only the reply head. Events are taken one by one by next().
  explicit EventStream(int port) : client_(port) {
    EXPECT_TRUE(client_.send(rawRequest("GET", "/events", port)));
    auto head = client_.readHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    }
  }
  struct Event {
    std::string name, data;
  };
  // The next event; empty name when none came in time.
  Event next() {
    // An event ends at a blank line, and bytes after it stay in buf_ for the next call. Reads poll
    // in 100 ms steps until kWait, and a closed connection ends the wait early with an empty
    // event.
    const auto until = Clock::now() + HarnessProcess::kWait;
    while (Clock::now() < until) {
      auto end = buf_.find("\n\n");
      if (end != std::string::npos) {
        Event e;
        for (auto& line : split(buf_.substr(0, end), "\n")) {
          if (startsWith(line, "event: ")) e.name = line.substr(7);
          if (startsWith(line, "data: ")) e.data = line.substr(6);
        }
        buf_.erase(0, end + 2);
        return e;
      }
      pollfd p{client_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(client_.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  RawClient client_;
  std::string buf_;
};

// Polls every 50 ms. A reply that isn't JSON or has no result just retries.
bool waitDevices(BridgedHarness& h, std::size_t n) {
  const auto until = Clock::now() + HarnessProcess::kWait;
  while (Clock::now() < until) {
    auto r = h.call("ListDevices", "[]");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.contains("result") && j["result"].size() == n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Keeps the lines for station 2, except those ending in "LOCK KEEP", and "USB RELEASE", in log
// order.
std::vector<std::string> stationLines(const sim::SimMachine& m) {
  std::vector<std::string> out;
  for (auto& l : m.lines()) {
    if ((startsWith(l, "STATION 2 ") && !endsWith(l, "LOCK KEEP")) || l == "USB RELEASE") out.push_back(l);
  }
  return out;
}

TEST(BridgeGateway, AScreenshotOverHttpIsAnsweredByThePageThroughTheGateway) {
  sim::SimMachine machine;
  BridgedHarness h({"--listen", "127.0.0.1:0", "--serial", machine.path(), "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  ASSERT_GT(h.apiPort, 0);
  // The device must be listed before a capture of it can be asked for.
  ASSERT_TRUE(waitDevices(h, 1));
  EventStream page(h.bridgePort);
  // Cleared so the station lines compared below begin with this capture.
  machine.clearLog();

  // Built with an explicit length, so the string holds all 22 bytes of the literal.
  const std::string png("\x89PNG\r\n\x1a\nIHDR-station-2", 22);
  // Run in the background because the capture reply waits until the page answers through the
  // gateway.
  auto shot = std::async(std::launch::async, [&] {
    RawClient c(h.apiPort);
    EXPECT_TRUE(c.send(rawRequest("GET", "/0001/2/capture?home=1&queue_timeout=10000", h.apiPort)));
    return c.readReply().value_or(HttpReply{});
  });
  auto event = page.next();
  ASSERT_EQ(event.name, "camera:capture");
  auto request = nlohmann::json::parse(event.data);
  const std::string id = request.at("requestId");
  EXPECT_EQ(event.data, R"({"requestId":")" + id + R"(","deviceId":"0001","stationId":2,"useCurrentPreview":false})");
  // The station is locked and homed while the page renders.
  EXPECT_EQ(stationLines(machine), (std::vector<std::string>{"STATION 2 LOCK 30000", "STATION 2 HOME"}));

  // The image goes back as a data URL, and the capture reply below must carry exactly its decoded
  // bytes.
  auto answered = h.call("SubmitCameraCapture", "[\"" + id + "\", \"data:image/png;base64," + base64Encode(png) + "\", \"\"]");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "{\"result\":null}\n");
  auto reply = shot.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "image/png");
  EXPECT_EQ(reply.body, png);
  EXPECT_EQ(stationLines(machine), (std::vector<std::string>{"STATION 2 LOCK 30000", "STATION 2 HOME",
                                                             "STATION 2 UNLOCK", "USB RELEASE"}));
  // The same id again: the capture has ended.
  EXPECT_EQ(h.call("SubmitCameraCapture", "[\"" + id + "\", \"data:,\", \"\"]").body,
            "{\"error\":\"截图请求已结束或不存在\"}\n");
  EXPECT_EQ(h.stop(), 0);
}

TEST(BridgeGateway, CallsRefusalsAndTheHeadlessShell) {
  // Named per process id, so parallel runs don't share the folder.
  const fs::path dir = fs::temp_directory_path() / ("brimal-gateway-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "saved");
  const fs::path log = dir / "launches.log";
  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0", "--save-dir", (dir / "saved").string(),
                    "--launch-log", log.string()});
  ASSERT_GT(h.bridgePort, 0);
  ASSERT_GT(h.apiPort, 0);
  const std::string port = std::to_string(h.apiPort);
  // The first bad OpenStationPreview call has the right number of arguments and so gets 200 with
  // an error. The three-argument call fails at the bridge and gets 400, like the unknown method.
  struct Case {
    std::string method, args;
    int status;
    std::string body;
  } cases[] = {
      {"GetAppStatus", "[]", 200, R"({"result":{"apiAddress":"http://127.0.0.1:)" + port + R"(","version":"1.1.0"}})"},
      {"ListDevices", "[]", 200, R"({"result":[]})"},
      {"GetCameraGain", R"(["cam"])", 200,
       R"({"result":{"supported":false,"automatic":false,"value":0,"min":0,"max":0,"step":0,"default":0}})"},
      {"OpenStationPreview", R"([" ", 1, 10, 10])", 200, R"({"error":"设备 ID 不能为空"})"},
      {"OpenStationPreview", R"(["A1", 1, 10])", 400, R"({"error":"OpenStationPreview takes 4 arguments, got 3"})"},
      {"OpenStationPreview", R"([" A1 ", 3, 1080, 2340])", 200, R"({"result":null})"},
      {"OpenAllStationPreviews", R"(["A1", [{"id": 3, "width": 8, "height": 6}, {"id": 1, "width": 4, "height": 3}]])",
       200, R"({"result":null})"},
      {"SaveCameraPreview", R"(["data:image/png;base64,aGk=", "shot.png"])", 200, R"({"result":null})"},
      {"SaveCameraPreview", R"(["data:image/png;base64,aGk=", "../escape.png"])", 200,
       R"({"error":"headless save dialog: unusable file name ../escape.png"})"},
      {"SaveCameraPreview", R"(["data:image/png;base64,aGk=", "cut\u0000.png"])", 200, R"({"error":"截图文件名无效"})"},
      {"Nope", "[]", 400, R"({"error":"unknown method App.Nope"})"},
  };
  // Every JSON reply, errors included, ends in a newline and has the JSON content type.
  for (const auto& c : cases) {
    auto r = h.call(c.method, c.args);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.args;
    EXPECT_EQ(r.body, c.body + "\n") << c.method << " " << c.args;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  // An unknown object is refused the same way as an unknown method.
  EXPECT_EQ(h.call("ListDevices", "[]", "PreviewApp").body, "{\"error\":\"unknown object PreviewApp\"}\n");

  // Malformed calls and the gateway's own refusals.
  const int bp = h.bridgePort;
  struct Raw {
    std::string request;
    int status;
  } raws[] = {
      {rawRequest("POST", "/call", bp, "not json"), 400},
      {rawRequest("POST", "/call", bp, R"({"object":"App","method":"ListDevices","args":{}})"), 400},
      {rawRequest("POST", "/call", bp, R"({"object":"App"})"), 400},
      {rawRequest("GET", "/call", bp), 405},
      {rawRequest("GET", "/no-such-file.js", bp), 404},
      {"POST /call HTTP/1.1\r\nHost: evil.example:" + std::to_string(bp) + "\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"GET /events HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", 403},
      {rawRequest("POST", "/call", bp, R"({"object":"App","method":"ListDevices","args":[]})",
                  "Origin: https://evil.example\r\n"),
       403},
      {rawRequest("POST", "/call", bp, R"({"object":"App","method":"ListDevices","args":[]})",
                  "Origin: http://localhost:5173\r\n"),
       200},
  };
  for (const auto& r : raws) EXPECT_EQ(h.send(r.request).status, r.status) << r.request;

  std::ifstream launches(log);
  std::stringstream text;
  text << launches.rdbuf();
  // The first preview's device id is logged trimmed, and the wall's stations are logged in id
  // order although they were given as 3 then 1.
  EXPECT_EQ(text.str(),
            "[\"--station-preview\",\"--device-id=A1\",\"--station-id=3\",\"--width=1080\",\"--height=2340\"]\n"
            "[\"--preview-wall\",\"--device-id=A1\",\"--stations=1:4:3,3:8:6\"]\n");
  // The data URL's payload is written to saved/shot.png.
  std::ifstream saved(dir / "saved" / "shot.png");
  std::string bytes;
  std::getline(saved, bytes);
  EXPECT_EQ(bytes, "hi");
  // Neither refused file name left a file behind.
  EXPECT_FALSE(fs::exists(dir / "escape.png"));
  EXPECT_FALSE(fs::exists(dir / "saved" / "cut"));

  auto ops = h.send(rawRequest("GET", "/window-ops", bp));
  // Both save names reached the dialog, the refused "../escape.png" included. The name with a NUL
  // character never did.
  EXPECT_EQ(ops.body, R"(["SaveFileDialog shot.png","SaveFileDialog ../escape.png"])" "\n");
  EXPECT_EQ(h.stop(), 0);
  fs::remove_all(dir);
}

TEST(BridgeGateway, WithoutASaveFolderTheDialogIsCancelledAndAnApiErrorIsReported) {
  // Another program holds the API's port.
  api::test::TakenPort holder;
  // The API is pointed at this port so that it can't listen.
  ASSERT_GT(holder.port(), 0);
  const std::string port = std::to_string(holder.port());

  BridgedHarness h({"--listen", "127.0.0.1:" + port, "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  EXPECT_EQ(h.apiPort, 0);
  // The bind error is reported in the harness's start line and again by GetAppStatus under
  // apiError.
  const std::string listenError = "listen tcp 127.0.0.1:" + port + ": bind: Address already in use";
  EXPECT_EQ(h.apiError, listenError);
  EXPECT_EQ(h.call("GetAppStatus", "[]").body, R"({"result":{"apiAddress":"http://127.0.0.1:)" + port +
                                                   R"(","apiError":")" + listenError + R"(","version":"1.1.0"}})" "\n");
  // A save still answers with a null result when no save folder was given.
  EXPECT_EQ(h.call("SaveCameraPreview", R"(["data:,aGk=", "x.png"])").body, "{\"result\":null}\n");
  EXPECT_EQ(h.stop(), 0);
}

// A bound on waits that take milliseconds when nothing holds them up: far
// beyond any machine's speed, far below a stuck gateway's stall.
constexpr auto kPrompt = 15s;

TEST(BridgeGateway, HostileCallsAreRefusedAndTheGatewayKeepsServing) {
  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  std::string wall;
  // Each entry is 31 characters, so a million of them make a body of about 31 MB. That is under
  // the 64 MiB body limit, so it is the value limit in the JSON reader that refuses it.
  for (int i = 0; i < 1000000; ++i) wall += i ? R"(,{"id":1,"width":2,"height":3})" : R"({"id":1,"width":2,"height":3})";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      // Nesting that would run a recursive writer or reader out of stack.
      {R"({"object":"App","method":"ListDevices","args":[)" + std::string(70000, '[') + std::string(70000, ']') + "]}",
       400, R"({"error":"JSON nested deeper than 64 levels"})"},
      {std::string(70000, '['), 400, R"({"error":"JSON nested deeper than 64 levels"})"},
      // A wall list is refused while it is read, long before its millionth entry.
      {R"({"object":"App","method":"OpenAllStationPreviews","args":["A1",[)" + wall + "]]}", 400,
       R"({"error":"JSON with more than 10000 values"})"},
      {R"({"object":"App","method":"OpenAllStationPreviews","args":["A1",[{"id":1,"width":2}]]})", 200,
       R"({"error":"工位 1 的预览尺寸无效"})"},
  };
  for (const auto& c : cases) {
    auto r = h.post("/call", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.reply + "\n") << c.body.substr(0, 80);
    // After each refusal a plain call is still answered.
    EXPECT_EQ(h.call("ListDevices", "[]").body, "{\"result\":[]}\n");
  }
  EXPECT_EQ(h.stop(), 0);
}

// Sends a call's head announcing `length` body bytes and a first few of them.
std::unique_ptr<RawClient> announceBody(int port, std::size_t length) {
  // Sends only the nine body bytes `{"object"`. The gateway holds the announced length from its
  // body budget while it waits for the rest.
  auto c = std::make_unique<RawClient>(port);
  c->send("POST /call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{\"object\"");
  return c;
}

TEST(BridgeGateway, BodiesBeingReadShareOneByteBudget) {
  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  const int bp = h.bridgePort;
  // 60 MiB is 62,914,560 bytes. Two such bodies fit in the 128 MiB budget, and a third does not.
  constexpr std::size_t kLarge = 60 << 20;
  // 67108865 is one byte over the 64 MiB body limit.
  EXPECT_EQ(h.send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108865\r\n\r\n").status, 413);

  // Two large bodies on their way hold most of the budget: a third is
  // refused at once, before a byte of it is read. Bodies that never complete
  // are dropped after the gateway's read limit, so a round that comes too
  // late on a loaded machine announces both anew.
  std::unique_ptr<RawClient> first, second;
  std::optional<HttpReply> refused;
  // Resetting the old clients first frees their budget once the gateway notices, so each round
  // starts from two fresh bodies.
  for (auto until = Clock::now() + kPrompt; !refused && Clock::now() < until;) {
    first.reset();
    second.reset();
    first = announceBody(bp, kLarge);
    second = announceBody(bp, kLarge);
    auto third = announceBody(bp, kLarge);
    auto r = third->readReply(false, 1s);
    if (r && r->status == 503) refused = r;
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->body, R"({"error":"the gateway is reading other large bodies; try again"})" "\n");
  // A small call still fits in the roughly 8 MiB left.
  EXPECT_EQ(h.call("ListDevices", "[]").status, 200);  // small calls still fit

  // Once they are gone, a large call is read and answered.
  first.reset();
  second.reset();
  // The padding plus about 60 bytes of wrapper stays under the 64 MiB limit.
  const std::string large =
      R"({"object":"App","method":"ListDevices","args":[],"padding":")" + std::string(kLarge - 64, 'x') + "\"}";
  HttpReply answered;
  // Retried until the dropped connections' threads have returned their budget.
  for (auto until = Clock::now() + kPrompt; answered.status != 200 && Clock::now() < until;) {
    answered = h.post("/call", large);
  }
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "{\"result\":[]}\n");
  EXPECT_EQ(h.stop(), 0);
}

TEST(BridgeGateway, EventStreamsThatStopReadingHoldUpNothingAndAreDropped) {
  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  ASSERT_GT(h.apiPort, 0);
  // Ten streams that never read.
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 10; ++i) {
    stuck.push_back(std::make_unique<RawClient>(h.bridgePort));
    ASSERT_TRUE(stuck.back()->send(rawRequest("GET", "/events", h.bridgePort)));
  }
  EventStream page(h.bridgePort);

  // Screenshots of a machine id long enough that each request event is
  // 100 kB: the stuck streams' socket buffers and queues overflow after a
  // dozen or so.
  const std::string id(100000, 'a');
  // In each round the capture waits on the API while the page reads the event and submits. Every
  // wait is bounded by kPrompt, so a gateway blocked by a stuck stream fails the test instead of
  // hanging it.
  auto screenshots = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto shot = std::async(std::launch::async, [&] {
        RawClient c(h.apiPort);
        EXPECT_TRUE(c.send(rawRequest("GET", "/" + id + "/2/capture", h.apiPort)));
        return c.readReply().value_or(HttpReply{});
      });
      auto answered = std::async(std::launch::async, [&] {
        auto event = page.next();
        if (event.name != "camera:capture") return false;
        auto request = nlohmann::json::parse(event.data);
        return h.call("SubmitCameraCapture", "[\"" + request.at("requestId").get<std::string>() + "\", \"data:,aGk=\", \"\"]")
                   .status == 200;
      });
      ASSERT_EQ(answered.wait_for(kPrompt), std::future_status::ready) << "capture " << i;
      EXPECT_TRUE(answered.get());
      ASSERT_EQ(shot.wait_for(kPrompt), std::future_status::ready) << "capture " << i;
      EXPECT_EQ(shot.get().body, "hi");
    }
  };
  // About 4 MB of events per stuck stream is more than a 64 KiB send buffer plus the 1 MiB queue
  // bound can hold.
  screenshots(40);

  // Each stuck stream was dropped: once read, it ends after part of the events.
  for (auto& s : stuck) EXPECT_TRUE(s->closedWithin(kPrompt));
  EXPECT_EQ(h.call("ListDevices", "[]").status, 200);

  // Ten more that stop reading after a few events: their writers wait on
  // full sockets when the gateway is told to stop.
  std::vector<std::unique_ptr<RawClient>> full;
  for (int i = 0; i < 10; ++i) {
    full.push_back(std::make_unique<RawClient>(h.bridgePort));
    ASSERT_TRUE(full.back()->send(rawRequest("GET", "/events", h.bridgePort)));
  }
  // Four events of about 100 kB each are more than the 64 KiB send buffer takes and less than the
  // 1 MiB queue bound, so these streams stay registered.
  screenshots(4);
  // Run in the background, so a stop() hung on those writers fails after kPrompt.
  auto stopped = std::async(std::launch::async, [&] { return h.stop(); });
  ASSERT_EQ(stopped.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
}

TEST(BridgeGateway, EventStreamsBeyondTheMostOpenAtOnceAreRefused) {
  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  // The test uses the default limit of 256.
  const std::size_t most = harness::GatewayLimits{}.maxEventStreams;
  std::vector<std::unique_ptr<EventStream>> open;
  for (std::size_t i = 0; i < most; ++i) open.push_back(std::make_unique<EventStream>(h.bridgePort));
  auto refused = h.send(rawRequest("GET", "/events", h.bridgePort));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"too many event streams are open; try again later"})" "\n");
  EXPECT_EQ(h.call("ListDevices", "[]").status, 200);  // other requests are still served

  // Once one goes away, a new one is taken.
  open.pop_back();
  HttpReply taken;
  // Retried because the freed slot returns only once the gateway notices the closed stream.
  for (auto until = Clock::now() + kPrompt; taken.status != 200 && Clock::now() < until;) {
    RawClient c(h.bridgePort);
    ASSERT_TRUE(c.send(rawRequest("GET", "/events", h.bridgePort)));
    taken = c.readHead().value_or(HttpReply{});
  }
  EXPECT_EQ(taken.status, 200);
  open.clear();
  EXPECT_EQ(h.stop(), 0);
}

// A missing file gives an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, so nested page files can be written directly.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(BridgeGateway, ServesThePageWithTheStandinAndNothingOutsideItsFolder) {
  const fs::path dir = fs::temp_directory_path() / ("brimal-gateway-page-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path page = dir / "page";
  const std::string html = "<!doctype html><html><head><title>t</title></head><body><div id=\"app\"></div></body></html>";
  writeText(page / "index.html", html);
  writeText(page / "assets" / "index.js", "console.log('页面')\n");
  writeText(page / "assets" / "index.css", "body{}\n");
  writeText(page / "assets" / "logo-1a2b.svg", "<svg/>");
  writeText(page / ".hidden", "hidden");
  writeText(dir / "outside" / "secret.txt", "secret");
  // out.txt leads outside the page folder and linked is a whole folder outside it. alias.js stays
  // inside and is served.
  fs::create_symlink("../../outside/secret.txt", page / "assets" / "out.txt");
  fs::create_symlink("../outside", page / "linked");
  fs::create_symlink("index.js", page / "assets" / "alias.js");

  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0", "--page-dir", page.string()});
  ASSERT_GT(h.bridgePort, 0);
  ASSERT_GT(h.apiPort, 0);
  const int bp = h.bridgePort;
  // The script tag goes right after "<head>", on its own line with four spaces, and carries the
  // API address.
  const std::string served = "<!doctype html><html><head>\n    <script src=\"/bridge-standin.js\" data-api-address=\"http://127.0.0.1:" +
                             std::to_string(h.apiPort) + "\"></script><title>t</title></head><body><div id=\"app\"></div></body></html>";
  const std::string standin = readText(BRIMAL_STANDIN_PATH);
  ASSERT_FALSE(standin.empty());
  struct Case {
    std::string target;
    int status;
    std::string contentType, body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", served},
      {"/index.html", 200, "text/html; charset=utf-8", served},
      {"/?from=test#top", 200, "text/html; charset=utf-8", served},
      {"/bridge-standin.js", 200, "text/javascript; charset=utf-8", standin},
      {"/assets/index.js", 200, "text/javascript; charset=utf-8", "console.log('页面')\n"},
      {"/assets/index.js?v=2", 200, "text/javascript; charset=utf-8", "console.log('页面')\n"},
      {"/assets/index.css", 200, "text/css; charset=utf-8", "body{}\n"},
      {"/assets/logo-1a2b.svg", 200, "image/svg+xml", "<svg/>"},
      {"/assets/%69ndex.css", 200, "text/css; charset=utf-8", "body{}\n"},
      {"/assets/alias.js", 200, "text/javascript; charset=utf-8", "console.log('页面')\n"},  // a link inside
      // Nothing outside the folder, nothing hidden, nothing but plain paths.
      {"/../outside/secret.txt", 404, "", ""},
      {"/assets/../../outside/secret.txt", 404, "", ""},
      {"/assets/../index.html", 404, "", ""},
      {"/%2e%2e/outside/secret.txt", 404, "", ""},
      {"/assets/..%2f..%2foutside/secret.txt", 404, "", ""},
      {"/assets%2findex.js", 404, "", ""},
      {"/assets%5cindex.js", 404, "", ""},
      {"/assets\\index.js", 404, "", ""},
      {"/assets/index.js%00.css", 404, "", ""},
      {"/assets/%zzindex.js", 404, "", ""},
      {"/assets/index.js%", 404, "", ""},
      {"/assets/out.txt", 404, "", ""},  // a link that leads out
      {"/linked/secret.txt", 404, "", ""},
      {"/.hidden", 404, "", ""},
      {"/assets/", 404, "", ""},
      {"/assets", 404, "", ""},
      {"//assets/index.js", 404, "", ""},
      {"/assets/./index.js", 404, "", ""},
      {"http://127.0.0.1/index.html", 404, "", ""},
      {"/missing.js", 404, "", ""},
  };
  // Only the status is checked for refusals. Successes also need the content type and the exact
  // body.
  for (const auto& c : cases) {
    auto r = h.send(rawRequest("GET", c.target, bp));
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A non-GET request for a page file gets 405.
  EXPECT_EQ(h.send(rawRequest("POST", "/index.html", bp, "x")).status, 405);
  // The page itself also needs a loopback Host.
  EXPECT_EQ(h.send("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
  EXPECT_EQ(h.stop(), 0);

  // A folder without a page: 404, and the gateway keeps answering calls.
  BridgedHarness empty({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0", "--page-dir", (dir / "none").string()});
  ASSERT_GT(empty.bridgePort, 0);
  EXPECT_EQ(empty.send(rawRequest("GET", "/", empty.bridgePort)).status, 404);
  EXPECT_EQ(empty.call("ListDevices", "[]").status, 200);
  EXPECT_EQ(empty.stop(), 0);
  fs::remove_all(dir);
}

TEST(BridgeGateway, ServesThePageBuiltForThisBuildTreeByDefault) {
  BridgedHarness h({"--listen", "127.0.0.1:0", "--bridge", "127.0.0.1:0"});
  ASSERT_GT(h.bridgePort, 0);
  auto r = h.send(rawRequest("GET", "/", h.bridgePort));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const std::string tag = "<head>\n    <script src=\"/bridge-standin.js\" data-api-address=\"http://127.0.0.1:" +
                          std::to_string(h.apiPort) + "\"></script>";
  EXPECT_NE(r.body.find(tag), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("id=\"app\""), std::string::npos);
  // Every file the page loads from its own origin is there.
  for (std::size_t at = r.body.find("=\"/assets/"); at != std::string::npos; at = r.body.find("=\"/assets/", at + 1)) {
    const std::string path = r.body.substr(at + 2, r.body.find('"', at + 2) - at - 2);
    auto file = h.send(rawRequest("GET", path, h.bridgePort));
    EXPECT_EQ(file.status, 200) << path;
    EXPECT_FALSE(file.body.empty()) << path;
  }
  EXPECT_EQ(h.send(rawRequest("GET", "/bridge-standin.js", h.bridgePort)).status, 200);
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
}  // namespace brimal::harness_test
