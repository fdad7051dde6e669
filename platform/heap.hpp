#pragma once
// How much freed heap the process keeps. After a burst of connections the C library's
// allocator may hold on to the memory those connections freed; these calls give it back
// to the system. Where the allocator returns freed memory by itself they do nothing.

namespace platform {

// Fewer allocator arenas, so memory freed by one thread is not held apart in many pools.
// Called once at start-up, before the runtime's threads start; a limit the user set in
// the environment (MALLOC_ARENA_MAX) is left as it is.
void limit_heap_arenas();

// Returns free heap pages to the system. Takes locks inside the allocator for a moment:
// blocking work, not for a runtime thread.
void return_free_heap();

}  // namespace platform
