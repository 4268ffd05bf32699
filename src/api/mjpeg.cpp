#include "api/mjpeg.h"

#include <chrono>

#include "api/json_reply.h"
#include "api/server.h"
#include "base/text.h"

namespace brimal::api {

std::string mjpegPartHead(const StreamTarget& target, std::size_t frameLength, std::uint64_t sequence,
                          std::int64_t timestampMs) {
  std::string head = "--";
  head += kMJPEGBoundary;
  head += strformat("\r\nContent-Type: %s\r\nContent-Length: %zu\r\nX-Brimal-Frame-Id: %llu\r\nX-Brimal-Device-Id: ",
                    target.format == "png" ? "image/png" : "image/jpeg", frameLength,
                    static_cast<unsigned long long>(sequence));
  head += headerSafe(target.deviceId);
  head += strformat("\r\nX-Brimal-Station-Id: %lld\r\nX-Brimal-Mode: ", static_cast<long long>(target.stationId));
  head += headerSafe(target.mode);
  head += strformat("\r\nX-Brimal-Timestamp-Ms: %lld\r\n\r\n", static_cast<long long>(timestampMs));
  return head;
}

Error writeMJPEGFrame(Response& res, const StreamTarget& target, std::string_view frame, std::uint64_t sequence) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto head = mjpegPartHead(target, frame.size(), sequence, now.count());
  return res.writePart({head, frame, "\r\n"});
}

bool validStreamFrame(const StreamTarget& target, std::string_view frame) {
  if (target.format == "png") return frame.size() >= 8 && startsWith(frame, std::string_view("\x89PNG\r\n\x1a\n", 8));
  return frame.size() >= 2 && startsWith(frame, "\xff\xd8") && endsWith(frame, "\xff\xd9");
}

void Server::serveMJPEG(Request& req, Response& res, const StreamTarget& target) {
  auto subscription = streams_.subscribe(target);
  StreamState& stream = subscription.stream();
  const StreamTarget& streamTarget = stream.target();
  const Context& ctx = req.context();
  // A closing server ends the stream (and a wait for its first frame) at once.
  auto closing = streamsCtx_.onDone([ctx] { ctx.cancel(); });

  // The first frame: at once when the stream already has one, else within
  // the first-frame limit.
  StreamState::Next next;
  {
    auto firstCtx = Context::withTimeout(ctx, limits_.firstFrameTimeout);
    next = stream.waitNext(firstCtx, 0);
  }
  if (next.err) {
    if (ctx.err()) return;  // the client went away (or the server cut it)
    writeFailure(res, 503, "等待摄像头首帧超时，请确认摄像头已绑定且未被其他软件占用");
    return;
  }
  if (!next.hasFrame()) {
    writeFailure(res, 503, next.errText);
    return;
  }

  res.setHeader("Content-Type", "multipart/x-mixed-replace; boundary=brimal-frame");
  res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate");
  res.setHeader("Connection", "keep-alive");
  res.setHeader("X-Accel-Buffering", "no");
  res.startStream(200);
  for (;;) {
    // A failed write means the viewer left: its stream ends here.
    if (writeMJPEGFrame(res, streamTarget, next.frame.bytes(), next.sequence)) return;
    auto after = next.sequence;
    next.frame.reset();  // the frame is written: its buffer is free for new frames
    next = stream.waitNext(ctx, after);
    if (next.err || !next.hasFrame()) return;
  }
}

}  // namespace brimal::api
