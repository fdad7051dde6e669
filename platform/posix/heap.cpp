// glibc keeps freed memory in its arenas (one per thread that contended, up to eight per
// core) and returns only the top of each heap by itself; elsewhere nothing is done.

#include "platform/heap.hpp"

#include "base/env.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

namespace {

// A few arenas keep threads from queuing on one lock; the per-thread caches in front of
// them take most small allocations anyway.
constexpr int kHeapArenas = 4;
// Free heap kept at the top of a heap before a free gives it back, and the size from
// which an allocation gets pages of its own (a fixed value, so that freeing such a block
// does not move the limit and the trim threshold with it).
constexpr int kHeapTrimThreshold = 128 << 20;
constexpr int kHeapMmapThreshold = 4 << 20;

}  // namespace

void limit_heap_arenas() {
#if defined(__GLIBC__)
    if (!base::process_env().get("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void keep_heap_between_trims() {
#if defined(__GLIBC__)
    const auto& env = base::process_env();
    if (!env.get("MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    if (!env.get("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace platform
