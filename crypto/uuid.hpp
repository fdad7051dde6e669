#pragma once
// The user identifier an upstream knows a client by: 16 bytes written as 32 hex digits,
// hyphens anywhere ignored.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace crypto {

// Any 16 bytes; no version or variant bits are looked at.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct UuidParseError {
    std::string display() const { return "invalid UUID: expected 32 hex chars (with or without hyphens)"; }
    std::string debug() const { return "UuidParseError(())"; }
    friend bool operator==(const UuidParseError&, const UuidParseError&) = default;
};

// Every '-' is dropped; exactly 32 hex digits (either case) must remain. Byte k is the
// value of digits 2k and 2k+1.
std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

}  // namespace crypto
