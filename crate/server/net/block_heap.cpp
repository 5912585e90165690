#include "net/block_heap.h"

#include <malloc.h>

#include <climits>

namespace nkm::server {

bool KeepBlocksInTheHeap() {
  // Setting any of the first three also turns off the C library's own moving
  // of the thresholds, which would otherwise undo them after the first free.
  // mallopt is for the start only, before the threads, as here.
  const bool mapping = mallopt(M_MMAP_THRESHOLD,  // NOLINT(concurrency-mt-unsafe)
                               static_cast<int>(kOwnMappingFrom)) == 1;
  const bool growth =
      mallopt(M_TOP_PAD, static_cast<int>(kHeapGrowth)) == 1;  // NOLINT(concurrency-mt-unsafe)
  const bool trim = mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1;   // NOLINT(concurrency-mt-unsafe)
  const bool one_heap = mallopt(M_ARENA_MAX, 1) == 1;          // NOLINT(concurrency-mt-unsafe)
  return mapping && growth && trim && one_heap;
}

void ReturnFreeHeap() {
  malloc_trim(0);
}

}  // namespace nkm::server
