// The catch-all route: paths of three segments (machine id, station, command
// word), optionally preceded by "api/v1": the whole-camera and station
// streams, station screenshots (the Capturer) and station commands (the
// Executor).
#include <charconv>
#include <chrono>
#include <optional>

#include "api/command_params.h"
#include "api/json_reply.h"
#include "api/server.h"
#include "base/text.h"

namespace brimal::api {

namespace {

// Answer to a command or screenshot whose wait for the machine's turn ran
// out, or whose client went away.
constexpr const char* kBusyText = "设备正在执行其他命令，请稍后重试";

// Compares `s` with a lower-case ASCII word under Unicode simple case
// folding (so U+017F matches "s" and U+212A matches "k").
bool equalFold(std::string_view s, std::string_view word) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    int cp = decodeUtf8(s, i, len);
    i += len;
    char c = 0;
    if (cp >= 'A' && cp <= 'Z') {
      c = static_cast<char>(cp - 'A' + 'a');
    } else if (cp >= 0 && cp < 0x80) {
      c = static_cast<char>(cp);
    } else if (cp == 0x17F) {
      c = 's';
    } else if (cp == 0x212A) {
      c = 'k';
    } else {
      return false;
    }
    if (at >= word.size() || word[at] != c) return false;
    ++at;
  }
  return at == word.size();
}

// The path with every leading and trailing "/" removed, split at each "/".
std::vector<std::string> pathSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return split(path, "/");
}

// The machine id as a part of the screenshot's file name in the unquoted
// Content-Disposition form: letters, digits, "-", "_" and "." stay; every
// other character (a quote, ";", a blank, a control byte, anything beyond
// ASCII) and every invalid byte becomes one "_", so that the id can neither
// end the name nor add a parameter.
std::string fileNamePart(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    std::size_t len = 0;
    const int cp = decodeUtf8(id, i, len);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                      cp == '-' || cp == '_' || cp == '.';
    out += keep ? static_cast<char>(cp) : '_';
    i += len;
  }
  return out;
}

// A station screenshot through the Capturer: the flags, then the PNG reply.
void screenshot(Request& req, Response& res, const Capturer& capture, const std::string& machineId,
                std::int64_t station, Duration queueTimeout, const Params& params) {
  auto home = optionalBool(firstValue(params, std::string(kHomeParam)), std::string(kHomeParam));
  if (home.err) {
    writeFailure(res, 400, home.err.text());
    return;
  }
  const bool useCurrentPreview = firstValue(params, std::string(kUseCurrentPreviewParam)) == "1";
  if (home.value && useCurrentPreview) {
    writeFailure(res, 400, "当前校准预览不支持同时归零");
    return;
  }
  if (!capture) {
    writeFailure(res, 503, "摄像头截图服务尚未就绪");
    return;
  }
  const auto start = Clock::now();
  // The request's own context: the queue timeout is the Capturer's to apply.
  auto png = capture(req.context(), machineId, stationArgument(station), queueTimeout, useCurrentPreview, home.value);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  if (png.err) {
    writeFailure(res, isContextError(png.err) ? 503 : 400, isContextError(png.err) ? kBusyText : png.err.text());
    return;
  }
  res.setHeader("Content-Type", "image/png");
  res.setHeader("Server-Timing", "capture;dur=" + formatFixed(static_cast<double>(micros) / 1000.0, 2));
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Disposition",
                "inline; filename=brimal-" + fileNamePart(machineId) + "-station-" + std::to_string(station) + ".png");
  res.send(200, std::move(png.value));
}

}  // namespace

