// A Shell that records the window operations it is asked for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace brimal::test {

// Logs every window call and every emitted event as short text under one mutex, in call order.
// WindowGetPosition, Screens and SaveFileDialog return default or empty values and are not logged.
class RecordingShell : public shell::Shell {
 public:
  // Returns a copy taken under the lock, so tests can read it while other threads keep recording.
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

  // Events go into the same list as window operations, marked with an "event" prefix, so their
  // order relative to window calls is kept.
  void EmitEvent(const std::string& name, const std::string& json) override { add("event " + name + " " + json); }
  void WindowShow() override { add("show"); }
  void WindowUnminimise() override { add("unminimise"); }
  void WindowSetTitle(const std::string& title) override { add("title " + title); }
  void WindowCenter() override { add("centre"); }
  void WindowSetSize(int w, int h) override { add("size " + std::to_string(w) + "x" + std::to_string(h)); }
  shell::Position WindowGetPosition() override { return {}; }
  void WindowSetPosition(int x, int y) override { add("position " + std::to_string(x) + "," + std::to_string(y)); }
  void WindowSetAlwaysOnTop(bool on) override { add(on ? "on top" : "not on top"); }
  void WindowFullscreen() override { add("fullscreen"); }
  void Quit() override { add("quit"); }
  std::vector<shell::Screen> Screens() override { return {}; }
  Result<std::string> SaveFileDialog(const shell::SaveDialogOptions&) override { return std::string(); }

 private:
  void add(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
};

}  // namespace brimal::test
