#include "config/key_depth.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace config {
namespace {

// Longest piece of a key shown in the error.
constexpr std::size_t kKeyExcerptBytes = 48;

struct Position {
    std::size_t offset = 0;
    std::uint32_t line = 1;
    std::uint32_t column = 1;  // in characters
};

// A cursor over the text that keeps the line and the column (in characters, as the TOML
// reader counts them).
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return at_.offset >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        const std::size_t i = at_.offset + ahead;
        return i < text_.size() ? text_[i] : '\0';
    }
    bool starts_with(std::string_view s) const { return text_.substr(at_.offset).starts_with(s); }
    Position position() const { return at_; }
    std::string_view text() const { return text_; }

    void advance(std::size_t n = 1) {
        for (; n > 0 && !done(); --n) {
            const auto c = static_cast<unsigned char>(text_[at_.offset++]);
            if (c == '\n') {
                ++at_.line;
                at_.column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++at_.column;
            }
        }
    }

    // Blanks, and with `newlines` also line ends and comments.
    void skip_blank(bool newlines) {
        while (!done()) {
            const char c = peek();
            if (c == ' ' || c == '\t') {
                advance();
            } else if (newlines && (c == '\n' || c == '\r')) {
                advance();
            } else if (newlines && c == '#') {
                while (!done() && peek() != '\n') advance();
            } else {
                return;
            }
        }
    }

    // A string of any of the four kinds, the cursor on its opening quote. An
    // unterminated one runs to the end of its line (one-line kinds) or of the text.
    void skip_string() {
        const char quote = peek();
        const bool escapes = quote == '"';
        const std::string_view triple = escapes ? "\"\"\"" : "'''";
        if (starts_with(triple)) {
            advance(3);
            while (!done()) {
                if (escapes && peek() == '\\') {
                    advance(2);
                } else if (starts_with(triple)) {
                    advance(3);
                    // Up to two quotes right before the closing three belong to the string.
                    for (int i = 0; i < 2 && peek() == quote; ++i) advance();
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (!done() && peek() != '\n') {
            if (escapes && peek() == '\\') {
                advance(2);
            } else if (peek() == quote) {
                advance();
                return;
            } else {
                advance();
            }
        }
    }

private:
    std::string_view text_;
    Position at_;
};

bool is_bare_key_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;  // the reader's wider (TOML 1.1) bare keys
}

// A dotted key, the cursor on its first character: its number of parts (0 when no key
// starts here).
std::size_t skip_key(Cursor& cur) {
    std::size_t parts = 0;
    for (;;) {
        const char c = cur.peek();
        if (c == '"' || c == '\'') {
            cur.skip_string();
        } else if (is_bare_key_byte(c)) {
            while (!cur.done() && is_bare_key_byte(cur.peek())) cur.advance();
        } else {
            return parts;
        }
        ++parts;
        cur.skip_blank(false);
        if (cur.peek() != '.') return parts;
        cur.advance();
        cur.skip_blank(false);
    }
}

TomlError too_deep(std::string_view text, Position key_start) {
    std::string_view key = text.substr(key_start.offset);
    key = key.substr(0, key.find_first_of("=]\r\n"));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string shown(key);
    if (key.size() > kKeyExcerptBytes) {
        std::size_t cut = kKeyExcerptBytes;  // on a character boundary
        while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
        shown = std::string(key.substr(0, cut)) + "...";
    }

    TomlError err;
    err.message = fmt::format("key `{}` is nested deeper than {} levels", shown, kMaxKeyDepth);
    err.line = key_start.line;
    err.column = key_start.column;
    const std::size_t nl = key_start.offset == 0 ? std::string_view::npos : text.rfind('\n', key_start.offset - 1);
    std::string_view line = text.substr(nl == std::string_view::npos ? 0 : nl + 1);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    err.source_line = std::string(line);
    err.width = 1;
    return err;
}

enum class Container { Array, InlineTable };

struct Frame {
    Container kind;
    std::size_t depth;  // of the container's elements (array) or of the table (inline)
};

}  // namespace

