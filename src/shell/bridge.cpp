/*
 * Dispatches bound calls through a map of object names to method names to BoundMethods, turning an
 * unknown name into BadCall and a std::exception from a method into Failed; callAsync runs call on
 * a detached thread per request and hands the reply to done there.
 */
#include "shell/bridge.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace brimal::shell {

void Bridge::bind(const std::string& object, const std::string& method, BoundMethod fn) {
  methods_[object][method] = std::move(fn);
}

BridgeReply Bridge::call(const std::string& object, const std::string& method, const std::string& argsJson) const {
  auto obj = methods_.find(object);
  if (obj == methods_.end()) return {BridgeReply::Kind::BadCall, "unknown object " + object};
  auto fn = obj->second.find(method);
  if (fn == obj->second.end()) return {BridgeReply::Kind::BadCall, "unknown method " + object + "." + method};
  try {
    // Exceptions not derived from std::exception pass on to the caller.
    return fn->second(argsJson);
  } catch (const std::exception& e) {
    return {BridgeReply::Kind::Failed, std::string("internal error: ") + e.what()};
  }
}

void Bridge::callAsync(std::string object, std::string method, std::string argsJson,
                       std::function<void(BridgeReply)> done) const {
  // The bridge outlives every call: bindings are made before the page loads
  // and the desktop launch keeps the bridge until the process ends.
  struct Job {
    std::string object, method, argsJson;
    std::function<void(BridgeReply)> done;
  };
  // The job is shared so the thread owns the strings and callback after callAsync returns.
  auto job = std::make_shared<Job>(Job{std::move(object), std::move(method), std::move(argsJson), std::move(done)});
  try {
    std::thread([this, job] { job->done(call(job->object, job->method, job->argsJson)); }).detach();
  } catch (const std::system_error& e) {
    // When no thread starts, done still gets a reply, here on the calling thread.
    job->done({BridgeReply::Kind::Failed, std::string("cannot start call: ") + e.what()});
  }
}

// std::map iteration gives objects and method names in sorted order.
std::map<std::string, std::vector<std::string>> Bridge::objects() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [object, methods] : methods_) {
    auto& names = out[object];
    for (const auto& entry : methods) names.push_back(entry.first);
  }
  return out;
}

}  // namespace brimal::shell
