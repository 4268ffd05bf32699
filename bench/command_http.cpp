// Station commands over the local HTTP API against simulated machines that
// answer at once: requests per second and median latency with 1 and 8
// concurrent keep-alive clients on 1 and 4 machines, beside the bare serial
// round trip of the same request lines (one thread per machine line, which
// is what the lines themselves allow), measured in the same run, in turn.
//
//   bench_command_http [rounds=5] [requests per phase=2000]
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_line.h"
#include "app/device_executor.h"
#include "api/server.h"
#include "device/manager.h"
#include "help.h"
#include "platform/serial_port.h"
#include "sim/fixed_port_lister.h"
#include "sim/sim_machine.h"
#include "unit/api/raw_client.h"

using namespace brimal;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_command_http: %s\n", what.c_str());
  std::exit(1);
}

double micros(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<Duration> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return micros(samples[samples.size() / 2]);
}

// Reads one reply with a Content-Length from a keep-alive connection and
// returns its status (0 when the connection ended or the reply is not one).
// As lean as the bare path's own reading, so that the client's parsing is not
// counted as the server's time. `rest` keeps bytes past the reply.
int readStatus(int fd, std::string& rest) {
  std::size_t headEnd = std::string::npos;
  std::size_t need = 0;
  char buf[4096];
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = rest.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        headEnd += 4;
        std::size_t body = 0;
        for (std::size_t at = rest.find("\r\n"); at < headEnd; at = rest.find("\r\n", at + 2)) {
          static constexpr char kName[] = "content-length:";
          if (strncasecmp(rest.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
            body = std::strtoul(rest.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
            break;
          }
        }
        need = headEnd + body;
      }
    }
    if (headEnd != std::string::npos && rest.size() >= need) {
      const int status = rest.size() > 12 && rest.compare(0, 5, "HTTP/") == 0 ? std::atoi(rest.c_str() + 9) : 0;
      rest.erase(0, need);
      return status;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

struct Machine {
  std::unique_ptr<sim::SimMachine> sim;
  std::string id;
  std::string token;
  std::unique_ptr<platform::SerialPort> raw;  // the bare path's own handle on the same line
};

Duration bareRoundTrip(platform::SerialPort& port, const std::string& request) {
  auto took = bench::bareRoundTrip(port, request);
  if (took.err) die(took.err.text());
  return took.value;
}

struct Phase {
  std::vector<Duration> latencies;
  Duration wall{};
  std::size_t requests() const { return latencies.size(); }
  double rps() const { return static_cast<double>(requests()) / std::chrono::duration<double>(wall).count(); }
};

// `clients` keep-alive connections, client i driving machine i % machines.
Phase httpPhase(int port, std::vector<Machine>& ms, int clients, int machines, int total) {
  const int each = total / clients;
  std::vector<std::vector<Duration>> per(static_cast<std::size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const Machine& m = ms[static_cast<std::size_t>(c % machines)];
      const std::string request =
          api::test::rawRequest("GET", "/" + m.id + "/1/status?token=" + m.token, port);
      api::test::RawClient client(port);
      if (!client.connected()) die("cannot connect");
      auto& out = per[static_cast<std::size_t>(c)];
      out.reserve(static_cast<std::size_t>(each));
      std::string rest;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < each; ++i) {
        const auto start = Clock::now();
        if (!client.send(request)) die("send failed");
        const int status = readStatus(client.fd(), rest);
        const auto took = Clock::now() - start;
        if (status != 200) die("status failed: " + std::to_string(status));
        out.push_back(took);
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Phase p;
  p.wall = Clock::now() - start;
  for (auto& v : per) p.latencies.insert(p.latencies.end(), v.begin(), v.end());
  return p;
}

// Median round trip of one keep-alive client requesting `target` `n` times.
double singleClientMedian(int port, const std::string& target, int n) {
  api::test::RawClient client(port);
  if (!client.connected()) die("cannot connect");
  const std::string request = api::test::rawRequest("GET", target, port);
  std::vector<Duration> samples;
  std::string rest;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    if (!client.send(request)) die("send failed");
    if (readStatus(client.fd(), rest) == 0) die("no reply for " + target);
    samples.push_back(Clock::now() - start);
  }
  return median(samples);
}

// One thread per line in use, each doing bare round trips of the same line.
Phase barePhase(std::vector<Machine>& ms, int lines, int total) {
  const int each = total / lines;
  std::vector<std::vector<Duration>> per(static_cast<std::size_t>(lines));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int l = 0; l < lines; ++l) {
    threads.emplace_back([&, l] {
      Machine& m = ms[static_cast<std::size_t>(l)];
      const std::string request = "STATION 1 XDO " + m.token + " STATE\n";
      auto& out = per[static_cast<std::size_t>(l)];
      for (int i = 0; i < each; ++i) out.push_back(bareRoundTrip(*m.raw, request));
    });
  }
  for (auto& t : threads) t.join();
  Phase p;
  p.wall = Clock::now() - start;
  for (auto& v : per) p.latencies.insert(p.latencies.end(), v.begin(), v.end());
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const char* helpText =
      "usage: bench_command_http [rounds=5] [requests per phase=2000]\n"
      "Station commands over the local HTTP API beside the bare serial round trip of the same lines.\n";
  if (bench::printedHelp(argc, argv, helpText)) return 0;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int total = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (rounds < 1 || total < 8) die("rounds must be positive and requests per phase at least 8");

  std::vector<Machine> ms;
  std::vector<std::string> paths;
  for (int i = 1; i <= 4; ++i) {
    sim::SimOptions opts;
    opts.id = "BENCH00" + std::to_string(i) + "0";
    Machine m;
    m.sim = std::make_unique<sim::SimMachine>(opts);
    m.id = opts.id;
    paths.push_back(m.sim->path());
    ms.push_back(std::move(m));
  }
  auto lister = std::make_shared<sim::FixedPortLister>();
  lister->setPaths(paths);
  auto manager = std::make_shared<device::Manager>(lister);
  if (Error e = manager->ScanNow()) die(e.text());
  if (manager->List().size() != 4) die("simulated machines not registered");

  // A transaction lock makes each command exactly one line on the machine
  // ("STATION 1 XDO <token> STATE") with no "USB RELEASE" after it.
  for (auto& m : ms) {
    auto lock = manager->ExecuteAPI(Context::background(), m.id, 1, "acquire_lock", {});
    if (lock.err || !lock.value.ok) die("acquire_lock failed: " + lock.err.text() + lock.value.message);
    m.token = lock.value.data["token"];
    auto raw = platform::openSerialPort(m.sim->path());
    if (raw.err) die(raw.err.text());
    if (Error e = raw.value->setReadTimeout(1000ms)) die(e.text());
    m.raw = std::move(raw.value);
  }

  auto server = api::Server::New("127.0.0.1:0", app::deviceExecutor(manager), {"1.1.0"});
  server->Start();
  if (!server->Error().empty()) die(server->Error());
  const int port = server->port();

  struct Config {
    int clients, machines;
  } configs[] = {{1, 1}, {8, 1}, {1, 4}, {8, 4}};

  // Warm both paths up.
  httpPhase(port, ms, 8, 4, 400);
  barePhase(ms, 4, 400);
  for (auto& m : ms) m.sim->clearLog();

  std::size_t expectedLines = 0;
  std::printf("%d rounds, %d requests per phase; medians over all samples, rates over each phase's wall time\n\n",
              rounds, total);
  std::printf("%-20s %11s %11s %11s %11s %9s %9s\n", "clients x machines", "http req/s", "http p50", "bare req/s",
              "bare p50", "rate", "p50");
  std::printf("%-20s %11s %11s %11s %11s %9s %9s\n", "", "", "(us)", "", "(us)", "http/bare", "http/bare");
  for (const auto& cfg : configs) {
    std::vector<Duration> httpLat, bareLat;
    Duration httpWall{}, bareWall{};
    std::size_t httpN = 0, bareN = 0;
    const int lines = std::min(cfg.clients, cfg.machines);
    for (int r = 0; r < rounds; ++r) {
      // Alternate which path goes first, so both see the same load.
      auto runHttp = [&] {
        Phase p = httpPhase(port, ms, cfg.clients, cfg.machines, total);
        httpLat.insert(httpLat.end(), p.latencies.begin(), p.latencies.end());
        httpWall += p.wall;
        httpN += p.requests();
      };
      auto runBare = [&] {
        Phase p = barePhase(ms, lines, total);
        bareLat.insert(bareLat.end(), p.latencies.begin(), p.latencies.end());
        bareWall += p.wall;
        bareN += p.requests();
      };
      if (r % 2 == 0) {
        runHttp();
        runBare();
      } else {
        runBare();
        runHttp();
      }
    }
    expectedLines += httpN + bareN;
    const double httpRate = static_cast<double>(httpN) / std::chrono::duration<double>(httpWall).count();
    const double bareRate = static_cast<double>(bareN) / std::chrono::duration<double>(bareWall).count();
    const double httpMed = median(httpLat), bareMed = median(bareLat);
    char label[32];
    std::snprintf(label, sizeof label, "%d x %d", cfg.clients, cfg.machines);
    std::printf("%-20s %11.0f %11.1f %11.0f %11.1f %9.3f %9.3f\n", label, httpRate, httpMed, bareRate, bareMed,
                httpRate / bareRate, httpMed / bareMed);
  }

  // Where the time of one request goes (1 client): the HTTP exchange alone,
  // the command route up to its refusal of the station segment, the route
  // with the request's context and the device manager's lookup (an unknown
  // machine: nothing on a line), and the whole command.
  const int n = std::max(total, 1000);
  const double health = singleClientMedian(port, "/health", n);
  const double refused = singleClientMedian(port, "/X/x/status", n);
  const double lookup = singleClientMedian(port, "/NOPE/1/status", n);
  for (auto& m : ms) m.sim->clearLog();
  expectedLines = static_cast<std::size_t>(n);
  const double whole = singleClientMedian(port, "/" + ms[0].id + "/1/status?token=" + ms[0].token, n);
  std::printf("\nbreakdown, 1 client, medians (us):\n");
  std::printf("  GET /health                          %8.1f\n", health);
  std::printf("  command route, refused station       %8.1f\n", refused);
  std::printf("  + request context and machine lookup %8.1f\n", lookup);
  std::printf("  + the serial exchange (whole command) %7.1f\n", whole);

  std::size_t seen = 0;
  for (auto& m : ms) seen += m.sim->count("STATION 1 XDO .* STATE");
  if (seen != expectedLines) die("the machines did not see one line per request");
  server->Close();
  manager->Close();
  return 0;
}
