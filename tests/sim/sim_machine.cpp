/*
 * Runs a simulated machine on a pseudo-terminal. A background thread reads request lines from the
 * master side and logs each one. It then picks a Reply from one-shot scripts first, then from the
 * handlers (those added with on() before the defaults), and performs the reply's steps. Two
 * mutexes split the shared state: mu_ guards the log, path, counters and the control and stop
 * flags that waiters watch through cv_, while stateMu_ guards the SimState and the handler and
 * script lists. Other threads reach the loop through a self-pipe: hangUp() and the destructor set
 * a flag under mu_ and write a wake byte, and the loop serves the flag between lines.
 */
#include "sim/sim_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace brimal::sim {

namespace {

Step makeStep(Step::Kind kind, std::string text = {}, std::size_t count = 0, Duration pause = {}) {
  Step s;
  s.kind = kind;
  s.text = std::move(text);
  s.count = count;
  s.pause = pause;
  return s;
}

// errno is read here, so a caller that closes descriptors first must restore errno before calling,
// as openPty does.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("sim: ") + what + ": " + std::strerror(errno));
}

// The result is clamped to 0..1000 ms: a passed deadline polls without waiting, and a long pause
// still wakes at least once a second to check stop_.
int msUntil(TimePoint until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left < 0) return 0;
  if (left > 1000) return 1000;
  return static_cast<int>(left);
}

}  // namespace

// ---- Reply builders ----

Reply Reply::answer(std::string payload) { return Reply().thenAnswer(std::move(payload)); }
// ok() gives "OK", and ok("x=1") gives "OK x=1".
Reply Reply::ok(std::string rest) { return answer(rest.empty() ? std::string("OK") : "OK " + rest); }
Reply Reply::raw(std::string bytes) { return Reply().thenRaw(std::move(bytes)); }
Reply Reply::hangUp() { return Reply().thenHangUp(); }
Reply Reply::reopen() { return Reply().thenReopen(); }
Reply Reply::flood(std::size_t count, std::string fill) { return Reply().thenFlood(count, std::move(fill)); }

// Pauses go only between pieces: three pieces become raw, pause, raw, pause, raw.
Reply Reply::split(const std::vector<std::string>& pieces, Duration gap) {
  Reply r;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) r.pause(gap);
    r.thenRaw(pieces[i]);
  }
  return r;
}

Reply& Reply::thenAnswer(std::string payload) {
  steps.push_back(makeStep(Step::Kind::Answer, std::move(payload)));
  return *this;
}
Reply& Reply::thenRaw(std::string bytes) {
  steps.push_back(makeStep(Step::Kind::Raw, std::move(bytes)));
  return *this;
}
Reply& Reply::thenFlood(std::size_t count, std::string fill) {
  // With an empty fill, the loop in perform that grows the chunk to 4096 bytes would never end, so
  // "x" is used instead.
  if (fill.empty()) fill = "x";
  steps.push_back(makeStep(Step::Kind::Flood, std::move(fill), count));
  return *this;
}
Reply& Reply::thenHangUp() {
  steps.push_back(makeStep(Step::Kind::HangUp));
  return *this;
}
Reply& Reply::thenReopen() {
  steps.push_back(makeStep(Step::Kind::Reopen));
  return *this;
}
Reply& Reply::pause(Duration d) {
  steps.push_back(makeStep(Step::Kind::Pause, {}, 0, d));
  return *this;
}
Reply& Reply::delayed(Duration d) {
  // The delay is inserted in front, so it comes before every step added so far.
  steps.insert(steps.begin(), makeStep(Step::Kind::Pause, {}, 0, d));
  return *this;
}
// The latch wait also goes in front, so nothing of the reply is written until the test opens the
// latch.
Reply& Reply::heldBy(std::shared_ptr<Latch> latch) {
  Step s = makeStep(Step::Kind::Await);
  s.latch = std::move(latch);
  steps.insert(steps.begin(), std::move(s));
  return *this;
}

// ---- SimMachine ----

