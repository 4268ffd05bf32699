// JSON replies of the local HTTP API and the JSON forms of the records it
// sends. Every JSON reply goes through writeJSON.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "api/stream_target.h"
#include "camera/exposure.h"
#include "device/command_result.h"

namespace brimal::api {

// Content-Type "application/json; charset=utf-8", the status, and the value
// followed by one line feed.
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
void writeJSON(Response& res, int status, const nlohmann::json& value);

// {"message": text, "ok": false}
void writeFailure(Response& res, int status, std::string_view message);
// {"ok": true} with status 200.
void writeOK(Response& res);

// Records, fields in declaration order under their JSON names.
nlohmann::ordered_json toJSON(const camera::ExposureControl& c);
nlohmann::ordered_json toJSON(const camera::GainControl& c);
nlohmann::ordered_json toJSON(const device::CommandResult& r);
nlohmann::ordered_json toJSON(const StreamTarget& t);

}  // namespace brimal::api
