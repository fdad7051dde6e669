#pragma once
// A small record-reader layer over toml++: reads TOML values into the configuration
// records field by field, in file order, with the error texts users of this file know
// ("unknown field `x`, expected one of ...", "missing field `x`", "invalid type: ...",
// "invalid value: ...", "invalid length ..."), each carrying the key path and position.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "base/net.hpp"
#include "config/toml_error.hpp"

namespace config::reader {

template <class T>
using Read = std::expected<T, TomlError>;
using Status = std::expected<void, TomlError>;

// What one parse knows besides the node being read: the file text (for excerpts) and
// the keys that lead to the node.
class Context {
public:
    explicit Context(std::string_view text) : text_(text) {}

    TomlError error(const toml::source_region& at, std::string message) const;

    void push_key(std::string_view key) { keys_.emplace_back(key); }
    void pop_key() { keys_.pop_back(); }

private:
    std::string_view text_;
    std::vector<std::string> keys_;
};

// The error for a TOML syntax fault that toml++ reports.
TomlError syntax_error(std::string_view text, const toml::parse_error& err);

// A found value as error texts describe it: string "x", integer `5`, boolean `true`,
// floating point `1.5`, sequence, map, datetime `...`.
std::string describe(const toml::node& node);

// A float as error texts show it: shortest round-trip digits, no exponent, always a
// decimal point ("1.5", "2.0").
std::string float_text(double v);

// `a` / `a` or `b` / one of `a`, `b`, `c`
std::string expected_list(std::span<const std::string_view> names);

TomlError invalid_type(const Context& ctx, const toml::node& node, std::string_view expected);

// `r` with its value passed through `f` (g++ 12's std::expected has no transform()).
template <class T, class F>
auto map_read(Read<T>&& r, F&& f) -> Read<decltype(f(std::move(*r)))> {
    if (!r) return std::unexpected(std::move(r.error()));
    return f(std::move(*r));
}

// Leaf readers. The expected-kind word each one reports is in its name's comment.
Read<std::string> read_string(Context& ctx, const toml::node& node);         // "a string"
Read<std::string> read_path(Context& ctx, const toml::node& node);           // "path string"
Read<bool> read_bool(Context& ctx, const toml::node& node);                  // "a boolean"
Read<std::uint16_t> read_u16(Context& ctx, const toml::node& node);          // "u16"
Read<std::uint32_t> read_u32(Context& ctx, const toml::node& node);          // "u32"
Read<std::uint64_t> read_u64(Context& ctx, const toml::node& node);          // "u64"
Read<std::uint64_t> read_usize(Context& ctx, const toml::node& node);        // "usize"
Read<base::SocketAddr> read_socket_addr(Context& ctx, const toml::node& node);  // "socket address"
Read<base::IpAddr> read_ip_addr(Context& ctx, const toml::node& node);       // "IP address"

// An enumeration word: the index of `node`'s text among `words`, compared exactly.
Read<std::size_t> read_variant(Context& ctx, const toml::node& node, std::string_view enum_name,
                               std::span<const std::string_view> words);

// An array whose every element `Elem` reads ("a sequence" for anything else).
template <auto Elem>
auto read_seq(Context& ctx, const toml::node& node)
    -> Read<std::vector<typename decltype(Elem(ctx, node))::value_type>> {
    using T = typename decltype(Elem(ctx, node))::value_type;
    const toml::array* arr = node.as_array();
    if (!arr) return std::unexpected(invalid_type(ctx, node, "a sequence"));
    std::vector<T> out;
    out.reserve(arr->size());
    for (const toml::node& element : *arr) {
        auto value = Elem(ctx, element);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
    return out;
}

// Records: a field table per record, read either from a table (keys in file order) or
// from an array of values in declaration order.
struct Field {
    std::string_view name;
    bool required;
    Status (*read)(Context& ctx, const toml::node& node, void* record);
};

enum class Forms { TableOnly, TableOrSequence };

// Fills `record` (already holding every default) from `node`. `expecting` names the
// record in type errors: "struct UpstreamConfig".
Status read_record(Context& ctx, const toml::node& node, std::string_view expecting,
                   std::span<const Field> fields, Forms forms, void* record);

namespace detail {
template <class>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using record = R;
};

template <auto Member, auto Reader>
Status set_member(Context& ctx, const toml::node& node, void* record) {
    using R = typename member_of<decltype(Member)>::record;
    auto value = Reader(ctx, node);
    if (!value) return std::unexpected(std::move(value.error()));
    static_cast<R*>(record)->*Member = std::move(*value);
    return {};
}
}  // namespace detail

enum class Presence { Optional, Required };

// One field: the key `name`, stored in `Member`, read by `Reader`.
template <auto Member, auto Reader>
constexpr Field field(std::string_view name, Presence presence = Presence::Optional) {
    return Field{name, presence == Presence::Required, &detail::set_member<Member, Reader>};
}

}  // namespace config::reader
