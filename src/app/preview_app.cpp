/*
 * Gives the two preview windows their bound objects and shell options. ShellContextSlot keeps the
 * context under a mutex: the start-up callback stores it, and the second-launch callback reads it
 * to bring the window back. The bind functions expose each configuration to the page in encoded
 * form. The options functions take the window, single-instance id and callbacks from the
 * configuration, and capture the app's shared_ptr so it lives as long as the callbacks.
 */
#include "app/preview_app.h"

#include "shell/bound_args.h"

namespace brimal::app {

void ShellContextSlot::set(shell::ShellContext ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

std::optional<shell::ShellContext> ShellContextSlot::get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller uses the context without holding mu_.
  return ctx_;
}

void PreviewApp::startup(shell::ShellContext ctx) {
  ctx_.set(ctx);
  ctx.shell->WindowSetTitle(config_.windowTitle);
  ctx.shell->WindowCenter();
}

void PreviewApp::showWindow() {
  auto ctx = ctx_.get();
  // A second launch that arrives before startup has stored the context does nothing.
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
  // Full screen is applied again after unminimising.
  ctx->shell->WindowFullscreen();
}

void bindPreviewApp(shell::Bridge& bridge, std::shared_ptr<PreviewApp> app) {
  bridge.bind("PreviewApp", "GetPreviewConfig", shell::typedMethod<>("GetPreviewConfig", [app] {
                return shell::BridgeReply{shell::BridgeReply::Kind::Ok, encodePreviewConfig(app->GetPreviewConfig())};
              }));
}

void bindPreviewWallApp(shell::Bridge& bridge, std::shared_ptr<PreviewWallApp> app) {
  bridge.bind("PreviewWallApp", "GetPreviewWallConfig", shell::typedMethod<>("GetPreviewWallConfig", [app] {
                return shell::BridgeReply{shell::BridgeReply::Kind::Ok,
                                          encodePreviewWallConfig(app->GetPreviewWallConfig())};
              }));
}

shell::ShellOptions previewShellOptions(const std::shared_ptr<PreviewApp>& app, const shell::Bridge& bridge) {
  shell::ShellOptions o;
  o.window = previewWindowOptions(app->GetPreviewConfig());
  o.singleInstanceId = previewInstanceId(app->GetPreviewConfig());
  o.streamRelay = true;
  // Only a pointer is kept, so the bridge must outlive the shell that uses these options.
  o.bridge = &bridge;
  o.onStartup = [app](shell::ShellContext ctx) { app->startup(std::move(ctx)); };
  o.onSecondLaunch = [app] { app->showWindow(); };
  return o;
}

shell::ShellOptions previewWallShellOptions(const std::shared_ptr<PreviewWallApp>& app, const shell::Bridge& bridge) {
  shell::ShellOptions o;
  // Unlike the single preview, the wall's window options do not depend on its configuration.
  o.window = previewWallWindowOptions();
  o.singleInstanceId = previewWallInstanceId(app->GetPreviewWallConfig());
  o.streamRelay = true;
  o.bridge = &bridge;
  o.onStartup = [app](shell::ShellContext ctx) { app->startup(std::move(ctx)); };
  o.onSecondLaunch = [app] { app->showWindow(); };
  return o;
}

}  // namespace brimal::app
