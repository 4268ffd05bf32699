// Request bodies that a careless local client can send, against a fresh
// brimal-harness each (real device manager and HTTP API over simulated
// machines): what the server holds in memory, and whether it still serves
// everyone else.
//
//   bench_body_limits [loads=capture50,trickle512,blank,waiting]
//
//   capture50   50 clients at once each post a 32 MiB capture result whose
//               id is not pending: answers, peak RSS, RSS after.
//   trickle512  512 connections each claim a 32 MiB capture result and send
//               a byte every 3 s: RSS while they are held, how they end.
//   blank       two command bodies of 31550 KiB and 17 MiB of blank space
//               (together just within what the bodies being read may hold,
//               were blanks charged four times), then a byte every 4 s;
//               meanwhile a small command to another machine every 0.5 s:
//               its answers, and how the two end.
//   waiting     55 commands with 3.5 MiB `token` texts, sent 0.1 s apart,
//               wait for a busy machine (queue_timeout=60); then small
//               commands and one with a 24 MiB unused text to another
//               machine: the answers.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "harness_child.h"
#include "help.h"
#include "sim/sim_machine.h"

using namespace brimal;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using api::test::RawClient;

namespace {

const std::string kBusy = "BUSY0001";
const std::string kFree = "FREE0002";
// The console's App behind the API: the capture results' sink.
const std::vector<std::string> kWithApp{"--bridge", "127.0.0.1:0"};

std::string postHead(int port, const std::string& target, std::uint64_t length, bool json = false) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (json ? "\r\nContent-Type: application/json" : "") + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// "n × answer; ..." for a list of answers.
std::string summary(const std::vector<std::string>& answers) {
  std::map<std::string, int> counts;
  for (const auto& a : answers) ++counts[a];
  std::string out;
  for (const auto& [answer, n] : counts) out += (out.empty() ? "" : "; ") + std::to_string(n) + " x " + answer;
  return out;
}

// Samples the harness's RSS every 10 ms until stopped; the largest seen.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            most_ = std::max(most_.load(), bench::statusKiB(pid, "VmRSS"));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~RssWatch() { finish(); }
  double finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_ / 1024.0;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> most_{0};
  std::thread thread_;
};

// Connections that each sent a head and the start of a body, then a byte
// every `gap` until the server answers or closes them.
class Tricklers {
 public:
  Tricklers(int port, const std::vector<std::string>& starts, Steady::duration gap) {
    for (const auto& start : starts) {
      clients_.push_back(std::make_unique<RawClient>(port));
      ended_.push_back(std::make_unique<std::atomic<bool>>(false));
      clients_.back()->send(start);
    }
    sender_ = std::thread([this, gap] {
      while (!stop_.load()) {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
          if (!ended_[i]->load() && !clients_[i]->send(" ")) ended_[i]->store(true);
        }
        for (auto until = Steady::now() + gap; !stop_.load() && Steady::now() < until;) std::this_thread::sleep_for(50ms);
      }
    });
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      readers_.push_back(std::async(std::launch::async, [this, i] {
        const auto start = Steady::now();
        auto reply = clients_[i]->readReply(false, std::chrono::minutes(3));
        ended_[i]->store(true);
        const double after = std::chrono::duration<double>(Steady::now() - start).count();
        if (!reply) return std::string(stop_.load() ? "still open" : "closed without an answer");
        return std::to_string(reply->status) + strformat(" after about %ld s", std::lround(after / 5) * 5);
      }));
    }
  }
  ~Tricklers() { finish(); }
  // Stops trickling; every connection's outcome.
  std::vector<std::string> finish() {
    stop_ = true;
    for (auto& c : clients_) c->shutdownWrite();
    if (sender_.joinable()) sender_.join();
    std::vector<std::string> out;
    for (auto& r : readers_) out.push_back(r.get());
    readers_.clear();
    return out;
  }
  std::size_t open() const {
    std::size_t n = 0;
    for (const auto& e : ended_) n += e->load() ? 0 : 1;
    return n;
  }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::vector<std::unique_ptr<std::atomic<bool>>> ended_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
  std::vector<std::future<std::string>> readers_;
};

std::string pngBody(std::size_t bytes) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.resize(bytes, 'p');
  return out;
}

void capture50(const std::vector<std::string>& serials) {
  bench::HarnessChild harness(serials, kWithApp);
  const std::string body = pngBody(32u << 20);
  const std::string head = postHead(harness.port(), "/internal/camera/capture/result?id=not-pending", body.size());
  RssWatch watch(harness.pid());
  std::vector<std::string> answers(50);
  std::vector<std::thread> threads;
  const auto start = Steady::now();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = bench::exchange(harness.port(), head, body); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  const double peak = watch.finish();
  std::this_thread::sleep_for(1s);
  std::printf("capture50   50 x 32 MiB capture results at once: %s\n", summary(answers).c_str());
  std::printf("            last answer %.2f s; peak RSS %.1f MB (VmHWM %.1f MB); RSS after %.1f MB\n\n", seconds,
              peak, harness.peakMB(), harness.rssMB());
}

