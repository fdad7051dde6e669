#pragma once
// The benchmarks' byte pattern. Senders send it and the receiving ends check every byte
// against it, so a benchmark that loses, repeats or swaps bytes fails instead of posting
// a figure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavo_bench {

// `period` bytes of a xorshift64 stream, then its first `tail` bytes again, so that a
// run of up to `tail` bytes read from any offset within the period is contiguous.
// `tail` is at most `period`.
inline std::vector<std::uint8_t> byte_pattern(std::size_t period, std::size_t tail) {
    std::vector<std::uint8_t> d(period + tail);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < period; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d[i] = static_cast<std::uint8_t>(x);
    }
    const auto start = d.begin();
    std::copy(start, start + static_cast<std::ptrdiff_t>(tail), start + static_cast<std::ptrdiff_t>(period));
    return d;
}

}  // namespace tavo_bench
