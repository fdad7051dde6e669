#pragma once
// How much freed heap the process keeps. After a burst of connections the C library's
// allocator may hold on to the memory those connections freed; these calls give it back
// to the system. Where the allocator returns freed memory by itself they do nothing.

namespace platform {

// Fewer allocator arenas, so memory freed by one thread is not held apart in many pools.
// Called once at start-up, before the runtime's threads start; a limit the user set in
// the environment (MALLOC_ARENA_MAX) is left as it is.
void limit_heap_arenas();

// Keeps freed heap between the periodic returns (return_free_heap) instead of giving the
// top of a heap back on every free: a relay allocates and frees buffers of tens of KiB per
// frame, and giving pages back and faulting them in again each time costs more than the
// copies themselves. Called once at start-up, next to limit_heap_arenas; limits the user
// set in the environment (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_) are left as they are.
void keep_heap_between_trims();

// Returns free heap pages to the system. Takes locks inside the allocator for a moment:
// blocking work, not for a runtime thread.
void return_free_heap();

}  // namespace platform
