// Where the memory of the stream blocks comes from and how it goes back.
//
// A block is about 256 KiB, above the C library's default threshold for a
// mapping of its own, so by default every new block was an mmap and every
// freed one a munmap. Each of those changes the process's memory map under
// its one lock, while the other threads fault in the pages of their own new
// blocks under the same lock: when many streams start at once and each
// queue grows (a full crate's clients started at the same instant), every
// thread of the server waits on that lock in turn, no stream is written for
// a fifth of a second, and every queue overflows.
//
// So the blocks come from the heap, which grows in large steps and is not
// shrunk as each block is freed, and the heap is trimmed once many blocks
// have been given back. All threads share the main heap: the C library
// gives back the free memory at the top of its main heap when trimmed, but
// keeps that of a thread's own heap, which held hundreds of MB after the
// clients had gone. The threads allocate a block only when none of their
// connection's spares is free, so the one heap's lock costs little.
#pragma once

#include <cstddef>

namespace nkm::server {

// The largest block frame is served from the heap, never from a mapping of
// its own; the heap grows by at least this much at a time.
inline constexpr std::size_t kOwnMappingFrom = std::size_t{8} << 20;
inline constexpr std::size_t kHeapGrowth = std::size_t{64} << 20;

// Once, at start, before the threads: the C library's heap as above. False
// when this C library takes no such settings (a sanitizer's allocator).
bool KeepBlocksInTheHeap();

// Gives the heap's free pages back to the system, so that the memory of
// clients that have gone returns, their stream blocks' and their unfinished
// frames' alike (the C library keeps freed memory for reuse). Costs a walk of the heap: called a
// second after blocks were freed, not for each block.
void ReturnFreeHeap();

}  // namespace nkm::server
