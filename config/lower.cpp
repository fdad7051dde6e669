/*
 * Turns the parsed client configuration into the record the client runs on, or into the first
 * error found. Deprecated keys are folded into their present form on the way, with a warning for
 * the user. The steps build on each other: the upstream list has to be complete before the default
 * and the fallback are looked up in it, and the TUN and DNS checks read sections that are moved
 * into the result only at the end. The helpers return an error text, or nothing when all is well,
 * and `lower_client_config` wraps that text as its own failure.
 */
#include "config/resolved.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/debug.hpp"
#include "base/text.hpp"
#include "config/resolver_addr.hpp"

namespace config {
namespace {

using Lowered = std::expected<ResolvedClientConfig, base::TextError>;

// Returns `std::unexpected` rather than `Lowered`, so `return fail(...)` converts by itself to the
// function's result type.
std::unexpected<base::TextError> fail(std::string text) { return std::unexpected(base::TextError{std::move(text)}); }

// The match is exact, case included. The pointer refers into `ups`, so it must not be kept across
// a change to that vector; null means no such id.
const UpstreamConfig* find_upstream(const std::vector<UpstreamConfig>& ups, std::string_view id) {
    for (const auto& u : ups)
        if (u.id == id) return &u;
    return nullptr;
}

// Plain ranges instead of `std::isxdigit`, which depends on the locale and is undefined for
// negative `char` values.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Loopback for the TUN/DNS coupling: 127.0.0.0/8, or exactly ::1.
bool is_loopback(const base::IpAddr& ip) { return ip.is_loopback(); }

// Returns the error text, or nothing when the mode is usable.
std::optional<std::string> check_upstream_mode(const UpstreamConfig& u) {
    // In this mode the `reality` keys are not looked at, so leftovers of them are no error.
    if (u.mode == "standard") return std::nullopt;
    if (u.mode == "reality") {
        // An empty domain counts as a missing one.
        if (!u.masquerade_domain || u.masquerade_domain->empty())
            return fmt::format("upstream `{}`: mode = \"reality\" requires `masquerade_domain`", u.id);
        const std::string_view key = u.reality_public_key ? std::string_view(*u.reality_public_key) : "";
        // The length is in bytes: 32 two-byte letters make 64 and pass here, and are stopped by
        // the digit check below.
        if (key.size() != 64)
            return fmt::format("upstream `{}`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got {} chars",
                               u.id, key.size());
        if (!std::all_of(key.begin(), key.end(), is_hex_digit))
            return fmt::format("upstream `{}`: `reality_public_key` is not valid hex", u.id);
        return std::nullopt;
    }
    return fmt::format("upstream `{}`: unknown mode `{}`; expected \"standard\" or \"reality\"", u.id, u.mode);
}

// Checks run from general to specific, so the user gets the message closest to the cause. The
// address must be parsed before its port and IP are read.
std::optional<std::string> check_tun_dns(const std::optional<TunConfig>& tun, const std::optional<DnsConfig>& dns) {
    // With TUN off or absent nothing here applies, and even an unreadable `dns.listen` is let
    // through by this function.
    if (!tun || !tun->enabled) return std::nullopt;
    if (!dns) return "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally";
    const auto listen = base::parse_socket_addr(dns->listen);
    if (!listen) return "config: dns.listen is not a valid socket address: " + listen.error().display();
    if (listen->port != 53)
        return fmt::format(
            "config: [tun].enabled = true requires dns.listen on port 53, got `{}`; Windows adapter DNS cannot "
            "specify a custom port",
            dns->listen);
    if (!is_loopback(listen->ip))
        return fmt::format("config: [tun].enabled = true requires dns.listen on loopback, got `{}`", dns->listen);
    // `std::all_of` is true for an empty list, so without this line an empty one would be reported
    // below as lacking the listener's IP.
    if (tun->dns_servers.empty()) return "config: [tun].dns_servers must contain the local DNS listener IP";
    if (!std::all_of(tun->dns_servers.begin(), tun->dns_servers.end(), is_loopback))
        return "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks";
    if (std::find(tun->dns_servers.begin(), tun->dns_servers.end(), listen->ip) == tun->dns_servers.end())
        return fmt::format("config: [tun].dns_servers must include dns.listen IP `{}`", listen->ip.to_string());
    return std::nullopt;
}

// The resolvers of [dns] must be usable as written: without this check a forgotten or
// mistyped address would silently send every direct name to the built-in resolvers.
std::optional<std::string> check_dns_resolvers(const std::optional<DnsConfig>& dns) {
    if (!dns) return std::nullopt;
    // Pairs each key name with a pointer to its field, so the message can name the key without the
    // values being copied.
    const std::pair<std::string_view, const std::optional<std::string>*> resolvers[] = {
        {"upstream_direct", &dns->upstream_direct},
        {"upstream_geo_local", &dns->upstream_geo_local},
    };
    for (const auto& [key, text] : resolvers) {
        // An absent key is fine and skipped; one that is present must parse. The first bad one
        // ends the check.
        if (*text && !parse_resolver_addr(**text))
            return fmt::format(
                "config: dns.{} must be an IP address, optionally with a port in 1..=65535, got `{}`", key,
                **text);
    }
    return std::nullopt;
}

// Duplicates merge after lowering: ` Game.EXE ` and `game.exe` give one entry. Lookups in the set
// are exact, so a name must be brought to the same trimmed, lowered form before it is searched
// for.
std::unordered_set<std::string> lower_process_names(const std::vector<std::string>& names) {
    std::unordered_set<std::string> out;
    for (const auto& name : names) {
        std::string lowered = base::ascii_lower(base::trim_unicode_whitespace(name));
        // A name of blanks alone is empty after trimming and is dropped without an error.
        if (!lowered.empty()) out.insert(std::move(lowered));
    }
    return out;
}

}  // namespace

// Takes `cfg` by value because its strings and sections are moved into the result; a field must
// not be read after the step that moves it. Warnings go out as they arise, so some may have been
// sent even when a later step fails.
Lowered lower_client_config(ClientConfig cfg, const WarningSink& warn) {
    ResolvedClientConfig out;

    // 1. The one listener address; the deprecated keys only stand in for `mixed_listen`.
    if (cfg.mixed_listen) {
        out.listen = *cfg.mixed_listen;
        if (cfg.socks5_listen || cfg.http_proxy_listen)
            warn("warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`");
    } else if (cfg.socks5_listen) {
        // With both deprecated keys set, this one wins over `http_proxy_listen`.
        out.listen = *cfg.socks5_listen;
        warn(fmt::format("warn: `socks5_listen` is deprecated; using {} as the unified port. Migrate to "
                         "`mixed_listen` in the next config update.",
                         out.listen.to_string()));
    } else if (cfg.http_proxy_listen) {
        out.listen = *cfg.http_proxy_listen;
        warn(fmt::format("warn: `http_proxy_listen` is deprecated; using {} as the unified port. Migrate to "
                         "`mixed_listen` in the next config update.",
                         out.listen.to_string()));
    } else {
        out.listen = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 1080};
    }

