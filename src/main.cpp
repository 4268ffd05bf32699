// The executable: reads the command line and runs one of the three launch
// modes (console, station preview, preview wall) in one window.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/launch.h"
#include "app/preview_app.h"
#include "shell/desktop_shell.h"

namespace {

using namespace brimal;

[[noreturn]] void fatalLaunch(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::fputs(app::fatalLaunchLine(local, text).c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

Error runDesktop() {
  auto console = app::buildConsole();
  return shell::runDesktopShell(console->options);
}

Error runPreview(app::PreviewConfig config) {
  config.windowTitle = app::previewWindowTitle(config.stationId);
  auto preview = std::make_shared<app::PreviewApp>(std::move(config));
  shell::Bridge bridge;
  app::bindPreviewApp(bridge, preview);
  return shell::runDesktopShell(app::previewShellOptions(preview, bridge));
}

Error runPreviewWall(app::PreviewWallConfig config) {
  auto wall = std::make_shared<app::PreviewWallApp>(std::move(config));
  shell::Bridge bridge;
  app::bindPreviewWallApp(bridge, wall);
  return shell::runDesktopShell(app::previewWallShellOptions(wall, bridge));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto launch = app::chooseLaunch(args);
  if (launch.err) fatalLaunch(launch.err.text());

  Error err;
  switch (launch.mode) {
    case app::LaunchMode::PreviewWall:
      err = runPreviewWall(std::move(launch.wall));
      break;
    case app::LaunchMode::StationPreview:
      err = runPreview(std::move(launch.preview));
      break;
    case app::LaunchMode::Console:
      err = runDesktop();
      break;
  }
  if (err) fatalLaunch(err.text());
  // Bound calls still running on threads of their own are not waited for:
  // the process ends here, as the shut-down has already run.
  std::fflush(nullptr);
  std::_Exit(0);
}
