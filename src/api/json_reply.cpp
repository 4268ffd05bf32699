/*
 * Builds the API's JSON replies. Each record becomes an ordered_json whose keys keep the order
 * they are inserted in. Every reply, including the failure and OK bodies, goes through writeAny,
 * which sets the content type, encodes the value and appends one line feed before sending.
 */
#include "api/json_reply.h"

#include "base/json_writer.h"

namespace brimal::api {

namespace {

// Shared by both writeJSON overloads, so ordered and plain JSON values get the same header and
// trailing line feed.
template <class Json>
void writeAny(Response& res, int status, const Json& value) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  auto body = encodeJSON(value);
  body += '\n';
  res.send(status, std::move(body));
}

}  // namespace

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) { writeAny(res, status, value); }

void writeJSON(Response& res, int status, const nlohmann::json& value) { writeAny(res, status, value); }

void writeFailure(Response& res, int status, std::string_view message) {
  // Keys are inserted in this order, so the body reads {"message": ..., "ok": false}.
  nlohmann::ordered_json body;
  body["message"] = std::string(message);
  body["ok"] = false;
  writeJSON(res, status, body);
}

void writeOK(Response& res) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  writeJSON(res, 200, body);
}

nlohmann::ordered_json toJSON(const camera::ExposureControl& c) {
  nlohmann::ordered_json j;
  j["supported"] = c.supported;
  j["manual"] = c.manual;
  j["value"] = c.value;
  j["min"] = c.min;
  j["max"] = c.max;
  j["step"] = c.step;
  j["default"] = c.defaultValue;
  // The list is only written when it has entries, so a control without one has no "values" key
  // rather than [].
  if (!c.values.empty()) j["values"] = c.values;
  return j;
}

nlohmann::ordered_json toJSON(const camera::GainControl& c) {
  nlohmann::ordered_json j;
  j["supported"] = c.supported;
  j["automatic"] = c.automatic;
  j["value"] = c.value;
  j["min"] = c.min;
  j["max"] = c.max;
  j["step"] = c.step;
  j["default"] = c.defaultValue;
  return j;
}

nlohmann::ordered_json toJSON(const device::CommandResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["action"] = r.action;
  j["deviceId"] = r.deviceId;
  j["stationId"] = r.stationId;
  j["message"] = r.message;
  // An empty map leaves "data" out of the result entirely.
  if (!r.data.empty()) {
    // A text-keyed map: its keys in ascending byte order (std::map's order).
    auto data = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.data) data[k] = v;
    j["data"] = std::move(data);
  }
  return j;
}

nlohmann::ordered_json toJSON(const StreamTarget& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["deviceId"] = t.deviceId;
  // A station id of 0 leaves out the key, so such a target's JSON has no "stationId".
  if (t.stationId != 0) j["stationId"] = t.stationId;
  j["raw"] = t.raw;
  j["mode"] = t.mode;
  j["format"] = t.format;
  j["nativeSize"] = t.nativeSize;
  j["fps"] = t.fps;
  j["quality"] = t.quality;
  j["brightness"] = t.brightness;
  j["contrast"] = t.contrast;
  j["gamma"] = t.gamma;
  j["sharpness"] = t.sharpness;
  j["localContrast"] = t.localContrast;
  return j;
}

}  // namespace brimal::api
