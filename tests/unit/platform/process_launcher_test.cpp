// Starting a real child: exact arguments, null standard streams, no inherited
// descriptors, a session of its own, and no zombie left behind.
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brimal::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readWhenThere(const fs::path& p, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) {
      std::ifstream in(p);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// The process state letter from /proc/PID/stat; empty once the pid is gone.
std::string processState(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? std::string() : line.substr(close + 2, 1);
}

TEST(ProcessLauncher, ChildGetsExactArgumentsNullStreamsNoDescriptorsAndItsOwnSessionAndIsReaped) {
  const fs::path out = fs::temp_directory_path() / ("brimal-probe-" + std::to_string(::getpid()));
  fs::remove(out);
  // A descriptor opened without close-on-exec must not reach the child either.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);

  Error err = systemProcessLauncher()->start(BRIMAL_SPAWN_PROBE, {out.string(), "--device-id=A 1", "", "--x=工位"});
  ASSERT_FALSE(err) << err.text();
  const std::string report = readWhenThere(out, 60s);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_FALSE(report.empty());
  fs::remove(out);

  std::istringstream lines(report);
  std::string pidLine;
  std::getline(lines, pidLine);
  ASSERT_EQ(pidLine.rfind("pid ", 0), 0u);
  const std::string pid = pidLine.substr(4);
  // Leads a session and a process group of its own: a Ctrl-C in this
  // process's terminal (its foreground group) does not reach the child.
  std::string sessionLine;
  std::getline(lines, sessionLine);
  EXPECT_EQ(sessionLine, "session " + pid + " group " + pid);
  EXPECT_NE(std::to_string(::getsid(0)), pid);
  std::string rest = report.substr(pidLine.size() + sessionLine.size() + 2);
  EXPECT_EQ(rest, "arg --device-id=A 1\narg \narg --x=工位\nstd0 null\nstd1 null\nstd2 null\n");

  // The child has exited (it wrote its report last); it must not stay a zombie.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string state = processState(pid);
  while (!state.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    state = processState(pid);
  }
  EXPECT_EQ(state, "") << "child " << pid << " left in state " << state;
}

TEST(ProcessLauncher, StartFailureIsReported) {
  Error err = systemProcessLauncher()->start("/nonexistent/brimal", {});
  EXPECT_EQ(err.text(), "fork/exec /nonexistent/brimal: No such file or directory");
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = executablePath();
  ASSERT_FALSE(path.err) << path.err.text();
  EXPECT_TRUE(fs::path(path.value).is_absolute());
  EXPECT_EQ(fs::path(path.value).filename(), "platform_tests");
  EXPECT_TRUE(fs::equivalent(path.value, "/proc/self/exe"));
}

}  // namespace
}  // namespace brimal::platform
