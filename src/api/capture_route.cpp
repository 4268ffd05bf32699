// The console page's delivery of a rendered station screenshot.
#include "api/json_reply.h"
#include "api/server.h"
#include "base/text.h"

namespace brimal::api {

namespace {

// The eight bytes a PNG file opens with; only this prefix is checked, not the rest of the image.
constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

void Server::captureResult(Request& req, Response& res) {
  if (req.method() != "POST") {
    res.send(405);
    return;
  }
  if (!submitCapture_) {
    res.send(503);
    return;
  }
  auto id = trimSpace(firstValue(req.query(), "id"));
  if (id.empty()) {
    writeFailure(res, 400, "缺少截图请求 ID");
    return;
  }
  // Held against the page-body budget while the body is read and released when this function
  // returns; a refusal comes back as bodyBudgetBusy and answers 503.
  BodyBudget::Share share(pageBodies_);
  auto body = req.readBody(limits_.captureBodyLimit, &share);
  if (body.err.is(bodyBudgetBusy())) {
    writeFailure(res, 503, body.err.text());
    return;
  }
  if (body.err || body.value.size() < kPNGSignature.size() || !startsWith(body.value, kPNGSignature)) {
    writeFailure(res, 400, "PNG 图片无效或过大");
    return;
  }
  // Any submit error answers 404 with its text; success sends an empty 204.
  if (auto err = submitCapture_(id, std::move(body.value))) {
    writeFailure(res, 404, err.text());
    return;
  }
  res.send(204);
}

}  // namespace brimal::api
