// The console's application object: it wires the device manager and the
// local HTTP API together, starts and closes them with the shell, relays
// station screenshots between the HTTP API and the page, and holds the
// methods the console page calls through the bridge. It knows no window
// toolkit: it talks to a shell::Shell and a platform::ProcessLauncher.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/limits.h"
#include "api/server.h"
#include "app/pending_captures.h"
#include "app/preview_types.h"
#include "base/context.h"
#include "base/error.h"
#include "camera/exposure.h"
#include "device/limits.h"
#include "device/manager.h"
#include "platform/process_launcher.h"
#include "platform/port_lister.h"
#include "shell/shell.h"

namespace brimal::app {

using namespace std::chrono_literals;

inline constexpr const char* kVersion = "1.1.0";
inline constexpr const char* kDefaultAddress = "127.0.0.1:9099";

struct AppLimits {
  // How long a station screenshot waits for the page's answer, counted from
  // the moment the request event was emitted.
  Duration captureTimeout = 25s;
  // Sizes accepted for a preview window's station image.
  std::int64_t maxPreviewSide = 10000;
  // Most entries of a preview wall (before duplicates are merged).
  std::size_t maxWallStations = 20;
};

// What NewApp builds the console from. The defaults are the shipped console;
// tests and the headless test server replace some of them.
struct AppOptions {
  std::string address = kDefaultAddress;
  AppLimits limits;
  device::DeviceLimits deviceLimits;
  api::ServerLimits serverLimits;
  // Serial ports the device manager scans; empty: the system's ports.
  std::shared_ptr<platform::PortLister> portLister;
  // Starts preview processes; empty: the system's launcher.
  std::shared_ptr<platform::ProcessLauncher> launcher;
  // The path of the program that preview processes run; empty: this executable.
  std::function<Result<std::string>()> executablePath;
  // The camera controls of the bound methods and the exposure route; empty:
  // the real camera.
  api::CameraControls camera;
  // Sees each request of the local API (see api::RequestWatch); empty: none.
  api::RequestWatch watchRequests;
};

// The status the console page reads once at start.
struct AppStatus {
  std::string apiAddress;
  std::string apiError;  // left out of JSON while empty
  std::string version;
};

class App;
std::shared_ptr<App> NewApp(AppOptions options = {});

class App : public std::enable_shared_from_this<App> {
 public:
  struct Key {
   private:
    friend std::shared_ptr<App> NewApp(AppOptions options);
    Key() = default;
  };
  App(Key, AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Life cycle, driven by the shell.
  void startup(const shell::ShellContext& ctx);
  void shutdown();
  void showWindow();

  // Bound methods.
  std::vector<device::Device> ListDevices();
  Result<std::vector<device::Device>> RefreshDevices();
  Error RenameDevice(const std::string& id, const std::string& name);
  Error HomeDevice(const std::string& id);
  Error OpenStationPreview(const std::string& id, std::int64_t station, std::int64_t width, std::int64_t height);
  Error OpenAllStationPreviews(const std::string& id, const std::vector<PreviewStation>& stations);
  AppStatus GetAppStatus();
  Result<camera::ExposureControl> GetCameraExposure(const std::string& name);
  Error SetCameraExposure(const std::string& name, bool manual, std::int64_t value);
  Result<camera::GainControl> GetCameraGain(const std::string& name);
  Error SetCameraGain(const std::string& name, bool automatic, std::int64_t value);
  Error SubmitCameraCapture(const std::string& requestId, const std::string& dataURL, const std::string& errText);
  Error SaveCameraPreview(const std::string& dataURL, const std::string& fileName);

  // The station capture round trip.
  using CaptureFunc = std::function<Result<std::string>(const Context& ctx)>;
  Result<std::string> captureStation(const Context& ctx, const std::string& machineId, int station,
                                     Duration queueTimeout, bool useCurrentPreview, bool home);
  Result<std::string> captureStationWith(const Context& ctx, const std::string& machineId, int station,
                                         Duration queueTimeout, bool home, const CaptureFunc& capture);
  Result<std::string> captureStationImage(const Context& ctx, const std::string& machineId, int station,
                                          bool useCurrentPreview);
  Error submitCameraCapturePNG(const std::string& requestId, std::string png);
  Error submitCameraCaptureResult(const std::string& requestId, CaptureResult result);

  // For the shells and tests.
  const std::shared_ptr<device::Manager>& manager() const { return manager_; }
  const std::shared_ptr<api::Server>& server() const { return api_; }
  std::size_t pendingCaptures() const;

 private:
  std::shared_ptr<const shell::ShellContext> shellContext() const;
  Error launchPreview(const std::vector<std::string>& args, const char* startFailure);

  const AppOptions options_;
  const std::shared_ptr<device::Manager> manager_;
  const std::shared_ptr<api::Server> api_;

  mutable std::mutex ctxMu_;  // written once by startup, then only read
  std::shared_ptr<const shell::ShellContext> ctx_;

  std::mutex lifeMu_;  // startup and shutdown
  bool shutDown_ = false;

  PendingCaptures captures_;
};

}  // namespace brimal::app