std::expected<void, TomlError> check_key_depth(std::string_view text) {
    Cursor cur(text);
    std::vector<Frame> stack;
    std::size_t table_depth = 0;  // parts of the table header in force

    // Reads one key and its "=", checking the depth; false when no key starts here.
    // Returns the depth of the key's value through `value_depth`.
    auto key_value = [&](std::size_t base, std::size_t& value_depth) -> std::expected<bool, TomlError> {
        const Position start = cur.position();
        const std::size_t parts = skip_key(cur);
        if (parts == 0) return false;
        if (base + parts > kMaxKeyDepth) return std::unexpected(too_deep(text, start));
        value_depth = base + parts;
        cur.skip_blank(false);
        if (cur.peek() != '=') return false;
        cur.advance();
        cur.skip_blank(false);
        return true;
    };

    // One value, the cursor on its first character; containers are pushed, not entered
    // by recursion.
    auto value = [&](std::size_t depth) {
        const char c = cur.peek();
        if (c == '"' || c == '\'') {
            cur.skip_string();
        } else if (c == '[') {
            cur.advance();
            stack.push_back({Container::Array, depth + 1});
        } else if (c == '{') {
            cur.advance();
            stack.push_back({Container::InlineTable, depth});
        } else {
            // Numbers, booleans, dates and times (a date and a time may be split by a blank).
            while (!cur.done()) {
                const char d = cur.peek();
                if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r' || d == '[' ||
                    d == '{' || d == '"' || d == '\'')
                    break;
                cur.advance();
            }
        }
    };

    while (!cur.done()) {
        if (stack.empty()) {
            // A statement: a table header or a key/value pair.
            cur.skip_blank(true);
            if (cur.done()) break;
            if (cur.peek() == '[') {
                const bool array_of_tables = cur.peek(1) == '[';
                cur.advance(array_of_tables ? 2 : 1);
                cur.skip_blank(false);
                const Position start = cur.position();
                const std::size_t parts = skip_key(cur);
                if (parts > kMaxKeyDepth) return std::unexpected(too_deep(text, start));
                table_depth = parts + (array_of_tables ? 1 : 0);
                if (table_depth > kMaxKeyDepth) return std::unexpected(too_deep(text, start));
                // The rest of the line is the reader's to judge.
                while (!cur.done() && cur.peek() != '\n' && cur.peek() != '#') cur.advance();
                continue;
            }
            std::size_t depth = 0;
            auto kv = key_value(table_depth, depth);
            if (!kv) return std::unexpected(std::move(kv.error()));
            if (!*kv) {
                // Not a statement the reader accepts; it reports the fault. Go on from the
                // next line so that nothing later escapes the check.
                while (!cur.done() && cur.peek() != '\n') cur.advance();
                continue;
            }
            value(depth);
            // Only blanks and a comment may follow a value at the top level; the reader
            // checks that.
            if (stack.empty()) {
                while (!cur.done() && cur.peek() != '\n') cur.advance();
            }
            continue;
        }

        const Frame top = stack.back();
        cur.skip_blank(true);
        if (cur.done()) break;
        const char c = cur.peek();
        if (c == ',') {
            cur.advance();
            continue;
        }
        if (top.kind == Container::Array) {
            if (c == ']') {
                cur.advance();
                stack.pop_back();
                continue;
            }
            if (c == '}') {  // mismatched; the reader reports it
                cur.advance();
                continue;
            }
            value(top.depth);
            continue;
        }
        if (c == '}') {
            cur.advance();
            stack.pop_back();
            continue;
        }
        const std::size_t before = cur.position().offset;
        std::size_t depth = 0;
        auto kv = key_value(top.depth, depth);
        if (!kv) return std::unexpected(std::move(kv.error()));
        if (*kv) {
            value(depth);
        } else if (cur.position().offset == before) {
            cur.advance();  // not a key: step over it so the pass always moves on
        }
    }
    return {};
}

}  // namespace config
