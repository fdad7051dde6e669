#pragma once
// Text helpers with the exact character classes the system uses.

#include <string>
#include <string_view>

namespace base {

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with_ascii_icase(std::string_view s, std::string_view prefix);
bool ends_with_ascii_icase(std::string_view s, std::string_view suffix);

// The Unicode White_Space property (not only ASCII blanks).
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view s);
// The first character that is not White_Space, or U+0000 when there is none.
char32_t first_non_whitespace(std::string_view s);

}  // namespace base
