// How the process gives freed memory back to the system.
#pragma once

namespace brimal::platform {

// From now on a large block (a request body, a frame, a parser's buffer) is
// given back to the system when it is freed, instead of staying with the
// allocator for the thread that freed it: a burst of large bodies read on
// many connections at once leaves nothing held once they are gone. Called
// once, at the start of a program, before other threads run.
void returnLargeBlocksWhenFreed();

}  // namespace brimal::platform
