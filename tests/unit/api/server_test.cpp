/*
 * Drives the HTTP server end to end over real loopback sockets and checks what comes back: CORS
 * headers on every status, OPTIONS preflights, exact method matching, the Host, Origin and
 * Sec-Fetch-Site checks, request-target splitting, header size and time limits, keep-alive and
 * pipelining, and listening and closing. Most tests start a TestServer, send raw request text and
 * compare the status, headers and body of the parsed reply. RawClient is used where a test must
 * watch the connection itself, such as whether it closes or stays quiet. Camera and device
 * callbacks count their calls in atomics, so a test can prove that a refused or preflight request
 * never reached them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/text.h"
#include "test_server.h"

namespace brimal::api::test {
namespace {

// The three lines must appear together and in this order, because expectCORS searches the reply
// head for the whole block as one substring.
constexpr std::string_view kCORS =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";

void expectCORS(const HttpReply& reply) {
  // This is a substring search on the raw head, so it checks presence and order but not position;
  // the head is printed on failure.
  EXPECT_NE(reply.head.find(kCORS), std::string::npos) << reply.head;
}

// Camera controls that must not be reached.
ServerOptions untouchableCamera(std::atomic<int>& calls) {
  // Both lambdas capture calls by reference, so the counter must outlive any server built from
  // these options.
  ServerOptions options;
  // The returned value never matters: the tests only assert that the counter stays at zero.
  options.camera.getExposure = [&calls](const std::string&) -> Result<camera::ExposureControl> {
    ++calls;
    return camera::ExposureControl{};
  };
  options.camera.setExposure = [&calls](const std::string&, bool, std::int64_t) {
    ++calls;
    return Error();
  };
  return options;
}

// Every outcome must carry the same CORS block: success, unknown path, missing parameter, wrong
// method, a refused foreign Host, and a preflight.
TEST(Server, EveryReplyCarriesCORSHeaders) {
  TestServer ts(ServerOptions{}, {"1.1.0"}, [](const std::string&, std::string) { return Error(); });
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {rawRequest("GET", "/health", ts.port()), 200},
      {rawRequest("GET", "/no/such", ts.port()), 404},
      {rawRequest("GET", "/internal/camera/exposure", ts.port()), 400},
      {rawRequest("PUT", "/internal/camera/gain?camera=c", ts.port()), 405},
      {rawRequest("GET", "/internal/camera/capture/result", ts.port()), 405},
      {rawRequest("POST", "/internal/camera/stream/frame?id=none", ts.port(), "abcd"), 404},
      {"GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {rawRequest("OPTIONS", "/anything", ts.port()), 204},
  };
  // Each case is a separate round trip. The 403 case is written by hand so that its Host names a
  // foreign machine.
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    expectCORS(reply);
  }
}

// Preflights are answered before routing. Unknown paths, the "*" target and a camera route sent a
// JSON body all get 204 with no body and no Content-Length, and the camera counter must stay at
// zero.
TEST(Server, OptionsAnswersEveryPathWithoutRunningARoute) {
  std::atomic<int> cameraCalls{0};
  TestServer ts(untouchableCamera(cameraCalls));
  for (const char* target : {"/", "/nope/1/2/3", "/health", "/internal/camera/exposure?camera=c", "*",
                             "/internal/camera/capture/result"}) {
    // A body is sent anyway, to show that it is neither parsed nor handed to a route.
    auto reply = ts.roundTrip(rawRequest("OPTIONS", target, ts.port(), R"({"manual":true})"));
    EXPECT_EQ(reply.status, 204) << target;
    EXPECT_EQ(reply.body, "") << target;
    // A 204 must carry no Content-Length header at all, not even one of 0.
    EXPECT_FALSE(reply.has("Content-Length")) << target;
    expectCORS(reply);
  }
  EXPECT_EQ(cameraCalls.load(), 0);
}

// Method names are case-sensitive, so lower-case "get" is not GET. /health answers any method, so
// "get" and PURGE both get the health body. The camera routes answer 405 to "get", "post" and
// "options". The capture result route answers 405 with an empty body, while the others carry a
// failure text.
TEST(Server, MethodsAreComparedExactly) {
  std::atomic<int> cameraCalls{0};
  TestServer ts(untouchableCamera(cameraCalls), {"1.1.0"}, [](const std::string&, std::string) { return Error(); });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"get", "/health", 200, R"({"address":"127.0.0.1:0","ok":true,"service":"brimal","version":"1.1.0"})" "\n"},
      {"PURGE", "/health", 200, R"({"address":"127.0.0.1:0","ok":true,"service":"brimal","version":"1.1.0"})" "\n"},
      {"get", "/internal/camera/exposure?camera=c", 405, failureBody("仅支持 GET 和 POST")},
      {"post", "/internal/camera/capture/result?id=1", 405, ""},
      {"options", "/internal/camera/stream/targets", 405, failureBody("仅支持 GET")},
      {"PUT", "/x/1/tap", 405, failureBody("仅支持 GET 和 POST")},
  };
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(rawRequest(c.method, c.target, ts.port()));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  // A count of zero shows that each 405 is decided before the camera handlers run.
  EXPECT_EQ(cameraCalls.load(), 0);
}

TEST(Server, Health) {
  TestServer ts;
  // A POST with a body still gets 200; the body is ignored.
  auto reply = ts.roundTrip(rawRequest("POST", "/health", ts.port(), "ignored"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"address":"127.0.0.1:0","ok":true,"service":"brimal","version":"1.1.0"})" "\n");
  // A trailing slash is another path: the catch-all route answers it.
  EXPECT_EQ(ts.get("/health/").status, 404);

  // A HEAD request gets the headers only.
  auto head = ts.roundTrip(rawRequest("HEAD", "/health", ts.port()), /*toHeadRequest=*/true);
  // A HEAD reply must advertise the same Content-Length as the body a full request gets, here the
  // JSON plus its trailing newline.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(reply.body.size()));
}

