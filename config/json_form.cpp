/*
 * Reads JSON text into typed records and then checks their values. The text is first parsed whole,
 * with a callback that stops at repeated keys; the resulting tree is then walked by tables that
 * pair each key with a reader function and a record member. Nested objects go through the same
 * table walk, while one shared Reader holds the keys leading to the current value for error paths.
 * Value checks run only on a record that was read completely, and they report the first failure.
 */
#include "config/json_form.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "config/record_reader.hpp"

namespace config {

std::string JsonFormError::display() const {
    return path.empty() ? message : fmt::format("{} at {}", message, path);
}

std::string JsonFormError::debug() const {
    return fmt::format("JsonFormError {{ message: {}, path: {} }}", base::debug_str(message), base::debug_str(path));
}

namespace {

// Keys keep their document order so that the first fault in the text is the one reported.
using Json = nlohmann::ordered_json;

template <class T>
using JRead = std::expected<T, JsonFormError>;
using JStatus = std::expected<void, JsonFormError>;

class Reader {
public:
    // The path is taken from the keys held at the moment of the call, so an error must be made
    // while its key is still pushed: keys "server" and "port" give "server.port".
    JsonFormError error(std::string message) const {
        std::string path;
        for (const auto& k : keys_) {
            if (!path.empty()) path += '.';
            path += k;
        }
        return {std::move(message), std::move(path)};
    }
    void push_key(std::string_view k) { keys_.emplace_back(k); }
    void pop_key() { keys_.pop_back(); }

private:
    std::vector<std::string> keys_;
};

// Gives the "found" half of a type error. Scalars show their value, while arrays and objects show
// only their kind, which keeps the message short for large input.
std::string describe(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", j.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", j.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", j.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", reader::float_text(j.get<double>()));
        case Json::value_t::string:
            return "string " + base::debug_str(j.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    // Text parsing does not lead here: it makes no binary values, and a failed parse throws
    // instead of giving a discarded one.
    return "unit value";
}

JsonFormError invalid_type(const Reader& r, const Json& j, std::string_view expected) {
    return r.error(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

JRead<std::string> read_string(Reader& r, const Json& j) {
    if (j.is_string()) return j.get<std::string>();
    return std::unexpected(invalid_type(r, j, "a string"));
}

JRead<bool> read_bool(Reader& r, const Json& j) {
    if (j.is_boolean()) return j.get<bool>();
    return std::unexpected(invalid_type(r, j, "a boolean"));
}

// Integer literals only: nlohmann keeps a number written with a fraction or exponent as
// a float, which is refused here even when its value is whole.
JRead<std::uint64_t> read_unsigned(Reader& r, const Json& j, std::uint64_t max, std::string_view name) {
    // This test must come first, because is_number_integer() is also true for unsigned values, and
    // reading 9223372036854775808 as signed would change it. With max 0xff, 256 is refused here.
    // An integer too large for 64 bits has already become a float in the parser and ends as a type
    // error.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > max) return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected {}", v, name)));
        return v;
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (v < 0 || static_cast<std::uint64_t>(v) > max)
            return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected {}", v, name)));
        return static_cast<std::uint64_t>(v);
    }
    return std::unexpected(invalid_type(r, j, name));
}

// The limit passed down equals the largest value of the type, so the narrowing cast loses nothing;
// read_u16 relies on the same rule.
JRead<std::uint8_t> read_u8(Reader& r, const Json& j) {
    auto v = read_unsigned(r, j, 0xff, "u8");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint8_t>(*v);
}

JRead<std::uint16_t> read_u16(Reader& r, const Json& j) {
    auto v = read_unsigned(r, j, 0xffff, "u16");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint16_t>(*v);
}

JRead<std::int64_t> read_i64(Reader& r, const Json& j) {
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        // Only values above 9223372036854775807 are refused; negative literals take the signed
        // branch below and already fit.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected i64", v)));
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::unexpected(invalid_type(r, j, "i64"));
}

JRead<std::vector<std::string>> read_string_list(Reader& r, const Json& j) {
    if (!j.is_array()) return std::unexpected(invalid_type(r, j, "a sequence"));
    std::vector<std::string> out;
    // No key is pushed for an element, so an error in one carries the path of the list, without an
    // index. An empty list is accepted.
    for (const Json& e : j) {
        auto s = read_string(r, e);
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

// One row of an object's table. The record pointer is untyped so that rows for different records
// share one type; the function behind `read` knows the real type and must be given a record of
// exactly that type.
struct JField {
    std::string_view name;
    JStatus (*read)(Reader& r, const Json& j, void* record);
};

template <auto Member, auto Fn>
JStatus set_member(Reader& r, const Json& j, void* record) {
    using R = typename reader::detail::member_of<decltype(Member)>::record;
    // The member is assigned only after a successful read. The cast below is valid because read_as
    // passes the address of the same record type that the table's members belong to.
    auto v = Fn(r, j);
    if (!v) return std::unexpected(std::move(v.error()));
    static_cast<R*>(record)->*Member = std::move(*v);
    return {};
}

template <auto Member, auto Fn>
constexpr JField jfield(std::string_view name) {
    // Member and reader become template arguments, which leaves a plain function pointer and lets
    // the tables be constexpr.
    return {name, &set_member<Member, Fn>};
}

// Every field required; keys in any order; the first unknown key in document order fails.
JStatus read_object(Reader& r, const Json& j, std::string_view expecting, std::span<const JField> fields,
                    void* record) {
    if (!j.is_object()) return std::unexpected(invalid_type(r, j, expecting));
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    std::vector<bool> seen(fields.size(), false);
    // Keys are handled as they stand in the text, so an unknown key or a bad value is reported
    // before any missing field of the same object. Repeated keys have already been refused by the
    // parse callback.
    for (const auto& [key, value] : j.items()) {
        const auto it = std::find(names.begin(), names.end(), key);
        if (it == names.end())
            return std::unexpected(
                r.error(fmt::format("unknown field `{}`, expected {}", key, reader::expected_list(names))));
        // `names` was filled in table order, so a position in it is also the position in `fields`
        // and `seen`.
        const auto index = static_cast<std::size_t>(it - names.begin());
        seen[index] = true;
        r.push_key(key);
        // A nested object's reader comes back into read_object from here with the key still
        // pushed. The key is popped on failure too, which is harmless because the error already
        // holds its finished path.
        JStatus st = fields[index].read(r, value, record);
        r.pop_key();
        if (!st) return st;
    }
    // The first absent field in table order is named, and the path is that of the object lacking
    // it: "{}" gives "missing field `version`" with an empty path.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return std::unexpected(r.error(fmt::format("missing field `{}`", fields[i].name)));
    return {};
}

template <class T, std::size_t N>
JRead<T> read_as(Reader& r, const Json& j, std::string_view expecting, const std::array<JField, N>& fields) {
    // Filled in place, and dropped when a read fails halfway, so callers do not get a partial
    // record.
    T out;
    if (auto st = read_object(r, j, expecting, fields, &out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// The row order is visible to users: it sets the list in "unknown field" messages and decides
// which of several missing fields is reported. A new row makes its key required in every document.
constexpr auto kServerFields = std::to_array<JField>({
    jfield<&TavoNativeJsonServer::id, read_i64>("id"),
    jfield<&TavoNativeJsonServer::node_id, read_string>("node_id"),
    jfield<&TavoNativeJsonServer::host, read_string>("host"),
    jfield<&TavoNativeJsonServer::port, read_u16>("port"),
    jfield<&TavoNativeJsonServer::transport, read_string>("transport"),
});
// Has the same signature as the scalar readers, so the table of an enclosing object can use it as
// a field reader. It must be defined before that table.
JRead<TavoNativeJsonServer> read_server(Reader& r, const Json& j) {
    return read_as<TavoNativeJsonServer>(r, j, "struct TavoNativeJsonServer", kServerFields);
}

constexpr auto kMixedInboundFields = std::to_array<JField>({
    jfield<&TavoNativeJsonMixedInbound::host, read_string>("host"),
    jfield<&TavoNativeJsonMixedInbound::port, read_u16>("port"),
});
JRead<TavoNativeJsonMixedInbound> read_mixed_inbound(Reader& r, const Json& j) {
    return read_as<TavoNativeJsonMixedInbound>(r, j, "struct TavoNativeJsonMixedInbound", kMixedInboundFields);
}

constexpr auto kClientFields = std::to_array<JField>({
    jfield<&TavoNativeJsonClient::mode, read_string>("mode"),
    jfield<&TavoNativeJsonClient::mixed_inbound, read_mixed_inbound>("mixed_inbound"),
});
JRead<TavoNativeJsonClient> read_client(Reader& r, const Json& j) {
    return read_as<TavoNativeJsonClient>(r, j, "struct TavoNativeJsonClient", kClientFields);
}

constexpr auto kParentalFields = std::to_array<JField>({
    jfield<&TavoNativeJsonParentalPolicy::enabled, read_bool>("enabled"),
    jfield<&TavoNativeJsonParentalPolicy::profile, read_string>("profile"),
    jfield<&TavoNativeJsonParentalPolicy::block_categories, read_string_list>("block_categories"),
    jfield<&TavoNativeJsonParentalPolicy::allowed_domains, read_string_list>("allowed_domains"),
    jfield<&TavoNativeJsonParentalPolicy::blocked_domains, read_string_list>("blocked_domains"),
    jfield<&TavoNativeJsonParentalPolicy::safe_search, read_bool>("safe_search"),
    jfield<&TavoNativeJsonParentalPolicy::youtube_restricted, read_bool>("youtube_restricted"),
});
JRead<TavoNativeJsonParentalPolicy> read_parental(Reader& r, const Json& j) {
    return read_as<TavoNativeJsonParentalPolicy>(r, j, "struct TavoNativeJsonParentalPolicy", kParentalFields);
}

constexpr auto kPolicyFields = std::to_array<JField>({
    jfield<&TavoNativeJsonPolicy::parental_control, read_parental>("parental_control"),
});
JRead<TavoNativeJsonPolicy> read_policy(Reader& r, const Json& j) {
    return read_as<TavoNativeJsonPolicy>(r, j, "struct TavoNativeJsonPolicy", kPolicyFields);
}

constexpr auto kCredentialsFields = std::to_array<JField>({
    jfield<&TavoNativeJsonCredentials::source, read_string>("source"),
    jfield<&TavoNativeJsonCredentials::endpoint, read_string>("endpoint"),
    jfield<&TavoNativeJsonCredentials::server_id, read_i64>("server_id"),
});
JRead<TavoNativeJsonCredentials> read_credentials(Reader& r, const Json& j) {
    return read_as<TavoNativeJsonCredentials>(r, j, "struct TavoNativeJsonCredentials", kCredentialsFields);
}

// The version is bounded here only by its type: 256 fails in the reader, while 2 reads well and is
// refused later by validate_native_json_config.
constexpr auto kConfigFields = std::to_array<JField>({
    jfield<&TavoNativeJsonConfig::version, read_u8>("version"),
    jfield<&TavoNativeJsonConfig::server, read_server>("server"),
    jfield<&TavoNativeJsonConfig::client, read_client>("client"),
    jfield<&TavoNativeJsonConfig::policy, read_policy>("policy"),
    jfield<&TavoNativeJsonConfig::credentials, read_credentials>("credentials"),
});

// Thrown out of the parse callback at the first key an object already holds.
struct RepeatedKey {
    JsonFormError error;
};

// ---- the checks ----

std::unexpected<base::IoError> invalid(std::string text) {
    return std::unexpected(base::IoError::custom(base::IoErrorKind::InvalidData, std::move(text)));
}

// Compares plain ASCII ranges, so the result does not depend on the locale and each byte of a
// multi-byte UTF-8 character is refused.
bool is_host_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool all_host_chars(std::string_view s) { return std::all_of(s.begin(), s.end(), is_host_char); }

// Every part between dots is non-empty and neither begins nor ends with '-'.
bool labels_ok(std::string_view s) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // For "a..b" the second round starts at 2 and finds a dot at 2, giving an empty label.
        // After a trailing dot, `start` equals the size, which substr allows, and the label is
        // empty as well.
        const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // Emptiness is tested first because front() and back() need at least one character.
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_ip_literal(std::string_view s) { return base::parse_ip(s).has_value(); }

}  // namespace

// The whole text is parsed before any field is read, so syntax errors, overflowing numbers and
// repeated keys win over shape errors, wherever they stand. A repeated key at the end is reported
// even if the first key is unknown.
std::expected<TavoNativeJsonConfig, JsonFormError> parse_native_json_config(std::string_view text) {
    // The reader takes JSON white space only before the document; nlohmann would skip a
    // byte order mark silently.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(JsonFormError{"expected value at line 1 column 1", ""});

    // Both stacks hold one entry per open object and are pushed and popped together. Arrays add no
    // entry, so an object within an array gets the array's key in its path.
    std::vector<std::unordered_set<std::string>> open_objects;
    std::vector<std::string> open_keys;  // the key being read in each open object
    const auto detect_repeats = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                open_keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                open_keys.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                // insert() reports false when the name is already in this object's set. The same
                // name in a sibling or nested object goes into another set and is accepted.
                if (!open_objects.back().insert(key).second) {
                    std::string path;
                    // The last entry is left out, as it is the previous key of the object with the
                    // repeat. With "policy", "parental_control" and "enabled" on the stack, the
                    // path is "policy.parental_control".
                    for (std::size_t i = 0; i + 1 < open_keys.size(); ++i) {
                        if (!path.empty()) path += '.';
                        path += open_keys[i];
                    }
                    // Throwing ends the parse at once; returning false would only drop the value
                    // and carry on.
                    throw RepeatedKey{{fmt::format("duplicate field `{}`", key), std::move(path)}};
                }
                open_keys.back() = key;
                break;
            }
            default:
                break;
        }
        return true;
    };

    // The reader takes a NUL byte for the end of input, which would accept "{...}\0junk";
    // JSON text never holds a raw NUL, so refuse it where it stands.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto before = text.substr(0, nul);
        const auto line = 1 + std::count(before.begin(), before.end(), '\n');
        const auto line_start = before.rfind('\n');
        const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        return std::unexpected(JsonFormError{
            fmt::format("parse error at line {}, column {}: syntax error - NUL byte in JSON text", line, column), ""});
    }

    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end(), detect_repeats);
    } catch (const RepeatedKey& rk) {
        return std::unexpected(rk.error);
    } catch (const Json::exception& err) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ...", or
        // "[json.exception.out_of_range.406] number overflow parsing '1e400'": a number
        // too large for a double fails the reading like any syntax error.
        std::string_view what = err.what();
        // Only the library's bracketed prefix goes: the overflow example above becomes "number
        // overflow parsing '1e400'". `what` points into the exception's own text, so it is copied
        // into the error before the handler ends.
        if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos)
            what.remove_prefix(close + 2);
        return std::unexpected(JsonFormError{std::string(what), ""});
    }

    Reader r;
    return read_as<TavoNativeJsonConfig>(r, doc, "struct TavoNativeJsonConfig", kConfigFields);
}

