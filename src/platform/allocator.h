// How the process's allocator keeps the memory that its threads free.
#pragma once

namespace brimal::platform {

// From now on memory that one thread frees is reused by the others and its
// top given back to the system: a burst of large request bodies read on many
// connections at once leaves little held once they are gone. Called once, at
// the start of a program, before other threads run.
void shareFreedMemoryAcrossThreads();

}  // namespace brimal::platform
