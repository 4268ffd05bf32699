// What a launch asks of the desktop shell: the window, the menu, the
// single-instance identifier and the callbacks. Plain data, so the launch
// modes are checked without a display.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace brimal::shell {

struct Colour {
  int r = 0, g = 0, b = 0, a = 0;  // each 0 to 255
  bool operator==(const Colour&) const = default;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;  // 0: no minimum
  bool resizable = true;
  bool frameless = false;
  bool fullscreen = false;
  Colour background;
  bool hideOnClose = false;
};

// One entry of an application menu: a text with a click callback, or a
// separator.
struct MenuItem {
  std::string label;  // empty for a separator
  std::function<void()> onClick;
  bool separator() const { return label.empty(); }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

class Bridge;

// Hooks that only the window test program sets; the shipped program sets
// none, so it reads no setting of ours from its environment.
struct TestHooks {
  // The web engine's mock camera in place of the real cameras.
  bool mockCamera = false;
  // Runs on the main thread when the page says its root view has mounted.
  std::function<void(const std::string& view)> onPageMounted;
  // A script put into the page at document start after the shell's own, and
  // the receiver of the texts it posts to the message handler "brimalTest".
  std::string pageScript;
  std::function<void(const std::string& text)> onPageReport;
  // Runs on the main thread each time the web view is realized, that is
  // given a drawing surface of its own by the engine.
  std::function<void()> onViewRealized;
};

struct ShellOptions {
  WindowOptions window;
  std::vector<Menu> menus;
  std::string singleInstanceId;
  // Keep the page's local storage between runs (else it lives in memory).
  bool keepPageStorage = false;
  // The page may read the local API's live streams through its own scheme
  // (the preview windows; see stream_relay_path.h).
  bool streamRelay = false;
  // The bound objects; must outlive the shell's run and every bound call.
  const Bridge* bridge = nullptr;
  // Runs on a thread of its own while the page loads.
  std::function<void(ShellContext)> onStartup;
  // Runs once after the main loop has ended.
  std::function<void(ShellContext)> onShutdown;
  // Runs in the running process when a second launch hands itself over.
  std::function<void()> onSecondLaunch;
  // Set only by the window test program.
  std::shared_ptr<const TestHooks> testHooks;
};

}  // namespace brimal::shell
