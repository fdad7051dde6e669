#include "crypto/uuid.hpp"

namespace crypto {
namespace {

// Explicit ranges: the text may hold any byte, and the <cctype> classifiers are
// undefined for bytes above 0x7F in a plain char.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
    Uuid out;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        const int v = hex_value(c);
        if (v < 0 || digits == 32) return std::unexpected(UuidParseError{});
        auto& b = out.bytes[digits / 2];
        b = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : b | v);
        ++digits;
    }
    if (digits != 32) return std::unexpected(UuidParseError{});
    return out;
}

}  // namespace crypto
