#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing past U+10FFFF) with
// the error texts the system prints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Where the first invalid sequence starts and how long it is; no length when the input
// ended inside a sequence.
//   display: "invalid utf-8 sequence of 1 bytes from index 0" / "incomplete utf-8 byte sequence from index 3"
//   debug:   Utf8Error { valid_up_to: 0, error_len: Some(1) }
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;

    std::string display() const;
    std::string debug() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes); }

}  // namespace base
