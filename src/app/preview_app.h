// The bound objects of the two preview windows: each holds its parsed
// configuration, hands it to the page and brings its window forward on a
// second launch.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/launch.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace brimal::app {

// The shell context of a window, written once by the start-up callback and
// read by the second-launch callback on another thread.
class ShellContextSlot {
 public:
  void set(shell::ShellContext ctx);
  std::optional<shell::ShellContext> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<shell::ShellContext> ctx_;
};

class PreviewApp {
 public:
  explicit PreviewApp(PreviewConfig config) : config_(std::move(config)) {}

  const PreviewConfig& GetPreviewConfig() const { return config_; }
  // Stores the context, sets the window title and centres the window.
  void startup(shell::ShellContext ctx);
  // Shows and unminimises the window once the context is set.
  void showWindow();

 private:
  const PreviewConfig config_;
  ShellContextSlot ctx_;
};

class PreviewWallApp {
 public:
  explicit PreviewWallApp(PreviewWallConfig config) : config_(std::move(config)) {}

  const PreviewWallConfig& GetPreviewWallConfig() const { return config_; }
  // Stores the context and switches the window to full screen.
  void startup(shell::ShellContext ctx);
  // Shows, unminimises and returns the window to full screen once the context is set.
  void showWindow();

 private:
  const PreviewWallConfig config_;
  ShellContextSlot ctx_;
};

void bindPreviewApp(shell::Bridge& bridge, std::shared_ptr<PreviewApp> app);
void bindPreviewWallApp(shell::Bridge& bridge, std::shared_ptr<PreviewWallApp> app);

// The shell options of the two preview modes: window, identifier, callbacks.
shell::ShellOptions previewShellOptions(const std::shared_ptr<PreviewApp>& app, const shell::Bridge& bridge);
shell::ShellOptions previewWallShellOptions(const std::shared_ptr<PreviewWallApp>& app, const shell::Bridge& bridge);

}  // namespace brimal::app
