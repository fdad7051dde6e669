#pragma once
// Placing work on the runtime's loops from code that has no handle to the runtime.

#include "rt/runtime.hpp"

namespace rt {

// Called on a thread of a Runtime: that runtime's next loop in turn (as
// Runtime::executor()). Called anywhere else: `fallback`.
Executor next_loop(const Executor& fallback);

}  // namespace rt