std::expected<void, base::IoError> check_mixed_inbound_host(std::string_view host) {
    const auto ip = base::parse_ip(host);
    if (!ip) return invalid("client.mixed_inbound.host must be an IP address");
    if (ip->is_v4() ? ip->v4().octets[0] == 127 : ip->v6().is_loopback()) return {};
    return invalid("client.mixed_inbound.host must be loopback");
}

std::expected<void, base::IoError> check_parental_domain(std::string_view field, std::string_view entry) {
    const std::string_view t = base::trim_unicode_whitespace(entry);
    // The limit of 253 bytes applies after trimming. Two dots in a row are caught here, while a
    // single leading or trailing dot passes on to labels_ok and gets the label message.
    if (t.empty() || t.size() > 253 || t.find("..") != t.npos)
        return invalid(fmt::format("policy.parental_control.{} contains an invalid domain", field));
    if (!all_host_chars(t))
        return invalid(fmt::format("policy.parental_control.{} contains unsupported characters", field));
    if (!labels_ok(t)) return invalid(fmt::format("policy.parental_control.{} contains an invalid DNS label", field));
    return {};
}

std::expected<void, base::IoError> validate_native_json_config(const TavoNativeJsonConfig& cfg) {
    if (cfg.version != 1) return invalid(fmt::format("unsupported TAVO JSON config version {}", cfg.version));
    if (cfg.server.id <= 0) return invalid("server.id must be a positive numeric connect id");
    if (base::trim_unicode_whitespace(cfg.server.node_id).empty())
        return invalid("server.node_id must be a non-empty string");

    // Trimming affects the check only; the record keeps its text with the surrounding white space.
    const std::string_view host = base::trim_unicode_whitespace(cfg.server.host);
    if (host.empty() || host.size() > 253) return invalid("server.host must be 1..253 characters");
    // Address literals skip the name rules, since the colons of "2001:db8::1" would fail the
    // character test.
    if (!is_ip_literal(host)) {
        if (!all_host_chars(host)) return invalid("server.host contains unsupported characters");
        if (!labels_ok(host)) return invalid("server.host contains an invalid DNS label");
    }
    if (cfg.server.port == 0) return invalid("server.port must be in 1..65535");
    if (cfg.server.transport != "tavo") return invalid("server.transport must be `tavo`");

    if (cfg.client.mode != "proxy" && cfg.client.mode != "vpn") return invalid("client.mode must be `proxy` or `vpn`");
    if (auto ok = check_mixed_inbound_host(cfg.client.mixed_inbound.host); !ok) return ok;
    if (cfg.client.mixed_inbound.port == 0) return invalid("client.mixed_inbound.port must be in 1..65535");

    const TavoNativeJsonParentalPolicy& pc = cfg.policy.parental_control;
    // `enabled` matters for the profile alone. The lists below are checked even when parental
    // control is off.
    if (pc.enabled && base::trim_unicode_whitespace(pc.profile).empty())
        return invalid("policy.parental_control.profile is required when enabled");
    static constexpr std::array<std::string_view, 5> kCategories{"adult", "drugs", "malware", "gambling", "phishing"};
    // The comparison is exact, so "Adult" is refused; repeated categories and an empty list pass.
    for (const auto& category : pc.block_categories)
        if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
            return invalid(fmt::format("unsupported parental block category `{}`", category));
    for (const auto& entry : pc.allowed_domains)
        if (auto ok = check_parental_domain("allowed_domains", entry); !ok) return ok;
    for (const auto& entry : pc.blocked_domains)
        if (auto ok = check_parental_domain("blocked_domains", entry); !ok) return ok;

    if (cfg.credentials.source != "connect") return invalid("credentials.source must be `connect`");
    const std::string_view endpoint = base::trim_unicode_whitespace(cfg.credentials.endpoint);
    if (endpoint.empty() || endpoint.front() != '/') return invalid("credentials.endpoint must be an absolute API path");
    // Both ids were read as separate fields, so only this comparison ties them together. server.id
    // is known to be positive by now.
    if (cfg.credentials.server_id != cfg.server.id) return invalid("credentials.server_id must match server.id");
    return {};
}

std::expected<void, base::BoxError> check_json_config(std::string_view text) {
    auto parsed = parse_native_json_config(text);
    // The box keeps the concrete error type, so a caller can tell a reading error from a failed
    // check by downcasting.
    if (!parsed) return std::unexpected(base::BoxError(std::move(parsed.error())));
    if (auto ok = validate_native_json_config(*parsed); !ok) return std::unexpected(base::BoxError(ok.error()));
    return {};
}

}  // namespace config
