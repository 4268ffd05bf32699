// The console launch as the entry module sees it: the bound objects and the
// shell options (menu, window, identifier, callbacks) of the console window.
#pragma once

#include <memory>

#include "shell/bridge.h"
#include "shell/window_options.h"

namespace brimal::app {

struct ConsoleLaunch {
  shell::Bridge bridge;
  shell::ShellOptions options;
  std::shared_ptr<void> owner;  // keeps the console's objects alive
};

// Builds the console's objects (nothing started, nothing listening) and the
// options of its window.
std::unique_ptr<ConsoleLaunch> buildConsole();

}  // namespace brimal::app
