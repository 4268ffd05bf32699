// Soak run of the local HTTP API and the device manager (run by hand, not in
// CI): station commands from concurrent HTTP clients over simulated machines,
// a share of whose answers are replaced by faults: silence, a garbage line,
// "ERR BUSY", or a hang-up after which the machine comes back on a new port.
// The device limits are shrunk so that a silent machine costs little.
//
//   bench_soak [requests=10000] [clients=8] [machines=4] [fault percent=5] [seed=1]
//
// Reports the replies per status, requests left without an answer, machines
// whose operation gate stayed taken, peak memory and the run's duration; exits
// 1 when anything was left unanswered or wedged.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/device_executor.h"
#include "api/server.h"
#include "base/text.h"
#include "device/manager.h"
#include "help.h"
#include "sim/fixed_port_lister.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

using namespace brimal;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_soak: %s\n", what.c_str());
  std::exit(1);
}

struct FaultCounts {
  std::atomic<bool> on{true};  // off: every answer is the default machine's
  std::atomic<int> silence{0}, garbage{0}, busy{0}, reopen{0}, answers{0};
};

// Answers like the default machine, except that while faults are on,
// `percent` of the answers are replaced by a fault.
sim::Handler faultyMachine(int percent, std::uint32_t seed, FaultCounts& faults) {
  struct Shared {
    std::vector<std::pair<std::regex, sim::Handler>> defaults;
    std::mt19937 rng;
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& e : sim::defaultHandlers()) shared->defaults.emplace_back(std::regex(e.pattern), e.handler);
  shared->rng.seed(seed);
  return [shared, percent, &faults](sim::SimState& state, const std::smatch& m) -> sim::Reply {
    const std::string line = m[0].str();
    const bool faulty = faults.on.load();
    if (faulty) ++faults.answers;
    std::uniform_int_distribution<int> hundred(0, 99);
    if (faulty && hundred(shared->rng) < percent) {
      switch (std::uniform_int_distribution<int>(0, 3)(shared->rng)) {
        case 0:
          ++faults.silence;
          return sim::Reply::silence();
        case 1:
          ++faults.garbage;
          return sim::Reply::raw(std::string("\x01\xfe garbage 1 2 3 \x7f\r\n", 21));
        case 2:
          ++faults.busy;
          return sim::Reply::answer("ERR BUSY");
        default:
          ++faults.reopen;
          return sim::Reply::reopen();
      }
    }
    for (const auto& [re, handler] : shared->defaults) {
      std::smatch dm;
      if (std::regex_match(line, dm, re)) return handler(state, dm);
    }
    return sim::Reply::answer("ERR UNKNOWN");
  };
}

struct Tally {
  std::mutex mu;
  std::map<int, int> byStatus;
  std::map<std::string, int> failureTexts;  // of 400 and 503 replies
  int unanswered = 0;
  int reconnects = 0;
  Duration slowest{};
};

