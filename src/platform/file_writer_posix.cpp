/*
 * Writes a whole buffer to a file with POSIX open and write, retrying writes that a signal
 * interrupts and returning the first failure as an Error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_writer.h"

namespace brimal::platform {

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  // The system call would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) return Error("open " + path + ": the path holds a NUL byte");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // write may take fewer bytes than asked; the loop drops what was written and writes the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is built before close so that errno still holds the write's failure.
      Error err("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return Error();
}

}  // namespace brimal::platform
