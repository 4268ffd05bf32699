// brimal-harness with --bridge: the real App, built as NewApp builds it, with
// a headless shell and the bridge gateway.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace brimal::harness {

struct BridgeModeOptions {
  std::string listen;  // the App's HTTP API
  std::vector<std::string> serials;
  std::string bridge;  // the gateway
  std::string saveDir;
  std::string launchLog;
  std::string pageDir;      // the built page the gateway serves
  std::string standinPath;  // the stand-in bridge script
};

// Runs until one of `stopSignals` (already blocked) arrives; returns the exit status.
int runBridgeMode(const BridgeModeOptions& options, const sigset_t& stopSignals);

}  // namespace brimal::harness
