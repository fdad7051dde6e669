#pragma once
// Big-endian 16-bit fields, as every DNS message carries them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dns::bytes {

inline std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace dns::bytes
