#include "app/desktop.h"

#include <string>

#include "app/app.h"
#include "app/app_bindings.h"
#include "app/launch.h"
#include "app/preview_app.h"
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

std::unique_ptr<ConsoleLaunch> buildConsole() {
  auto launch = std::make_unique<ConsoleLaunch>();
  auto window = std::make_shared<ConsoleWindow>(NewApp());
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

}  // namespace brimal::app
