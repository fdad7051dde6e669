#pragma once
// The debug forms the system prints inside its messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// A string in double quotes with quotes, backslashes, control and invisible
// characters escaped: "a\"b\\c\n\u{1b}". Printable non-ASCII text stays as it is;
// bytes that are not UTF-8 print as U+FFFD.
std::string debug_str(std::string_view s);

// Bytes as a bracketed list of decimal values: [0, 0, 0, 1].
std::string debug_bytes(std::span<const std::uint8_t> bytes);

// Decodes one UTF-8 scalar starting at s[i]; advances i. Invalid input yields U+FFFD
// and advances by one byte.
char32_t utf8_next(std::string_view s, std::size_t& i);
void utf8_append(std::string& out, char32_t c);

}  // namespace base
