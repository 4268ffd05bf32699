// The shared watcher of client connections, on real loopback TCP pairs, and
// a pipelined request through the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/client_watcher.h"
#include "api/server.h"
#include "base/unique_fd.h"
#include "raw_client.h"

namespace brimal::api::test {
namespace {

// Generous: the suite also runs under sanitizers.
constexpr Duration kCancelWait = 30s;
// How long a context that must stay alive is watched.
constexpr Duration kQuiet = 300ms;

// A connected loopback TCP pair: `server` is the side a request is served
// on, `client` the peer that may hang up.
struct TcpPair {
  UniqueFd server;
  UniqueFd client;
};

TcpPair tcpPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TcpPair pair;
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(pair.server);
  return pair;
}

void sendText(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(ClientWatcher, HangUpsCancelAndPipelinedBytesDoNot) {
  struct Case {
    std::string name;
    std::function<void(TcpPair&)> client;
    bool cancels;
  } cases[] = {
      {"closes the connection", [](TcpPair& p) { p.client.reset(); }, true},
      {"closes its sending side", [](TcpPair& p) { ::shutdown(p.client.get(), SHUT_WR); }, true},
      {"resets the connection",
       [](TcpPair& p) {
         linger hard{1, 0};
         ::setsockopt(p.client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         p.client.reset();
       },
       true},
      {"sends a request and then closes",
       [](TcpPair& p) {
         sendText(p.client.get(), "GET /health HTTP/1.1\r\n\r\n");
         p.client.reset();
       },
       true},
      {"sends a pipelined request", [](TcpPair& p) { sendText(p.client.get(), "GET /health HTTP/1.1\r\n\r\n"); },
       false},
      {"stays quiet", [](TcpPair&) {}, false},
  };
  ClientWatcher watcher;
  for (auto& c : cases) {
    auto pair = tcpPair();
    auto ctx = Context::withCancel(Context::background());
    auto watch = watcher.watch(pair.server.get(), ctx);
    ASSERT_TRUE(watch) << c.name;
    c.client(pair);
    if (c.cancels) {
      auto err = ctx.waitFor(kCancelWait);
      EXPECT_TRUE(err.same(errCanceled())) << c.name << ": " << err.text();
    } else {
      EXPECT_FALSE(ctx.waitFor(kQuiet)) << c.name;
    }
  }
}

// Cancelled at once, not once the watcher's thread has noticed: a request
// read after its client had gone must not get to run meanwhile.
TEST(ClientWatcher, AClientGoneBeforeTheWatchBeganCancelsAtOnce) {
  struct Case {
    const char* name;
    bool contextWithTheWatch;  // else set on the watch afterwards, as a connection's first request does
  };
  ClientWatcher watcher;
  for (const Case c : {Case{"context given with the watch", true}, Case{"context set afterwards", false}}) {
    SCOPED_TRACE(c.name);
    auto pair = tcpPair();
    sendText(pair.client.get(), "GET /health HTTP/1.1\r\n\r\n");
    pair.client.reset();
    // The hang-up has reached the server's side of the connection.
    pollfd seen{pair.server.get(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&seen, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kCancelWait).count())), 1);
    auto ctx = Context::withCancel(Context::background());
    auto watch = c.contextWithTheWatch ? watcher.watch(pair.server.get(), ctx) : watcher.watch(pair.server.get());
    ASSERT_TRUE(watch);
    if (!c.contextWithTheWatch) watch.setContext(ctx);
    EXPECT_TRUE(ctx.err().same(errCanceled()));
  }
}

TEST(ClientWatcher, AnEndedWatchNeverCancelsEvenWhenItsNumberReturns) {
  ClientWatcher watcher;
  auto first = tcpPair();
  int number = first.server.get();
  auto firstCtx = Context::withCancel(Context::background());
  {
    auto watch = watcher.watch(first.server.get(), firstCtx);
    ASSERT_TRUE(watch);
  }
  first.client.reset();
  first.server.reset();
  // The next connection usually gets the same descriptor number.
  auto second = tcpPair();
  auto secondCtx = Context::withCancel(Context::background());
  auto watch = watcher.watch(second.server.get(), secondCtx);
  ASSERT_TRUE(watch);
  EXPECT_FALSE(secondCtx.waitFor(kQuiet)) << "number " << number << " then " << second.server.get();
  second.client.reset();
  EXPECT_TRUE(secondCtx.waitFor(kCancelWait).same(errCanceled()));
  EXPECT_FALSE(firstCtx.err());
}

TEST(ClientWatcher, ManyConnectionsEachCancelOnlyTheirOwnContext) {
  constexpr int kCount = 64;
  ClientWatcher watcher;
  std::vector<TcpPair> pairs;
  std::vector<Context> ctxs;
  std::vector<ClientWatcher::Watch> watches;
  for (int i = 0; i < kCount; ++i) {
    pairs.push_back(tcpPair());
    ctxs.push_back(Context::withCancel(Context::background()));
    watches.push_back(watcher.watch(pairs.back().server.get(), ctxs.back()));
    ASSERT_TRUE(watches.back());
  }
  // Every third client leaves; one in three of the rest ends its watch at
  // the same time, racing the hang-ups of the others.
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 == 0) pairs[static_cast<std::size_t>(i)].client.reset();
    if (i % 3 == 1) watches[static_cast<std::size_t>(i)].reset();
  }
  for (int i = 0; i < kCount; i += 3) {
    auto err = ctxs[static_cast<std::size_t>(i)].waitFor(kCancelWait);
    EXPECT_TRUE(err.same(errCanceled())) << i << ": " << err.text();
  }
  // The others hang up only after their watch ended, or not at all.
  for (int i = 1; i < kCount; i += 3) pairs[static_cast<std::size_t>(i)].client.reset();
  std::this_thread::sleep_for(kQuiet);
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 != 0) {
      EXPECT_FALSE(ctxs[static_cast<std::size_t>(i)].err()) << i;
    }
  }
}