std::string messageOf(const std::string& body) {
  const std::string key = "\"message\":\"";
  auto at = body.find(key);
  if (at == std::string::npos) return body;
  auto end = body.find("\",\"ok\"", at);
  return body.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace

int main(int argc, char** argv) {
  const char* helpText =
      "usage: bench_soak [requests=10000] [clients=8] [machines=4] [fault percent=5] [seed=1]\n"
      "Soak run: station commands from HTTP clients over simulated machines with injected faults.\n";
  if (bench::printedHelp(argc, argv, helpText)) return 0;
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int machineCount = argc > 3 ? std::atoi(argv[3]) : 4;
  const int faultPercent = argc > 4 ? std::atoi(argv[4]) : 5;
  const auto seed = static_cast<std::uint32_t>(argc > 5 ? std::atoi(argv[5]) : 1);
  if (total < 1 || clients < 1 || machineCount < 1 || faultPercent < 0 || faultPercent > 100) die("bad arguments");

  // Shrunken limits: a silent answer costs 300 ms instead of up to 180 s.
  device::DeviceLimits limits;
  limits.readTimeout = 20ms;
  limits.identify = 500ms;
  limits.refreshQuery = 300ms;
  limits.usbRelease = 300ms;
  limits.lockExchange = 300ms;
  limits.pressExchange = 300ms;
  limits.commandExchange = 300ms;
  limits.scanInterval = 200ms;

  FaultCounts faults;
  std::vector<std::unique_ptr<sim::SimMachine>> machines;
  std::vector<std::string> ids;
  for (int i = 0; i < machineCount; ++i) {
    sim::SimOptions opts;
    opts.id = strformat("SOAK%04d", i + 1);
    ids.push_back(opts.id);
    machines.push_back(std::make_unique<sim::SimMachine>(opts));
    machines.back()->on(".*", faultyMachine(faultPercent, seed * 7919u + static_cast<std::uint32_t>(i), faults));
  }
  auto lister = std::make_shared<sim::FixedPortLister>();
  auto currentPaths = [&] {
    std::vector<std::string> paths;
    for (auto& m : machines) {
      std::string p = m->path();
      if (!p.empty()) paths.push_back(p);
    }
    return paths;
  };
  lister->setPaths(currentPaths());
  auto manager = std::make_shared<device::Manager>(lister, limits);
  manager->Start(Context::background());

  // A machine that hung up comes back on a new port: list the ports as they are now.
  std::atomic<bool> stopWatching{false};
  std::thread portWatcher([&] {
    while (!stopWatching.load()) {
      lister->setPaths(currentPaths());
      std::this_thread::sleep_for(20ms);
    }
  });

  auto server = api::Server::New("127.0.0.1:0", app::deviceExecutor(manager), {"1.1.0"});
  server->Start();
  if (!server->Error().empty()) die(server->Error());
  const int port = server->port();

  auto registered = [&] { return manager->List().size(); };
  for (auto until = Clock::now() + 10s; registered() < ids.size() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  if (registered() != ids.size()) die("the simulated machines were not all registered");

  Tally tally;
  std::atomic<int> next{0};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(seed * 104729u + static_cast<std::uint32_t>(c));
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      std::unique_ptr<api::test::RawClient> client;
      const char* actions[] = {"click", "double_click", "slide", "move", "home", "status"};
      while (next.fetch_add(1) < total) {
        const std::string& id = ids[static_cast<std::size_t>(pick(0, machineCount - 1))];
        const int station = pick(1, 3);
        const std::string action = actions[pick(0, 5)];
        std::map<std::string, std::string> params;
        if (action != "home" && action != "status") {
          params["x"] = std::to_string(pick(0, 1080));
          params["y"] = std::to_string(pick(0, 2400));
        }
        if (action == "slide") {
          params["x1"] = std::to_string(pick(0, 1080));
          params["y1"] = std::to_string(pick(0, 2400));
        }
        // Some scripts wait for the machine only briefly.
        if (pick(0, 9) == 0) params["queue_timeout"] = "0.1";

        std::string request;
        const std::string path = "/" + id + "/" + std::to_string(station) + "/" + action;
        if (pick(0, 4) == 0) {
          std::string body = "{";
          for (const auto& [k, v] : params) body += (body.size() > 1 ? "," : "") + quote(k) + ":" + v;
          body += "}";
          request = api::test::rawRequest("POST", path, port, body, "Content-Type: application/json\r\n");
        } else {
          std::string query;
          for (const auto& [k, v] : params) query += (query.empty() ? "?" : "&") + k + "=" + v;
          request = api::test::rawRequest("GET", path + query, port);
        }

        const auto sent = Clock::now();
        bool delivered = false;
        // A kept connection that the server has closed refuses the request:
        // it was never delivered, so it goes again on a new connection.
        for (int attempt = 0; attempt < 2 && !delivered; ++attempt) {
          if (!client || !client->connected() || attempt > 0) {
            client = std::make_unique<api::test::RawClient>(port);
            std::lock_guard lock(tally.mu);
            ++tally.reconnects;
          }
          delivered = client->send(request);
        }
        std::optional<api::test::HttpReply> reply;
        if (delivered) reply = client->readReply(false, 60s);
        const auto took = Clock::now() - sent;
        std::lock_guard lock(tally.mu);
        tally.slowest = std::max(tally.slowest, took);
        if (!reply) {
          ++tally.unanswered;
          client.reset();
          continue;
        }
        ++tally.byStatus[reply->status];
        if (reply->status == 400 || reply->status == 503) ++tally.failureTexts[messageOf(reply->body)];
        if (asciiLower(reply->header("Connection")) == "close") client.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto duration = Clock::now() - started;

  // Afterwards: every machine registered again, its gate free, and answering.
  for (auto until = Clock::now() + 10s; registered() < ids.size() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  int stuckGates = 0;
  int notAnswering = 0;
  std::vector<std::string> problems;
  for (const auto& id : ids) {
    auto found = manager->find(id);
    if (found.err) {
      problems.push_back(id + ": " + found.err.text());
      ++notAnswering;
      continue;
    }
    bool free = false;
    // A refresh may hold the gate for a moment; "stayed taken" is longer than any exchange.
    for (auto until = Clock::now() + 5s; !free && Clock::now() < until;) {
      if (found.value->tryLockOperation()) {
        found.value->unlockOperation();
        free = true;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (!free) {
      ++stuckGates;
      problems.push_back(id + ": operation gate still taken");
    }
  }
  // The faults are switched off for the final check.
  faults.on = false;
  // A machine that hung up at the very end may still be listed on its dead
  // port until the discovery loop replaces it: give it a few passes.
  for (const auto& id : ids) {
    int status = 0;
    std::string body;
    for (auto until = Clock::now() + 10s; status != 200 && Clock::now() < until;) {
      api::test::RawClient client(port);
      if (client.send(api::test::rawRequest("GET", "/" + id + "/1/status", port))) {
        auto reply = client.readReply(false, 30s);
        status = reply ? reply->status : 0;
        body = reply ? reply->body : std::string();
      }
      if (status != 200) std::this_thread::sleep_for(100ms);
    }
    if (status != 200) {
      ++notAnswering;
      problems.push_back(id + ": final status command answered " + std::to_string(status) + " " + body);
    }
  }

  stopWatching = true;
  portWatcher.join();
  server->Close();
  manager->Close();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  int answered = 0;
  for (const auto& [status, n] : tally.byStatus) answered += n;

  std::printf("requests %d from %d clients over %d machines, faults in %d%% of answers (seed %u)\n", total, clients,
              machineCount, faultPercent, seed);
  std::printf("duration                %.1f s\n", std::chrono::duration<double>(duration).count());
  std::printf("answered                %d\n", answered);
  for (const auto& [status, n] : tally.byStatus) std::printf("  status %d              %d\n", status, n);
  std::printf("left without an answer  %d\n", tally.unanswered);
  std::printf("slowest reply           %.0f ms\n", std::chrono::duration<double, std::milli>(tally.slowest).count());
  std::printf("client reconnects       %d\n", tally.reconnects);
  std::printf("machine answers         %d (faults: silence %d, garbage %d, ERR BUSY %d, hang-up and back %d)\n",
              faults.answers.load(), faults.silence.load(), faults.garbage.load(), faults.busy.load(),
              faults.reopen.load());
  std::printf("failure texts (400/503):\n");
  std::vector<std::pair<int, std::string>> texts;
  for (const auto& [text, n] : tally.failureTexts) texts.emplace_back(n, text);
  std::sort(texts.rbegin(), texts.rend());
  for (const auto& [n, text] : texts) std::printf("  %6d  %s\n", n, text.c_str());
  std::printf("gates still taken       %d\n", stuckGates);
  std::printf("machines not answering  %d\n", notAnswering);
  for (const auto& p : problems) std::printf("  %s\n", p.c_str());
  std::printf("peak memory (maxrss)    %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  const bool clean = tally.unanswered == 0 && stuckGates == 0 && notAnswering == 0 && answered == total;
  std::printf("%s\n", clean ? "clean: every request answered, nothing wedged" : "NOT CLEAN");
  return clean ? 0 : 1;
}
