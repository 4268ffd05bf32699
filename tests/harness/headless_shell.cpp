/*
 * Records the shell's window operations and save dialogs in one mutex-guarded list, answers each
 * save dialog with a path in the given folder, and turns each launch into one appended JSON line
 * in a log file instead of a started process.
 */
#include "harness/headless_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace brimal::harness {

Result<std::string> HeadlessShell::SaveFileDialog(const shell::SaveDialogOptions& options) {
  // The request is recorded before any check, so windowOps also lists dialogs that were cancelled
  // or refused.
  record("SaveFileDialog", options.defaultFilename);
  if (saveDir_.empty()) return std::string();  // cancelled
  const std::string& name = options.defaultFilename;
  // The name comes from the page: keep it inside the folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error("headless save dialog: unusable file name " + name);
  }
  return saveDir_ + "/" + name;
}

// Returns a copy taken under the lock, so a reader never sees a list that another thread is
// appending to.
std::vector<std::string> HeadlessShell::windowOps() const {
  std::lock_guard lock(mu_);
  return ops_;
}

void HeadlessShell::record(std::string op, const std::string& args) {
  // The text is built before locking; for example, ("WindowSetSize", "800 600") is stored as
  // "WindowSetSize 800 600".
  if (!args.empty()) op += " " + args;
  std::lock_guard lock(mu_);
  ops_.push_back(std::move(op));
}

Error LoggingLauncher::start(const std::string&, const std::vector<std::string>& args) {
  if (logPath_.empty()) return Error();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : args) list.push_back(a);
  const std::string line = encodeJSON(list) + "\n";
  std::lock_guard lock(mu_);
  // The file is opened for each launch with O_APPEND and under mu_, so this launcher's lines never
  // interleave.
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + logPath_ + ": " + std::strerror(errno));
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // errno is kept before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (!whole) return Error("write " + logPath_ + ": " + std::strerror(err));
  return Error();
}

}  // namespace brimal::harness