SimMachine::SimMachine(SimOptions options) : options_(std::move(options)) {
  state_.id = options_.id;
  state_.name = options_.name;
  state_.stations = options_.stations;
  // on() inserts at the front, so handlers a test adds later are always tried before these
  // defaults.
  for (const HandlerEntry& e : defaultHandlers()) handlers_.push_back({std::regex(e.pattern), e.handler});

  int fds[2];
  // The wake pipe is nonblocking, so the loops that drain it stop when it is empty instead of
  // blocking.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  // A throwing constructor runs no destructor, so the wake pipe is closed here before rethrowing.
  try {
    openPty();
  } catch (...) {
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw;
  }
  // The thread starts last, once every descriptor it polls exists.
  thread_ = std::thread([this] { run(); });
}

SimMachine::~SimMachine() {
  {
    // stop_ is set under mu_ before the wake byte is written, so run(), pauseFor() and writeAll()
    // all see it when they wake.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  thread_.join();
  // The terminal is closed only after join, so its descriptors are never closed under the running
  // loop.
  closePty();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void SimMachine::openPty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) fail("posix_openpt");
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    ::close(m);
    errno = e;
    fail("pseudo-terminal setup");
  }
  // The sim holds the slave open itself, so the master does not see a hang-up when the program
  // under test closes its side.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int e = errno;
    ::close(m);
    errno = e;
    fail("open slave");
  }
  // Raw from the start: no echo of requests back to the sim, no newline mapping.
  termios tio{};
  if (::tcgetattr(s, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(s, TCSANOW, &tio);
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  master_ = m;
  slave_ = s;
  if (!options_.linkPath.empty()) {
    // The link is made under a temporary name and renamed over linkPath, so linkPath either points
    // at a terminal or is absent.
    std::string tmp = options_.linkPath + ".tmp";
    ::unlink(tmp.c_str());
    if (::symlink(name, tmp.c_str()) == 0) ::rename(tmp.c_str(), options_.linkPath.c_str());
  }
  {
    std::lock_guard lock(mu_);
    path_ = name;
    // generation_ counts openings; run() compares it around each line to drop bytes left over from
    // a terminal that has been replaced.
    ++generation_;
  }
  cv_.notify_all();
}

void SimMachine::closePty() {
  // The link goes with the line, as a device node goes with an unplugged machine.
  if (!options_.linkPath.empty() && master_ >= 0) ::unlink(options_.linkPath.c_str());
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  {
    std::lock_guard lock(mu_);
    // An empty path tells path() callers and waiters that the machine is unplugged.
    path_.clear();
  }
  cv_.notify_all();
}

// This runs on the loop thread, where an exception would end the thread. The failure is printed
// instead, and the machine stays unplugged with an empty path.
void SimMachine::reopenQuietly() {
  try {
    openPty();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

std::string SimMachine::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::string SimMachine::waitForPathChange(const std::string& old, Duration timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !path_.empty() && path_ != old; });
  // The wait needs a new, non-empty path, so an empty path during a hang-up does not end it. On
  // timeout the result is empty.
  return path_ != old ? path_ : std::string();
}

void SimMachine::on(const std::string& pattern, Handler handler) {
  std::lock_guard lock(stateMu_);
  // Inserting at the front means the most recently added handler wins over earlier ones for the
  // same line.
  handlers_.insert(handlers_.begin(), Compiled{std::regex(pattern), std::move(handler)});
}

void SimMachine::always(const std::string& pattern, Reply reply) {
  // The reply is captured by value, so every match performs the same steps.
  on(pattern, [reply](SimState&, const std::smatch&) { return reply; });
}

void SimMachine::script(const std::string& pattern, std::vector<Reply> replies) {
  std::lock_guard lock(stateMu_);
  // Scripts are tried before all handlers, and each match uses up one reply; a script with no
  // replies left no longer matches.
  scripts_.push_back(Script{std::regex(pattern), std::deque<Reply>(replies.begin(), replies.end())});
}

void SimMachine::hangUp(bool reopen) {
  std::unique_lock lock(mu_);
  // The ticket lets this caller wait for its own request: controlDone_ reaches it only once
  // serviceControl has handled the request. If two calls come close together, the later request
  // value wins and one service answers both.
  std::uint64_t ticket = ++controlAsked_;
  controlRequest_ = reopen ? 2 : 1;
  lock.unlock();
  wake();
  lock.lock();
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return controlDone_ >= ticket || stop_; });
}

