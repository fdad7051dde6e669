#pragma once
// Payload buffers reused on the thread that is done with them. A relay read and a received
// frame each need a buffer of tens of KiB; made new each time, it is allocated, zeroed and
// freed once per frame, which at full speed is a visible share of a relay's thread.

#include <cstddef>

#include "sorvel/mux/mux.hpp"

namespace sorvel::mux {

// A buffer of `size` bytes whose contents are unspecified: one this thread gave back when
// one is large enough, else a new one. The caller overwrites what it keeps.
MuxBytes take_payload_buffer(std::size_t size);
// Keeps the storage of a payload that has been used up, for this thread's next take, when
// it is of a size worth keeping and the thread keeps fewer than a handful.
void give_back_payload_buffer(MuxBytes&& bytes);

}  // namespace sorvel::mux
