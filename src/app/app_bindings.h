// The App's bound methods on the bridge: argument checks, calls, and results
// as JSON.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/bridge.h"

namespace brimal::app {

// The name the page knows the console's object by.
inline constexpr const char* kAppObject = "App";

// Binds every bound method of `app` under the object "App".
void bindApp(shell::Bridge& bridge, std::shared_ptr<App> app);

// JSON forms of the records the bound methods return (keys in declaration order).
nlohmann::ordered_json toJSON(const device::Station& s);
nlohmann::ordered_json toJSON(const device::Device& d);
nlohmann::ordered_json toJSON(const AppStatus& s);
nlohmann::ordered_json toJSON(const PreviewStation& s);

}  // namespace brimal::app
