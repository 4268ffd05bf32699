// The health route, the camera exposure and gain routes.
#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "api/json_reply.h"
#include "api/server.h"
#include "base/text.h"

namespace brimal::api {

namespace {
// A server built without camera controls.
constexpr const char* kNoCameraControls = "摄像头控制不可用";
}  // namespace

// Replies 200 with the listen address, the fixed service name and the version; nothing in the
// request is looked at.
void Server::health(Request&, Response& res) {
  nlohmann::json body;  // a map: keys in byte order
  body["address"] = address_;
  body["ok"] = true;
  body["service"] = "brimal";
  body["version"] = version_;
  writeJSON(res, 200, body);
}

void Server::cameraExposure(Request& req, Response& res) {
  // The first camera query value, trimmed, so a blank value and a missing one both get the 400
  // below.
  auto name = trimSpace(firstValue(req.query(), "camera"));
  if (name.empty()) {
    writeFailure(res, 400, "缺少 camera 参数");
    return;
  }
  if (req.method() == "GET") {
    // An unset getter answers 400 instead of being called.
    if (!camera_.getExposure) {
      writeFailure(res, 400, kNoCameraControls);
      return;
    }
    auto control = camera_.getExposure(name);
    if (control.err) {
      writeFailure(res, 400, control.err.text());
      return;
    }
    writeJSON(res, 200, toJSON(control.value));
    return;
  }
  if (req.method() == "POST") {
    bool manual = false;
    std::int64_t value = 0;
    auto body = req.readBody(limits_.jsonBodyLimit);
    // The body is read and decoded before the setter is checked, so a server without camera
    // controls still reports a bad body as invalid JSON.
    if (body.err || !decodeObjectBody(body.value, {{"manual", &manual}, {"value", &value}})) {
      writeFailure(res, 400, "JSON 请求体无效");
      return;
    }
    if (!camera_.setExposure) {
      writeFailure(res, 400, kNoCameraControls);
      return;
    }
    // The setter's error text becomes the 400 message; an error that tests false means the
    // exposure was set.
    if (auto err = camera_.setExposure(name, manual, value)) {
      writeFailure(res, 400, err.text());
      return;
    }
    writeOK(res);
    return;
  }
  // Any other method, HEAD included, gets 405.
  writeFailure(res, 405, "仅支持 GET 和 POST");
}

void Server::cameraGain(Request& req, Response& res) {
  auto name = trimSpace(firstValue(req.query(), "camera"));
  if (name.empty()) {
    writeFailure(res, 400, "缺少 camera 参数");
    return;
  }
  if (req.method() == "GET") {
    // Reports a default-built gain control whatever camera is named; the name only has to be
    // non-blank.
    writeJSON(res, 200, toJSON(camera::GainControl{}));
    return;
  }
  if (req.method() == "POST") {
    // The camera's gain is not driven: a well-formed body is accepted and dropped.
    bool automatic = false;
    std::int64_t value = 0;
    auto body = req.readBody(limits_.jsonBodyLimit);
    // The body is still read and type-checked, so malformed JSON gets 400 although the values go
    // unused.
    if (body.err || !decodeObjectBody(body.value, {{"automatic", &automatic}, {"value", &value}})) {
      writeFailure(res, 400, "JSON 请求体无效");
      return;
    }
    writeOK(res);
    return;
  }
  writeFailure(res, 405, "仅支持 GET 和 POST");
}

}  // namespace brimal::api