// The first entry is trimmed. An empty list, an empty entry or a blank entry gives "dev". Later
// entries are never used, even when the first one is blank.
TEST(Server, VersionText) {
  struct Case {
    std::vector<std::string> versions;
    std::string want;
  } cases[] = {
      {{}, "dev"},
      {{""}, "dev"},
      {{"  ", "1.0.0"}, "dev"},
      {{" 1.1.0 \n"}, "1.1.0"},
      {{"1.1.0", "2.0"}, "1.1.0"},
  };
  for (const auto& c : cases) {
    // The command handler is nullptr, which is acceptable only because the server is never
    // started.
    auto server = Server::New("127.0.0.1:0", nullptr, c.versions);
    EXPECT_EQ(server->version(), c.want);
    // Construction alone records no error text; only Start does, as the listen tests below show.
    EXPECT_EQ(server->Error(), "");
    server->Close();  // never started: nothing to do
  }
}

TEST(Server, RefusesForeignHostsAndOrigins) {
  TestServer ts;
  ts.server->SetAllowedOrigins({"app://main"});  // as the console allows its own page
  const std::string hostRefused = failureBody("仅接受发往本机地址（127.0.0.1、localhost）的请求");
  const std::string originRefused = failureBody("不接受来自该页面来源的请求");
  struct Case {
    std::string headers;
    int status;
    std::string body;  // checked for refusals only
  } cases[] = {
      {"Host: 127.0.0.1:9099\r\n", 200, ""},
      {"Host: 127.0.0.1\r\n", 200, ""},
      {"Host: LocalHost:80\r\n", 200, ""},
      {"Host: [::1]:9099\r\n", 200, ""},
      {"", 400, ""},  // HTTP/1.1 requires a Host
      {"Host: evil.example\r\n", 403, hostRefused},
      {"Host: 127.0.0.1.evil.example\r\n", 403, hostRefused},
      {"Host: localhost:http\r\n", 403, hostRefused},
      {"Host: [::2]\r\n", 403, hostRefused},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 403, hostRefused},
      {"host: evil.example\r\n", 403, hostRefused},  // header names in any case
      {"Host: localhost\r\nOrigin: http://localhost:5173\r\n", 200, ""},
      {"Host: localhost\r\nOrigin: https://127.0.0.1\r\n", 200, ""},
      {"Host: localhost\r\nOrigin: http://[::1]:8080\r\n", 200, ""},
      {"Host: localhost\r\nOrigin: app://main\r\n", 200, ""},
      // A sandboxed frame or a page opened from a file: any site can make one.
      {"Host: localhost\r\nOrigin: null\r\n", 403, originRefused},
      {"Host: localhost\r\nOrigin: app://main\r\nOrigin: null\r\n", 403, originRefused},
      {"Host: localhost\r\nOrigin: http://evil.example\r\n", 403, originRefused},
      {"Host: localhost\r\nOrigin: http://localhost.evil.example\r\n", 403, originRefused},
      {"Host: localhost\r\nOrigin: http://localhost/path\r\n", 403, originRefused},
      {"Host: localhost\r\nOrigin: file://\r\n", 403, originRefused},
      {"Host: localhost\r\nOrigin: app://other\r\n", 403, originRefused},
      {"Host: localhost\r\nORIGIN: http://evil.example\r\n", 403, originRefused},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      // Each case runs both as GET and as an OPTIONS preflight, so the checks apply to preflights
      // too.
      auto reply = ts.roundTrip(std::string(method) + " /health HTTP/1.1\r\n" + c.headers + "\r\n");
      // A passing case becomes 204 for OPTIONS. Refusals and the Host-less 400 keep the same
      // status for both methods.
      int want = c.status == 200 && std::string(method) == "OPTIONS" ? 204 : c.status;
      EXPECT_EQ(reply.status, want) << method << " " << c.headers;
      if (c.status == 403) {
        EXPECT_EQ(reply.body, c.body) << c.headers;
        // Refusals still carry the CORS block.
        expectCORS(reply);
      }
    }
  }
}

