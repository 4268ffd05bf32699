// Starting a program as a child process that the caller lets go of at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace brimal::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `executable` with `args` (the arguments after the program path),
  // the caller's environment and working directory, and standard input,
  // output and error on the null device. Returns once the program runs (or
  // failed to start); the child is never waited for by the caller and is
  // never left behind as a zombie.
  virtual Error start(const std::string& executable, const std::vector<std::string>& args) = 0;
};

// The operating system's launcher.
std::shared_ptr<ProcessLauncher> systemProcessLauncher();

// The absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace brimal::platform
