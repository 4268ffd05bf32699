/*
 * Fills a buffer with random bytes from getentropy, asking for at most 256 bytes per call until
 * the whole count is served.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_random.h"

namespace brimal::platform {

Error systemRandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const std::size_t chunk = n < 256 ? n : 256;  // getentropy's largest request
    if (::getentropy(p, chunk) != 0) return Error(std::string("getentropy: ") + std::strerror(errno));
    p += chunk;
    n -= chunk;
  }
  return Error();
}

}  // namespace brimal::platform