    // 2. Ids of the declared upstreams are unique.
    {
        // The views point into the ids of `cfg.upstreams`, so the set lives in a block of its own
        // and is gone before step 3 moves those strings away.
        std::unordered_set<std::string_view> ids;
        for (const auto& u : cfg.upstreams)
            if (!ids.insert(u.id).second) return fail(fmt::format("duplicate upstream id `{}`", u.id));
    }

    // 3. The deprecated single-upstream keys become the upstream `default`.
    std::vector<UpstreamConfig> upstreams;
    // Any one of the three keys selects the legacy path, so a lone `sni` ends in the error about
    // the missing `server`. Past this step the list has at least one upstream, which step 4 relies
    // on.
    if (!cfg.server && !cfg.sni && !cfg.uuid) {
        if (cfg.upstreams.empty())
            return fail(
                "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
                "`server`/`sni`/`uuid` fields");
    } else {
        warn("warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit "
             "upstream `default`.  Migrate to the [[upstreams]] array.");
        if (!cfg.server) return fail("legacy config: `server` is required when sni/uuid are set");
        if (!cfg.sni) return fail("legacy config: `sni` is required when server is set");
        if (!cfg.uuid) return fail("legacy config: `uuid` is required when server is set");
        // Step 2 ran before the implicit upstream existed, so a clash with a declared `default`
        // has to be caught here.
        if (find_upstream(cfg.upstreams, "default"))
            return fail(
                "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] "
                "\u2014 drop the legacy fields");
        UpstreamConfig implicit;
        implicit.id = "default";
        implicit.server = std::move(*cfg.server);
        implicit.sni = std::move(*cfg.sni);
        implicit.uuid = std::move(*cfg.uuid);
        implicit.verify_cert = cfg.verify_cert.value_or(false);
        upstreams.push_back(std::move(implicit));
    }
    // From here on `cfg.upstreams` holds moved-from entries; later steps must use `upstreams`.
    for (auto& u : cfg.upstreams) upstreams.push_back(std::move(u));

