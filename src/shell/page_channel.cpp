/*
 * Decodes the JSON text the page posts into either a runtime operation or a bound call, then
 * answers it. `decodePageMessage` checks only the message's shape. `PageChannel::handle` looks up
 * the operation by name and runs it through `runtime` on the `PageWindow`, replying at once. Bound
 * calls go to the `Bridge` instead, and its reply is turned into a `PageReply` on the call's own
 * thread.
 */
#include "shell/page_channel.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/json_writer.h"
#include "shell/bridge.h"

namespace brimal::shell {
namespace {

using json = nlohmann::json;

constexpr const char* kBadMessage = "无效的页面消息";

std::string opError(const std::string& name) { return name + ": 参数无效"; }

}  // namespace

Result<PageMessage> decodePageMessage(std::string_view text) {
  // Read without recursion and in the "C" locale, whatever locale the toolkit
  // has set: a hostile depth never reaches a recursive walk, and a number
  // never reads through a comma decimal mark.
  json body;
  JsonLimits limits;
  limits.maxDepth = kMaxMessageDepth;
  const JsonFault fault = parseBoundedJSON(text, body, limits);
  // Too-deep nesting gets its own error text, separate from the generic refusal for malformed text
  // or a non-object.
  if (fault == JsonFault::TooDeep) return Error("页面消息嵌套过深");
  if (fault != JsonFault::None || !body.is_object()) return Error(kBadMessage);
  // Uses `find` rather than `operator[]` so that a missing key gives null instead of inserting a
  // null member into `body`.
  auto field = [&](const char* name) -> const json* {
    auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
  };
  const json* kind = field("kind");
  const json* args = field("args");
  if (!kind || !kind->is_string() || !args || !args->is_array()) return Error(kBadMessage);
  PageMessage m;
  // The op name is not checked here; `handle` resolves it, and `runtime` checks the argument count
  // and types for each op.
  if (*kind == "runtime") {
    const json* op = field("op");
    if (!op || !op->is_string()) return Error(kBadMessage);
    m.kind = PageMessage::Kind::Runtime;
    m.op = op->get<std::string>();
    m.args = *args;
    return m;
  }
  const json* object = field("object");
  const json* method = field("method");
  // Any kind other than "runtime" or "call" is refused, as is a call missing a string object or
  // method.
  if (*kind != "call" || !object || !object->is_string() || !method || !method->is_string()) {
    return Error(kBadMessage);
  }
  m.kind = PageMessage::Kind::Call;
  // Call arguments are only checked to be an array; the bridge receives them re-serialised as
  // text.
  m.argsJson = args->dump();
  m.object = object->get<std::string>();
  m.method = method->get<std::string>();
  return m;
}

void PageChannel::handle(std::string_view text, std::function<void(PageReply)> reply) {
  auto message = decodePageMessage(text);
  if (message.err) return reply({false, message.err.text()});
  PageMessage& m = message.value;
  if (m.kind == PageMessage::Kind::Runtime) {
    // `runtimeOpByName` only knows ops whose `message` flag is set, so "EventsOn" is refused here
    // as unknown.
    auto op = runtimeOpByName(m.op);
    if (!op) return reply({false, "未知的窗口操作: " + m.op});
    return reply(runtime(*op, m.op, m.args));
  }
  if (!bridge_) return reply({false, "没有绑定对象"});
  // `reply` is moved into the bridge callback, so it runs once, when and where the bridge answers.
  bridge_->callAsync(std::move(m.object), std::move(m.method), std::move(m.argsJson),
                     [reply = std::move(reply)](BridgeReply r) {
                       // Any bridge reply kind other than Ok becomes a failure, with the bridge's
                       // body as its text.
                       reply({r.kind == BridgeReply::Kind::Ok, std::move(r.body)});
                     });
}

PageReply PageChannel::runtime(RuntimeOp op, const std::string& name, const json& args) {
  // Accepts any JSON number strictly inside ±1e7, which keeps the int conversion in range and
  // rejects NaN. It rounds half away from zero: 799.5 gives 800, -0.5 gives -1. Array entries past
  // the ones read are ignored.
  auto number = [&](std::size_t i, int& out) {
    if (i >= args.size() || !args[i].is_number()) return false;
    double v = args[i].get<double>();
    if (!(v > -1e7 && v < 1e7)) return false;
    out = static_cast<int>(std::lround(v));
    return true;
  };
  const PageReply bad{false, opError(name)};
  switch (op) {
    case RuntimeOp::WindowSetAlwaysOnTop:
      if (args.size() != 1 || !args[0].is_boolean()) return bad;
      window_.setAlwaysOnTop(args[0].get<bool>());
      // An empty reply is ok with no body, which the page sees as null.
      return {};
    case RuntimeOp::WindowCenter:
      window_.center();
      return {};
    case RuntimeOp::WindowSetSize: {
      int w = 0, h = 0;
      if (!number(0, w) || !number(1, h)) return bad;
      window_.setSize(w, h);
      return {};
    }
    case RuntimeOp::WindowSetPosition: {
      int x = 0, y = 0;
      if (!number(0, x) || !number(1, y)) return bad;
      window_.setPosition(x, y);
      return {};
    }
    case RuntimeOp::WindowGetPosition: {
      Position p = window_.position();
      // `ordered_json` keeps "x" before "y" in the text.
      return {true, encodeJSON(nlohmann::ordered_json{{"x", p.x}, {"y", p.y}})};
    }
    case RuntimeOp::Screens: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& s : window_.screens()) {
        // Only the screen's size and flags are sent; its x and y stay behind.
        list.push_back({{"isCurrent", s.current},
                        {"isPrimary", s.screen.primary},
                        {"size", {{"width", s.screen.width}, {"height", s.screen.height}}}});
      }
      return {true, encodeJSON(list)};
    }
    case RuntimeOp::Quit:
      window_.quit();
      return {};
    case RuntimeOp::PageMounted:
      if (args.size() != 1 || !args[0].is_string()) return bad;
      window_.pageMounted(args[0].get<std::string>());
      return {};
    case RuntimeOp::WindowStartDrag:
      window_.startDrag();
      return {};
    // EventsOn is answered inside the page, so it falls through to the unknown-operation reply.
    case RuntimeOp::EventsOn:
      break;
  }
  return {false, "未知的窗口操作: " + name};
}

}  // namespace brimal::shell
