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

}  // namespace

void limit_heap_arenas() {
#if defined(__GLIBC__)
    if (!base::process_env().get("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace platform
