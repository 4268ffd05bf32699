// brimal-devices: runs one discovery pass of the device manager over the given
// serial ports and prints the machines it found.
//
//   brimal-devices --serial PATH [--serial PATH ...]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device/manager.h"
#include "harness/serial_check.h"
#include "sim/fixed_port_lister.h"

namespace {

using namespace brimal;

constexpr const char* kUsage =
    "usage: brimal-devices --serial PATH [--serial PATH ...]\n"
    "Runs one discovery pass over the given serial paths and prints the machines found.\n"
    "A path that holds no machine is named on standard error with the reason.\n";

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Exit status 2 marks a command-line error, apart from the scan failure status of 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Each "--serial" must be followed by a value; a trailing "--serial" or any other argument
    // ends the run with the usage text.
    if (a == "--serial" && i + 1 < argc) {
      paths.emplace_back(argv[++i]);
    } else {
      return usage();
    }
  }
  // Running with no serial paths at all is also treated as a usage error.
  if (paths.empty()) return usage();

  // The lister offers exactly the given paths, so the scan probes nothing else.
  auto lister = std::make_shared<sim::FixedPortLister>();
  lister->setPaths(paths);
  device::Manager manager(lister);
  // A single discovery pass runs before listing; if the scan itself fails, the program exits with
  // status 1 and prints nothing to standard output.
  if (Error err = manager.ScanNow()) {
    std::fprintf(stderr, "scan failed: %s\n", err.text().c_str());
    return 1;
  }
  std::vector<device::Device> list = manager.List();
  // Paths that hold no machine are named on standard error before the count is printed.
  harness::reportUnusedSerialPaths("brimal-devices", paths, list, stderr);
  std::printf("%zu machine(s) found\n", list.size());
  for (const device::Device& d : list) {
    std::printf("\nmachine %s\n", d.id.c_str());
    std::printf("  name:         %s\n", d.name.empty() ? "(none)" : d.name.c_str());
    std::printf("  display name: %s\n", d.displayName.c_str());
    std::printf("  short id:     %s\n", d.shortId.c_str());
    std::printf("  port:         %s\n", d.port.c_str());
    std::printf("  stations:     %zu\n", d.stations.size());
    for (const device::Station& s : d.stations) {
      // Stations are printed in columns of fixed width, and an empty resolution is shown as "-".
      std::printf("    station %-3d resolution %-12s xy calibrated %-3s z calibrated %s\n", s.id,
                  s.resolution.empty() ? "-" : s.resolution.c_str(), yesNo(s.xyCalibrated), yesNo(s.zCalibrated));
    }
  }
  // The manager is closed before a normal exit.
  manager.Close();
  return 0;
}
