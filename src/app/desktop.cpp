#include "app/desktop.h"

#include "app/launch.h"
#include "app/preview_app.h"

namespace brimal::app {
namespace {

// The console's window side: the shell context stored at start-up, the show
// operation of a second launch and of the menu, and the menu's quit.
class ConsoleWindow {
 public:
  void startup(shell::ShellContext ctx) { ctx_.set(std::move(ctx)); }
  void showWindow() {
    if (auto ctx = ctx_.get()) ctx->shell->WindowShow();
  }
  void quit() {
    if (auto ctx = ctx_.get()) ctx->shell->Quit();
  }

 private:
  ShellContextSlot ctx_;
};

}  // namespace

std::unique_ptr<ConsoleLaunch> buildConsole() {
  auto launch = std::make_unique<ConsoleLaunch>();
  auto window = std::make_shared<ConsoleWindow>();
  launch->owner = window;
  auto& o = launch->options;
  o.window = consoleWindowOptions();
  o.menus = {consoleMenu([window] { window->showWindow(); }, [window] { window->quit(); })};
  o.singleInstanceId = consoleInstanceId();
  o.keepPageStorage = true;
  o.bridge = &launch->bridge;
  o.onStartup = [window](shell::ShellContext ctx) { window->startup(std::move(ctx)); };
  o.onSecondLaunch = [window] { window->showWindow(); };
  return launch;
}

}  // namespace brimal::app