SimState SimMachine::state() const {
  std::lock_guard lock(stateMu_);
  return state_;
}

void SimMachine::setName(std::string name) {
  std::lock_guard lock(stateMu_);
  state_.name = std::move(name);
}

void SimMachine::setStations(std::vector<SimStation> stations) {
  std::lock_guard lock(stateMu_);
  state_.stations = std::move(stations);
}

std::vector<Request> SimMachine::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> SimMachine::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const Request& r : log_) out.push_back(r.line);
  return out;
}

std::size_t SimMachine::count(const std::string& pattern) const {
  std::regex re(pattern);
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Request& r : log_) n += std::regex_match(r.line, re) ? 1 : 0;
  return n;
}

void SimMachine::clearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::optional<Request> SimMachine::waitForRequest(const std::string& pattern, Duration timeout,
                                                   std::size_t from) const {
  std::regex re(pattern);
  std::optional<Request> found;
  std::unique_lock lock(mu_);
  // The predicate rescans from `from` on every notification, so it returns the earliest match at
  // or after `from`, including one logged before the call.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < log_.size(); ++i) {
      if (std::regex_match(log_[i].line, re)) {
        found = log_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void SimMachine::wake() {
  char c = 1;
  // When the pipe is full a byte is already pending, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &c, 1);
}

// Returns false when the sim is stopping or a hang-up is pending. Wake bytes without a control
// request are drained, so they do not end the pause early.
bool SimMachine::pauseFor(Duration d) {
  const TimePoint until = Clock::now() + d;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return false;
    }
    if (Clock::now() >= until) return true;
    pollfd p{wakeRead_, POLLIN, 0};
    if (::poll(&p, 1, msUntil(until)) > 0) {
      // Keep the wake byte for the main loop when it carries a control request.
      std::lock_guard lock(mu_);
      if (stop_) return false;
      if (controlRequest_ == 0) {
        char buf[64];
        while (::read(wakeRead_, buf, sizeof buf) > 0) {
        }
      } else {
        return false;  // a hang-up ends the reply; the main loop serves it
      }
    }
  }
}

bool SimMachine::awaitLatch(const Latch& latch) {
  // Looks at the latch every few milliseconds; a hang-up or the end of the sim ends the wait.
  while (!latch.isOpen()) {
    // The latch is looked at every 5 ms through pauseFor(), so it stops for the same reasons.
    if (!pauseFor(std::chrono::milliseconds(5))) return false;
  }
  return true;
}

