// The page's side of the shell, free of any window toolkit: decodes the
// messages the injected script posts (page_script.h), runs the runtime
// operations on a `PageWindow` and the bound calls through the `Bridge`, and
// hands back the reply as text. A toolkit's shell only moves the raw message
// text in and the reply text out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shell/runtime_ops.h"
#include "shell/shell.h"

namespace brimal::shell {

class Bridge;

// The deepest nesting of arrays and objects a page message may hold.
inline constexpr int kMaxMessageDepth = 64;

struct PageScreen {
  Screen screen;
  bool current = false;  // the screen the window is on
};

// The window the runtime operations act on. Called on the thread that hands
// the message to the channel (the toolkit's main thread).
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  virtual void setAlwaysOnTop(bool onTop) = 0;
  virtual void center() = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void setPosition(int x, int y) = 0;
  virtual Position position() = 0;
  virtual std::vector<PageScreen> screens() = 0;
  virtual void quit() = 0;
  // The page's root view has mounted ("console", "preview" or "wall").
  virtual void pageMounted(const std::string& view) = 0;
  // Moves the window with the pointer from the last button press.
  virtual void startDrag() = 0;
};

// The reply to one message: JSON text (empty: nothing) or an error text.
struct PageReply {
  bool ok = true;
  std::string body;
  bool operator==(const PageReply&) const = default;
};

// One decoded message: {"kind":"runtime","op","args"} or
// {"kind":"call","object","method","args"}.
struct PageMessage {
  enum class Kind { Runtime, Call };
  Kind kind = Kind::Runtime;
  std::string op;              // runtime
  nlohmann::json args;         // runtime: the argument array as read
  std::string object, method;  // call
  std::string argsJson;        // call: the argument array as JSON text
};

// Decodes a message; refuses malformed text, a wrong shape and nesting
// deeper than kMaxMessageDepth.
Result<PageMessage> decodePageMessage(std::string_view text);

class PageChannel {
 public:
  // `bridge` may be null (no bound objects); both must outlive the channel
  // and every call it started.
  PageChannel(const Bridge* bridge, PageWindow& window) : bridge_(bridge), window_(window) {}

  // Handles one message text. `reply` runs exactly once: at once for a
  // runtime operation or a refused message, on the call's own thread for a
  // bound call.
  void handle(std::string_view text, std::function<void(PageReply)> reply);

 private:
  PageReply runtime(RuntimeOp op, const std::string& name, const nlohmann::json& args);

  const Bridge* bridge_;
  PageWindow& window_;
};

}  // namespace brimal::shell
