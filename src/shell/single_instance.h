// One running process per identifier. The first launch holds a file lock and
// listens on a local socket beside it; a later launch with the same identifier
// finds the lock taken, tells the running process over the socket and ends.
// A running process that is shutting down refuses such a launch; the launch
// then waits until the lock is free and runs itself.
// Identifiers carry machine ids, so the file names are derived from a hash of
// the identifier rather than from the identifier itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace brimal::shell {

struct SingleInstanceLimits {
  // How long a second launch waits for the holder of the lock to take it
  // (the holder may still be starting) or to let go of the lock (the holder
  // is shutting down).
  std::chrono::milliseconds handOver{30000};
  // How long the running process waits for a connected launch to speak.
  std::chrono::milliseconds readWait{1000};
};

// "$XDG_RUNTIME_DIR/brimal", or a private per-user folder under the system's
// temp folder when XDG_RUNTIME_DIR is unset; created with mode 0700 when
// missing and refused when it is not a private folder of this user.
Result<std::filesystem::path> singleInstanceDirectory();

class SingleInstance {
 public:
  // Takes the lock for `identifier` in `dir`. When another process holds it
  // and takes this launch, returns no instance and no error; when that
  // process refuses it (it is shutting down), waits for the lock. An error
  // when the holder neither takes the launch nor lets go within
  // `limits.handOver`. `onSecondLaunch` runs on a thread of the returned
  // instance for each later launch and tells whether this process took it
  // (false once it is shutting down).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         std::function<bool()> onSecondLaunch,
                                                         const std::filesystem::path& dir,
                                                         SingleInstanceLimits limits = {});

  // Stops listening and lets go of the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brimal::shell
