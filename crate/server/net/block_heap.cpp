#include "net/block_heap.h"

#include <malloc.h>

#include <climits>

namespace nkm::server {

bool KeepBlocksInTheHeap() {
  // Setting any of the first three also turns off the C library's own moving
  // of the thresholds, which would otherwise undo them after the first free.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom)) == 1 &&
         mallopt(M_TOP_PAD, static_cast<int>(kHeapGrowth)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1 && mallopt(M_ARENA_MAX, 1) == 1;
}

void ReturnFreeHeap() {
  malloc_trim(0);
}

}  // namespace nkm::server
