// The launch modes as the entry module sees them: the bound objects and the
// shell options (menu, window, identifier, callbacks) of each window, and the
// run of the executable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/launch.h"
#include "base/error.h"
#include "shell/bridge.h"
#include "shell/window_options.h"

namespace brimal::app {

struct DesktopLaunch {
  shell::Bridge bridge;
  shell::ShellOptions options;
  std::shared_ptr<void> owner;  // keeps the window's objects alive
};

// Builds the console's objects (nothing started, nothing listening) and the
// options of its window; `appOptions` are the shipped defaults except in the
// window test program.
std::unique_ptr<DesktopLaunch> buildConsole(AppOptions appOptions = {});
std::unique_ptr<DesktopLaunch> buildPreview(PreviewConfig config);
std::unique_ptr<DesktopLaunch> buildPreviewWall(PreviewWallConfig config);

// Runs a window's shell to its end: the shipped executable passes
// shell::runDesktopShell, the window test program a runner with its hooks.
using ShellRunner = std::function<Error(const shell::ShellOptions&)>;

// Runs the launch's window with `runShell`. The launch is kept until the
// process ends: bound calls run on threads of their own and may still be
// running when the shell returns (a save dialog answered by the closing
// window, a rescan), so the bridge's methods and the objects behind them
// must outlive them.
Error runKeptAlive(std::unique_ptr<DesktopLaunch> launch, const ShellRunner& runShell);

// The executable: reads the command line (without the program name), runs
// one launch mode and ends the process, with status 0 after a run, 1 with a
// dated line on standard error when the launch or the shell fails. The
// console is built from `consoleOptions`.
[[noreturn]] void runExecutable(const std::vector<std::string>& args, const ShellRunner& runShell,
                                AppOptions consoleOptions = {});

}  // namespace brimal::app
