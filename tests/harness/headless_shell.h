// The headless test server's shell: events go to the bridge gateway's
// listeners, window operations are only recorded, the save dialog answers a
// file in a given folder (or is cancelled), and preview launches are written
// to a log instead of being started.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"
#include "shell/shell.h"

namespace brimal::harness {

class HeadlessShell : public shell::Shell {
 public:
  using EventSink = std::function<void(const std::string& name, const std::string& json)>;
  // `saveDir` empty: every save dialog is cancelled.
  HeadlessShell(std::string saveDir, EventSink sink) : saveDir_(std::move(saveDir)), sink_(std::move(sink)) {}

  void EmitEvent(const std::string& name, const std::string& json) override { sink_(name, json); }
  void WindowShow() override { record("WindowShow"); }
  void WindowUnminimise() override { record("WindowUnminimise"); }
  void WindowSetTitle(const std::string& title) override { record("WindowSetTitle", title); }
  void WindowCenter() override { record("WindowCenter"); }
  void WindowSetSize(int width, int height) override {
    record("WindowSetSize", std::to_string(width) + " " + std::to_string(height));
  }
  shell::Position WindowGetPosition() override { return {}; }
  void WindowSetPosition(int x, int y) override {
    record("WindowSetPosition", std::to_string(x) + " " + std::to_string(y));
  }
  void WindowSetAlwaysOnTop(bool onTop) override { record("WindowSetAlwaysOnTop", onTop ? "true" : "false"); }
  void WindowFullscreen() override { record("WindowFullscreen"); }
  void Quit() override { record("Quit"); }
  std::vector<shell::Screen> Screens() override { return {{0, 0, 1920, 1080, true}}; }
  Result<std::string> SaveFileDialog(const shell::SaveDialogOptions& options) override;

  // Every window operation so far, in order: the operation's name and, for
  // those with arguments, a blank and the arguments.
  std::vector<std::string> windowOps() const;

 private:
  void record(std::string op, const std::string& args = {});

  const std::string saveDir_;
  const EventSink sink_;
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
};

// Appends each launch as one line (a JSON array of the arguments after the
// program path) to a log file, and starts nothing. Without a log file it
// only starts nothing.
class LoggingLauncher : public platform::ProcessLauncher {
 public:
  explicit LoggingLauncher(std::string logPath) : logPath_(std::move(logPath)) {}
  Error start(const std::string& executable, const std::vector<std::string>& args) override;

 private:
  const std::string logPath_;
  std::mutex mu_;
};

}  // namespace brimal::harness
