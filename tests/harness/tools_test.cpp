// The development programs as a newcomer meets them: --help, the reasons given
// for serial paths that hold no machine, the curl tour's verdict and the
// README's session pasted as it stands.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "harness/serial_check.h"
#include "sim/sim_machine.h"

// posix_spawn takes the environment explicitly; passing environ gives each child the same
// variables as the test process.
extern char** environ;

namespace brimal::tools_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: the programs also run under the sanitizers.
constexpr auto kRunLimit = 120s;

// A program run as a child in a process group of its own, its standard output
// and error read through pipes. Whatever it leaves behind in its group is
// killed once it has exited.
class Child {
 public:
  // argv[0] is used as the program path as given, with no PATH search, so every command starts
  // with an absolute path. If either pipe cannot be made, the object keeps pid_ at -1, and
  // finish() then returns -1.
  explicit Child(const std::vector<std::string>& args, const std::string& dir = {}) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    // When the second pipe fails, the first is closed here so that neither end is kept; out_ and
    // err_ stay -1.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return;
    }
    // Only the read ends are kept. The write ends are closed in the parent after the spawn, so the
    // reads see end of file once every process holding them has gone.
    out_ = outPipe[0];
    err_ = errPipe[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // Standard input comes from /dev/null, so a program that reads it meets end of file at once
    // instead of waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // This is a glibc extension; it makes the child start in `dir`, which the README test uses to
    // run from the project folder.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, so kill(-pid_) reaches the child and
    // everything it starts, such as a harness put in the background by a shell session.
    posix_spawnattr_setpgroup(&attr, 0);
    // argv needs mutable char*, so the strings are copied into `all`, which lives until
    // posix_spawn has returned.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // When the spawn fails, pid_ is -1, and both the destructor and finish() then skip killing and
    // waiting.
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // A child still unreaped here is killed with its whole group and then reaped, so no process
    // started by a test outlives it.
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line of standard output (empty when none came in time).
  std::string readLine() {
    // Buffered output is looked at first, so several lines that came in one read are handed out
    // one call at a time; text after the newline stays in `out`. Gives up at kRunLimit or once
    // both outputs have closed.
    const auto until = Clock::now() + kRunLimit;
    while (Clock::now() < until) {
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        std::string line = out.substr(0, nl);
        out.erase(0, nl + 1);
        return line;
      }
      if (!pump(100ms)) break;
    }
    return {};
  }

  // Signals the child alone, not its group, so the test sees how the program itself handles the
  // signal.
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the exit, kills what the child left in its group, reads the
  // rest of both outputs; the exit status, or -1 when it did not exit normally
  // in time.
  int finish() {
    const auto until = Clock::now() + kRunLimit;
    // Output is pumped while waiting, so a child that writes more than a pipe holds is never
    // blocked by the test waiting on it.
    while (pid_ > 0 && status_ == kRunning && Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by a signal is stored as -1, so only a normal exit yields its code.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      pump(10ms);
    }
    if (pid_ <= 0 || status_ == kRunning) return -1;
    ::kill(-pid_, SIGKILL);
    while (pump(100ms)) {
    }
    return status_;
  }

  std::string out;
  std::string err;

 private:
  // -2 is neither an exit code (0 to 255) nor the -1 used for abnormal ends, so it marks a child
  // not yet reaped.
  static constexpr int kRunning = -2;

  // Reads what is there; false once both outputs are closed.
  bool pump(std::chrono::milliseconds wait) {
    // A closed output has fd -1, which poll skips and reports with no events, so the same
    // two-entry array serves whether one or both outputs are open.
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    // A timeout or a failed poll counts as still open, so callers keep looping until their own
    // deadline.
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return true;
    drain(p[0], out_, out);
    drain(p[1], err_, err);
    return out_ >= 0 || err_ >= 0;
  }
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    // One read per ready descriptor. End of file, a POLLHUP with nothing left to read, or any
    // error other than EINTR and EAGAIN closes it and sets fd to -1, so later pumps skip it.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = kRunning;
};

// A pseudo-terminal that nobody answers on.
class SilentTerminal {
 public:
  SilentTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Nothing ever reads or writes the master, so a program that opens the slave gets no answer.
    // `path` stays empty if any setup step fails, which the tests check.
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) path = ::ptsname(master_);
  }
  SilentTerminal(const SilentTerminal&) = delete;
  SilentTerminal& operator=(const SilentTerminal&) = delete;
  ~SilentTerminal() {
    // Closing the master ends the terminal behind `path`.
    if (master_ >= 0) ::close(master_);
  }
  std::string path;

 private:
  int master_ = -1;
};

