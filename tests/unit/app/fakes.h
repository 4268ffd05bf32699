// Recording fakes of the shell and the process launcher, and an App built
// for tests: loopback port 0, simulated ports, no real camera.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "sim/fixed_port_lister.h"
#include "shell/shell.h"
#include "unit/device/sim_rig.h"

namespace brimal::app::testing {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  std::string json;
};

class FakeShell : public shell::Shell {
 public:
  // Runs on the emitting thread, after the event is recorded.
  std::function<void(const Event&)> onEvent;
  // The save dialog's answer.
  Result<std::string> dialogAnswer = std::string();

  // The event is appended under the lock, but the lock is released before notify_all and before
  // onEvent runs, so a callback may call events(), ops() or dialogs() on this same shell without
  // deadlocking on mu_.
  void EmitEvent(const std::string& name, const std::string& json) override {
    Event e{name, json};
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    // Wakes every waitEvents caller at once; each one rechecks its own count against events_.
    cv_.notify_all();
    if (onEvent) onEvent(e);
  }
  // Window operations are only logged as text, never acted on: the operation name, then its
  // arguments separated by spaces, e.g. "WindowSetSize 800 600" or "WindowSetAlwaysOnTop true".
  void WindowShow() override { op("WindowShow"); }
  void WindowUnminimise() override { op("WindowUnminimise"); }
  void WindowSetTitle(const std::string& t) override { op("WindowSetTitle " + t); }
  void WindowCenter() override { op("WindowCenter"); }
  void WindowSetSize(int w, int h) override { op("WindowSetSize " + std::to_string(w) + " " + std::to_string(h)); }
  // WindowGetPosition and Screens return default values and leave no record in ops_.
  shell::Position WindowGetPosition() override { return {}; }
  void WindowSetPosition(int x, int y) override { op("WindowSetPosition " + std::to_string(x) + " " + std::to_string(y)); }
  void WindowSetAlwaysOnTop(bool on) override { op(std::string("WindowSetAlwaysOnTop ") + (on ? "true" : "false")); }
  void WindowFullscreen() override { op("WindowFullscreen"); }
  void Quit() override { op("Quit"); }
  std::vector<shell::Screen> Screens() override { return {}; }
  // Records the options and returns dialogAnswer unchanged; the default empty string is what the
  // "cancelled" save case uses, and an Error answer passes a dialog failure through.
  Result<std::string> SaveFileDialog(const shell::SaveDialogOptions& options) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(options);
    return dialogAnswer;
  }

  // These accessors return copies taken under the lock, so a test can inspect them while the app
  // keeps recording from other threads.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<shell::SaveDialogOptions> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Waits for the n-th event (1-based); false when it did not come in time.
  bool waitEvents(std::size_t n, Duration timeout = 30s) const {
    // The predicate is checked before any sleep, so an event that is already recorded returns true
    // at once; on timeout the predicate's last value is returned, so the result is false only when
    // fewer than n events arrived.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  void op(std::string o) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(o));
  }
  // One mutex guards all three vectors and is the mutex cv_ waits with; it is mutable so the const
  // accessors can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> ops_;
  std::vector<shell::SaveDialogOptions> dialogs_;
};

// Records each start request and returns the configured error; no process is ever run.
class FakeLauncher : public platform::ProcessLauncher {
 public:
  // A default Error means success; preview_launch_test sets it to make every start fail with a
  // given cause.
  Error fail;  // returned by every start when set
  Error start(const std::string& executable, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    starts_.push_back({executable, args});
    return fail;
  }
  struct Start {
    std::string executable;
    std::vector<std::string> args;
  };
  std::vector<Start> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Start> starts_;
};

// Returned by TestApp's executablePath, so the preview launch tests can compare it with the
// executable recorded by FakeLauncher.
inline constexpr const char* kExecutable = "/opt/brimal/brimal";

// The fakes are shared with the App through its options, so a test reads what the app did through
// lister, launcher and shell. The App is built in the constructor but not started; start() starts
// it, and the destructor shuts it down.
struct TestApp {
  std::shared_ptr<sim::FixedPortLister> lister = std::make_shared<sim::FixedPortLister>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<App> app;

  // adjust runs after every default is set, so a test can override any of them, such as the
  // address or executablePath.
  explicit TestApp(std::function<void(AppOptions&)> adjust = {}) {
    AppOptions o;
    // Port 0 lets the system choose a free port; tests read the real one back through
    // server()->port().
    o.address = "127.0.0.1:0";
    o.portLister = lister;
    o.launcher = launcher;
    o.executablePath = [] { return Result<std::string>(std::string(kExecutable)); };
    o.camera.getExposure = [](const std::string& name) -> Result<camera::ExposureControl> {
      // Only the camera named "cam" has an exposure control; any other name gets an error that
      // includes the name.
      if (name == "cam") return camera::ExposureControl{true, true, 100, 1, 5000, 1, 156, {}};
      return Error("未找到摄像头：" + name);
    };
    o.camera.setExposure = [](const std::string&, bool, std::int64_t) { return Error(); };
    // A simulated machine answers every exchange: limits that only a stalled test process reaches.
    o.deviceLimits = device::testing::fastLimits();
    // A short grace keeps shutdown fast; ShutdownCutsAWaitingScreenshot expects shutdown to end
    // long before the capture timeout.
    o.serverLimits.shutdownGrace = 300ms;
    if (adjust) adjust(o);
    app = NewApp(std::move(o));
  }
  // Runs even when the test already called shutdown, so those tests shut the app down twice.
  ~TestApp() { app->shutdown(); }

  // The app gets a cancellable context derived from the background context, together with the fake
  // shell.
  void start() { app->startup(shell::ShellContext{Context::withCancel(Context::background()), shell}); }
};

}  // namespace brimal::app::testing
