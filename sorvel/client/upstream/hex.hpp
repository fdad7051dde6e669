#pragma once
// Hexadecimal text to a fixed number of bytes, with the error texts users see for a bad
// `reality_public_key`: "Odd number of digits", "Invalid string length" (an even count
// that is not twice the wanted length), "Invalid character 'x' at position n" (the byte
// as a Latin-1 character in its quoted debug form, n its 0-based byte offset).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace client::upstream {

struct HexDecodeError {
    enum class Kind { OddLength, InvalidStringLength, InvalidCharacter };
    Kind kind = Kind::OddLength;
    std::uint8_t byte = 0;      // InvalidCharacter
    std::size_t position = 0;  // InvalidCharacter

    std::string display() const;
    std::string debug() const;
    friend bool operator==(const HexDecodeError&, const HexDecodeError&) = default;
};

std::expected<std::array<std::uint8_t, 32>, HexDecodeError> decode_hex_32(std::string_view text);

}  // namespace client::upstream
