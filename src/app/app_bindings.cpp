/*
 * Turns the App's records into ordered JSON and registers each App method on the bridge under
 * kAppObject. shell::typedMethod hands each bound lambda the arguments checked against the types
 * listed in bindMethod's template arguments. The lambda calls the App and wraps the outcome as a
 * BridgeReply: Ok with encoded JSON for a value, Ok with "null" for plain success, or Failed with
 * the error's text. The ArgType specialization lets a list of PreviewStation records be accepted
 * as one argument. Every bound lambda holds its own copy of the App's shared_ptr.
 */
#include "app/app_bindings.h"

#include <string>
#include <utility>
#include <vector>

#include "api/json_reply.h"
#include "base/json_writer.h"
#include "shell/bound_args.h"

namespace brimal::app {

nlohmann::ordered_json toJSON(const device::Station& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["resolution"] = s.resolution;
  j["xyCalibrated"] = s.xyCalibrated;
  j["zCalibrated"] = s.zCalibrated;
  return j;
}

nlohmann::ordered_json toJSON(const device::Device& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["shortId"] = d.shortId;
  j["name"] = d.name;
  j["displayName"] = d.displayName;
  j["port"] = d.port;
  j["connected"] = d.connected;
  auto stations = nlohmann::ordered_json::array();
  for (const auto& s : d.stations) stations.push_back(toJSON(s));
  j["stations"] = std::move(stations);
  // With no camera the "camera" key is left out entirely rather than set to null, so the page must
  // test for the key itself.
  if (d.camera) {
    nlohmann::ordered_json c;
    c["id"] = d.camera->id;
    c["name"] = d.camera->name;
    j["camera"] = std::move(c);
  }
  return j;
}

nlohmann::ordered_json toJSON(const AppStatus& s) {
  nlohmann::ordered_json j;
  j["apiAddress"] = s.apiAddress;
  // An empty apiError is omitted, so the page cannot tell an empty message from no error.
  if (!s.apiError.empty()) j["apiError"] = s.apiError;
  j["version"] = s.version;
  return j;
}

nlohmann::ordered_json toJSON(const PreviewStation& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["width"] = s.width;
  j["height"] = s.height;
  return j;
}

}  // namespace brimal::app

namespace brimal::shell {

// A wall entry as the page sends it: {id, width, height}.
template <>
struct ArgType<app::PreviewStation> {
  static std::string listKind() { return "stations {id, width, height} with 64-bit integers"; }
  // Each pair names a key and the field it fills, and readRecord's verdict is returned as whether
  // the argument is accepted.
  static bool read(ArgJson& j, app::PreviewStation& s) {
    return readRecord(j, std::pair{"id", &s.id}, std::pair{"width", &s.width}, std::pair{"height", &s.height});
  }
};

}  // namespace brimal::shell

namespace brimal::app {
namespace {

using shell::BridgeReply;

// Any value is encoded with encodeJSON, so keys keep the insertion order that ordered_json
// preserves.
BridgeReply ok(const nlohmann::ordered_json& value) { return {BridgeReply::Kind::Ok, encodeJSON(value)}; }
// A set Error becomes a Failed reply carrying its text. An unset one becomes Ok with the literal
// "null", so value-less methods answer JSON null.
BridgeReply done(const Error& err) {
  if (err) return {BridgeReply::Kind::Failed, err.text()};
  return {BridgeReply::Kind::Ok, "null"};
}
// Binds one method: `fn` gets the App and the checked arguments.
template <class... Args, class Fn>
void bindMethod(shell::Bridge& bridge, const std::shared_ptr<App>& app, const std::string& method, Fn fn) {
  // The lambda captures `app` by value, so each bound method keeps the App alive for as long as
  // the bridge holds it.
  bridge.bind(kAppObject, method,
              shell::typedMethod<Args...>(method, [app, fn](Args&... args) { return fn(*app, args...); }));
}

nlohmann::ordered_json devicesJSON(const std::vector<device::Device>& devices) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : devices) list.push_back(toJSON(d));
  return list;
}

}  // namespace

void bindApp(shell::Bridge& bridge, std::shared_ptr<App> app) {
  using Text = std::string;
  using Int = std::int64_t;
  // ListDevices cannot fail here, whereas RefreshDevices returns a Result and answers with its
  // error instead of a list when the refresh fails.
  bindMethod<>(bridge, app, "ListDevices", [](App& a) { return ok(devicesJSON(a.ListDevices())); });
  bindMethod<>(bridge, app, "RefreshDevices", [](App& a) {
    auto r = a.RefreshDevices();
    if (r.err) return done(r.err);
    return ok(devicesJSON(r.value));
  });
  bindMethod<Text, Text>(bridge, app, "RenameDevice",
                         [](App& a, const Text& id, const Text& name) { return done(a.RenameDevice(id, name)); });
  bindMethod<Text>(bridge, app, "HomeDevice", [](App& a, const Text& id) { return done(a.HomeDevice(id)); });
  // Station, width and height reach OpenStationPreview exactly as the page sent them, and no range
  // is checked in this lambda.
  bindMethod<Text, Int, Int, Int>(bridge, app, "OpenStationPreview",
                                  [](App& a, const Text& id, Int station, Int width, Int height) {
                                    return done(a.OpenStationPreview(id, station, width, height));
                                  });
  bindMethod<Text, std::vector<PreviewStation>>(
      bridge, app, "OpenAllStationPreviews",
      [](App& a, const Text& id, const std::vector<PreviewStation>& s) { return done(a.OpenAllStationPreviews(id, s)); });
  bindMethod<>(bridge, app, "GetAppStatus", [](App& a) { return ok(toJSON(a.GetAppStatus())); });
  // Getters share one pattern: a set error gives a Failed reply, and otherwise the value is
  // converted with api::toJSON.
  bindMethod<Text>(bridge, app, "GetCameraExposure", [](App& a, const Text& name) {
    auto r = a.GetCameraExposure(name);
    if (r.err) return done(r.err);
    return ok(api::toJSON(r.value));
  });
  // The bool means manual for exposure but automatic for gain. Both are passed on unchanged, so
  // the page must send the sense each method names.
  bindMethod<Text, bool, Int>(bridge, app, "SetCameraExposure", [](App& a, const Text& name, bool manual, Int value) {
    return done(a.SetCameraExposure(name, manual, value));
  });
  bindMethod<Text>(bridge, app, "GetCameraGain", [](App& a, const Text& name) {
    auto r = a.GetCameraGain(name);
    if (r.err) return done(r.err);
    return ok(api::toJSON(r.value));
  });
  bindMethod<Text, bool, Int>(bridge, app, "SetCameraGain", [](App& a, const Text& name, bool automatic, Int value) {
    return done(a.SetCameraGain(name, automatic, value));
  });
  // The page's answer to a "camera:capture" event: the requestId it was given, the image as a data
  // URL, and an error text.
  bindMethod<Text, Text, Text>(bridge, app, "SubmitCameraCapture",
                               [](App& a, const Text& id, const Text& dataURL, const Text& errText) {
                                 return done(a.SubmitCameraCapture(id, dataURL, errText));
                               });
  bindMethod<Text, Text>(bridge, app, "SaveCameraPreview", [](App& a, const Text& dataURL, const Text& name) {
    return done(a.SaveCameraPreview(dataURL, name));
  });
}

}  // namespace brimal::app
