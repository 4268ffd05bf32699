// The station capture round trip: a screenshot request of the HTTP API goes
// to the page as the event "camera:capture" and waits for the page's answer.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/data_url.h"
#include "base/hashing.h"
#include "base/json_writer.h"
#include "platform/system_random.h"

namespace brimal::app {

Result<std::string> App::captureStation(const Context& ctx, const std::string& machineId, int station,
                                        Duration queueTimeout, bool useCurrentPreview, bool home) {
  if (!shellContext()) return Error("Brimal 桌面摄像头服务尚未就绪");
  return captureStationWith(ctx, machineId, station, queueTimeout, home,
                            [this, &machineId, station, useCurrentPreview](const Context& c) {
                              return captureStationImage(c, machineId, station, useCurrentPreview);
                            });
}

Result<std::string> App::captureStationWith(const Context& ctx, const std::string& machineId, int station,
                                            Duration queueTimeout, bool home, const CaptureFunc& capture) {
  if (!home) {
    if (Error err = ctx.err()) return err;
    return capture(ctx);
  }
  const bool bounded = queueTimeout > Duration::zero();
  Context queueCtx = bounded ? Context::withTimeout(ctx, queueTimeout) : ctx;
  std::string image;
  auto result = manager_->RunExclusive(queueCtx, ctx, machineId, station, true, [&](const Context& work) {
    auto captured = capture(work);
    image = std::move(captured.value);
    return captured.err;
  });
  if (bounded) queueCtx.cancel();
  if (result.err) return Error::wrap("工位截图失败: ", result.err);
  if (!result.value.ok) return Error("截图前归零失败: " + result.value.message);
  return image;
}

Result<std::string> App::newCaptureId() {
  const std::uint64_t n = captureID_.fetch_add(1) + 1;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // The random part keeps other local programs from guessing a pending id
  // and answering it with an image of their own.
  unsigned char secret[16];
  if (Error err = platform::systemRandomBytes(secret, sizeof secret)) return Error::wrap("生成截图请求 ID 失败: ", err);
  return "capture-" + std::to_string(ms) + "-" + std::to_string(n) + "-" +
         hexEncode(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
}

Result<std::string> App::captureStationImage(const Context& ctx, const std::string& machineId, int station,
                                             bool useCurrentPreview) {
  auto shell = shellContext();
  if (!shell) return Error("Brimal 桌面摄像头服务尚未就绪");
  auto id = newCaptureId();
  if (id.err) return id.err;
  const std::string& requestId = id.value;

  auto pending = std::make_shared<PendingCapture>();
  {
    std::lock_guard lock(captureMu_);
    captures_[requestId] = pending;
  }
  struct Remove {
    App& app;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(app.captureMu_);
      app.captures_.erase(id);
    }
  } remove{*this, requestId};

  nlohmann::ordered_json request;
  request["requestId"] = requestId;
  request["deviceId"] = machineId;
  request["stationId"] = station;
  request["useCurrentPreview"] = useCurrentPreview;
  shell->shell->EmitEvent("camera:capture", encodeJSON(request));

  const TimePoint deadline = Clock::now() + options_.limits.captureTimeout;
  auto wake = ctx.onDone([pending] {
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  for (;;) {
    if (pending->slot) {
      CaptureResult answer = std::move(*pending->slot);
      pending->slot.reset();
      return Result<std::string>(std::move(answer.image), std::move(answer.err));
    }
    if (Error err = ctx.err()) return err;
    if (Clock::now() >= deadline) return Error("摄像头截图超时，请确认摄像头已绑定且未被其他软件占用");
    pending->cv.wait_until(lock, deadline);
  }
}

Error App::SubmitCameraCapture(const std::string& requestId, const std::string& dataURL, const std::string& errText) {
  CaptureResult answer;
  if (!errText.empty()) {
    answer.err = Error(errText);
  } else {
    auto decoded = decodeDataURL(dataURL);
    answer.image = std::move(decoded.value);
    answer.err = std::move(decoded.err);
  }
  return submitCameraCaptureResult(requestId, std::move(answer));
}

Error App::submitCameraCapturePNG(const std::string& requestId, std::string png) {
  return submitCameraCaptureResult(requestId, CaptureResult{std::move(png), Error()});
}

Error App::submitCameraCaptureResult(const std::string& requestId, CaptureResult result) {
  std::shared_ptr<PendingCapture> pending;
  {
    std::lock_guard lock(captureMu_);
    auto it = captures_.find(requestId);
    if (it != captures_.end()) pending = it->second;
  }
  if (!pending) return Error("截图请求已结束或不存在");
  std::lock_guard lock(pending->mu);
  if (pending->slot) return Error("截图结果已提交");
  pending->slot = std::move(result);
  pending->cv.notify_all();
  return Error();
}

std::size_t App::pendingCaptures() const {
  std::lock_guard lock(captureMu_);
  return captures_.size();
}

}  // namespace brimal::app
