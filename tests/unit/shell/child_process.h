// Runs a program as a child process with a given environment and collects
// its exit status and both output streams.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brimal::test {

struct ChildResult {
  int status = -1;  // exit status; -1 when it did not end in time or did not start
  std::string out, err;
};

class Child {
 public:
  // Starts `argv` with exactly `env`; stdout and stderr go to files in `dir`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir)
      : outPath_(dir + "/child.out." + std::to_string(counter())), errPath_(dir + "/child.err." + std::to_string(counter())) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(outPath_.c_str());
    std::remove(errPath_.c_str());
  }
  pid_t pid() const { return pid_; }

  // Waits at most `limit` for the child to end.
  ChildResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ChildResult r;
    if (pid_ <= 0) return r;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.out = slurp(outPath_);
    r.err = slurp(errPath_);
    return r;
  }

 private:
  static int counter() {
    static int n = 0;
    return ++n;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

}  // namespace brimal::test