// A target in absolute form names its host itself, and is judged by it.
TEST(Server, AbsoluteTargetsAndMissingHosts) {
  TestServer ts;
  const std::string hostRefused = failureBody("仅接受发往本机地址（127.0.0.1、localhost）的请求");
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"GET http://127.0.0.1.evil.example:9099/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET http:///health HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET http://127.0.0.1:9099/health HTTP/1.1\r\nHost: 127.0.0.1:9099\r\n\r\n", 200},
      {"GET https://localhost?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"GET http://localhost/health HTTP/1.0\r\n\r\n", 200},
      {"GET /health HTTP/1.0\r\n\r\n", 200},  // HTTP/1.0 needs no Host
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"GET http://localhost/health HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto reply = ts.roundTrip(c.raw);
    EXPECT_EQ(reply.status, c.status) << c.raw;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, hostRefused) << c.raw;
    }
  }
}

// A foreign page's <img> or link carries no Origin, but the browser marks it
// with Sec-Fetch-Site: it never reaches a station; streams stay open to it.
TEST(Server, CrossSiteRequestsWithoutOriginReachNoStation) {
  // Requests that Sec-Fetch-Site marks as cross-site or same-site, in any case, are refused before
  // the station handler runs, unless an Origin is loopback or allowed. same-origin, none and a
  // missing header all pass. The MJPEG stream targets and /health are not checked.
  std::atomic<int> calls{0};
  ServerOptions options;
  // Nothing in this test publishes frames, so a short first-frame limit keeps the stream cases
  // from waiting long.
  options.limits.firstFrameTimeout = 50ms;
  auto server = Server::New(
      "127.0.0.1:0",
      [&calls](const Context&, const std::string& id, int station, const std::string& command,
               const device::Params&) -> Result<device::CommandResult> {
        ++calls;
        device::CommandResult r;
        // The handler echoes the command and ids back, so an accepted station request succeeds.
        r.ok = true;
        r.action = command;
        r.deviceId = id;
        r.stationId = station;
        return r;
      },
      {"1.1.0"}, options);
  server->SetAllowedOrigins({"wails://wails"});
  server->Start();
  const int port = server->port();
  const std::string originRefused = failureBody("不接受来自该页面来源的请求");
  struct Case {
    std::string target;
    std::string headers;
    bool refused;
  } cases[] = {
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: cross-site\r\n", true},
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: same-site\r\n", true},
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: Cross-Site\r\n", true},
      {"/api/v1/ABC1/1/home", "Sec-Fetch-Site: cross-site\r\n", true},
      {"/ABC1/1/capture", "Sec-Fetch-Site: cross-site\r\n", true},
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n", true},
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: cross-site\r\nOrigin: null\r\n", true},  // a sandboxed frame
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: same-origin\r\n", false},
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: none\r\n", false},
      {"/ABC1/1/click?x=1&y=2", "", false},  // scripts send no such header
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: cross-site\r\nOrigin: http://localhost:5173\r\n", false},
      {"/ABC1/1/click?x=1&y=2", "Sec-Fetch-Site: cross-site\r\nOrigin: wails://wails\r\n", false},
      {"/ABC1/camera/stream.mjpeg", "Sec-Fetch-Site: cross-site\r\n", false},
      {"/ABC1/1/stream.mjpeg", "Sec-Fetch-Site: cross-site\r\n", false},
      {"/health", "Sec-Fetch-Site: cross-site\r\n", false},
  };
  for (const auto& c : cases) {
    // The counter is read before each case, so only calls caused by that case are compared.
    int before = calls.load();
    RawClient client(port);
    ASSERT_TRUE(client.send(rawRequest("GET", c.target, port, {}, c.headers)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.target << " " << c.headers;
    if (c.refused) {
      EXPECT_EQ(reply->status, 403) << c.target << " " << c.headers;
      EXPECT_EQ(reply->body, originRefused) << c.target << " " << c.headers;
      EXPECT_EQ(calls.load(), before) << c.target << " " << c.headers;
    } else {
      // Accepted cases need only be something other than 403; a station or stream reply may have
      // any status here.
      EXPECT_NE(reply->status, 403) << c.target << " " << c.headers;
    }
  }
  server->Close();
}

TEST(Server, AHeaderFieldOf64KiBOrMoreGets431) {
  TestServer ts;  // the whole header may take 1 MiB
  // 65534 is already past the limit: with "X-Big: " the field has 65541 bytes, and with "X-" and
  // ": v" it has 65539, both over 65536. 512 << 10 is 512 KiB, still under the 1 MiB header total,
  // so only the per-field limit can give the 431.
  for (std::size_t size : {65534u, 70000u, 512u << 10}) {
    for (bool inName : {false, true}) {
      std::string field = inName ? "X-" + std::string(size, 'n') + ": v" : "X-Big: " + std::string(size, 'a');
      RawClient client(ts.port());
      ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n" + field + "\r\n\r\n"));
      auto reply = client.readReply();
      ASSERT_TRUE(reply) << size << " " << inName;
      EXPECT_EQ(reply->status, 431) << size << " " << inName;
    }
  }
}

// A target splits at "?". The path is percent-decoded and "+" stays literal; the query is kept raw
// for later parsing, and "%2f" becomes a "/" in the path. Absolute http and https targets, with
// the scheme in any case, keep only their path, or "/" when it is empty. "*" passes unchanged. Bad
// or truncated escapes, other schemes and a path without a leading "/" fail.
TEST(RequestTarget, SplitsIntoDecodedPathAndRawQuery) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, rawQuery;
  } cases[] = {
      {"/a%20b/c+d?x=a+b%20", true, "/a b/c+d", "x=a+b%20"},  // "+" is a blank only in the query
      {"/%E5%B7%A5%2f", true, "/工/", ""},
      {"*", true, "*", ""},
      {"HTTP://localhost:9099/health?x=1", true, "/health", "x=1"},
      {"https://localhost?x=1", true, "/", "x=1"},
      {"http://localhost", true, "/", ""},
      {"/bad%zz", false, "", ""},
      {"/cut%4", false, "", ""},
      {"ftp://localhost/x", false, "", ""},
      {"health", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, rawQuery;
    ASSERT_EQ(splitTarget(c.target, path, rawQuery), c.ok) << c.target;
    // The outputs are not checked on failure, so their contents are unspecified.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(rawQuery, c.rawQuery) << c.target;
  }
}

// Each malformed request gets exactly one reply carrying the CORS block, and then the server ends
// the connection. With maxHeaderBytes at 2048, the 4096-byte header value exceeds the limit and
// gives 431 rather than 400.
TEST(Server, MalformedRequestsGetAnAnswerAndTheConnectionEnds) {
  ServerOptions options;
  options.limits.maxHeaderBytes = 2048;
  TestServer ts(options);
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n", 400},
      {"GET /he%zzalth HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient client(ts.port());
    ASSERT_TRUE(client.send(c.raw));
    auto reply = client.readReply();
    // Sixty bytes are enough to tell the cases apart in a failure message without printing the 4
    // KiB request.
    ASSERT_TRUE(reply) << c.raw.substr(0, 60);
    EXPECT_EQ(reply->status, c.status) << c.raw.substr(0, 60);
    expectCORS(*reply);
    EXPECT_TRUE(client.closedWithin(kReplyWait)) << c.raw.substr(0, 60);
  }
}

TEST(Server, HeaderTimeLimitClosesSlowRequestsButNotIdleConnections) {
  // The first request of a connection must come within the limit of the
  // connection's start; on a loaded machine sending it may take longer than
  // a first limit, so the limit moves further out until it does.
  for (Millis limit = 300ms;; limit *= 2) {
    // The limit goes 300, 600, 1200 ms and so on up to 19200. The next value, 38400, trips this
    // assert, so there are at most seven tries.
    ASSERT_LE(limit, 20s) << "no first request was ever answered";
    SCOPED_TRACE("header limit " + std::to_string(limit.count()) + " ms");
    ServerOptions options;
    options.limits.readHeaderTimeout = limit;
    TestServer ts(options);

    RawClient slow(ts.port());
    // Only the request line is sent, never the blank line that ends the header, so the server must
    // close the connection once the limit passes.
    ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\n"));
    EXPECT_TRUE(slow.closedWithin(kReplyWait));

    // A kept-alive connection may idle longer than the header limit, and its
    // next request gets its own limit from its first byte on.
    RawClient idle(ts.port());
    // If even a complete first request goes unanswered, this limit is too short for the machine,
    // and the loop doubles it.
    if (!idle.send(rawRequest("GET", "/health", ts.port())) || !idle.readReply()) continue;
    // The client stays silent for three limits: an idle kept-alive connection must not be closed
    // by the header limit.
    EXPECT_TRUE(idle.quietFor(3 * limit));
    ASSERT_TRUE(idle.send(rawRequest("GET", "/health", ts.port())));
    auto again = idle.readReply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    break;
  }
}

// Two pipelined requests are answered in order on one connection. The 1000-byte POST body must be
// skipped exactly, or the second request would be parsed from inside it. The second reply's
// missing-camera text shows it was read as a request of its own.
TEST(Server, KeepAliveServesRequestsInOrder) {
  TestServer ts;
  RawClient client(ts.port());
  // Pipelined: both requests in one write, one with a body that no route reads.
  ASSERT_TRUE(client.send(rawRequest("POST", "/health", ts.port(), std::string(1000, 'x')) +
                          rawRequest("GET", "/internal/camera/gain", ts.port())));
  auto first = client.readReply();
  auto second = client.readReply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  // There is no Connection header because a short unread body is skipped and the connection stays
  // open, unlike the over-limit case below.
  EXPECT_FALSE(first->has("Connection"));
  EXPECT_EQ(second->body, failureBody("缺少 camera 参数"));
}

// A 64 KiB body against a 1024-byte unreadBodyLimit is not skipped: the reply says Connection:
// close and the connection ends.
TEST(Server, AnUnreadBodyTooLongToSkipClosesTheConnection) {
  ServerOptions options;
  options.limits.unreadBodyLimit = 1024;
  TestServer ts(options);
  RawClient client(ts.port());
  // The send runs on its own thread, so a write that blocks once the server stops reading cannot
  // keep the reply from being read.
  std::thread sender([&] { client.send(rawRequest("POST", "/health", ts.port(), std::string(64 * 1024, 'x'))); });
  auto reply = client.readReply();
  // The join comes before the asserts, so the sender never outlives the client.
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.closedWithin(kReplyWait));
}

