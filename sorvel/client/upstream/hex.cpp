/*
 * Decodes exactly 64 hex digits, in either case, into 32 bytes, or returns an error naming the
 * first problem. The length is judged before the characters, so a short text with a bad letter in
 * it reports only its length. The error keeps the raw byte and offset, and its two text forms are
 * built only when asked for.
 */
#include "sorvel/client/upstream/hex.hpp"

#include <fmt/core.h>

#include "base/debug.hpp"

namespace client::upstream {
namespace {

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character's quoted debug form: 'g', '\'', '\n', '\u{7f}', 'é'.
std::string char_debug(char32_t c) {
    // The two quote characters are settled before the string form is used: inside single quotes it
    // is ' that needs the backslash, while " goes bare.
    if (c == U'\'') return "'\\''";
    if (c == U'"') return "'\"'";
    std::string utf8;
    base::utf8_append(utf8, c);
    const std::string quoted = base::debug_str(utf8);  // "..."
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

}  // namespace

std::string HexDecodeError::display() const {
    switch (kind) {
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidStringLength: return "Invalid string length";
    case Kind::InvalidCharacter: break;
    }
    return fmt::format("Invalid character {} at position {}", char_debug(byte), position);
}

std::string HexDecodeError::debug() const {
    switch (kind) {
    case Kind::OddLength: return "OddLength";
    case Kind::InvalidStringLength: return "InvalidStringLength";
    case Kind::InvalidCharacter: break;
    }
    return fmt::format("InvalidHexCharacter {{ c: {}, index: {} }}", char_debug(byte), position);
}

std::expected<std::array<std::uint8_t, 32>, HexDecodeError> decode_hex_32(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    if (text.size() % 2 != 0) return std::unexpected(HexDecodeError{HexDecodeError::Kind::OddLength});
    if (text.size() != out.size() * 2) return std::unexpected(HexDecodeError{HexDecodeError::Kind::InvalidStringLength});
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        const int v = hex_value(c);
        if (v < 0) return std::unexpected(HexDecodeError{HexDecodeError::Kind::InvalidCharacter, c, i});
        // The even digit sets the whole byte and the odd one fills its low half: "4f" gives 0x40,
        // then 0x4f.
        out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return out;
}

}  // namespace client::upstream
