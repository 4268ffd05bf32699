#include <malloc.h>

#include "platform/memory_return.h"

namespace brimal::platform {

void returnLargeBlocksWhenFreed() {
  // glibc maps blocks from this size on by themselves and unmaps them when
  // freed. Its default threshold rises to the largest block freed so far (up
  // to 32 MiB), after which large bodies come from the per-thread arenas and
  // stay there; setting it fixes it.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

}  // namespace brimal::platform
