// The running executable's path from /proc/self/exe.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process_launcher.h"

namespace brimal::platform {

// readlink neither NUL-terminates nor reports truncation, so a result that fills the whole buffer
// may be cut short and is read again into a larger one.
Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // Doubling from 256 bytes, the buffer stops growing once it reaches 65536.
    if (buf.size() >= (1u << 16)) return Error("readlink /proc/self/exe: path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace brimal::platform
