// Linux forms of the socket calls: SOCK_CLOEXEC, accept4, pipe2 and MSG_NOSIGNAL.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "api/socket_os_posix.h"

namespace brimal::api::sock::os {

int socketCloseOnExec(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

int acceptCloseOnExec(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

bool closeOnExecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

ssize_t sendNoSignal(int fd, msghdr* msg) {
  for (;;) {
    auto n = ::sendmsg(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace brimal::api::sock::os
