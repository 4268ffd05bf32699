// brimal-harness as a child process, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "unit/api/raw_client.h"

extern char** environ;

namespace brimal::harness_test {

class HarnessProcess {
 public:
  // Generous: the suites also run under the sanitizers.
  static constexpr Duration kWait = std::chrono::seconds(60);

  explicit HarnessProcess(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    outRead_ = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all{BRIMAL_HARNESS_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  ~HarnessProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (outRead_ >= 0) ::close(outRead_);
  }

  // The next line on standard output, without its newline; what came of it
  // when the output ended or kWait passed first.
  std::string readLine() {
    std::string line;
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
      pollfd p{outRead_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(outRead_, &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  // Reads "listening on 127.0.0.1:PORT" and returns the port, or 0.
  int waitListening() { return portAfter(readLine(), "listening on 127.0.0.1:"); }

  // The port that follows `prefix` in `line`, or 0 (a test failure) when the
  // line is something else.
  static int portAfter(const std::string& line, const std::string& prefix) {
    const std::string digits = startsWith(line, prefix) ? line.substr(prefix.size()) : "";
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "unexpected line: " << line;
      return 0;
    }
    return std::stoi(digits);
  }

  // Sends `sig` (none: just waits) and returns the exit status, or -1 when
  // the process did not exit normally within kWait.
  int stop(int sig) {
    if (pid_ <= 0 || exited_) return -1;
    if (sig != 0) ::kill(pid_, sig);
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int outRead_ = -1;
  bool exited_ = false;
};

// Waits until the server knows the machine: it refuses an out-of-range
// station for it (and sends nothing) only once the machine is found.
inline bool waitRegistered(int port, const std::string& id) {
  const auto until = Clock::now() + HarnessProcess::kWait;
  while (Clock::now() < until) {
    api::test::RawClient client(port);
    if (client.send(api::test::rawRequest("GET", "/" + id + "/99/status", port))) {
      auto reply = client.readReply();
      if (reply && reply->body.find("工位 ID 必须在 0 到 20 之间") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace brimal::harness_test
