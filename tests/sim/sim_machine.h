// A simulated tapping machine on a pseudo-terminal. The sim keeps the master
// side; the device link opens the slave path like a real serial port. It
// answers the machine line protocol from a table of request patterns, plays
// scripted replies, and logs every request line with the time it arrived.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace brimal::sim {

// A latch a test opens to let held replies go on (see Reply::heldBy). Once
// open it stays open.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  bool isOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  mutable std::mutex mu_;
  bool open_ = false;
};

// One step of what the machine does for a request.
struct Step {
  enum class Kind {
    Answer,  // one answer line: prefix + "0 0 " + text + line end, in one write
    Raw,     // text exactly as it is, in one write
    Flood,   // `count` bytes of `text` repeated, no line feed, written as fast as the line takes them
    Pause,   // wait `pause`
    Await,   // wait until `latch` is open
    HangUp,  // close the pseudo-terminal
    Reopen,  // close it and come back on a new pseudo-terminal (a new path)
  };
  Kind kind = Kind::Raw;
  std::string text;
  std::size_t count = 0;
  Duration pause{};
  std::shared_ptr<Latch> latch;
};

// What the machine does for one request: its steps in order. No steps is silence.
struct Reply {
  std::vector<Step> steps;

  static Reply answer(std::string payload);
  // "OK", or "OK " followed by `rest`.
  static Reply ok(std::string rest = "");
  static Reply raw(std::string bytes);
  static Reply silence() { return {}; }
  static Reply hangUp();
  static Reply reopen();
  // `bytes` written in the given pieces, with `gap` between the writes.
  static Reply split(const std::vector<std::string>& pieces, Duration gap);
  static Reply flood(std::size_t count, std::string fill = "x");

  // Builders that append steps.
  Reply& thenAnswer(std::string payload);
  Reply& thenRaw(std::string bytes);
  Reply& thenFlood(std::size_t count, std::string fill = "x");
  Reply& thenHangUp();
  Reply& thenReopen();
  Reply& pause(Duration d);
  // Puts a pause in front of everything else.
  Reply& delayed(Duration d);
  // Puts a wait for `latch` in front of everything else: the machine stays
  // busy with this request until the test opens the latch.
  Reply& heldBy(std::shared_ptr<Latch> latch);
};

struct SimStation {
  int id = 0;
  std::string res = "1080x2400";
  bool xy = true;
  bool z = true;
  bool enabled = true;  // listed with third part "1"
};

// The machine's state as the handlers see it; guarded by the sim.
struct SimState {
  std::string id;
  std::string name;
  std::vector<SimStation> stations;
  std::set<int> locked;              // stations under the device lock ("LOCK 30000" / "UNLOCK")
  std::map<int, std::string> xlocks; // station -> transaction-lock token
};

// A handler answers one request form; `m` holds the pattern's groups. Handlers
// run on the sim's thread under its state lock: they must not call the SimMachine.
using Handler = std::function<Reply(SimState& state, const std::smatch& m)>;

struct HandlerEntry {
  std::string pattern;  // ECMAScript regular expression matched against the whole request line
  Handler handler;
};

// The request forms the machine knows, one entry each.
const std::vector<HandlerEntry>& defaultHandlers();

struct Request {
  std::string line;  // without the line feed (and one carriage return before it)
  TimePoint at;      // when the sim read it
};

struct SimOptions {
  std::string id = "SIM00001";
  std::string name = "Brimal-0001";
  std::vector<SimStation> stations = {{1}, {2}, {3}};
  std::string prefix;            // text in front of the "0 0 " marker of answer lines
  std::string lineEnd = "\r\n";  // end of answer lines
  std::string linkPath;          // when set, a symbolic link to the current slave path (removed on hang-up)
};

class SimMachine {
 public:
  explicit SimMachine(SimOptions options = {});
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // The slave path the device link opens; empty after a hang-up without reopening.
  std::string path() const;
  // Waits until the path differs from `old` (a reopen); returns the new path or empty.
  std::string waitForPathChange(const std::string& old, Duration timeout) const;

  // Patterns are ECMAScript regular expressions matched against the whole
  // request line (without its line end); "NAME SET .*" matches by prefix.
  // Scripted replies come first, then the handlers, newest first.

  // A handler for a request form, tried before the ones added earlier and before the defaults.
  void on(const std::string& pattern, Handler handler);
  // The same reply every time for requests matching `pattern`.
  void always(const std::string& pattern, Reply reply);
  // Replies used once each, in order, for requests matching `pattern`; then the handlers again.
  void script(const std::string& pattern, std::vector<Reply> replies);

  // Hangs up now (from any thread), optionally coming back on a new pseudo-terminal.
  void hangUp(bool reopen = false);

  // Machine state.
  SimState state() const;
  void setName(std::string name);
  void setStations(std::vector<SimStation> stations);

  // Request log.
  std::vector<Request> requests() const;
  std::vector<std::string> lines() const;
  std::size_t count(const std::string& pattern) const;
  void clearLog();
  // Requests whose reply the sim has finished (written, or given up on).
  std::size_t answered() const;
  // Waits until `n` requests have been answered; false on timeout.
  bool waitAnswered(std::size_t n, Duration timeout) const;
  // Waits for a request matching `pattern` at index `from` or later.
  std::optional<Request> waitForRequest(const std::string& pattern, Duration timeout, std::size_t from = 0) const;

 private:
  struct Compiled {
    std::regex re;
    Handler handler;
  };
  struct Script {
    std::regex re;
    std::deque<Reply> replies;
  };

  void openPty();
  void closePty();
  void reopenQuietly();
  void run();
  void wake();
  bool pauseFor(Duration d);  // false when stopping
  bool awaitLatch(const Latch& latch);  // false when stopping
  bool writeAll(std::string_view data);
  void handleLine(std::string line);
  Reply dispatch(const std::string& line);
  void perform(const Reply& reply);
  void serviceControl();

  const SimOptions options_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int master_ = -1;  // touched by the sim thread (and the constructor/destructor)
  int slave_ = -1;   // kept open so the master never sees a hang-up of its own

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string path_;
  std::uint64_t generation_ = 0;  // counts pseudo-terminals opened
  bool stop_ = false;
  int controlRequest_ = 0;  // 1 hang up, 2 reopen
  std::uint64_t controlDone_ = 0;
  std::uint64_t controlAsked_ = 0;
  std::vector<Request> log_;
  std::size_t answered_ = 0;

  mutable std::mutex stateMu_;  // handlers run under it
  SimState state_;
  std::vector<Compiled> handlers_;  // newest first, defaults last
  std::vector<Script> scripts_;

  std::thread thread_;
};

}  // namespace brimal::sim
