// brimal-window-test: the `brimal` executable with the window tests' hooks,
// set from the environment (the shipped program reads none of these):
//   BRIMAL_TEST_REPORT=FILE           lines appended as things happen:
//                                     "mounted <view>", "probe <json>", "shutdown",
//                                     "realized view" (the web view was given
//                                     a drawing surface)
//   BRIMAL_MOCK_CAMERA=1              the web engine's mock camera
//   BRIMAL_TEST_PROBE=1               a page script that measures the page's
//                                     rates each second (probe lines)
//   BRIMAL_TEST_SHUTDOWN_HOLD_MS=N    the shut-down waits N ms before it runs
//   BRIMAL_TEST_SERIALS=PATH[:PATH]   the console's machines are also looked
//                                     for on these serial paths (simulated
//                                     machines' pseudo-terminals)
//   BRIMAL_TEST_SCRIPT=FILE           a page script of the test's own, run at
//                                     document start after the probe; what it
//                                     posts to "brimalTest" is reported as
//                                     probe lines
//   BRIMAL_TEST_REQUESTS=FILE         a line for each request of the local
//                                     API (harness/request_log.h)
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop.h"
#include "harness/request_log.h"
#include "platform/port_lister.h"
#include "shell/desktop_shell.h"

namespace {

using namespace brimal;

// Each second: the page's visibility and the rates (per second) of
// animation frames, a 40 ms timer and the video-frame callbacks of a camera
// video that is not on the page.
constexpr const char* kProbe = R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.brimalTest;
  function post(o) { handler.postMessage(JSON.stringify(o)); }
  var frames = 0, ticks = 0, videoFrames = 0, last = performance.now(), videoTime = -1;
  function frame() { frames++; requestAnimationFrame(frame); }
  requestAnimationFrame(frame);
  setInterval(function () { ticks++; }, 40);
  var video = null;
  setInterval(function () {
    var now = performance.now(), s = (now - last) / 1000;
    post({ visibility: document.visibilityState, seconds: Number(s.toFixed(2)),
           frames: Math.round(frames / s), timers: Math.round(ticks / s), video: Math.round(videoFrames / s),
           videoTime: video ? Number(video.currentTime.toFixed(2)) : -1 });
    frames = ticks = videoFrames = 0;
    last = now;
  }, 1000);
  navigator.mediaDevices.getUserMedia({ video: true }).then(function (stream) {
    video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    function onVideoFrame() { videoFrames++; video.requestVideoFrameCallback(onVideoFrame); }
    video.requestVideoFrameCallback(onVideoFrame);
    video.play();
  }, function (err) { post({ error: String(err) }); });
})();
)JS";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The system's serial ports and, as USB ports, the given paths besides.
class PortsAndSerials : public platform::PortLister {
 public:
  explicit PortsAndSerials(std::vector<std::string> serials) : serials_(std::move(serials)) {}

  Result<std::vector<platform::PortInfo>> listPorts() override {
    Result<std::vector<platform::PortInfo>> ports = system_->listPorts();
    std::vector<platform::PortInfo> out;
    if (!ports.err) out = std::move(ports.value);
    for (const std::string& path : serials_) out.push_back({path, true});
    return out;
  }

 private:
  const std::shared_ptr<platform::PortLister> system_ = platform::defaultPortLister();
  const std::vector<std::string> serials_;
};

std::vector<std::string> splitPaths(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string reportPath = env("BRIMAL_TEST_REPORT");
  auto report = [reportPath](const std::string& line) {
    static std::mutex mu;
    if (reportPath.empty()) return;
    std::lock_guard lock(mu);
    std::ofstream(reportPath, std::ios::app) << line << "\n";
  };
  auto hooks = std::make_shared<shell::TestHooks>();
  hooks->mockCamera = env("BRIMAL_MOCK_CAMERA") == "1";
  hooks->onPageMounted = [report](const std::string& view) { report("mounted " + view); };
  hooks->onViewRealized = [report] { report("realized view"); };
  if (env("BRIMAL_TEST_PROBE") == "1") hooks->pageScript = kProbe;
  if (const std::string script = env("BRIMAL_TEST_SCRIPT"); !script.empty()) {
    const std::string text = readFile(script);
    if (text.empty()) {
      std::fprintf(stderr, "brimal-window-test: no page script in %s\n", script.c_str());
      return 2;
    }
    hooks->pageScript += "\n" + text;
  }
  if (!hooks->pageScript.empty()) {
    hooks->onPageReport = [report](const std::string& text) { report("probe " + text); };
  }
  app::AppOptions consoleOptions;
  if (const std::string requestLog = env("BRIMAL_TEST_REQUESTS"); !requestLog.empty()) {
    consoleOptions.watchRequests = harness::requestLog(requestLog);
  }
  if (const std::string serials = env("BRIMAL_TEST_SERIALS"); !serials.empty()) {
    consoleOptions.portLister = std::make_shared<PortsAndSerials>(splitPaths(serials));
  }
  const int holdMs = std::atoi(env("BRIMAL_TEST_SHUTDOWN_HOLD_MS").c_str());

  app::runExecutable(std::vector<std::string>(argv + 1, argv + argc), [=](const shell::ShellOptions& options) {
    // Kept to the end of the process, as the launch itself.
    auto* withHooks = new shell::ShellOptions(options);
    withHooks->testHooks = hooks;
    if (holdMs > 0 && withHooks->onShutdown) {
      withHooks->onShutdown = [report, holdMs, shutdown = withHooks->onShutdown](shell::ShellContext ctx) {
        report("shutdown");
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        shutdown(std::move(ctx));
      };
    }
    return shell::runDesktopShell(*withHooks);
  }, std::move(consoleOptions));
}
