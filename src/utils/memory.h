// Handing freed memory back to the system.
//
// The allocator keeps what a burst of small allocations freed for the process's next ones, so
// the resident size of a daemon that once held a million tokens stays at that mark for the rest
// of its life, although nothing uses the memory. A table that a sweep has mostly emptied calls
// ReleaseFreedMemory() once the entries are freed, outside any lock: it walks the allocator's
// free lists, and a request that allocates meanwhile waits for it.
#pragma once

#include <cstddef>

namespace qor::utils {

// Entries a sweep must have freed before it is worth handing memory back.
inline constexpr size_t kReleaseAfterFreed = 4096;

// Gives the pages that the allocator holds free back to the system (malloc_trim).
void ReleaseFreedMemory() noexcept;

// True when a hash table of `size` entries over `buckets` buckets is worth rehashing to fit:
// most of its buckets are empty, and few enough entries are left that moving them is quick.
constexpr bool WorthShrinking(size_t size, size_t buckets) noexcept {
  // Rehashing this many takes well under a millisecond.
  constexpr size_t kMaxMovedEntries = 2048;
  constexpr size_t kSlackBuckets = 1024;
  return size <= kMaxMovedEntries && buckets > 4 * size + kSlackBuckets;
}

}  // namespace qor::utils
