// brimal-harness: the headless test server. Runs the real device manager over
// the given serial paths (its only ports, listed as USB ports) with its
// discovery loop, and the real local HTTP API on the given loopback address,
// until SIGTERM or SIGINT stops both gracefully.
//
//   brimal-harness --listen 127.0.0.1:PORT --serial PATH [--serial PATH ...] [--shutdown-grace S]
//                  [--first-frame-timeout S] [--request-log FILE]
//   brimal-harness --listen 127.0.0.1:PORT [--serial PATH ...] --bridge 127.0.0.1:PORT2
//                  [--save-dir DIR] [--launch-log FILE] [--page-dir DIR]
//
// Once the server accepts connections it prints "listening on 127.0.0.1:PORT"
// (the real port when PORT is 0) on standard output. With --bridge the real
// App runs with a headless shell behind the bridge gateway (bridge_mode.h).
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/device_executor.h"
#include "harness/bridge_mode.h"
#include "harness/request_log.h"
#include "api/server.h"
#include "base/text.h"
#include "device/manager.h"
#include "platform/allocator.h"
#include "harness/serial_check.h"
#include "sim/fixed_port_lister.h"

namespace {

using namespace brimal;

constexpr const char* kUsage =
    "usage: brimal-harness --listen 127.0.0.1:PORT --serial PATH [--serial PATH ...] [--shutdown-grace S]\n"
    "                      [--first-frame-timeout S] [--request-log FILE]\n"
    "       brimal-harness --listen 127.0.0.1:PORT [--serial PATH ...] --bridge 127.0.0.1:PORT2\n"
    "                      [--save-dir DIR] [--launch-log FILE] [--page-dir DIR]\n"
    "The headless test server: the device manager over the given serial paths and the local HTTP API on the\n"
    "given loopback address (port 0 picks a free one). Prints \"listening on ADDRESS:PORT\" once it has looked\n"
    "for the machines; a path that holds no machine is named on standard error with the reason. SIGTERM or\n"
    "SIGINT stops it. --shutdown-grace and --first-frame-timeout (whole seconds) replace the HTTP server's\n"
    "shipped limits, so that a test can tell a shut-down that waits them out from one that does not.\n"
    "--request-log appends a line for each request of the API: served or refused, its Origin, method, path.\n"
    "With --bridge: the console's App behind a bridge gateway that also serves the built page with a stand-in\n"
    "bridge at http://ADDRESS:PORT2/ (the page from --page-dir, by default the one built for this build tree:\n"
    BRIMAL_PAGE_DIR ").\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Whole seconds, 1 to 86400.
bool parseSeconds(const std::string& text, Duration& out) {
  std::int64_t s = 0;
  if (!parseInteger(text, s) || s < 1 || s > 86400) return false;
  out = std::chrono::seconds(s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::shareFreedMemoryAcrossThreads();
  std::string listen;
  std::vector<std::string> serials;
  harness::BridgeModeOptions bridgeMode;
  api::ServerOptions serverOptions;
  bool serverOptionsSet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--listen" && listen.empty()) {
      listen = argv[++i];
    } else if (a == "--serial") {
      serials.emplace_back(argv[++i]);
    } else if (a == "--shutdown-grace") {
      if (!parseSeconds(argv[++i], serverOptions.limits.shutdownGrace)) return usage();
      serverOptionsSet = true;
    } else if (a == "--first-frame-timeout") {
      if (!parseSeconds(argv[++i], serverOptions.limits.firstFrameTimeout)) return usage();
      serverOptionsSet = true;
    } else if (a == "--request-log" && !serverOptions.watch) {
      serverOptions.watch = harness::requestLog(argv[++i]);
      serverOptionsSet = true;
    } else if (a == "--bridge" && bridgeMode.bridge.empty()) {
      bridgeMode.bridge = argv[++i];
    } else if (a == "--save-dir" && bridgeMode.saveDir.empty()) {
      bridgeMode.saveDir = argv[++i];
    } else if (a == "--launch-log" && bridgeMode.launchLog.empty()) {
      bridgeMode.launchLog = argv[++i];
    } else if (a == "--page-dir" && bridgeMode.pageDir.empty()) {
      bridgeMode.pageDir = argv[++i];
    } else {
      return usage();
    }
  }
  const bool bridged = !bridgeMode.bridge.empty();
  if (!bridged && (!bridgeMode.saveDir.empty() || !bridgeMode.launchLog.empty() || !bridgeMode.pageDir.empty())) {
    return usage();
  }
  if (bridged && serverOptionsSet) return usage();
  if (listen.empty() || (serials.empty() && !bridged)) return usage();
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();

  // Only sigwait below sees the stop signals: block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (bridged) {
    bridgeMode.listen = listen;
    bridgeMode.serials = serials;
    if (bridgeMode.pageDir.empty()) bridgeMode.pageDir = BRIMAL_PAGE_DIR;
    bridgeMode.standinPath = BRIMAL_STANDIN_PATH;
    return harness::runBridgeMode(bridgeMode, stopSignals);
  }

  auto lister = std::make_shared<sim::FixedPortLister>();
  lister->setPaths(serials);
  auto manager = std::make_shared<device::Manager>(lister);
  manager->Start(Context::background());

  auto server = api::Server::New(listen, app::deviceExecutor(manager), {"1.1.0"}, serverOptions);
  server->Start();
  if (std::string err = server->Error(); !err.empty()) {
    std::fprintf(stderr, "brimal-harness: %s\n", err.c_str());
    server->Close();
    manager->Close();
    return 1;
  }
  // A first discovery pass before the line below, so that the machines are known once it is printed.
  (void)manager->ScanNow();
  harness::reportUnusedSerialPaths("brimal-harness", serials, manager->List(), stderr);
  std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), server->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Close();
  manager->Close();
  return 0;
}
