/*
 * Builds the real App with a fixed port lister over the given serial paths and a logging launcher,
 * binds it to a shell bridge, and exposes that bridge through a gateway, with a headless shell
 * standing in for windows. The gateway and shell reach each other through lambdas that capture by
 * reference, so the shell is created just after the gateway and must be set before the gateway
 * asks for window operations. The gateway is started before the App so its port can be printed.
 * Once both are running, the code waits for a stop signal and then tears them down.
 */
#include "harness/bridge_mode.h"

#include <cstdio>
#include <memory>

#include "app/app.h"
#include "app/app_bindings.h"
#include "harness/bridge_gateway.h"
#include "harness/headless_shell.h"
#include "sim/fixed_port_lister.h"

namespace brimal::harness {

namespace {

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int runBridgeMode(const BridgeModeOptions& options, const sigset_t& stopSignals) {
  auto lister = std::make_shared<sim::FixedPortLister>();
  lister->setPaths(options.serials);
  app::AppOptions appOptions;
  appOptions.address = options.listen;
  appOptions.portLister = lister;
  appOptions.launcher = std::make_shared<LoggingLauncher>(options.launchLog);
  auto application = app::NewApp(std::move(appOptions));

  shell::Bridge bridge;
  app::bindApp(bridge, application);
  std::shared_ptr<HeadlessShell> shell;
  BridgeGateway gateway(bridge, [&shell] { return shell->windowOps(); },
                        GatewayPage{options.pageDir, options.standinPath});
  shell = std::make_shared<HeadlessShell>(
      options.saveDir, [&gateway](const std::string& name, const std::string& json) { gateway.broadcast(name, json); });

  if (Error err = gateway.start(options.bridge)) {
    std::fprintf(stderr, "brimal-harness: %s\n", err.text().c_str());
    return 1;
  }
  const auto colon = options.bridge.rfind(':');
  printLine("bridge on " + options.bridge.substr(0, colon) + ":" + std::to_string(gateway.port()));

  auto shellCtx = Context::withCancel(Context::background());
  application->startup(shell::ShellContext{shellCtx, shell});
  // The page in a browser reaches this API (its real port, or the one asked
  // for when it could not listen) in place of the shipped address.
  const auto listenColon = options.listen.rfind(':');
  const std::string apiHost = options.listen.substr(0, listenColon);
  const int apiPort = application->server()->port();
  gateway.setApiAddress("http://" + apiHost + ":" +
                        (apiPort > 0 ? std::to_string(apiPort) : options.listen.substr(listenColon + 1)));
  if (std::string err = application->server()->Error(); !err.empty()) {
    printLine("api error: " + err);
  } else {
    printLine("listening on " + apiHost + ":" + std::to_string(apiPort));
  }

  int sig = 0;
  // Blocks until one of the stop signals arrives; the caller must already have blocked them, or
  // they would take their default action instead.
  sigwait(&stopSignals, &sig);
  // The shell context is cancelled first, then the App is shut down, and the gateway is stopped
  // last.
  shellCtx.cancel();
  application->shutdown();
  gateway.stop();
  return 0;
}

}  // namespace brimal::harness
