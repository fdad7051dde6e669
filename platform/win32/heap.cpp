// The Windows heap decommits freed memory by itself: nothing to do.

#include "platform/heap.hpp"

namespace platform {

void limit_heap_arenas() {}

void keep_heap_between_trims() {}

void return_free_heap() {}

}  // namespace platform