// A scratch folder with a regular file in it.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "brimal-tools-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer; on failure
    // `dir` stays empty.
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    std::ofstream(dir / "file") << "not a terminal\n";
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// Binding loopback port 0 lets the kernel choose a free port, which getsockname reads back. The
// socket is closed before returning, so the caller binds that port afresh. Returns 0 if bind or
// getsockname fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so text that contains `from` is not replaced
  // again. For example, replacing "a" with "aa" in "a-a" gives "aa-a", resumes at 2, then gives
  // "aa-aa" and stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search advances by one character, so overlapping matches count: count("aaa", "aa") is 2.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each program, and the curl tour run through bash, is started with --help and again with -h. Each
// run must exit 0, begin its standard output with the usage line, and write nothing to standard
// error. The *_PATH names are compile-time macros holding program paths.
TEST(Tools, HelpPrintsTheUsageOnStandardOutputAndExitsZero) {
  struct Case {
    std::vector<std::string> command;
    std::string usage;
  } cases[] = {
      {{BRIMAL_SIM_PATH}, "usage: brimal-sim "},
      {{BRIMAL_DEVICES_PATH}, "usage: brimal-devices "},
      {{BRIMAL_HARNESS_PATH}, "usage: brimal-harness "},
      {{BENCH_COMMAND_ROUNDTRIP_PATH}, "usage: bench_command_roundtrip "},
      {{BENCH_COMMAND_HTTP_PATH}, "usage: bench_command_http "},
      {{BENCH_MJPEG_FANOUT_PATH}, "usage: bench_mjpeg_fanout "},
      {{BENCH_SOAK_PATH}, "usage: bench_soak "},
      {{BENCH_COMMAND_BODIES_PATH}, "usage: bench_command_bodies "},
      {{"/bin/bash", CURL_TOUR_PATH}, "usage: curl_tour.sh "},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      // The flag is added to a copy, so the case's own command stays the same for the second flag.
      auto command = c.command;
      command.push_back(flag);
      Child child(command);
      EXPECT_EQ(child.finish(), 0) << c.usage << flag;
      EXPECT_TRUE(startsWith(child.out, c.usage)) << c.usage << flag << ": " << child.out;
      EXPECT_EQ(child.err, "") << c.usage << flag;
    }
  }
}

// The cases give one example of each answer. A missing path and a path below a regular file are
// both "no such file". A regular file, a directory and /dev/null are "not a terminal". A
// pseudo-terminal whose master is never read is "no machine answered".
TEST(SerialPathProblem, NamesWhatStandsBetweenThePathAndAMachine) {
  Scratch scratch;
  SilentTerminal terminal;
  ASSERT_FALSE(terminal.path.empty());
  struct Case {
    std::string path;
    std::string problem;
  } cases[] = {
      {"/nonexistent/ttyACM9", "no such file"},
      {(scratch.dir / "file" / "below").string(), "no such file"},
      {(scratch.dir / "file").string(), "not a terminal"},
      {scratch.dir.string(), "not a terminal"},
      {"/dev/null", "not a terminal"},
      {terminal.path, "no machine answered"},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::serialPathProblem(c.path), c.problem) << c.path;
}

TEST(Tools, DevicesNamesEachPathThatHoldsNoMachine) {
  sim::SimMachine machine;
  SilentTerminal silent;
  // Only the simulated machine is found. The other three paths are each named on standard error in
  // the order given, and the exit status stays 0.
  Child devices({BRIMAL_DEVICES_PATH, "--serial", "/nonexistent/ttyACM9", "--serial", "/dev/null", "--serial",
                 machine.path(), "--serial", silent.path});
  EXPECT_EQ(devices.finish(), 0);
  EXPECT_TRUE(startsWith(devices.out, "1 machine(s) found\n")) << devices.out;
  EXPECT_EQ(devices.err, "brimal-devices: /nonexistent/ttyACM9 not used: no such file\n"
                         "brimal-devices: /dev/null not used: not a terminal\n"
                         "brimal-devices: " + silent.path + " not used: no machine answered\n");
}

