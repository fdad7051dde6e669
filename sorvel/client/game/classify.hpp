#pragma once
// Pure tests that recognise the traffic of known game and voice services: by domain,
// address block, port, executable name and the first bytes of a datagram. None keeps
// state, takes a lock or writes a line, so every UDP path may call them per datagram.
// The data they consult lives in game/tables.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/target_addr.hpp"
#include "base/net.hpp"
#include "config/resolved.hpp"
#include "sorvel/client/game/tables.hpp"

namespace client::game {

using Payload = std::span<const std::uint8_t>;
// An application's process name as the process lookup gives it (any case), or none.
using AppName = std::optional<std::string_view>;
// The configuration's playrush process names: trimmed, lower-case, non-empty.
using PlayrushNames = std::unordered_set<std::string>;

// ---- Text tests ----

// The name, without its trailing dots and ignoring ASCII case, is `entry` or lies under
// it. `entry` is lower case without a leading dot; an empty name matches nothing.
bool domain_matches_suffix(std::string_view name, std::string_view entry);

// The text of the Valve relay block holding the address ("155.133.0.0/16"), or none.
std::optional<std::string_view> valve_relay_cidr(base::Ipv4Addr addr);

// ---- Payload tests ----

bool is_stun_message(Payload payload);
bool is_dtls_record(Payload payload);
bool is_discord_ip_discovery(Payload payload);
// A RakNet offline message or a Source-engine server query.
bool is_game_handshake_datagram(Payload payload);

// ---- Address and target tests ----

bool is_private_or_local_ipv4(base::Ipv4Addr addr);
bool is_private_or_local_ipv4(const base::TargetAddr& target);
bool is_public_target(const base::TargetAddr& target);
bool is_public_direct_udp_peer(const base::SocketAddr& peer);
bool is_marathon_qos_peer(const base::SocketAddr& peer);
bool is_game_port_target(const base::TargetAddr& target, std::uint16_t port);

// ---- Service tests ----

bool is_steam_domain(std::string_view name);
bool is_epic_domain(std::string_view name);
bool is_discord_target_domain(std::string_view name);
bool is_discord_process(AppName app);
bool is_steam_game_target(const base::TargetAddr& target, std::uint16_t port);
bool is_epic_or_steam_game_target(const base::TargetAddr& target, std::uint16_t port);
bool is_marathon_qos_host(std::string_view domain, std::uint16_t port);
bool is_game_app(const config::ResolvedClientConfig& config, AppName app);
bool has_marathon_process_name(const PlayrushNames& playrush_process_names);
bool has_marathon_process_name(const config::ResolvedClientConfig& config);
// The application name, ASCII-lower-cased, is one of Marathon's executables.
bool is_marathon_executable(std::string_view app);
bool is_marathon_realtime_target(const config::ResolvedClientConfig& config, const base::TargetAddr& target,
                                 std::uint16_t port);
bool is_game_realtime_target(const config::ResolvedClientConfig& config, AppName app,
                             const base::TargetAddr& target, std::uint16_t port);

// ---- Datagram classifications ----

// Voice or game traffic that must keep low latency. `realtime_enabled` is the
// configuration's native_udp_game_realtime_enabled.
bool is_realtime_udp_target(const base::TargetAddr& target, std::uint16_t port, Payload payload,
                            bool realtime_enabled);
// Plain UDP to port 443 (QUIC) that the caller drops so the application falls back to
// TCP; only when the flag is on.
bool is_generic_udp443(bool block_udp_443_quic, const base::TargetAddr& target, std::uint16_t port,
                       Payload payload);
// TURN or STUN relay traffic seen inside a native flow.
bool is_flow_relay_activity(const base::TargetAddr& target, std::uint16_t port, Payload payload);
// The same kind of test on a captured datagram's raw destination.
bool is_dispatch_relay_activity(bool dst_is_ipv6, std::uint16_t port, Payload payload);
// The raw destination may be a peer-to-peer game peer.
bool is_game_p2p_candidate(const base::SocketAddr& dst, Payload payload);

}  // namespace client::game
