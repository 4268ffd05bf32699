// The calls whose form differs between POSIX systems, used by
// socket_posix.cpp and provided by the platform's file (socket_linux.cpp).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace brimal::api::sock::os {

// socket() whose descriptor is close-on-exec from the start; -1 and errno on failure.
int socketCloseOnExec(int family, int type, int protocol);
// accept() whose descriptor is close-on-exec from the start; -1 and errno on failure.
int acceptCloseOnExec(int listenFd);
// A close-on-exec pipe; false and errno on failure.
bool closeOnExecPipe(int fds[2]);
// sendmsg() without waiting and without SIGPIPE; -1 and errno on failure.
ssize_t sendNoSignal(int fd, msghdr* msg);

}  // namespace brimal::api::sock::os
