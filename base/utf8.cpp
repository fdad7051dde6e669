/*
 * Validates UTF-8 in one forward pass and words the errors. The first byte of a sequence fixes its
 * width and the range allowed for its second byte; later bytes need only be continuation bytes.
 * The pass stops at the first fault.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace base {

std::string Utf8Error::display() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf8Error::debug() const {
    // Doubled braces print as single ones.
    return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to,
                       error_len ? fmt::format("Some({})", *error_len) : std::string("None"));
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            // Smaller second bytes would encode values that fit three bytes.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        }
        // Width is still 0 for bytes that cannot start a sequence: 80 to C1 and F5 to FF.
        if (width == 0) return Utf8Error{i, 1};
        for (std::size_t k = 1; k < width; ++k) {
            // Reached only when the bytes present were all acceptable, so more input could still
            // complete the sequence.
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const std::uint8_t c = s[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
            // k counts the good bytes before the bad one, which is left out: in F0 9F 98 28 the
            // fault is at k = 3, so the length is 3.
            if (!ok) return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
    return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace base
