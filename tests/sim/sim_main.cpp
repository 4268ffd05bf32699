// brimal-sim: a simulated tapping machine on a pseudo-terminal. Prints the
// serial path to open and serves until SIGINT or SIGTERM.
//
//   brimal-sim [--id ID] [--name NAME] [--stations 1,2,3] [--link PATH] [--prefix TEXT] [--log-requests]
//
// With --log-requests every request line the machine receives is printed on
// standard output after the path, as "request: LINE", flushed.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/text.h"
#include "sim/sim_machine.h"

namespace {

constexpr const char* kUsage =
    "usage: brimal-sim [--id ID] [--name NAME] [--stations 1,2,3] [--link PATH] [--prefix TEXT]\n"
    "                  [--log-requests]\n"
    "A simulated tapping machine on a pseudo-terminal. Prints the serial path to open (and keeps a symbolic\n"
    "link to it at --link PATH), then serves until SIGTERM or SIGINT.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimal;
  sim::SimOptions opts;
  bool logRequests = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--id" && value(v)) {
      opts.id = v;
    } else if (a == "--name" && value(v)) {
      opts.name = v;
    } else if (a == "--link" && value(v)) {
      opts.linkPath = v;
    } else if (a == "--prefix" && value(v)) {
      opts.prefix = v;
    } else if (a == "--log-requests") {
      logRequests = true;
    } else if (a == "--stations" && value(v)) {
      opts.stations.clear();
      for (const std::string& part : split(v, ",")) {
        if (part.empty()) continue;
        try {
          opts.stations.push_back({std::stoi(part)});
        } catch (const std::exception&) {
          return usage();
        }
      }
    } else {
      return usage();
    }
  }

  // Block the stop signals before the sim's thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::SimMachine machine(opts);
    std::printf("%s\n", machine.path().c_str());
    std::fflush(stdout);
    if (!logRequests) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
    } else {
      // Wake every 50 ms to print the requests that arrived meanwhile.
      std::size_t printed = 0;
      const timespec tick{0, 50'000'000};
      while (sigtimedwait(&stopSignals, nullptr, &tick) < 0) {
        const std::vector<std::string> lines = machine.lines();
        for (; printed < lines.size(); ++printed) std::printf("request: %s\n", lines[printed].c_str());
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
