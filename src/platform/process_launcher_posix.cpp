// Child processes through posix_spawn. The child gets the null device as its
// standard streams, no other descriptor of ours (everything we open is
// close-on-exec, and descriptors from 3 up are closed in the child as well),
// default signal handling, an empty signal mask and a session of its own, so
// that it outlives this process and a Ctrl-C in the terminal that started
// this process does not reach it. A detached reaper thread
// collects its exit status, so no zombie stays behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process_launcher.h"

extern char** environ;

namespace brimal::platform {
namespace {

class PosixProcessLauncher : public ProcessLauncher {
 public:
  Error start(const std::string& executable, const std::vector<std::string>& args) override {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(executable);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return errnoError("spawn", rc);
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return errnoError("spawn", rc);
    }
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Also a descriptor that a library opened without close-on-exec.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return errnoError("fork/exec " + executable, rc);

    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread for the reaper: the child still runs; its exit status is
      // collected when this process ends.
    }
    return Error();
  }

 private:
  static Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }
};

}  // namespace

std::shared_ptr<ProcessLauncher> systemProcessLauncher() {
  static const std::shared_ptr<ProcessLauncher> launcher = std::make_shared<PosixProcessLauncher>();
  return launcher;
}

}  // namespace brimal::platform
