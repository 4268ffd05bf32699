#include <malloc.h>

#include "platform/allocator.h"

namespace brimal::platform {

void shareFreedMemoryAcrossThreads() {
  // glibc gives threads arenas of their own, up to eight per core, and a
  // block freed into one arena serves only the threads of that arena: each
  // connection's thread kept the bodies it had read. Two arenas for every
  // thread reuse one another's blocks (the HTTP threads mostly wait on their
  // sockets, so the arenas' locks are seldom contended).
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace brimal::platform
