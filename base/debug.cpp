#include "base/debug.hpp"

#include <fmt/format.h>

namespace base {
namespace {

// Characters shown escaped because they would be invisible or would change the
// look of the surrounding text: controls, format characters and combining marks.
bool needs_unicode_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    if (c == 0xad) return true;                      // soft hyphen
    if (c >= 0x300 && c <= 0x36f) return true;       // combining diacritical marks
    if (c >= 0x200b && c <= 0x200f) return true;     // zero-width and direction marks
    if (c >= 0x2028 && c <= 0x202e) return true;     // line/paragraph separators, embeddings
    if (c >= 0x2060 && c <= 0x206f) return true;     // word joiner, invisible operators
    if (c == 0xfeff) return true;                    // byte order mark
    if (c >= 0xfff9 && c <= 0xfffb) return true;     // interlinear annotations
    if (c >= 0xe0000 && c <= 0xe007f) return true;   // tags
    if (c >= 0xd800 && c <= 0xdfff) return true;
    return false;
}

}  // namespace

// The caller must ensure i < s.size(), since s[i] is read unchecked. The lead byte gives the
// length, the first payload bits and the smallest value that needs that length; each further byte
// adds six bits. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
char32_t utf8_next(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
        len = 2, c = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, c = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte with no lead (80 to BF), or F8 and above, which lead nothing.
        ++i;
        return 0xfffd;
    }
    // A sequence cut off by the end of the input: E2 80 at the end yields two U+FFFD, one per
    // byte.
    if (i + len > s.size()) {
        ++i;
        return 0xfffd;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) {
            // Skips the lead byte only, so the byte that broke the sequence is decoded afresh: C3
            // 41 gives U+FFFD, then 'A'.
            ++i;
            return 0xfffd;
        }
        c = (c << 6) | (b & 0x3f);
    }
    // Rejects overlong forms, such as C0 80 for NUL (0 < min 0x80), values above the Unicode
    // range, and surrogates.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += len;
    return c;
}

// Does not validate c: the caller passes a Unicode scalar value, as utf8_next returns. U+20AC
// becomes E2 82 AC.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = utf8_next(s, i);
        switch (c) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                // U+FFFD is in none of the escaped ranges, so a bad input byte shows as the
                // replacement character itself.
                if (needs_unicode_escape(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    utf8_append(out, c);
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("{}", bytes[k]);
    }
    out += "]";
    return out;
}

}  // namespace base
