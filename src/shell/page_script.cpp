/*
 * Builds the script installed in the page and the scripts that deliver events to it.
 * `injectedScript` fills two markers in the `kScript` template with JSON. One is the names of the
 * runtime operations the shell answers; the other maps each bound object to its methods.
 * `eventScript` writes a call to the emit function that the installed script defines.
 */
#include "shell/page_script.h"

#include "base/json_writer.h"
#include "shell/runtime_ops.h"

namespace brimal::shell {
namespace {

// Returns early if `window.brimal` already exists, so a second run leaves the first install in
// place. `emit` loops over a copy of the listener list, so unsubscribing during delivery skips no
// one. A throwing callback is rethrown from a timer, so the rest still run. For drags, the nearest
// ancestor carrying `data-window-drag` decides, and the script posts WindowStartDrag itself.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.brimal) return;
  var handler = window.webkit.messageHandlers.brimal;
  function failure(reason) {
    if (reason instanceof Error) return reason;
    if (reason && typeof reason.message === "string") return new Error(reason.message);
    return new Error(String(reason));
  }
  function post(message) {
    return handler.postMessage(JSON.stringify(message)).then(
      function (reply) {
        return typeof reply === "string" && reply !== "" ? JSON.parse(reply) : null;
      },
      function (reason) {
        throw failure(reason);
      });
  }
  function runtimeOp(op) {
    return function () {
      return post({ kind: "runtime", op: op, args: Array.prototype.slice.call(arguments) });
    };
  }
  var listeners = {};
  function eventsOn(name, callback) {
    var list = listeners[name] || (listeners[name] = []);
    var entry = { callback: callback };
    list.push(entry);
    return function () {
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  }
  function emit(name, text) {
    var list = listeners[name];
    if (!list || list.length === 0) return;
    var data = JSON.parse(text);
    list.slice().forEach(function (entry) {
      try {
        entry.callback(data);
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }
  var runtime = { EventsOn: eventsOn };
  __RUNTIME_OPS__.forEach(function (op) {
    runtime[op] = runtimeOp(op);
  });
  var bridge = { runtime: Object.freeze(runtime) };
  var objects = __OBJECTS__;
  Object.keys(objects).forEach(function (object) {
    var bound = {};
    objects[object].forEach(function (method) {
      bound[method] = function () {
        return post({ kind: "call", object: object, method: method, args: Array.prototype.slice.call(arguments) });
      };
    });
    bridge[object] = Object.freeze(bound);
  });
  Object.defineProperty(window, "brimal", { value: Object.freeze(bridge), enumerable: true });
  Object.defineProperty(window, "__brimalEmit", { value: emit });
  window.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || event.defaultPrevented) return;
    for (var el = event.target; el && el.nodeType === 1; el = el.parentElement) {
      var mark = el.getAttribute("data-window-drag");
      if (mark === null) continue;
      if (mark === "false") return;
      event.preventDefault();
      post({ kind: "runtime", op: "WindowStartDrag", args: [] });
      return;
    }
  });
})();
)JS";

// Replaces only the first occurrence of the marker; each marker appears once in `kScript`.
void replaceMarker(std::string& script, const std::string& marker, const std::string& value) {
  script.replace(script.find(marker), marker.size(), value);
}

}  // namespace

std::string injectedScript(const std::map<std::string, std::vector<std::string>>& objects) {
  nlohmann::json j = nlohmann::json::object();
  // `std::map` iterates in key order, so objects appear sorted by name.
  for (const auto& [object, methods] : objects) j[object] = methods;
  // The page's runtime operations that the shell answers; EventsOn is the
  // script's own.
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& info : kRuntimeOps) {
    // This leaves out EventsOn (answered in the page) and WindowStartDrag (posted only by the
    // script itself).
    if (info.onPage && info.message) ops.push_back(std::string(info.name));
  }
  std::string script = kScript;
  // The ops marker is filled first, so an object or method name containing "__RUNTIME_OPS__"
  // cannot be hit by the second replacement.
  replaceMarker(script, "__RUNTIME_OPS__", encodeJSON(ops));
  replaceMarker(script, "__OBJECTS__", encodeJSON(j));
  return script;
}

std::string eventScript(const std::string& name, const std::string& json) {
  // The guard makes the call do nothing on a page where the script has not installed
  // `__brimalEmit`.
  std::string out = "window.__brimalEmit && window.__brimalEmit(";
  appendJSONString(out, name);
  out += ", ";
  // The JSON travels as a string literal; the page parses it only when the event has listeners.
  appendJSONString(out, json);
  out += ");";
  return out;
}

}  // namespace brimal::shell
