// The catch-all route: paths of three segments (machine id, station, command
// word), optionally preceded by "api/v1". The stream paths are served here;
// station commands and screenshots plug in below the stream steps.
#include <charconv>

#include "api/json_reply.h"
#include "api/server.h"
#include "base/text.h"

namespace brimal::api {

namespace {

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

// A plain decimal integer with an optional sign, within 64 bits.
bool parseStation(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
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
  if (!parseStation(stationText, station)) {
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

  // Station commands and screenshots (the Executor and the Capturer) come here.
  writeFailure(res, 404, "404 page not found");
}

}  // namespace brimal::api
