/*
 * Turns the client's TOML text into a ClientConfig, or into a TomlError. `parse_client_config`
 * parses the text and hands the root table to `read_record` along with a constant table of fields.
 * An entry there ties a key to a member and to the reader for its value; readers of nested tables
 * call `read_record` again with a table of their own. An error from a nested record is passed
 * upwards, so a partly filled struct is not returned. Rules between settings are left to lowering:
 * an empty text parses here and is refused there.
 */
#include "config/parse.hpp"

#include <array>

#include "config/key_depth.hpp"
#include "config/record_reader.hpp"

namespace config {

// The word has to be one that lowering accepts as a mode, which is `standard` or `reality` in
// lower case.
std::string default_mode() { return "standard"; }

namespace {

using namespace reader;

// ---- enumeration words ----

constexpr std::array<std::string_view, 2> kOversizedWords{"log", "drop"};
// The order has to match the enumerators, because a word's index is cast to the enum: `privacy` is
// at index 2 and becomes the enumerator with value 2. Reordering or inserting a word on one side
// alone would silently change what a setting means.
constexpr std::array<std::string_view, 3> kP2pWords{"balanced", "low_ping", "privacy"};

// `read_variant` yields the index of the matched word, and the cast turns it into the enumerator
// of the same value, so `drop` at index 1 becomes `Drop`. The cast has no range check of its own;
// it relies on the word list being no longer than the enum.
Read<NativeUdpOversizedPolicy> read_oversized_policy(Context& ctx, const toml::node& node) {
    return map_read(read_variant(ctx, node, "NativeUdpOversizedPolicy", kOversizedWords),
                    [](std::size_t i) { return static_cast<NativeUdpOversizedPolicy>(i); });
}

// Works by index like the reader above, so `kP2pWords` and the enum must be changed together.
Read<GameP2pFallbackPolicy> read_p2p_policy(Context& ctx, const toml::node& node) {
    return map_read(read_variant(ctx, node, "GameP2pFallbackPolicy", kP2pWords),
                    [](std::size_t i) { return static_cast<GameP2pFallbackPolicy>(i); });
}

// ---- [[upstreams]] ----

constexpr auto kUpstreamFields = std::to_array<Field>({
    field<&UpstreamConfig::id, read_string>("id", Presence::Required),
    field<&UpstreamConfig::server, read_string>("server", Presence::Required),
    field<&UpstreamConfig::sni, read_string>("sni", Presence::Required),
    field<&UpstreamConfig::uuid, read_string>("uuid", Presence::Required),
    field<&UpstreamConfig::verify_cert, read_bool>("verify_cert"),
    field<&UpstreamConfig::mode, read_string>("mode"),
    field<&UpstreamConfig::masquerade_domain, read_string>("masquerade_domain"),
    field<&UpstreamConfig::reality_public_key, read_string>("reality_public_key"),
    field<&UpstreamConfig::trusted_cert_der_path, read_path>("trusted_cert_der_path"),
});

// Called for the entries of `upstreams` through `read_seq`. `mode` is read as plain text, so an
// unknown word passes here and is refused in lowering, where the message can name the upstream's
// id.
Read<UpstreamConfig> read_upstream(Context& ctx, const toml::node& node) {
    UpstreamConfig out;
    // `TableOrSequence` also admits an array, whose elements are matched to the fields by
    // position. The order of entries in the field table is therefore part of the accepted format:
    // moving one would change the meaning of configurations in array form.
    if (auto st = read_record(ctx, node, "struct UpstreamConfig", kUpstreamFields, Forms::TableOrSequence, &out);
        !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// ---- [routing] ----

constexpr auto kActionFields = std::to_array<Field>({
    field<&ActionConfig::kind, read_string>("kind", Presence::Required),
    field<&ActionConfig::upstream, read_string>("upstream"),
});

// Serves both `default_action` and the `action` of a rule. `["direct"]` sets `kind` to `direct`
// and leaves `upstream` as initialised, since the array ends before the second field.
Read<ActionConfig> read_action(Context& ctx, const toml::node& node) {
    ActionConfig out;
    if (auto st = read_record(ctx, node, "struct ActionConfig", kActionFields, Forms::TableOrSequence, &out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// The seven match lists may be left out, but a rule without `action` is an error. Ports are read
// as u16 and so end at 65535; networks, such as those in `match_cidr`, remain text at this stage.
constexpr auto kRuleFields = std::to_array<Field>({
    field<&RuleConfig::match_domain_exact, read_seq<read_string>>("match_domain_exact"),
    field<&RuleConfig::match_domain_suffix, read_seq<read_string>>("match_domain_suffix"),
    field<&RuleConfig::match_cidr, read_seq<read_string>>("match_cidr"),
    field<&RuleConfig::match_port, read_seq<read_u16>>("match_port"),
    field<&RuleConfig::match_process_name, read_seq<read_string>>("match_process_name"),
    field<&RuleConfig::match_geosite, read_seq<read_string>>("match_geosite"),
    field<&RuleConfig::match_geoip, read_seq<read_string>>("match_geoip"),
    field<&RuleConfig::action, read_action>("action", Presence::Required),
});

// Has to be declared before `kRoutingFields`, which names it as a template argument; the same
// holds for the other readers and the tables that use them.
Read<RuleConfig> read_rule(Context& ctx, const toml::node& node) {
    RuleConfig out;
    if (auto st = read_record(ctx, node, "struct RuleConfig", kRuleFields, Forms::TableOrSequence, &out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// Once `[routing]` is present it must contain `default_action`, even when `rules` is given; the
// remaining keys are optional.
constexpr auto kRoutingFields = std::to_array<Field>({
    field<&RoutingConfig::default_action, read_action>("default_action", Presence::Required),
    field<&RoutingConfig::rules, read_seq<read_rule>>("rules"),
    field<&RoutingConfig::strict, read_bool>("strict"),
    field<&RoutingConfig::geosite_files, read_seq<read_path>>("geosite_files"),
    field<&RoutingConfig::geoip_db_path, read_string>("geoip_db_path"),
});

// Reaches the rules through `read_seq<read_rule>`, so an error deep inside one rule comes back
// through this return and ends the parse.
Read<RoutingConfig> read_routing(Context& ctx, const toml::node& node) {
    RoutingConfig out;
    if (auto st = read_record(ctx, node, "struct RoutingConfig", kRoutingFields, Forms::TableOrSequence, &out);
        !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// ---- [dns] and [tun] ----

constexpr auto kDnsFields = std::to_array<Field>({
    field<&DnsConfig::listen, read_string>("listen"),
    field<&DnsConfig::upstream_direct, read_string>("upstream_direct"),
    field<&DnsConfig::upstream_proxy, read_string>("upstream_proxy"),
    field<&DnsConfig::fake_ip_capacity, read_usize>("fake_ip_capacity"),
    field<&DnsConfig::fake_ip_ttl_secs, read_u32>("fake_ip_ttl_secs"),
    field<&DnsConfig::fake_direct, read_bool>("fake_direct"),
    field<&DnsConfig::split_direct_real_dns, read_bool>("split_direct_real_dns"),
    field<&DnsConfig::geo_local_suffixes, read_seq<read_string>>("geo_local_suffixes"),
    field<&DnsConfig::upstream_geo_local, read_string>("upstream_geo_local"),
});

// `listen` and the upstream addresses are read as strings, so a value like `localhost:53` parses.
// Lowering checks them later: `listen` when the tunnel is enabled, the direct and geo-local
// resolvers even without it, and `upstream_proxy` not at all.
Read<DnsConfig> read_dns(Context& ctx, const toml::node& node) {
    DnsConfig out;
    if (auto st = read_record(ctx, node, "struct DnsConfig", kDnsFields, Forms::TableOrSequence, &out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// Unlike `listen` in `[dns]`, `dns_servers` is converted to addresses during the parse, so a
// malformed entry is an error here even when `enabled` is false. `address` and `bypass_routes`
// stay text.
constexpr auto kTunFields = std::to_array<Field>({
    field<&TunConfig::enabled, read_bool>("enabled"),
    field<&TunConfig::interface_name, read_string>("interface_name"),
    field<&TunConfig::address, read_string>("address"),
    field<&TunConfig::mtu, read_u16>("mtu"),
    field<&TunConfig::bypass_routes, read_seq<read_string>>("bypass_routes"),
    field<&TunConfig::dns_servers, read_seq<read_ip_addr>>("dns_servers"),
    field<&TunConfig::split_direct, read_bool>("split_direct"),
});

// `out` starts with the defaults of TunConfig, and keys absent from the table leave them in place.
Read<TunConfig> read_tun(Context& ctx, const toml::node& node) {
    TunConfig out;
    if (auto st = read_record(ctx, node, "struct TunConfig", kTunFields, Forms::TableOrSequence, &out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// ---- the top level ----
// Sizes and counts are read as the platform's size type, durations as u64.

constexpr auto kClientFields = std::to_array<Field>({
    field<&ClientConfig::mixed_listen, read_socket_addr>("mixed_listen"),
    field<&ClientConfig::socks5_listen, read_socket_addr>("socks5_listen"),
    field<&ClientConfig::http_proxy_listen, read_socket_addr>("http_proxy_listen"),
    field<&ClientConfig::server, read_string>("server"),
    field<&ClientConfig::sni, read_string>("sni"),
    field<&ClientConfig::uuid, read_string>("uuid"),
    field<&ClientConfig::verify_cert, read_bool>("verify_cert"),
    field<&ClientConfig::default_upstream, read_string>("default_upstream"),
    field<&ClientConfig::fallback_upstream, read_string>("fallback_upstream"),
    field<&ClientConfig::upstreams, read_seq<read_upstream>>("upstreams"),
    field<&ClientConfig::zero_rtt_max, read_usize>("zero_rtt_max"),
    field<&ClientConfig::pool_min_size, read_usize>("pool_min_size"),
    field<&ClientConfig::pool_max_size, read_usize>("pool_max_size"),
    field<&ClientConfig::pool_max_streams_per_conn, read_u16>("pool_max_streams_per_conn"),
    field<&ClientConfig::pool_idle_timeout_secs, read_u64>("pool_idle_timeout_secs"),
    field<&ClientConfig::session_rotation_secs, read_u64>("session_rotation_secs"),
    field<&ClientConfig::block_udp_443_quic, read_bool>("block_udp_443_quic"),
    field<&ClientConfig::native_udp_enabled, read_bool>("native_udp_enabled"),
    field<&ClientConfig::native_udp_max_payload, read_usize>("native_udp_max_payload"),
    field<&ClientConfig::native_udp_oversized_policy, read_oversized_policy>("native_udp_oversized_policy"),
    field<&ClientConfig::game_p2p_fallback_policy, read_p2p_policy>("game_p2p_fallback_policy"),
    field<&ClientConfig::game_p2p_no_reply_packets, read_u32>("game_p2p_no_reply_packets"),
    field<&ClientConfig::game_p2p_no_reply_timeout_ms, read_u64>("game_p2p_no_reply_timeout_ms"),
    field<&ClientConfig::game_p2p_suppress_ttl_secs, read_u64>("game_p2p_suppress_ttl_secs"),
    field<&ClientConfig::game_services_direct_by_default, read_bool>("game_services_direct_by_default"),
    field<&ClientConfig::playrush_requires_explicit_opt_in, read_bool>("playrush_requires_explicit_opt_in"),
    field<&ClientConfig::native_udp_game_realtime_enabled, read_bool>("native_udp_game_realtime_enabled"),
    field<&ClientConfig::game_realtime_udp_over_tunnel, read_bool>("game_realtime_udp_over_tunnel"),
    field<&ClientConfig::native_udp_duplicate_realtime, read_bool>("native_udp_duplicate_realtime"),
    field<&ClientConfig::playrush_process_names, read_seq<read_string>>("playrush_process_names"),
    field<&ClientConfig::gpu_offload_experimental, read_bool>("gpu_offload_experimental"),
    field<&ClientConfig::routing, read_routing>("routing"),
    field<&ClientConfig::dns, read_dns>("dns"),
    field<&ClientConfig::tun, read_tun>("tun"),
});

}  // namespace

// Runs in three steps that each can fail: key depth, TOML syntax, then types and required keys.
// The depth check has to come first, as the later steps work on nested tables. `text` is a view
// that is also used to build errors, so its storage must outlive the call.
std::expected<ClientConfig, TomlError> parse_client_config(std::string_view text) {
    // Before the reader, whose recursion over nested tables a deep key would overflow.
    if (auto depth = check_key_depth(text); !depth) return std::unexpected(std::move(depth.error()));
    // Declared outside the `try` because the reader needs the table after the block ends.
    toml::table root;
    // The TOML library reports syntax errors by throwing; they are turned into a TomlError here,
    // so callers have one way to receive both kinds of failure.
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& err) {
        return std::unexpected(syntax_error(text, err));
    }
    Context ctx(text);
    ClientConfig out;
    // `TableOnly`, since the root of a TOML document is a table and the positional form cannot
    // occur at this level.
    if (auto st = read_record(ctx, root, "struct ClientConfig", kClientFields, Forms::TableOnly, &out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

}  // namespace config
