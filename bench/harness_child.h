// brimal-harness as a child process of a benchmark, its memory read from
// /proc, and one request-and-answer exchange with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "unit/api/raw_client.h"

extern char** environ;

namespace brimal::bench {

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), 0 when unreadable.
inline long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (startsWith(line, prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// brimal-harness on a free loopback port over the given serial paths, with
// further arguments (such as a bridge, for the console's App behind the API).
class HarnessChild {
 public:
  explicit HarnessChild(const std::vector<std::string>& serialPaths, const std::vector<std::string>& extra = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("bench", "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{BRIMAL_HARNESS_PATH, "--listen", "127.0.0.1:0"};
    for (const auto& path : serialPaths) {
      args.push_back("--serial");
      args.push_back(path);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("bench", "cannot start the harness");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With a bridge, the bridge's line comes first.
    const std::string prefix = "listening on 127.0.0.1:";
    std::string line;
    for (int lines = 0; lines < 2 && !startsWith(line, prefix); ++lines) {
      line.clear();
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    }
    ::close(out[0]);
    if (!startsWith(line, prefix)) {
      stop(SIGKILL);
      die("bench", "the harness said: " + line);
    }
    port_ = std::atoi(line.c_str() + prefix.size());
  }
  HarnessChild(const HarnessChild&) = delete;
  HarnessChild& operator=(const HarnessChild&) = delete;
  ~HarnessChild() { stop(SIGTERM); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Resident memory now and at its peak, in MB.
  double rssMB() const { return statusKiB(pid_, "VmRSS") / 1024.0; }
  double peakMB() const { return statusKiB(pid_, "VmHWM") / 1024.0; }
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One request on a fresh connection, sent while another thread reads, so
// that an answer that comes before the body is all sent is read all the
// same: "<status> <message>" ("no connection", "no answer").
inline std::string exchange(int port, const std::string& head, const std::string& payload,
                            std::chrono::milliseconds wait = std::chrono::minutes(10)) {
  api::test::RawClient client(port);
  if (!client.connected()) return "no connection";
  std::thread sender([&] {
    if (client.send(head)) client.send(payload);
  });
  auto reply = client.readReply(false, wait);
  client.shutdownWrite();
  sender.join();
  if (!reply) return "no answer";
  std::string message = reply->body;
  if (auto at = message.find("\"message\":\""); at != std::string::npos) {
    message = message.substr(at + 11, message.find('"', at + 11) - at - 11);
  } else {
    message.clear();
  }
  return std::to_string(reply->status) + (message.empty() ? "" : " " + message);
}

// Waits until GET /<machine>/1/status answers 200 (the machine is known).
inline void waitForMachine(int port, const std::string& machine) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    if (startsWith(exchange(port, "GET /" + machine + "/1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""), "200")) return;
    if (std::chrono::steady_clock::now() > until) die("bench", "the simulated machine " + machine + " never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace brimal::bench
