// The desktop shell as the application objects see it: events to the page,
// window operations, the save dialog and quitting. The GTK + WebKitGTK shell,
// the headless shell of the test server and the recording fakes of the unit
// tests all implement it; nothing above this header knows a window toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brimal::shell {

struct FileFilter {
  std::string displayName;  // "PNG 图片"
  std::string pattern;      // "*.png"
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultFilename;
  std::string defaultDirectory;  // empty: the toolkit's choice
  std::vector<FileFilter> filters;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
  bool treatPackagesAsDirectories = false;
};

struct Screen {
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

struct Position {
  int x = 0, y = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with one JSON value (one line of JSON text) to the
  // page. Never fails and never tells whether the page listens.
  virtual void EmitEvent(const std::string& name, const std::string& json) = 0;

  // Window operations; each may be called from any thread.
  virtual void WindowShow() = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowSetTitle(const std::string& title) = 0;
  virtual void WindowCenter() = 0;
  virtual void WindowSetSize(int width, int height) = 0;
  virtual Position WindowGetPosition() = 0;
  virtual void WindowSetPosition(int x, int y) = 0;
  virtual void WindowSetAlwaysOnTop(bool onTop) = 0;
  virtual void WindowFullscreen() = 0;
  // Ends the shell's main loop; the shut-down callback then runs.
  virtual void Quit() = 0;

  virtual std::vector<Screen> Screens() = 0;

  // Shows the save dialog and blocks until the operator chooses. An empty
  // path (no error) means the operator cancelled.
  virtual Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;
};

// What the shell hands to a start-up callback: its cancellation context
// (it ends when the shell ends) and the shell itself.
struct ShellContext {
  Context ctx;
  std::shared_ptr<Shell> shell;
};

}  // namespace brimal::shell
