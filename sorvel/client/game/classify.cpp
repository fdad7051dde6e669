/*
 * Answers yes-or-no questions about a connection or datagram from its target, port, payload and
 * application name, without keeping any state between calls. Small tests on names, address blocks
 * and payload bytes come first, and the service and datagram classifications combine them with the
 * port sets and tables. Payload tests look at a single datagram and check its size before reading
 * it, so short or empty input yields false. IPv6 is turned down by the address tests, though some
 * classifications can still accept it on port, payload or application alone.
 */
#include "sorvel/client/game/classify.hpp"

#include <algorithm>
#include <array>

#include "base/target_addr.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"
#include "dns/fake_ip_pool.hpp"

namespace client::game {
namespace {

using base::TargetAddr;

// The name without its trailing dots.
std::string_view trim_trailing_dots(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

template <std::size_t N>
bool matches_any_suffix(std::string_view name, const std::array<std::string_view, N>& entries) {
    return std::ranges::any_of(entries, [name](std::string_view e) { return domain_matches_suffix(name, e); });
}

template <std::size_t N>
bool in_any_block(base::Ipv4Addr addr, const std::array<Ipv4Block, N>& blocks) {
    return std::ranges::any_of(blocks, [addr](const Ipv4Block& b) { return b.contains(addr); });
}

// Public means no more than being outside the PRIVATE_OR_LOCAL_IPV4 table, so an edit to that
// table shifts each test built on this one.
bool is_public_ipv4(base::Ipv4Addr addr) { return !is_private_or_local_ipv4(addr); }

bool in_valve_relay(const TargetAddr& target) {
    return target.is_ipv4() && valve_relay_cidr(target.as_ipv4()).has_value();
}

bool is_stun_or_dtls(Payload payload) { return is_stun_message(payload) || is_dtls_record(payload); }

// RakNet's offline-message identifier ("magic").
constexpr std::array<std::uint8_t, 16> kRakNetOfflineId = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                           0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// The size check keeps subspan() in range. With the 16-byte identifier, offset 1 needs 17 bytes
// and offset 9 needs 25, the same minimums the callers test.
bool has_raknet_id_at(Payload payload, std::size_t offset) {
    return payload.size() >= offset + kRakNetOfflineId.size() &&
           std::ranges::equal(payload.subspan(offset, kRakNetOfflineId.size()), kRakNetOfflineId);
}

constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
constexpr std::size_t kStunHeaderLen = 20;
constexpr std::size_t kDiscordIpDiscoveryLen = 74;

}  // namespace

// ---- Text tests ----

bool domain_matches_suffix(std::string_view name, std::string_view entry) {
    // Only the name loses its trailing dots, so table entries must be written without leading or
    // trailing ones.
    name = trim_trailing_dots(name);
    if (name.empty()) return false;
    if (name.size() == entry.size()) return base::ascii_iequals(name, entry);
    // Equal lengths were settled above; this keeps the unsigned subtraction below from wrapping
    // around.
    if (name.size() <= entry.size()) return false;
    // The character before the suffix must be a dot, so a match falls on a label boundary. For the
    // entry "example.com" (11 characters), "cdn.example.com" gives 15 - 11 - 1 = 3, which is a
    // dot, while "badexample.com" gives 2, which is 'd', and fails.
    const std::size_t dot = name.size() - entry.size() - 1;
    return name[dot] == '.' && base::ascii_iequals(name.substr(dot + 1), entry);
}

std::optional<std::string_view> valve_relay_cidr(base::Ipv4Addr addr) {
    // The first block in table order wins, so if blocks overlap, their order decides which text is
    // returned.
    for (const Ipv4Block& b : tables::VALVE_RELAY_BLOCKS) {
        if (b.contains(addr)) return b.text;
    }
    return std::nullopt;
}

// ---- Payload tests ----

bool is_stun_message(Payload p) {
    // Guarantees the 8 bytes read below.
    if (p.size() < kStunHeaderLen) return false;
    base::ByteReader r(p);
    const std::uint16_t type = r.u16be();
    const std::size_t length = r.u16be();
    const std::uint32_t cookie = r.u32be();
    if (type > 0x3FFF) return false;  // the top two bits of a STUN message are zero
    // The length field leaves out the 20-byte header and must be a multiple of 4. Bytes beyond the
    // message are tolerated: a length of 8 needs 28 bytes, and a 40-byte datagram passes as well.
    if (length % 4 != 0 || kStunHeaderLen + length > p.size()) return false;
    return cookie == kStunMagicCookie;
}

// Looks at three bytes only: a content type from 20 to 23, then version FE FD (DTLS 1.2) or FE FF
// (DTLS 1.0). The record's length field is not checked, so a truncated record still matches.
bool is_dtls_record(Payload p) {
    return p.size() >= 3 && p[0] >= 20 && p[0] <= 23 && p[1] == 0xFE && (p[2] == 0xFD || p[2] == 0xFF);
}

// The first two bytes are a big-endian type of 1 or 2, the next two a length of 70, which is the
// 74-byte total less these 4 bytes.
bool is_discord_ip_discovery(Payload p) {
    return p.size() == kDiscordIpDiscoveryLen && p[0] == 0 && (p[1] == 1 || p[1] == 2) && p[2] == 0 && p[3] == 70;
}

bool is_game_handshake_datagram(Payload p) {
    // RakNet: the identifier follows the id byte of an unconnected request, or the id
    // byte and the 8-byte timestamp of an unconnected ping.
    if (p.size() >= 17 && p[0] >= 5 && p[0] <= 8 && has_raknet_id_at(p, 1)) return true;
    // 25 bytes are the id byte, 8 bytes of timestamp and the 16-byte identifier.
    if (p.size() >= 25 && (p[0] == 1 || p[0] == 2) && has_raknet_id_at(p, 9)) return true;
    // Source-engine queries: A2S_INFO 'T', A2S_PLAYER 'U', A2S_RULES 'V', challenge 'W' and 'A'.
    if (p.size() >= 5 && p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) {
        const std::uint8_t kind = p[4];
        return kind == 'A' || kind == 'T' || kind == 'U' || kind == 'V' || kind == 'W';
    }
    return false;
}

// ---- Address and target tests ----

bool is_private_or_local_ipv4(base::Ipv4Addr addr) { return in_any_block(addr, tables::PRIVATE_OR_LOCAL_IPV4); }

// False for a domain or IPv6 target too, so a false result does not mean that the target is
// public.
bool is_private_or_local_ipv4(const TargetAddr& target) {
    return target.is_ipv4() && is_private_or_local_ipv4(target.as_ipv4());
}

bool is_public_target(const TargetAddr& target) {
    switch (target.kind()) {
        case TargetAddr::Kind::Ipv4: return is_public_ipv4(target.as_ipv4());
        case TargetAddr::Kind::Domain: {
            // Dots go first so that a local name written with a final dot still matches its
            // suffix. A name made only of dots becomes empty and is not public.
            const std::string_view name = trim_trailing_dots(target.as_domain());
            if (name.empty()) return false;
            // Compares plain endings and asks for no label boundary, unlike
            // domain_matches_suffix(), so an entry that needs one must carry its own leading dot.
            return std::ranges::none_of(tables::LOCAL_NAME_SUFFIXES,
                                        [name](std::string_view s) { return base::ends_with_ascii_icase(name, s); });
        }
        case TargetAddr::Kind::Ipv6: return false;
    }
    return false;
}

// The port matters as well as the address: a public IPv4 peer on a local discovery port is still
// turned down.
bool is_public_direct_udp_peer(const base::SocketAddr& peer) {
    return peer.ip.is_v4() && is_public_ipv4(peer.ip.v4()) && !LOCAL_DISCOVERY_PORTS.contains(peer.port);
}

bool is_marathon_qos_peer(const base::SocketAddr& peer) {
    return peer.ip.is_v4() && is_public_ipv4(peer.ip.v4()) && kMarathonQosPorts.contains(peer.port);
}

bool is_game_port_target(const TargetAddr& target, std::uint16_t port) {
    if (!GAME_SERVER_PORTS.contains(port)) return false;
    // A domain passes on its port alone, without the local-suffix check of is_public_target(); an
    // IPv4 address must also be public.
    return target.is_domain() || (target.is_ipv4() && is_public_ipv4(target.as_ipv4()));
}

// ---- Service tests ----

bool is_steam_domain(std::string_view name) { return matches_any_suffix(name, tables::STEAM_DOMAINS); }
bool is_epic_domain(std::string_view name) { return matches_any_suffix(name, tables::EPIC_DOMAINS); }
bool is_discord_target_domain(std::string_view name) { return matches_any_suffix(name, tables::DISCORD_DOMAINS); }

bool is_discord_process(AppName app) {
    // Tests just the two ends and ignores case, so "DiscordCanary.exe" matches like "discord.exe".
    // An absent name gives false.
    return app && base::starts_with_ascii_icase(*app, "discord") && base::ends_with_ascii_icase(*app, ".exe");
}

bool is_steam_game_target(const TargetAddr& target, std::uint16_t port) {
    if (!kSteamPorts.contains(port)) return false;
    return in_valve_relay(target) || (target.is_domain() && is_steam_domain(target.as_domain()));
}

// Steam counts by relay address or by domain, both on the Steam ports. Epic has no address test
// here, so an Epic server given as a bare IPv4 address is not recognised.
bool is_epic_or_steam_game_target(const TargetAddr& target, std::uint16_t port) {
    switch (target.kind()) {
        case TargetAddr::Kind::Ipv4: return kSteamPorts.contains(port) && in_valve_relay(target);
        case TargetAddr::Kind::Domain: {
            const std::string& name = target.as_domain();
            return (kSteamPorts.contains(port) && is_steam_domain(name)) ||
                   (GAME_SERVER_PORTS.contains(port) && is_epic_domain(name));
        }
        case TargetAddr::Kind::Ipv6: return false;
    }
    return false;
}

// Being under the domain is not enough. The first prefix is tied to the single beacon port and the
// second to its own port set, so a known prefix on another port fails.
bool is_marathon_qos_host(std::string_view domain, std::uint16_t port) {
    if (!domain_matches_suffix(domain, tables::kMarathonQosDomain)) return false;
    const std::string_view name = trim_trailing_dots(domain);
    if (port == tables::kMarathonQosBeaconPort && base::starts_with_ascii_icase(name, tables::kMarathonQosPrefixA)) {
        return true;
    }
    return base::starts_with_ascii_icase(name, tables::kMarathonQosPrefixB) &&
           kMarathonQosPrefixBPorts.contains(port);
}

bool is_game_app(const config::ResolvedClientConfig& config, AppName app) {
    if (!app) return false;
    // The name is lowered before an exact lookup, so the configured set must hold lower-case
    // names.
    return config.playrush_process_names.contains(base::ascii_lower(*app));
}

// Asks whether any of these executables is configured, not whether one is running or owns the
// flow. The lookup is exact, so the table's spelling must equal that in the set, whereas
// is_marathon_executable() ignores case.
bool has_marathon_process_name(const PlayrushNames& names) {
    return std::ranges::any_of(tables::MARATHON_EXECUTABLES,
                               [&names](std::string_view exe) { return names.contains(std::string(exe)); });
}

bool has_marathon_process_name(const config::ResolvedClientConfig& config) {
    return has_marathon_process_name(config.playrush_process_names);
}

bool is_marathon_executable(std::string_view app) {
    return std::ranges::any_of(tables::MARATHON_EXECUTABLES,
                               [app](std::string_view exe) { return base::ascii_iequals(app, exe); });
}

// Takes no application name: once the setting is on and the process is configured, a flow from any
// program qualifies by destination. An IPv4 target needs both a listed port and a listed prefix.
bool is_marathon_realtime_target(const config::ResolvedClientConfig& config, const TargetAddr& target,
                                 std::uint16_t port) {
    if (!config.native_udp_game_realtime_enabled || !has_marathon_process_name(config)) return false;
    switch (target.kind()) {
        case TargetAddr::Kind::Ipv4:
            return kMarathonRealtimePorts.contains(port) &&
                   in_any_block(target.as_ipv4(), tables::MARATHON_REALTIME_PREFIXES);
        case TargetAddr::Kind::Domain: return is_marathon_qos_host(target.as_domain(), port);
        case TargetAddr::Kind::Ipv6: return false;
    }
    return false;
}

// One match is enough. A configured game application makes each of its targets realtime, whatever
// the address or port, and the other two tests cover flows whose owner is unknown.
bool is_game_realtime_target(const config::ResolvedClientConfig& config, AppName app, const TargetAddr& target,
                             std::uint16_t port) {
    return is_game_app(config, app) || is_marathon_realtime_target(config, target, port) ||
           is_epic_or_steam_game_target(target, port);
}

// ---- Datagram classifications ----

bool is_realtime_udp_target(const TargetAddr& target, std::uint16_t port, Payload payload, bool realtime_enabled) {
    // The port alone decides here, before the target or payload is looked at.
    if (kDiscordVoicePorts.contains(port)) return true;
    if (target.is_domain() && is_discord_target_domain(target.as_domain())) return true;
    if (is_stun_message(payload) || is_discord_ip_discovery(payload)) return true;
    if (port == 443 && is_dtls_record(payload)) return true;
    // Only this last test depends on the setting; the voice, STUN and DTLS matches above hold with
    // it off.
    return realtime_enabled && is_epic_or_steam_game_target(target, port);
}

// True for what remains on port 443 once Discord domains, STUN and DTLS are taken out. The payload
// is not checked for being QUIC, so an empty datagram counts as generic too.
bool is_generic_udp443(bool block_udp_443_quic, const TargetAddr& target, std::uint16_t port, Payload payload) {
    if (!block_udp_443_quic || port != 443) return false;
    if (target.is_domain() && is_discord_target_domain(target.as_domain())) return false;
    return !is_stun_or_dtls(payload);
}

bool is_flow_relay_activity(const TargetAddr& target, std::uint16_t port, Payload payload) {
    const bool relay_port = kRelayPorts.contains(port) || port >= tables::kFlowRelayHighPortsFrom;
    if (relay_port) {
        // On a relay port the domain is enough and the payload may be anything. Other targets
        // there need a STUN or DTLS payload.
        if (target.is_domain() && (is_epic_domain(target.as_domain()) || is_steam_domain(target.as_domain()))) {
            return true;
        }
        if (is_stun_or_dtls(payload)) return true;
    }
    // Port 443 counts by payload even when it is not among the relay ports, so an Epic or Steam
    // name alone does not qualify it through this line.
    return port == 443 && is_stun_or_dtls(payload);
}

// Wider than is_flow_relay_activity() in that a relay port is enough by itself and STUN counts on
// any port, but narrower in that DTLS off the relay ports counts only on 443.
bool is_dispatch_relay_activity(bool dst_is_ipv6, std::uint16_t port, Payload payload) {
    if (dst_is_ipv6) return false;
    return kRelayPorts.contains(port) || is_stun_message(payload) || is_discord_ip_discovery(payload) ||
           (port == 443 && is_dtls_record(payload));
}

bool is_game_p2p_candidate(const base::SocketAddr& dst, Payload payload) {
    if (!dst.ip.is_v4()) return false;
    const base::Ipv4Addr addr = dst.ip.v4();
    // A fake address stands for a name and not for a real peer, so it is excluded along with the
    // private ranges.
    if (!is_public_ipv4(addr) || dns::FakeIpPool::in_fake_range(addr)) return false;
    // Relay traffic is sorted out before the size test, which it could otherwise pass. The literal
    // false is correct because IPv6 has already returned.
    if (is_dispatch_relay_activity(false, dst.port, payload)) return false;
    // Both size bounds are inclusive: 48 bytes pass on any port that gets this far, while 47 bytes
    // need a game server port.
    return (payload.size() >= 48 && payload.size() <= 256) || is_stun_message(payload) ||
           GAME_SERVER_PORTS.contains(dst.port);
}

}  // namespace client::game
