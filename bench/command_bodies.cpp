// Large JSON bodies on the station command route: for each kind of body, a
// fresh brimal-harness on a simulated machine receives the same body from
// many clients at once on POST /<machine>/1/click; the answers, the time until
// the last one, and the harness's peak resident memory (VmHWM) and resident
// memory once every client has its answer.
//
//   bench_command_bodies [clients=20] [megabytes=30] [kinds=members,list,unused,nested]
//
// A fifth kind, "kept", is one text in a member that the route keeps.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "harness_child.h"
#include "help.h"
#include "sim/sim_machine.h"

using namespace brimal;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) { bench::die("bench_command_bodies", what); }

// A harness that grows past this is killed, and the kind reported as such:
// the machine is shared.
constexpr long kRssCeilingKiB = 4L << 20;

// The bodies of the four kinds, about `bytes` long each.
std::string body(const std::string& kind, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  if (kind == "members") {
    // {"a":1,"b":1,...,"aa":1,...} with names that never repeat, then x and y.
    out = "{";
    for (std::size_t n = 0; out.size() < bytes;) {
      std::string name;
      for (std::size_t v = n++;; v = v / 26 - 1) {
        name.insert(name.begin(), static_cast<char>('a' + v % 26));
        if (v < 26) break;
      }
      if (name == "x" || name == "y") continue;
      out += "\"" + name + "\":1,";
    }
    out += R"("x":540,"y":1200})";
  } else if (kind == "list") {
    out = "[0";
    while (out.size() < bytes) out += ",0";
    out += "]";
  } else if (kind == "unused") {
    out = R"({"zz":[0)";
    while (out.size() < bytes) out += ",0";
    out += R"(],"x":540,"y":1200})";
  } else if (kind == "nested") {
    const std::size_t depth = bytes / 2;
    out = R"({"zz":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"x":540,"y":1200})";
  } else if (kind == "kept") {
    // One text that the route keeps: what the shared body budget is for.
    out = R"({"x":540,"y":1200,"token":")" + std::string(bytes, 'a') + "\"}";
  } else {
    die("unknown kind " + kind + " (members, list, unused, nested, kept)");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* helpText =
      "usage: bench_command_bodies [clients=20] [megabytes=30] [kinds=members,list,unused,nested]\n"
      "Large JSON bodies sent at once to POST /<machine>/1/click of a fresh brimal-harness per kind:\n"
      "answers, time and the harness's peak memory. Kinds: members, list, unused, nested, kept.\n";
  if (bench::printedHelp(argc, argv, helpText)) return 0;
  const int clients = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
  const std::vector<std::string> kinds = split(argc > 3 ? argv[3] : "members,list,unused,nested", ",");
  if (clients < 1 || megabytes < 1) die("clients and megabytes must be positive");
  ::signal(SIGPIPE, SIG_IGN);

  sim::SimOptions opts;
  opts.id = "BODY0001";
  sim::SimMachine machine(opts);

  std::printf("%d clients at once, bodies of about %zu MB, a fresh brimal-harness per kind\n\n", clients, megabytes);
  std::printf("%-8s %-60s %9s %13s %15s\n", "kind", "answers", "last (s)", "peak RSS (MB)", "RSS after (MB)");
  for (const auto& kind : kinds) {
    const std::string payload = body(kind, megabytes * 1000 * 1000);
    bench::HarnessChild harness({machine.path()});
    const std::string head = "POST /" + opts.id + "/1/click HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(harness.port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                             "\r\n\r\n";
    // The machine must be known before the bodies come.
    bench::waitForMachine(harness.port(), opts.id);

    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::thread watch([&] {
      while (!done.load()) {
        if (bench::statusKiB(harness.pid(), "VmRSS") > kRssCeilingKiB) {
          killed = true;
          ::kill(harness.pid(), SIGKILL);
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    std::vector<std::string> answers(static_cast<std::size_t>(clients));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = bench::exchange(harness.port(), head, payload); });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    watch.join();
    const double peak = harness.peakMB();
    const double after = harness.rssMB();

    std::map<std::string, int> counts;
    for (const auto& a : answers) ++counts[a];
    std::string summary;
    for (const auto& [answer, n] : counts) summary += (summary.empty() ? "" : "; ") + std::to_string(n) + " x " + answer;
    if (killed) summary = "harness killed past " + std::to_string(kRssCeilingKiB >> 10) + " MB; " + summary;
    std::printf("%-8s %-60s %9.2f %13.1f %15.1f\n", kind.c_str(), summary.c_str(), seconds, peak, after);
    std::fflush(stdout);
  }
  return 0;
}
