#include "sorvel/client/config_source.hpp"

#include <cstdint>

#include "routing/read_file.hpp"

namespace client {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t at, std::uint8_t lo = 0x80, std::uint8_t hi = 0xbf) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            i += 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            // E0 needs A0.. to stay out of overlong forms; ED stops before the surrogates.
            const std::uint8_t lo = b == 0xe0 ? 0xa0 : 0x80;
            const std::uint8_t hi = b == 0xed ? 0x9f : 0xbf;
            if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            // F0 needs 90.. (overlong below), F4 stops at 8F (U+10FFFF).
            const std::uint8_t lo = b == 0xf0 ? 0x90 : 0x80;
            const std::uint8_t hi = b == 0xf4 ? 0x8f : 0xbf;
            if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::expected<std::string, base::IoError> read_config_text(std::string_view path) {
    auto bytes = routing::read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!is_valid_utf8(*bytes))
        return std::unexpected(
            base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

}  // namespace client
