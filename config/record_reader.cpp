/*
 * Turns TOML nodes into C++ values and fills whole records from a list of fields, stopping at the
 * first fault with a message, key path and position. read_record takes a table in file order or an
 * array in field order and calls each field's read function with the untyped record pointer. The
 * Context handed along carries the source text and the stack of keys. read_record pushes a key
 * before reading its value and pops it on each return path, so an error created in between names
 * the right place.
 */
#include "config/record_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "base/debug.hpp"

namespace config::reader {
namespace {

// Lines count from one. A line past the end gives an empty view, and the result points into text
// rather than owning a copy.
std::string_view line_of(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t n = 1; n < line; ++n) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Drops the carriage return of a CRLF ending so it doesn't reach the printed line. The first
    // test keeps an empty line from looking at the character before its start.
    if (end > start && text[end - 1] == '\r') --end;
    return text.substr(start, end - start);
}

TomlError make_error(std::string_view text, const toml::source_region& at, std::string message,
                     std::vector<std::string> keys) {
    TomlError err;
    err.message = std::move(message);
    err.keys = std::move(keys);
    // A position of zero becomes 1, so the line lookup and the printed form can count on values
    // from one upward.
    err.line = at.begin.line > 0 ? at.begin.line : 1;
    err.column = at.begin.column > 0 ? at.begin.column : 1;
    err.source_line = std::string(line_of(text, err.line));
    // The width is the length of the underline and makes sense only within one line. A value in
    // columns 7 up to 12 gives 5; a region that spans lines or is empty gives 1.
    err.width = (at.end.line == at.begin.line && at.end.column > at.begin.column)
                    ? at.end.column - at.begin.column
                    : 1;
    return err;
}

template <class T>
std::string stream_text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Shared by the unsigned readers; max and type_name are all that differ between them.
Read<std::uint64_t> read_unsigned(Context& ctx, const toml::node& node, std::uint64_t max,
                                  std::string_view type_name) {
    const auto* v = node.as_integer();
    if (!v) return std::unexpected(invalid_type(ctx, node, type_name));
    const std::int64_t n = v->get();
    // The sign must be tested before the cast: -1 would turn into 18446744073709551615 and pass
    // when max is the 64-bit limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
        return std::unexpected(
            ctx.error(node.source(), fmt::format("invalid value: integer `{}`, expected {}", n, type_name)));
    return static_cast<std::uint64_t>(n);
}

}  // namespace

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation of a double can run to more than 300 characters, for the largest as well as
    // the tiniest values, so the buffer is sized to hold any of them.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // A whole number prints without a point, so 2.0 arrives as "2" and gets its ".0" back to stay
    // recognisable as a float.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// The key stack is copied into the error, so callers can pop their key afterwards without changing
// the reported path.
TomlError Context::error(const toml::source_region& at, std::string message) const {
    return make_error(text_, at, std::move(message), keys_);
}

TomlError syntax_error(std::string_view text, const toml::parse_error& err) {
    toml::source_region at = err.source();
    // Collapsing the region to its start makes the underline a single caret.
    at.end = at.begin;
    return make_error(text, at, std::string(err.description()), {});
}

