#include "sorvel/mux/payload_buffers.hpp"

#include <utility>
#include <vector>

namespace sorvel::mux {

namespace {

// Smaller buffers cost little to make; larger ones than a frame's payload are not needed.
constexpr std::size_t kKeepFrom = 16384;
constexpr std::size_t kKeepUpTo = 65536;
// Enough for a batch of frames in flight on one thread, few enough to be no memory worth
// counting.
constexpr std::size_t kSpares = 8;

// Every spare is kept at its full capacity, so a take that fits needs no zeroing.
thread_local std::vector<MuxBytes> spares;

}  // namespace

MuxBytes take_payload_buffer(std::size_t size) {
    if (size >= kKeepFrom) {
        for (auto it = spares.begin(); it != spares.end(); ++it) {
            if (it->size() >= size) {
                MuxBytes b = std::move(*it);
                spares.erase(it);
                b.resize(size);
                return b;
            }
        }
    }
    return MuxBytes(size);
}

void give_back_payload_buffer(MuxBytes&& bytes) {
    const std::size_t cap = bytes.capacity();
    if (cap < kKeepFrom || cap > kKeepUpTo || spares.size() >= kSpares) return;
    MuxBytes kept = std::move(bytes);
    kept.resize(cap);  // zeroes only what the last use left short of the capacity
    spares.push_back(std::move(kept));
}

}  // namespace sorvel::mux