void Server::command(Request& req, Response& res) {
  if (req.method() != "GET" && req.method() != "POST") {
    writeFailure(res, 405, "仅支持 GET 和 POST");
    return;
  }
  auto segments = pathSegments(req.path());
  if (segments.size() == 5 && segments[0] == "api" && segments[1] == "v1") segments.erase(segments.begin(), segments.begin() + 2);
  if (segments.size() != 3) {
    writeFailure(res, 404, "路径格式为 /{brimal_id}/{station_id}/{command}");
    return;
  }
  const auto& machineId = segments[0];
  const auto& stationText = segments[1];
  const auto& word = segments[2];
  // Station actions and screenshots are for scripts and the console page,
  // never for a foreign page's <img> or link; streams stay open to those.
  if (!equalFold(word, "stream.mjpeg") && crossSiteWithoutOrigin(req)) {
    writeFailure(res, 403, "不接受来自该页面来源的请求");
    return;
  }

  if (equalFold(stationText, "camera") && equalFold(word, "stream.mjpeg")) {
    if (req.method() != "GET") {
      writeFailure(res, 405, "视频流仅支持 GET");
      return;
    }
    auto target = parseStreamTarget(machineId, 0, true, req.query());
    if (target.err) {
      writeFailure(res, 400, target.err.text());
      return;
    }
    serveMJPEG(req, res, target.value);
    return;
  }

  std::int64_t station = 0;
  if (!parseInteger(stationText, station)) {
    writeFailure(res, 400, "station_id 必须是整数");
    return;
  }

  if (equalFold(word, "stream.mjpeg")) {
    if (req.method() != "GET") {
      writeFailure(res, 405, "视频流仅支持 GET");
      return;
    }
    if (station < 0 || station > 20) {
      writeFailure(res, 400, "station_id 必须在 0 到 20 之间");
      return;
    }
    auto target = parseStreamTarget(machineId, station, false, req.query());
    if (target.err) {
      writeFailure(res, 400, target.err.text());
      return;
    }
    serveMJPEG(req, res, target.value);
    return;
  }

  Params params = req.query();
  // What the request keeps of its body while it waits for the machine: its
  // own allowance, as its query has, and beyond that a share of what waiting
  // requests keep together. Held until the request ends.
  BodyBudget::Share keptShare(commandKept_);
  if (req.method() == "POST" && req.header("Content-Type").find("application/json") != std::string::npos) {
    // The share of the bodies being read covers reading and parsing only.
    BodyBudget::Share readShare(commandBodies_);
    const BodyPull body = [&req, limit = limits_.commandBodyLimit](char* buf, std::size_t len) {
      return req.readBodyPart(buf, len, limit);
    };
    const BodyHold hold = [&readShare](std::uint64_t bytes) { return readShare.hold(bytes); };
    std::uint64_t kept = 0;
    brimal::Error e = mergeJSONBody(body, params, hold, &kept);
    if (!e && kept > limits_.commandKeptAllowance && !keptShare.hold(kept - limits_.commandKeptAllowance)) {
      e = bodyBudgetBusy();
    }
    if (e) {
      writeFailure(res, e.is(bodyBudgetBusy()) ? 503 : 400, e.text());
      return;
    }
  }

  auto queueTimeout = parseQueueTimeout(params);
  if (queueTimeout.err) {
    writeFailure(res, 400, queueTimeout.err.text());
    return;
  }

  if (equalFold(word, "capture")) {
    screenshot(req, res, capture_, machineId, station, queueTimeout.value, params);
    return;
  }

  // A station command. The request's context ends when the client goes away;
  // the queue timeout bounds only the wait for the machine's turn.
  std::optional<Context> bounded;
  if (queueTimeout.value > Duration::zero()) bounded = Context::withTimeout(req.context(), queueTimeout.value);
  const Context& ctx = bounded ? *bounded : req.context();
  if (!execute_) {
    writeFailure(res, 503, "设备管理器尚未就绪");
    return;
  }
  auto done = execute_(ctx, machineId, stationArgument(station), word, params);
  if (bounded) bounded->cancel();  // releases the bound
  if (done.err) {
    writeFailure(res, isContextError(done.err) ? 503 : 400, isContextError(done.err) ? kBusyText : done.err.text());
    return;
  }
  writeJSON(res, done.value.ok ? 200 : 409, toJSON(done.value));
}

}  // namespace brimal::api
