#include "app/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/app_bindings.h"
#include "app/launch.h"
#include "app/preview_app.h"
#include "platform/allocator.h"
#include "shell/page_files.h"

namespace brimal::app {
namespace {

// The console's window side: the App, the shell context stored at start-up
// for the menu's quit, and the show operation of a second launch and of the
// menu.
class ConsoleWindow {
 public:
  explicit ConsoleWindow(std::shared_ptr<App> app) : app_(std::move(app)) {}

  void startup(shell::ShellContext ctx) {
    ctx_.set(ctx);
    app_->startup(ctx);
  }
  void shutdown() { app_->shutdown(); }
  void showWindow() { app_->showWindow(); }
  void quit() {
    if (auto ctx = ctx_.get()) ctx->shell->Quit();
  }
  const std::shared_ptr<App>& app() const { return app_; }

 private:
  const std::shared_ptr<App> app_;
  ShellContextSlot ctx_;
};

}  // namespace

std::unique_ptr<DesktopLaunch> buildConsole(AppOptions appOptions) {
  auto launch = std::make_unique<DesktopLaunch>();
  auto window = std::make_shared<ConsoleWindow>(NewApp(std::move(appOptions)));
  // The page's own origin is the one page origin the API serves besides
  // loopback ones.
  window->app()->server()->SetAllowedOrigins({std::string(shell::kPageOrigin)});
  bindApp(launch->bridge, window->app());
  launch->owner = window;
  auto& o = launch->options;
  o.window = consoleWindowOptions();
  o.menus = {consoleMenu([window] { window->showWindow(); }, [window] { window->quit(); })};
  o.singleInstanceId = consoleInstanceId();
  o.keepPageStorage = true;
  o.bridge = &launch->bridge;
  o.onStartup = [window](shell::ShellContext ctx) { window->startup(std::move(ctx)); };
  o.onShutdown = [window](shell::ShellContext) { window->shutdown(); };
  o.onSecondLaunch = [window] { window->showWindow(); };
  return launch;
}

std::unique_ptr<DesktopLaunch> buildPreview(PreviewConfig config) {
  auto launch = std::make_unique<DesktopLaunch>();
  config.windowTitle = previewWindowTitle(config.stationId);
  auto preview = std::make_shared<PreviewApp>(std::move(config));
  bindPreviewApp(launch->bridge, preview);
  launch->options = previewShellOptions(preview, launch->bridge);
  launch->owner = preview;
  return launch;
}

std::unique_ptr<DesktopLaunch> buildPreviewWall(PreviewWallConfig config) {
  auto launch = std::make_unique<DesktopLaunch>();
  auto wall = std::make_shared<PreviewWallApp>(std::move(config));
  bindPreviewWallApp(launch->bridge, wall);
  launch->options = previewWallShellOptions(wall, launch->bridge);
  launch->owner = wall;
  return launch;
}

Error runKeptAlive(std::unique_ptr<DesktopLaunch> launch, const ShellRunner& runShell) {
  // Reachable to the end and never destroyed.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<DesktopLaunch>>();
  DesktopLaunch& running = *launch;
  {
    std::lock_guard lock(mu);
    kept->push_back(std::move(launch));
  }
  return runShell(running.options);
}

namespace {

[[noreturn]] void fatalLaunch(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::fputs(fatalLaunchLine(local, text).c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

void runExecutable(const std::vector<std::string>& args, const ShellRunner& runShell, AppOptions consoleOptions) {
  platform::shareFreedMemoryAcrossThreads();
  auto launch = chooseLaunch(args);
  if (launch.err) fatalLaunch(launch.err.text());

  std::unique_ptr<DesktopLaunch> desktop;
  switch (launch.mode) {
    case LaunchMode::PreviewWall:
      desktop = buildPreviewWall(std::move(launch.wall));
      break;
    case LaunchMode::StationPreview:
      desktop = buildPreview(std::move(launch.preview));
      break;
    case LaunchMode::Console:
      desktop = buildConsole(std::move(consoleOptions));
      break;
  }
  if (Error err = runKeptAlive(std::move(desktop), runShell)) fatalLaunch(err.text());
  // Bound calls still running on threads of their own are not waited for:
  // the process ends here, as the shut-down has already run.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace brimal::app
