#include "app/preview_app.h"

#include <nlohmann/json.hpp>

namespace brimal::app {
namespace {

// A method without arguments: the argument list must be an empty JSON array.
shell::BoundMethod noArguments(std::string name, std::function<std::string()> result) {
  return [name = std::move(name), result = std::move(result)](const std::string& argsJson) {
    auto args = nlohmann::json::parse(argsJson, nullptr, false);
    if (!args.is_array() || !args.empty()) {
      return shell::BridgeReply{shell::BridgeReply::Kind::BadCall, name + " 不接受参数"};
    }
    return shell::BridgeReply{shell::BridgeReply::Kind::Ok, result()};
  };
}

}  // namespace

void ShellContextSlot::set(shell::ShellContext ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

std::optional<shell::ShellContext> ShellContextSlot::get() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

void PreviewApp::startup(shell::ShellContext ctx) {
  ctx_.set(ctx);
  ctx.shell->WindowSetTitle(config_.windowTitle);
  ctx.shell->WindowCenter();
}

void PreviewApp::showWindow() {
  auto ctx = ctx_.get();
  if (!ctx) return;
  ctx->shell->WindowShow();
  ctx->shell->WindowUnminimise();
}

void PreviewWallApp::startup(shell::ShellContext ctx) {
  ctx_.set(ctx);
  ctx.shell->WindowFullscreen();
}

void PreviewWallApp::showWindow() {
  auto ctx = ctx_.get();
  if (!ctx) return;
  ctx->shell->WindowShow();
  ctx->shell->WindowUnminimise();
  ctx->shell->WindowFullscreen();
}

void bindPreviewApp(shell::Bridge& bridge, std::shared_ptr<PreviewApp> app) {
  bridge.bind("PreviewApp", "GetPreviewConfig", noArguments("GetPreviewConfig", [app] {
                return encodePreviewConfig(app->GetPreviewConfig());
              }));
}

void bindPreviewWallApp(shell::Bridge& bridge, std::shared_ptr<PreviewWallApp> app) {
  bridge.bind("PreviewWallApp", "GetPreviewWallConfig", noArguments("GetPreviewWallConfig", [app] {
                return encodePreviewWallConfig(app->GetPreviewWallConfig());
              }));
}

shell::ShellOptions previewShellOptions(const std::shared_ptr<PreviewApp>& app, const shell::Bridge& bridge) {
  shell::ShellOptions o;
  o.window = previewWindowOptions(app->GetPreviewConfig());
  o.singleInstanceId = previewInstanceId(app->GetPreviewConfig());
  o.bridge = &bridge;
  o.onStartup = [app](shell::ShellContext ctx) { app->startup(std::move(ctx)); };
  o.onSecondLaunch = [app] { app->showWindow(); };
  return o;
}

shell::ShellOptions previewWallShellOptions(const std::shared_ptr<PreviewWallApp>& app, const shell::Bridge& bridge) {
  shell::ShellOptions o;
  o.window = previewWallWindowOptions();
  o.singleInstanceId = previewWallInstanceId(app->GetPreviewWallConfig());
  o.bridge = &bridge;
  o.onStartup = [app](shell::ShellContext ctx) { app->startup(std::move(ctx)); };
  o.onSecondLaunch = [app] { app->showWindow(); };
  return o;
}

}  // namespace brimal::app
