/*
 * Explains why a serial path led to no machine. It checks the path with stat, requires a character
 * device, and then opens the path to test whether it is a terminal. reportUnusedSerialPaths gives
 * that reason for each path that no found device has as its port.
 */
#include "harness/serial_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brimal::harness {

std::string serialPathProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR, as for a path that runs through a regular file, is also reported as missing.
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    return std::string("cannot open: ") + std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return "not a terminal";
  // O_NONBLOCK stops the open from waiting on the line, and O_NOCTTY stops it from taking the
  // terminal as controlling. A character device such as /dev/null passes stat but fails isatty.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal ? "no machine answered" : "not a terminal";
}

void reportUnusedSerialPaths(const char* program, const std::vector<std::string>& paths,
                             const std::vector<device::Device>& found, std::FILE* out) {
  for (const std::string& path : paths) {
    // The path must equal the device's port string exactly; an alias or link of the same device
    // does not count as used.
    const bool used = std::any_of(found.begin(), found.end(), [&](const device::Device& d) { return d.port == path; });
    if (used) continue;
    std::fprintf(out, "%s: %s not used: %s\n", program, path.c_str(), serialPathProblem(path).c_str());
  }
  std::fflush(out);
}

}  // namespace brimal::harness