void trickle512(const std::vector<std::string>& serials) {
  bench::HarnessChild harness(serials, kWithApp);
  const double before = harness.rssMB();
  std::vector<std::string> starts(512, postHead(harness.port(), "/internal/camera/capture/result?id=t", 32u << 20) +
                                           pngBody(8));
  RssWatch watch(harness.pid());
  Tricklers tricklers(harness.port(), starts, 3s);
  std::this_thread::sleep_for(15s);
  const double held = harness.rssMB();
  const std::size_t openAt15 = tricklers.open();
  for (auto until = Steady::now() + 90s; tricklers.open() > 0 && Steady::now() < until;) std::this_thread::sleep_for(1s);
  auto outcomes = tricklers.finish();
  const double peak = watch.finish();
  std::this_thread::sleep_for(1s);
  std::printf("trickle512  512 connections claiming 32 MiB, a byte every 3 s: RSS %.1f MB before, %.1f MB after 15 s "
              "(%zu open), peak %.1f MB, %.1f MB after they end\n",
              before, held, openAt15, peak, harness.rssMB());
  std::printf("            outcomes: %s\n\n", summary(outcomes).c_str());
}

std::string smallCommand(int port, const std::string& machine) {
  const std::string body = R"({"x":540,"y":1200})";
  return bench::exchange(port, postHead(port, "/" + machine + "/1/click", body.size(), true), body, 30s);
}

void blank(const std::vector<std::string>& serials) {
  bench::HarnessChild harness(serials);
  bench::waitForMachine(harness.port(), kFree);
  std::vector<std::string> starts;
  for (std::size_t kib : {31550u, 17u << 10}) {
    starts.push_back(postHead(harness.port(), "/" + kBusy + "/1/click", 32u << 20, true) + "{" +
                     std::string((kib << 10) - 1, ' '));
  }
  Tricklers tricklers(harness.port(), starts, 4s);
  std::this_thread::sleep_for(1s);
  std::vector<std::string> answers;
  for (auto until = Steady::now() + 20s; Steady::now() < until; std::this_thread::sleep_for(500ms)) {
    answers.push_back(smallCommand(harness.port(), kFree));
  }
  const double rss = harness.rssMB();
  for (auto until = Steady::now() + 90s; tricklers.open() > 0 && Steady::now() < until;) std::this_thread::sleep_for(1s);
  auto outcomes = tricklers.finish();
  std::printf("blank       31550 KiB and 17 MiB of blank space, then a byte every 4 s (RSS %.1f MB):\n", rss);
  std::printf("            small commands to another machine over 20 s: %s\n", summary(answers).c_str());
  std::printf("            the two blank bodies: %s\n\n", summary(outcomes).c_str());
}

void waiting(const std::vector<std::string>& serials, sim::SimMachine& busy) {
  bench::HarnessChild harness(serials);
  bench::waitForMachine(harness.port(), kFree);
  bench::waitForMachine(harness.port(), kBusy);
  // The busy machine takes 90 s over a tap.
  busy.always(R"(STATION 1 TAP .*)", sim::Reply::ok().delayed(90s));
  auto holder = std::async(std::launch::async, [&] { return smallCommand(harness.port(), kBusy); });
  std::this_thread::sleep_for(1s);
  const std::string body = R"({"x":540,"y":1200,"token":")" + std::string(3500u << 10, '7') + "\"}";
  const std::string head = postHead(harness.port(), "/" + kBusy + "/1/click?queue_timeout=60", body.size(), true);
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < 55; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return bench::exchange(harness.port(), head, body, 2min); }));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);
  const double rss = harness.rssMB();
  std::vector<std::string> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(smallCommand(harness.port(), kFree));
    std::this_thread::sleep_for(500ms);
  }
  const std::string large = R"({"x":540,"y":1200,"zz":")" + std::string(24u << 20, 'z') + "\"}";
  const std::string largeAnswer =
      bench::exchange(harness.port(), postHead(harness.port(), "/" + kFree + "/1/click", large.size(), true), large, 60s);
  std::vector<std::string> early;
  for (auto& w : waiters) {
    if (w.wait_for(0s) == std::future_status::ready) early.push_back(w.get());
  }
  std::printf("waiting     55 commands with 3.5 MiB tokens, 0.1 s apart, for a busy machine (RSS %.1f MB, peak %.1f MB):\n", rss,
              harness.peakMB());
  std::printf("            answered before the machine was free: %s; %zu still waiting\n", summary(early).c_str(),
              waiters.size() - early.size());
  std::printf("            small commands to another machine meanwhile: %s\n", summary(answers).c_str());
  std::printf("            a command with a 24 MiB unused text to another machine: %s\n\n", largeAnswer.c_str());
  harness.stop(SIGKILL);  // the waiters need not wait out the busy machine
  for (auto& w : waiters) {
    if (w.valid()) w.wait();
  }
  holder.wait();
  busy.always(R"(STATION 1 TAP .*)", sim::Reply::ok());
}

}  // namespace

int main(int argc, char** argv) {
  const char* helpText =
      "usage: bench_body_limits [loads=capture50,trickle512,blank,waiting]\n"
      "Request bodies of careless local clients against a fresh brimal-harness per load: memory held, and\n"
      "whether other clients are still served.\n";
  if (bench::printedHelp(argc, argv, helpText)) return 0;
  const std::vector<std::string> loads = split(argc > 1 ? argv[1] : "capture50,trickle512,blank,waiting", ",");
  ::signal(SIGPIPE, SIG_IGN);

  sim::SimOptions busyOpts;
  busyOpts.id = kBusy;
  sim::SimMachine busy(busyOpts);
  sim::SimOptions freeOpts;
  freeOpts.id = kFree;
  sim::SimMachine free(freeOpts);
  const std::vector<std::string> serials{busy.path(), free.path()};
  for (const auto& load : loads) {
    if (load == "capture50") {
      capture50(serials);
    } else if (load == "trickle512") {
      trickle512(serials);
    } else if (load == "blank") {
      blank(serials);
    } else if (load == "waiting") {
      waiting(serials, busy);
    } else {
      bench::die("bench_body_limits", "unknown load " + load);
    }
    std::fflush(stdout);
  }
  return 0;
}
