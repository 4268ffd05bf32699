/*
 * Closes the descriptor currently held, if any, before adopting another.
 */
#include <unistd.h>

#include "base/unique_fd.h"

namespace brimal {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace brimal