// A connection is registered once; each request only swaps the context that
// a hang-up cancels.
TEST(ClientWatcher, OneWatchServesTheRequestsOfAConnectionInTurn) {
  ClientWatcher watcher;
  auto pair = tcpPair();
  auto watch = watcher.watch(pair.server.get());
  ASSERT_TRUE(watch);
  std::vector<Context> earlier;
  for (int i = 0; i < 3; ++i) {
    earlier.push_back(Context::withCancel(Context::background()));
    watch.setContext(earlier.back());
    watch.clearContext();
  }
  auto current = Context::withCancel(Context::background());
  watch.setContext(current);
  pair.client.reset();
  EXPECT_TRUE(current.waitFor(kCancelWait).same(errCanceled()));
  for (const auto& ctx : earlier) EXPECT_FALSE(ctx.err());
  // A request that begins after the hang-up is cancelled at once.
  watch.clearContext();
  auto late = Context::withCancel(Context::background());
  watch.setContext(late);
  EXPECT_TRUE(late.err().same(errCanceled()));
}

// A cancel runs the context's callbacks; one that blocks must not keep the
// other connections' hang-ups from being seen.
TEST(ClientWatcher, ACancelCallbackThatBlocksHoldsUpNoOtherConnection) {
  ClientWatcher watcher;
  auto blocked = tcpPair();
  auto other = tcpPair();
  auto blockedCtx = Context::withCancel(Context::background());
  auto otherCtx = Context::withCancel(Context::background());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto sub = blockedCtx.onDone([&entered, released] {
    entered.set_value();
    released.wait();
  });
  auto blockedWatch = watcher.watch(blocked.server.get(), blockedCtx);
  auto otherWatch = watcher.watch(other.server.get(), otherCtx);
  ASSERT_TRUE(blockedWatch && otherWatch);

  blocked.client.reset();
  ASSERT_EQ(entered.get_future().wait_for(kCancelWait), std::future_status::ready);
  other.client.reset();
  auto err = otherCtx.waitFor(kCancelWait);
  release.set_value();
  EXPECT_TRUE(err.same(errCanceled())) << err.text();
}

// A second request that comes while the first still runs (pipelined) leaves
// the first request's context alone, and both are answered in order.
TEST(ClientWatcher, APipelinedRequestDoesNotCancelTheOneRunning) {
  std::promise<void> holding;
  auto server = Server::New(
      "127.0.0.1:0",
      [&holding](const Context& ctx, const std::string& id, int station, const std::string& command,
                 const device::Params&) -> Result<device::CommandResult> {
        if (command == "hold") {
          holding.set_value();
          if (brimal::Error e = ctx.waitFor(kQuiet)) return e;
        }
        device::CommandResult r;
        r.ok = true;
        r.action = command;
        r.deviceId = id;
        r.stationId = station;
        return r;
      },
      {"1.1.0"});
  server->Start();
  ASSERT_EQ(server->Error(), "");
  RawClient client(server->port());
  ASSERT_TRUE(client.send(rawRequest("GET", "/ABC1/1/hold", server->port())));
  ASSERT_EQ(holding.get_future().wait_for(kCancelWait), std::future_status::ready);
  ASSERT_TRUE(client.send(rawRequest("GET", "/ABC1/2/status", server->port())));
  for (const std::string action : {"hold", "status"}) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << action;
    EXPECT_EQ(reply->status, 200) << action << ": " << reply->body;
    EXPECT_NE(reply->body.find("\"action\":\"" + action + "\""), std::string::npos) << reply->body;
  }
  server->Close();
}

}  // namespace
}  // namespace brimal::api::test
