// Round trip of one station command through Manager::ExecuteAPI against the
// simulated machine answering at once, beside the bare pseudo-terminal round
// trip of the same request line (write the line, read the answer on the raw
// port), measured in the same run, one after the other in turn.
//
//   bench_command_roundtrip [rounds] [iterations per round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bare_line.h"
#include "device/manager.h"
#include "help.h"
#include "platform/serial_port.h"
#include "sim/fixed_port_lister.h"
#include "sim/sim_machine.h"

using namespace brimal;
using namespace std::chrono_literals;

namespace {

double medianMicros(std::vector<Duration> samples) {
  std::sort(samples.begin(), samples.end());
  const Duration mid = samples[samples.size() / 2];
  return std::chrono::duration<double, std::micro>(mid).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_command_roundtrip: %s\n", what.c_str());
  std::exit(1);
}

Duration bareRoundTrip(platform::SerialPort& port, const std::string& request) {
  auto took = bench::bareRoundTrip(port, request);
  if (took.err) die(took.err.text());
  return took.value;
}

}  // namespace

int main(int argc, char** argv) {
  const char* helpText =
      "usage: bench_command_roundtrip [rounds=10] [iterations per round=300]\n"
      "Round trip of one station command through the device manager beside the bare serial round trip.\n";
  if (bench::printedHelp(argc, argv, helpText)) return 0;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int perRound = argc > 2 ? std::atoi(argv[2]) : 300;
  if (rounds < 1 || perRound < 1) die("rounds and iterations must be positive");

  sim::SimMachine machine;
  auto lister = std::make_shared<sim::FixedPortLister>();
  lister->setPaths({machine.path()});
  device::Manager manager(lister);
  if (Error e = manager.ScanNow()) die(e.text());
  if (manager.List().size() != 1) die("simulated machine not registered");

  // A transaction lock makes the command one exchange: "STATION 1 XDO <token> STATE",
  // with no "USB RELEASE" after it.
  auto lock = manager.ExecuteAPI(Context::background(), "SIM00001", 1, "acquire_lock", {});
  if (lock.err || !lock.value.ok) die("acquire_lock failed: " + lock.err.text() + lock.value.message);
  const std::string token = lock.value.data["token"];
  const device::Params params{{"token", {token}}};
  const std::string request = "STATION 1 XDO " + token + " STATE\n";

  auto raw = platform::openSerialPort(machine.path());
  if (raw.err) die(raw.err.text());
  if (Error e = raw.value->setReadTimeout(1000ms)) die(e.text());

  auto viaManager = [&] {
    const auto start = Clock::now();
    auto r = manager.ExecuteAPI(Context::background(), "SIM00001", 1, "status", params);
    const auto took = Clock::now() - start;
    if (r.err || !r.value.ok) die("status failed: " + r.err.text() + r.value.message);
    return took;
  };

  // Warm both paths up.
  for (int i = 0; i < 50; ++i) {
    viaManager();
    bareRoundTrip(*raw.value, request);
  }
  machine.clearLog();

  std::vector<Duration> managerSamples, bareSamples;
  // Alternate the two paths so that both see the same load on the computer,
  // and swap which goes first each round.
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < perRound; ++i) {
      if (round % 2 == 0) {
        managerSamples.push_back(viaManager());
        bareSamples.push_back(bareRoundTrip(*raw.value, request));
      } else {
        bareSamples.push_back(bareRoundTrip(*raw.value, request));
        managerSamples.push_back(viaManager());
      }
    }
  }
  if (machine.count("STATION 1 XDO .*") != static_cast<std::size_t>(2 * rounds * perRound)) {
    die("the machine did not see one line per round trip");
  }
  (void)raw.value->close();

  const double viaMedian = medianMicros(managerSamples);
  const double bareMedian = medianMicros(bareSamples);
  std::printf("samples per path:           %zu\n", managerSamples.size());
  std::printf("ExecuteAPI round trip:      %.1f us (median)\n", viaMedian);
  std::printf("bare pseudo-terminal trip:  %.1f us (median)\n", bareMedian);
  std::printf("ratio ExecuteAPI / bare:    %.3f\n", viaMedian / bareMedian);
  std::printf("overhead of the program:    %.1f us (%.1f%% of the bare line)\n", viaMedian - bareMedian,
              100 * (viaMedian - bareMedian) / bareMedian);
  return 0;
}
