// Interim dispatcher so the desktop shell builds on its own; the full one
// (argument checks of the App's methods) replaces this file.
#include "shell/bridge.h"

#include <thread>

namespace brimal::shell {

void Bridge::bind(const std::string& object, const std::string& method, BoundMethod fn) {
  methods_[object][method] = std::move(fn);
}

BridgeReply Bridge::call(const std::string& object, const std::string& method, const std::string& argsJson) const {
  auto o = methods_.find(object);
  if (o == methods_.end()) return {BridgeReply::Kind::BadCall, "unknown object " + object};
  auto m = o->second.find(method);
  if (m == o->second.end()) return {BridgeReply::Kind::BadCall, "unknown method " + object + "." + method};
  return m->second(argsJson);
}

void Bridge::callAsync(std::string object, std::string method, std::string argsJson,
                       std::function<void(BridgeReply)> done) const {
  std::thread([this, object = std::move(object), method = std::move(method), argsJson = std::move(argsJson),
               done = std::move(done)] { done(call(object, method, argsJson)); })
      .detach();
}

std::map<std::string, std::vector<std::string>> Bridge::objects() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [object, methods] : methods_) {
    auto& names = out[object];
    for (const auto& entry : methods) names.push_back(entry.first);
  }
  return out;
}

}  // namespace brimal::shell
