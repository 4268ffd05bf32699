// NewApp's wiring, the life cycle, and the bound methods other than the
// capture round trip and the preview launches.
#include "app/app.h"

#include <utility>

#include "app/data_url.h"
#include "app/device_executor.h"
#include "platform/file_writer.h"

namespace brimal::app {
namespace {

// Bound calls that need the shell before App.startup has stored it.
const char* const kNotReady = "Brimal 桌面服务尚未就绪";

// "http://" and the listen address, with the port actually listened on when
// the address asked for any free one.
std::string apiAddressOf(const std::string& address, int listening) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || listening <= 0) return "http://" + address;
  return "http://" + address.substr(0, colon + 1) + std::to_string(listening);
}

}  // namespace

std::shared_ptr<App> NewApp(AppOptions options) {
  // Each empty option is filled with the real system or camera implementation, so tests replace
  // only what they set.
  if (!options.portLister) options.portLister = platform::defaultPortLister();
  if (!options.launcher) options.launcher = platform::systemProcessLauncher();
  if (!options.executablePath) options.executablePath = [] { return platform::executablePath(); };
  if (!options.camera.getExposure) {
    options.camera.getExposure = [](const std::string& name) { return camera::GetExposure(name); };
  }
  if (!options.camera.setExposure) {
    options.camera.setExposure = [](const std::string& name, bool manual, std::int64_t value) {
      return camera::SetExposure(name, manual, value);
    };
  }
  auto app = std::make_shared<App>(App::Key(), std::move(options));
  // The server keeps these callbacks and the App owns the server, so they hold only a weak
  // pointer; once the App is gone they return an error instead of keeping it alive.
  std::weak_ptr<App> weak = app;
  app->server()->SetCapturer([weak](const Context& ctx, const std::string& machineId, int station,
                                    Duration queueTimeout, bool useCurrentPreview, bool home) -> Result<std::string> {
    auto self = weak.lock();
    if (!self) return Error("Brimal 桌面摄像头服务尚未就绪");
    return self->captureStation(ctx, machineId, station, queueTimeout, useCurrentPreview, home);
  });
  app->server()->SetCaptureSubmitter([weak](const std::string& requestId, std::string png) {
    auto self = weak.lock();
    if (!self) return Error("截图请求已结束或不存在");
    return self->submitCameraCapturePNG(requestId, std::move(png));
  });
  return app;
}

// options_ is declared before manager_ and api_, so both are built from the moved-in options
// already stored there.
App::App(Key, AppOptions options)
    : options_(std::move(options)),
      manager_(std::make_shared<device::Manager>(options_.portLister, options_.deviceLimits)),
      api_(api::Server::New(options_.address, deviceExecutor(manager_), {kVersion},
                            api::ServerOptions{options_.serverLimits, options_.camera, options_.watchRequests})) {}

App::~App() = default;

void App::startup(const shell::ShellContext& ctx) {
  std::lock_guard life(lifeMu_);
  if (shutDown_) return;
  auto stored = std::make_shared<const shell::ShellContext>(ctx);
  {
    std::lock_guard lock(ctxMu_);
    if (ctx_) return;  // once
    ctx_ = stored;
  }
  // Reached only by the first startup, with the context stored above; the device manager starts
  // before the API.
  manager_->Start(stored->ctx);
  api_->Start();
}

void App::shutdown() {
  // Waits for a start-up still running; a start-up that comes later starts nothing.
  std::lock_guard life(lifeMu_);
  shutDown_ = true;
  // The API is closed before the device manager, the reverse of startup's order.
  api_->Close();
  manager_->Close();
}

void App::showWindow() {
  // Before startup there is no shell context and this does nothing.
  if (auto ctx = shellContext()) ctx->shell->WindowShow();
}

std::shared_ptr<const shell::ShellContext> App::shellContext() const {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

std::vector<device::Device> App::ListDevices() { return manager_->List(); }

Result<std::vector<device::Device>> App::RefreshDevices() {
  Error err = manager_->ScanNow();
  // The list is returned even when the scan failed, together with the scan's error.
  return {manager_->List(), err};
}

Error App::RenameDevice(const std::string& id, const std::string& name) {
  if (Error err = manager_->Rename(id, name)) return Error::wrap("修改名称失败: ", err);
  return Error();
}

Error App::HomeDevice(const std::string& id) {
  auto ctx = shellContext();
  if (!ctx) return Error(kNotReady);
  // Homing goes through the device API as the "home" call on station 0 with no parameters; a
  // transport error and a refused call each get the prefix.
  auto result = manager_->ExecuteAPI(ctx->ctx, id, 0, "home", {});
  if (result.err) return Error::wrap("归零失败: ", result.err);
  if (!result.value.ok) return Error("归零失败: " + result.value.message);
  return Error();
}

AppStatus App::GetAppStatus() {
  // The address shows the port actually listened on, alongside the server's error text.
  return AppStatus{apiAddressOf(options_.address, api_->port()), api_->Error(), kVersion};
}

Result<camera::ExposureControl> App::GetCameraExposure(const std::string& name) {
  return options_.camera.getExposure(name);
}

Error App::SetCameraExposure(const std::string& name, bool manual, std::int64_t value) {
  return options_.camera.setExposure(name, manual, value);
}

// Gain is not controlled: the getter returns a default GainControl and the setter accepts anything
// without effect.
Result<camera::GainControl> App::GetCameraGain(const std::string&) { return camera::GainControl{}; }

Error App::SetCameraGain(const std::string&, bool, std::int64_t) { return Error(); }

Error App::SaveCameraPreview(const std::string& dataURL, const std::string& fileName) {
  // The image is decoded first, so bad data fails before any dialog opens.
  auto decoded = decodeDataURL(dataURL);
  if (decoded.err) return decoded.err;
  // A NUL would end the name early in the dialog and in the file system:
  // the file would be saved under another name.
  if (fileName.find('\0') != std::string::npos) return Error("截图文件名无效");
  auto ctx = shellContext();
  if (!ctx) return Error(kNotReady);
  shell::SaveDialogOptions dialog;
  dialog.title = "保存 Brimal 工位截图";
  dialog.defaultFilename = fileName;
  dialog.filters = {{"PNG 图片", "*.png"}};
  auto chosen = ctx->shell->SaveFileDialog(dialog);
  if (chosen.err) return chosen.err;
  // An empty chosen path writes nothing and reports success.
  if (chosen.value.empty()) return Error();
  // The file is written with mode 0644, and a write failure gets the save prefix.
  if (Error err = platform::writeFile(chosen.value, decoded.value, 0644)) return Error::wrap("保存截图失败: ", err);
  return Error();
}

}  // namespace brimal::app