bool SimMachine::writeAll(std::string_view data) {
  // A line that nobody reads fills up; give up on this write after a while
  // without progress rather than hanging the sim.
  TimePoint lastProgress = Clock::now();
  while (!data.empty()) {
    {
      std::lock_guard lock(mu_);
      // A pending hang-up abandons the write, so the loop can serve the hang-up instead of waiting
      // on a full line.
      if (stop_ || controlRequest_ != 0) return false;
    }
    if (master_ < 0) return false;
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      lastProgress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Two seconds without a single byte written ends the write.
    if (Clock::now() - lastProgress > std::chrono::seconds(2)) return false;
    // Waits up to 20 ms for room or a wake byte; the wake byte is left unread for the check above.
    pollfd p[2] = {{master_, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
    ::poll(p, 2, 20);
  }
  return true;
}

void SimMachine::perform(const Reply& reply) {
  for (const Step& step : reply.steps) {
    switch (step.kind) {
      case Step::Kind::Answer:
        // Answers are framed as options_.prefix, then "0 0 ", then the text, then
        // options_.lineEnd. Any failed write ends the whole reply.
        if (!writeAll(options_.prefix + "0 0 " + step.text + options_.lineEnd)) return;
        break;
      case Step::Kind::Raw:
        if (!writeAll(step.text)) return;
        break;
      case Step::Kind::Flood: {
        // The fill is repeated to at least 4096 bytes and written in slices of it, so exactly
        // step.count bytes go out. With fill "x" and a count of 10000, the slices are 4096, 4096
        // and 1808.
        std::string chunk;
        while (chunk.size() < 4096) chunk += step.text;
        std::size_t left = step.count;
        while (left > 0) {
          std::size_t n = std::min(left, chunk.size());
          if (!writeAll(std::string_view(chunk).substr(0, n))) return;
          left -= n;
        }
        break;
      }
      case Step::Kind::Pause:
        if (!pauseFor(step.pause)) return;
        break;
      case Step::Kind::Await:
        if (!step.latch || !awaitLatch(*step.latch)) return;
        break;
      case Step::Kind::HangUp:
        // A hang-up or reopen ends the reply, and any later steps are ignored.
        closePty();
        return;
      case Step::Kind::Reopen:
        closePty();
        reopenQuietly();
        return;
    }
  }
}

Reply SimMachine::dispatch(const std::string& line) {
  // stateMu_ is held across the handler call, so handlers change SimState without racing state(),
  // setName() or on().
  std::lock_guard lock(stateMu_);
  for (Script& s : scripts_) {
    if (!s.replies.empty() && std::regex_match(line, s.re)) {
      Reply r = std::move(s.replies.front());
      s.replies.pop_front();
      return r;
    }
  }
  for (const Compiled& c : handlers_) {
    std::smatch m;
    if (std::regex_match(line, m, c.re)) return c.handler(state_, m);
  }
  return Reply::answer("ERR UNKNOWN");
}

void SimMachine::handleLine(std::string line) {
  // The trailing CR is cut, so CRLF and LF requests log and match alike.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  {
    std::lock_guard lock(mu_);
    // The line is logged before it is answered, so waitForRequest sees it even when the reply is
    // silence or never finishes.
    log_.push_back(Request{line, Clock::now()});
  }
  cv_.notify_all();
  perform(dispatch(line));
  {
    std::lock_guard lock(mu_);
    // answered_ counts each line whose reply has ended, whether it finished or was abandoned.
    ++answered_;
  }
  cv_.notify_all();
}

std::size_t SimMachine::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

bool SimMachine::waitAnswered(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
}

void SimMachine::serviceControl() {
  int request = 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    request = controlRequest_;
    ticket = controlAsked_;
    controlRequest_ = 0;
  }
  if (request == 0) return;
  // The terminal is closed for both kinds of request; a reopen then makes a new terminal with a
  // new path and generation.
  closePty();
  if (request == 2) reopenQuietly();
  {
    std::lock_guard lock(mu_);
    // The ticket read above is marked done, which releases every hangUp() caller whose ticket is
    // at or below it.
    controlDone_ = ticket;
  }
  cv_.notify_all();
}

void SimMachine::run() {
  std::string input;
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd p[2] = {{wakeRead_, POLLIN, 0}, {master_, POLLIN, 0}};
    // Without a terminal only the wake pipe is polled. The 500 ms timeout makes the loop check
    // stop_ at least every half second.
    int n = ::poll(p, master_ >= 0 ? 2 : 1, 500);
    if (n < 0) continue;
    if (p[0].revents & POLLIN) {
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    // Control requests are served before any read, so a hang-up asked for between lines takes
    // effect first.
    serviceControl();
    if (master_ < 0) {
      // Partial input is dropped while the machine is unplugged.
      input.clear();
      continue;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(master_, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The sim keeps a slave open, so this is unexpected; avoid spinning.
        pauseFor(std::chrono::milliseconds(10));
        continue;
      }
      input.append(buf, static_cast<std::size_t>(got));
      std::size_t lf;
      // A reply that hung up leaves master_ at -1, which stops the handling of any remaining
      // buffered lines.
      while (master_ >= 0 && (lf = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, lf);
        input.erase(0, lf + 1);
        std::uint64_t gen;
        {
          std::lock_guard lock(mu_);
          gen = generation_;
        }
        handleLine(std::move(line));
        {
          std::lock_guard lock(mu_);
          if (generation_ != gen) input.clear();  // a new line: leftovers belonged to the old one
        }
      }
    }
  }
}

}  // namespace brimal::sim