std::string describe(const toml::node& node) {
    // Dates, times and date-times share the word datetime in messages.
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + base::debug_str(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
            return fmt::format("datetime `{}`", stream_text(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("datetime `{}`", stream_text(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("datetime `{}`", stream_text(node.as_date_time()->get()));
        case toml::node_type::none:
            break;
    }
    return "unit value";
}

// Names appear in the order given, and the phrasing depends on their number: one stands alone, two
// are joined by "or", and more follow "one of".
std::string expected_list(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

TomlError invalid_type(const Context& ctx, const toml::node& node, std::string_view expected) {
    return ctx.error(node.source(), fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Read<std::string> read_string(Context& ctx, const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(invalid_type(ctx, node, "a string"));
}

// Differs from read_string only in what the message says was expected.
Read<std::string> read_path(Context& ctx, const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(invalid_type(ctx, node, "path string"));
}

Read<bool> read_bool(Context& ctx, const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return std::unexpected(invalid_type(ctx, node, "a boolean"));
}

Read<std::uint16_t> read_u16(Context& ctx, const toml::node& node) {
    // The range check has already passed, so the narrowing cast loses nothing.
    return map_read(read_unsigned(ctx, node, std::numeric_limits<std::uint16_t>::max(), "u16"),
                    [](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
}

Read<std::uint32_t> read_u32(Context& ctx, const toml::node& node) {
    return map_read(read_unsigned(ctx, node, std::numeric_limits<std::uint32_t>::max(), "u32"),
                    [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

Read<std::uint64_t> read_u64(Context& ctx, const toml::node& node) {
    // A TOML integer can't exceed this limit, so only negative numbers are refused here.
    return read_unsigned(ctx, node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::uint64_t> read_usize(Context& ctx, const toml::node& node) {
    return read_unsigned(ctx, node, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Read<base::SocketAddr> read_socket_addr(Context& ctx, const toml::node& node) {
    const auto* s = node.as_string();
    if (!s) return std::unexpected(invalid_type(ctx, node, "socket address"));
    // Text of the right type but wrong form reports the address parser's own message, placed at
    // the value.
    auto addr = base::parse_socket_addr(s->get());
    if (!addr) return std::unexpected(ctx.error(node.source(), addr.error().display()));
    return *addr;
}

Read<base::IpAddr> read_ip_addr(Context& ctx, const toml::node& node) {
    const auto* s = node.as_string();
    if (!s) return std::unexpected(invalid_type(ctx, node, "IP address"));
    auto addr = base::parse_ip(s->get());
    if (!addr) return std::unexpected(ctx.error(node.source(), addr.error().display()));
    return *addr;
}

// Returns the index of the word, compared exactly and with case, so the caller's list order
// decides what each index means.
Read<std::size_t> read_variant(Context& ctx, const toml::node& node, std::string_view enum_name,
                               std::span<const std::string_view> words) {
    const auto* s = node.as_string();
    if (!s) return std::unexpected(invalid_type(ctx, node, fmt::format("enum {}", enum_name)));
    const std::string& word = s->get();
    for (std::size_t i = 0; i < words.size(); ++i)
        if (word == words[i]) return i;
    return std::unexpected(ctx.error(
        node.source(), fmt::format("unknown variant `{}`, expected {}", word, expected_list(words))));
}

// The record must be of the type the fields' read functions expect, as void* hides any mismatch
// from the compiler. Fields that are not given are left untouched, so the defaults must already be
// in place. After a failure the record may be partly filled.
Status read_record(Context& ctx, const toml::node& node, std::string_view expecting,
                   std::span<const Field> fields, Forms forms, void* record) {
    std::vector<bool> seen(fields.size(), false);

    if (const toml::table* table = node.as_table()) {
        // toml++ keeps a table's keys sorted; errors must follow the file's order.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        entries.reserve(table->size());
        for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
        // Line decides first, then column, which orders the keys of an inline table written on one
        // line.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.first->source().begin;
            const auto& pb = b.first->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });

        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const Field& f : fields) names.push_back(f.name);

        for (const auto& [key, value] : entries) {
            const auto it = std::find(names.begin(), names.end(), key->str());
            ctx.push_key(key->str());
            if (it == names.end()) {
                TomlError err = ctx.error(key->source(), fmt::format("unknown field `{}`, expected {}",
                                                                     key->str(), expected_list(names)));
                ctx.pop_key();
                return std::unexpected(std::move(err));
            }
            const auto index = static_cast<std::size_t>(it - names.begin());
            if (seen[index]) {
                TomlError err = ctx.error(key->source(), fmt::format("duplicate field `{}`", key->str()));
                ctx.pop_key();
                return std::unexpected(std::move(err));
            }
            seen[index] = true;
            Status st = fields[index].read(ctx, *value, record);
            // Popping before the status is examined keeps the stack balanced on failure too.
            ctx.pop_key();
            if (!st) return st;
        }
        // Runs after all entries, so a fault in a present key takes precedence over a missing one.
        // The first missing field in declaration order is named.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return std::unexpected(
                    ctx.error(node.source(), fmt::format("missing field `{}`", fields[i].name)));
        return {};
    }

    if (const toml::array* arr = node.as_array(); arr && forms == Forms::TableOrSequence) {
        // Values in declaration order; values past the last field are ignored.
        const std::size_t given = std::min(arr->size(), fields.size());
        // No key is pushed for a position, so an error here carries the path of the enclosing key.
        for (std::size_t i = 0; i < given; ++i) {
            Status st = fields[i].read(ctx, *arr->get(i), record);
            if (!st) return st;
        }
        // Only required fields matter here: a short array is fine if the remaining ones are
        // optional.
        for (std::size_t i = given; i < fields.size(); ++i)
            if (fields[i].required)
                return std::unexpected(ctx.error(
                    node.source(), fmt::format("invalid length {}, expected {} with {} elements", arr->size(),
                                               expecting, fields.size())));
        return {};
    }

    // Reached by scalars, and by arrays when the record accepts only the table form.
    return std::unexpected(invalid_type(ctx, node, expecting));
}

}  // namespace config::reader
