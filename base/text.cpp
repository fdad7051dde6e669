/*
 * ASCII case helpers and Unicode whitespace trimming. The comparisons fold case byte by byte
 * through the single-character ascii_lower, so they do not depend on the locale. The whitespace
 * functions decode whole characters with utf8_next, which moves the index it is given.
 */
#include "base/text.hpp"

#include "base/debug.hpp"

namespace base {

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool starts_with_ascii_icase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_icase(std::string_view s, std::string_view suffix) {
    // The size test must come first, or the subtraction would wrap round.
    return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        // Decodes with a trial index, so that `start` stays on the first character to keep.
        std::size_t next = start;
        if (!is_unicode_whitespace(utf8_next(s, next))) break;
        start = next;
    }
    std::size_t end = start;
    std::size_t i = start;
    while (i < s.size()) {
        const char32_t c = utf8_next(s, i);
        // Moves `end` past each character kept, so inner blanks survive: two blanks, "a b" and a
        // blank give start 2, end 5. With only whitespace, end equals start and the view is empty.
        if (!is_unicode_whitespace(c)) end = i;
    }
    return s.substr(start, end - start);
}

char32_t first_non_whitespace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = utf8_next(s, i);
        if (!is_unicode_whitespace(c)) return c;
    }
    return 0;
}

}  // namespace base
