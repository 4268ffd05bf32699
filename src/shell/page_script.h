// The script the desktop shell puts into the page before the page's own
// scripts run, and the script that hands an event to the page. The page reads
// everything through `window.brimal`:
//
//   window.brimal = {
//     <Object>: { <Method>(...args) -> Promise },   // one per bound object
//     runtime: { EventsOn, ... },   // the operations of runtime_ops.h
//   }
//
// Every call becomes one message to the shell's script-message handler
// "brimal": JSON text {"kind":"call","object","method","args"} or
// {"kind":"runtime","op","args"} (page_channel.h decodes them); the reply is
// JSON text (or nothing), a failure rejects with an Error carrying the
// shell's text.
// A left-button press on an element marked `data-window-drag` (or inside
// one) moves the window; `data-window-drag="false"` on an element inside
// such a region opts it out.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brimal::shell {

// The name of the script-message handler the injected script posts to.
inline constexpr const char* kMessageHandler = "brimal";

std::string injectedScript(const std::map<std::string, std::vector<std::string>>& objects);

// Delivers the event `name` with the JSON value `json` to the page's
// subscribers. Both travel as string literals, so neither can become code.
std::string eventScript(const std::string& name, const std::string& json);

}  // namespace brimal::shell
