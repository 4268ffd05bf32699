// The station capture round trip: a screenshot request of the HTTP API goes
// to the page as the event "camera:capture" and waits for the page's answer.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/data_url.h"
#include "base/json_writer.h"

namespace brimal::app {

Result<std::string> App::captureStation(const Context& ctx, const std::string& machineId, int station,
                                        Duration queueTimeout, bool useCurrentPreview, bool home) {
  // This check runs before any queuing, so a missing shell fails at once rather than after waiting
  // for exclusive access.
  if (!shellContext()) return Error("Brimal 桌面摄像头服务尚未就绪");
  return captureStationWith(ctx, machineId, station, queueTimeout, home,
                            [this, &machineId, station, useCurrentPreview](const Context& c) {
                              return captureStationImage(c, machineId, station, useCurrentPreview);
                            });
}

Result<std::string> App::captureStationWith(const Context& ctx, const std::string& machineId, int station,
                                            Duration queueTimeout, bool home, const CaptureFunc& capture) {
  // Without homing there is no exclusive run. The capture goes ahead on the caller's context
  // unless that context is already done.
  if (!home) {
    if (Error err = ctx.err()) return err;
    return capture(ctx);
  }
  // Only a positive queueTimeout derives a shorter-lived context. Zero or a negative value reuses
  // ctx itself, which is also passed separately to RunExclusive.
  const bool bounded = queueTimeout > Duration::zero();
  Context queueCtx = bounded ? Context::withTimeout(ctx, queueTimeout) : ctx;
  std::string image;
  auto result = manager_->RunExclusive(queueCtx, ctx, machineId, station, true, [&](const Context& work) {
    auto captured = capture(work);
    image = std::move(captured.value);
    return captured.err;
  });
  // Only the derived context is cancelled once RunExclusive returns. In the unbounded case
  // queueCtx is the caller's own context and must not be cancelled.
  if (bounded) queueCtx.cancel();
  if (result.err) return Error::wrap("工位截图失败: ", result.err);
  // A run without error but with ok false is reported with the manager's message, distinct from a
  // capture failure.
  if (!result.value.ok) return Error("截图前归零失败: " + result.value.message);
  return image;
}

Result<std::string> App::captureStationImage(const Context& ctx, const std::string& machineId, int station,
                                             bool useCurrentPreview) {
  auto shell = shellContext();
  if (!shell) return Error("Brimal 桌面摄像头服务尚未就绪");
  // The ticket is registered before the event is emitted, so an answer submitted right after the
  // emit can already be matched by its id.
  auto ticket = captures_.add();
  if (ticket.err) return ticket.err;

  nlohmann::ordered_json request;
  request["requestId"] = ticket.value->id();
  request["deviceId"] = machineId;
  request["stationId"] = station;
  request["useCurrentPreview"] = useCurrentPreview;
  shell->shell->EmitEvent("camera:capture", encodeJSON(request));

  CaptureResult answer;
  // The deadline is counted from the emit using captureTimeout, separately from ctx. A done ctx
  // ends the wait with ctx's error.
  switch (ticket.value->wait(ctx, Clock::now() + options_.limits.captureTimeout, answer)) {
    case PendingCaptures::Ticket::End::Answered:
      return Result<std::string>(std::move(answer.image), std::move(answer.err));
    case PendingCaptures::Ticket::End::ContextDone:
      return ctx.err();
    case PendingCaptures::Ticket::End::TimedOut:
      break;
  }
  return Error("摄像头截图超时，请确认摄像头已绑定且未被其他软件占用");
}

Error App::SubmitCameraCapture(const std::string& requestId, const std::string& dataURL, const std::string& errText) {
  CaptureResult answer;
  // A non-empty errText wins and dataURL is ignored. Otherwise a decode failure becomes the
  // answer's error, which the waiting capture then returns.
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
  // Pairing requestId with its waiting ticket is left to captures_.submit, and its error is
  // returned to the caller.
  return captures_.submit(requestId, std::move(result));
}

std::size_t App::pendingCaptures() const { return captures_.size(); }

}  // namespace brimal::app
