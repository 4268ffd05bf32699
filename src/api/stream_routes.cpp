// The page-facing stream routes: the wanted streams, their frames, their errors.
#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "api/json_reply.h"
#include "api/mjpeg.h"
#include "api/server.h"
#include "base/text.h"

namespace brimal::api {

// Lists the targets of streams that currently have subscribers, one JSON object each under
// "targets".
void Server::streamTargets(Request& req, Response& res) {
  if (req.method() != "GET") {
    writeFailure(res, 405, "仅支持 GET");
    return;
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& target : streams_.targets()) list.push_back(toJSON(target));
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["targets"] = std::move(list);
  writeJSON(res, 200, body);
}

void Server::streamFrame(Request& req, Response& res) {
  if (req.method() != "POST") {
    writeFailure(res, 405, "仅支持 POST");
    return;
  }
  // The id comes trimmed from the query, so the body can be the raw frame bytes.
  auto stream = streams_.find(trimSpace(firstValue(req.query(), "id")));
  if (!stream) {
    writeFailure(res, 404, "流订阅已结束");
    return;
  }
  // The body is read against a budget shared by page uploads; a busy budget gives 503 rather than
  // 400.
  BodyBudget::Share share(pageBodies_);
  auto body = req.readBody(limits_.frameBodyLimit, &share);
  if (body.err.is(bodyBudgetBusy())) {
    writeFailure(res, 503, body.err.text());
    return;
  }
  if (body.err || body.value.size() < 4) {
    writeFailure(res, 400, "图像帧无效或过大");
    return;
  }
  // Checked against the stream's target so bytes of another format are rejected before any viewer
  // sees them.
  if (!validStreamFrame(stream->target(), body.value)) {
    writeFailure(res, 400, "帧格式与视频流不匹配");
    return;
  }
  stream->publishOwned(std::move(body.value));
  res.send(204);
}

void Server::streamError(Request& req, Response& res) {
  if (req.method() != "POST") {
    writeFailure(res, 405, "仅支持 POST");
    return;
  }
  std::string id;
  std::string message;
  auto body = req.readBody(limits_.jsonBodyLimit);
  // Both id and message come from the JSON object; a blank message clears the stream's error text.
  if (body.err || !decodeObjectBody(body.value, {{"id", &id}, {"message", &message}})) {
    writeFailure(res, 400, "JSON 请求体无效");
    return;
  }
  auto stream = streams_.find(id);
  if (!stream) {
    writeFailure(res, 404, "流订阅已结束");
    return;
  }
  stream->publishError(message);
  res.send(204);
}

}  // namespace brimal::api