    // 4. The default upstream.
    if (!cfg.default_upstream) {
        // The implicit upstream counts as well: legacy keys plus one declared upstream make two,
        // and a choice is then required even though one of them is called `default`.
        if (upstreams.size() > 1) {
            std::string ids = "[";
            for (std::size_t i = 0; i < upstreams.size(); ++i) {
                if (i > 0) ids += ", ";
                ids += base::debug_str(upstreams[i].id);
            }
            ids += "]";
            return fail(fmt::format(
                "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: {}",
                ids));
        }
        // Exactly one upstream is left at this point, so `front()` exists and is the only choice.
        out.default_upstream = upstreams.front().id;
    } else {
        // The lookup comes before the move below, as both it and the message need the id.
        if (!find_upstream(upstreams, *cfg.default_upstream))
            return fail(fmt::format("config: default_upstream `{}` is not in [[upstreams]]", *cfg.default_upstream));
        out.default_upstream = std::move(*cfg.default_upstream);
    }

    // 5. Disguise modes.
    for (const auto& u : upstreams)
        if (auto err = check_upstream_mode(u)) return fail(std::move(*err));

    // 6. Pool bounds.
    if (cfg.pool_max_size == 0) return fail("pool_max_size must be >= 1");
    // Zero was refused first, so a minimum of 1 with a maximum of 0 is reported as the bad
    // maximum. Equal bounds are accepted.
    if (cfg.pool_min_size > cfg.pool_max_size) return fail("pool_min_size cannot exceed pool_max_size");
    // Both ends are allowed: 1 and 256 pass, 0 and 257 fail.
    if (cfg.pool_max_streams_per_conn < 1 || cfg.pool_max_streams_per_conn > 256)
        return fail(fmt::format("pool_max_streams_per_conn must be in 1..={}", 256));
    if (cfg.pool_idle_timeout_secs == 0) return fail("pool_idle_timeout_secs must be >= 1");

    // 7. The fallback upstream.
    if (cfg.fallback_upstream && !find_upstream(upstreams, *cfg.fallback_upstream))
        return fail(fmt::format("config: fallback_upstream `{}` is not in [[upstreams]]", *cfg.fallback_upstream));

    // 8. TUN mode needs the local DNS listener on loopback port 53, given to the adapter.
    if (auto err = check_tun_dns(cfg.tun, cfg.dns)) return fail(std::move(*err));
    // The resolvers of the split-DNS server; `upstream_proxy` is not used and not checked.
    if (auto err = check_dns_resolvers(cfg.dns)) return fail(std::move(*err));

    // 9. The record.
    out.upstreams = std::move(upstreams);
    out.fallback_upstream = std::move(cfg.fallback_upstream);
    out.zero_rtt_max = cfg.zero_rtt_max;
    out.pool_min_size = cfg.pool_min_size;
    out.pool_max_size = cfg.pool_max_size;
    out.pool_max_streams_per_conn = cfg.pool_max_streams_per_conn;
    out.pool_idle_timeout_secs = cfg.pool_idle_timeout_secs;
    // Zero is not copied: `session_rotation` then keeps the value a fresh `ResolvedClientConfig`
    // has.
    if (cfg.session_rotation_secs > 0) out.session_rotation = cfg.session_rotation_secs;
    out.native_udp_max_payload = cfg.native_udp_max_payload;
    out.block_udp_443_quic = cfg.block_udp_443_quic;
    out.native_udp_enabled = cfg.native_udp_enabled;
    out.game_services_direct_by_default = cfg.game_services_direct_by_default;
    out.playrush_requires_explicit_opt_in = cfg.playrush_requires_explicit_opt_in;
    out.native_udp_game_realtime_enabled = cfg.native_udp_game_realtime_enabled;
    out.game_realtime_udp_over_tunnel = cfg.game_realtime_udp_over_tunnel;
    out.native_udp_duplicate_realtime = cfg.native_udp_duplicate_realtime;
    out.gpu_offload_experimental = cfg.gpu_offload_experimental;
    out.native_udp_oversized_policy = cfg.native_udp_oversized_policy;
    out.game_p2p_fallback_policy = cfg.game_p2p_fallback_policy;
    // Unlike the pool bounds, a zero here is raised to 1 instead of being refused. The template
    // argument is spelled out because `std::max` can't deduce one type from the field and an `int`
    // literal.
    out.game_p2p_no_reply_packets = std::max<std::uint32_t>(cfg.game_p2p_no_reply_packets, 1);
    out.game_p2p_no_reply_timeout =
        base::saturating_millis(std::max<std::uint64_t>(cfg.game_p2p_no_reply_timeout_ms, 1));
    out.game_p2p_suppress_ttl = base::saturating_secs(std::max<std::uint64_t>(cfg.game_p2p_suppress_ttl_secs, 1));
    out.playrush_process_names = lower_process_names(cfg.playrush_process_names);
    out.routing = std::move(cfg.routing);
    // Moved only now because step 8 reads both `cfg.dns` and `cfg.tun`; a new check on them
    // belongs above this point.
    out.dns = std::move(cfg.dns);
    out.tun = std::move(cfg.tun);
    return out;
}

}  // namespace config
