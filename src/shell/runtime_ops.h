// The page's runtime operations: the one list the injected script is built
// from and the page channel dispatches by. The page's `bridge.ts` and the
// test server's stand-in bridge name the same operations (a unit test holds
// them to this list).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brimal::shell {

enum class RuntimeOp {
  EventsOn,
  WindowSetAlwaysOnTop,
  WindowCenter,
  WindowSetSize,
  WindowSetPosition,
  WindowGetPosition,
  Screens,
  Quit,
  PageMounted,
  WindowStartDrag,
};

struct RuntimeOpInfo {
  RuntimeOp op;
  std::string_view name;
  // A member of `window.brimal.runtime` (else the injected script alone uses it).
  bool onPage;
  // Travels to the shell as a message (else the injected script answers it).
  bool message;
};

inline constexpr std::array<RuntimeOpInfo, 10> kRuntimeOps{{
    {RuntimeOp::EventsOn, "EventsOn", true, false},
    {RuntimeOp::WindowSetAlwaysOnTop, "WindowSetAlwaysOnTop", true, true},
    {RuntimeOp::WindowCenter, "WindowCenter", true, true},
    {RuntimeOp::WindowSetSize, "WindowSetSize", true, true},
    {RuntimeOp::WindowSetPosition, "WindowSetPosition", true, true},
    {RuntimeOp::WindowGetPosition, "WindowGetPosition", true, true},
    {RuntimeOp::Screens, "Screens", true, true},
    {RuntimeOp::Quit, "Quit", true, true},
    {RuntimeOp::PageMounted, "PageMounted", true, true},
    // A press on a `data-window-drag` region: posted by the injected script.
    {RuntimeOp::WindowStartDrag, "WindowStartDrag", false, true},
}};

// The operation a message names, when it is one that travels as a message.
inline std::optional<RuntimeOp> runtimeOpByName(std::string_view name) {
  for (const auto& info : kRuntimeOps) {
    if (info.message && info.name == name) return info.op;
  }
  return std::nullopt;
}

}  // namespace brimal::shell