// A Content-Length of six billion must not make the server reserve that much memory up front; it
// reads only the bytes that come.
TEST(Server, AClaimedBodyLengthTakesNoMemoryBeforeTheBytesCome) {
  TestServer ts;
  RawClient client(ts.port());
  // Claims 6 GB, sends a few bytes and stops.
  ASSERT_TRUE(client.send("POST /internal/camera/exposure?camera=c HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Length: 6000000000\r\n\r\n{\"manual\":true}"));
  // Half-closing tells the server that no more bytes are coming, so it answers about the 15 bytes
  // it has, which is the invalid-JSON 400.
  client.shutdownWrite();
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, failureBody("JSON 请求体无效"));
}

// When bind fails, Start records the error text and the port stays 0. Close must still return
// quickly despite the ten-minute grace, because no connection was served.
TEST(Server, PortAlreadyTakenIsTheErrorText) {
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  auto address = taken.address();

  // A grace far longer than the wait below: nothing was served, so nothing is waited for.
  ServerOptions options;
  options.limits.shutdownGrace = 10min;
  auto server = Server::New(address, nullptr, {"1.1.0"}, options);
  server->Start();
  EXPECT_EQ(server->Error(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_EQ(server->port(), 0);
  // Close runs on its own thread, so a hang shows up as a timed-out future instead of a stuck
  // test.
  auto closed = std::async(std::launch::async, [&] { server->Close(); });
  EXPECT_EQ(closed.wait_for(kReplyWait), std::future_status::ready);
}

// A missing port is reported by Start, not by New, and the error text names the address twice.
TEST(Server, BadListenAddressIsTheErrorText) {
  auto server = Server::New("127.0.0.1", nullptr, {});
  server->Start();
  EXPECT_EQ(server->Error(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  server->Close();
}

// Close must end an idle kept-alive connection at once rather than waiting out the grace period,
// and it must stop listening.
TEST(Server, CloseEndsIdleConnectionsAtOnceAndStopsListening) {
  // A grace far longer than the wait below: idle connections must not use it.
  ServerOptions options;
  options.limits.shutdownGrace = 10min;
  auto ts = std::make_unique<TestServer>(options);
  int port = ts->port();
  RawClient idle(port);
  ASSERT_TRUE(idle.send(rawRequest("GET", "/health", port)));
  ASSERT_TRUE(idle.readReply());

  auto closed = std::async(std::launch::async, [&] { ts->server->Close(); });
  EXPECT_EQ(closed.wait_for(kReplyWait), std::future_status::ready);
  EXPECT_TRUE(idle.closedWithin(kReplyWait));
  RawClient late(port);
  // This client is created after Close has returned, so a failed connect shows the listener is
  // gone.
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace brimal::api::test