TEST(Tools, HarnessNamesEachPathThatHoldsNoMachineBeforeItListens) {
  sim::SimMachine machine;
  // Only the nonexistent path is reported; the simulated machine's path is in use, so it adds no
  // line to standard error.
  Child harness({BRIMAL_HARNESS_PATH, "--listen", "127.0.0.1:0", "--serial", machine.path(), "--serial",
                 "/nonexistent/ttyACM9"});
  EXPECT_TRUE(startsWith(harness.readLine(), "listening on 127.0.0.1:"));
  harness.signal(SIGTERM);
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_EQ(harness.err, "brimal-harness: /nonexistent/ttyACM9 not used: no such file\n");
}

// The curl tour against a running brimal-harness with one simulated machine:
// it passes on the machine, and fails naming each step on one it does not know.
TEST(CurlTour, PassesOnAMachineAndFailsOnUnexpectedStatuses) {
  sim::SimOptions opts;
  opts.id = "BR1A2B3C";
  sim::SimMachine machine(opts);
  Child harness({BRIMAL_HARNESS_PATH, "--listen", "127.0.0.1:0", "--serial", machine.path()});
  // With port 0 the first line of standard output is the only place the bound port can be learned.
  const std::string line = harness.readLine();
  ASSERT_TRUE(startsWith(line, "listening on 127.0.0.1:")) << line;
  const std::string base = "http://" + line.substr(std::string("listening on ").size());

  Child good({"/bin/bash", CURL_TOUR_PATH, base, "2b3c"});
  EXPECT_EQ(good.finish(), 0) << good.err;
  EXPECT_EQ(good.err, "");
  // The tour prints "[200]" on its own line once per step, so 13 such lines mean that all 13 steps
  // passed.
  EXPECT_EQ(count(good.out, "\n[200]\n"), 13) << good.out;

  Child unknown({"/bin/bash", CURL_TOUR_PATH, base, "ffff"});
  EXPECT_EQ(unknown.finish(), 1);
  EXPECT_NE(unknown.err.find("curl_tour.sh: GET /ffff/3/click?x=540&y=1200: expected status 200, got 400\n"),
            std::string::npos)
      << unknown.err;
  // Against an unknown machine each of the 13 steps is named with its 400, and the script exits 1
  // only after running them all.
  EXPECT_EQ(count(unknown.err, "expected status 200, got 400"), 13) << unknown.err;

  // The harness is stopped only after both tours, since both talk to it.
  harness.signal(SIGTERM);
  EXPECT_EQ(harness.finish(), 0);
}

// The fenced session under "Driving a simulated machine over HTTP" in the
// project's README, run by bash from the project folder as it stands, with
// this build in place of build/run and a free port in place of 9099.
TEST(Readme, TheSessionByHandRunsAsItStands) {
  std::ifstream readme(std::string(BRIMAL_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  const std::string all = text.str();
  const auto heading = all.find("### Driving a simulated machine over HTTP");
  ASSERT_NE(heading, std::string::npos);
  // The session is the first "```sh" fence after the heading; open + 6 skips the six characters of
  // "```sh\n", and the closing fence is searched for after them.
  const auto open = all.find("```sh\n", heading);
  ASSERT_NE(open, std::string::npos);
  const auto close = all.find("```\n", open + 6);
  ASSERT_NE(close, std::string::npos);
  std::string session = all.substr(open + 6, close - open - 6);
  const int port = freePort();
  ASSERT_GT(port, 0);
  // "build/run/" becomes this build's binary folder, and every "9099" becomes the free port, so
  // the session runs the programs just built on a port nobody else holds.
  session = replaceAll(replaceAll(session, "build/run/", std::string(BRIMAL_BINARY_DIR) + "/"), "9099",
                       std::to_string(port));

  // Runs from the source folder, so the session's relative paths resolve as they do for a reader
  // who pastes it.
  Child bash({"/bin/bash", "-c", session}, BRIMAL_SOURCE_DIR);
  EXPECT_EQ(bash.finish(), 0) << bash.err;
  EXPECT_EQ(bash.err, "");
  EXPECT_NE(bash.out.find("listening on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << bash.out;
  // The click answer must name the simulated machine's id and station 3, which shows that the
  // session reached the simulated machine through the harness.
  EXPECT_NE(bash.out.find(R"({"ok":true,"action":"click","deviceId":"BR1A2B3C","stationId":3,)"), std::string::npos)
      << bash.out;
  EXPECT_EQ(count(bash.out, "\n[200]\n"), 13) << bash.out;
}

}  // namespace
}  // namespace brimal::tools_test
