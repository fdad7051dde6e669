#pragma once
// Every built-in fact about the game and voice services in one place: domain lists,
// address blocks, ports and executable names. Nothing here is configurable; a service
// that moves its servers is followed by editing this file alone.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/net.hpp"

namespace client::game {

// An inclusive range of ports.
struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
};

// A set of ports written as ranges; a single port is a range of one.
class PortSet {
public:
    constexpr explicit PortSet(std::span<const PortRange> ranges) : ranges_(ranges) {}
    constexpr bool contains(std::uint16_t port) const {
        for (const PortRange& r : ranges_) {
            if (port >= r.first && port <= r.last) return true;
        }
        return false;
    }
    constexpr std::span<const PortRange> ranges() const { return ranges_; }

private:
    std::span<const PortRange> ranges_;
};

// An IPv4 network given by its leading octets; `text` is its dotted network address,
// "/", prefix length.
struct Ipv4Block {
    std::array<std::uint8_t, 4> network;
    std::uint8_t prefix_len;
    std::string_view text;

    constexpr bool contains(base::Ipv4Addr a) const {
        const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
        return (a.to_u32() & mask) == (base::Ipv4Addr{network}.to_u32() & mask);
    }
};

namespace tables {

// ---- Domain suffixes (lower case, no leading dot) ----

inline constexpr std::array<std::string_view, 6> STEAM_DOMAINS = {
    "steampowered.com", "steamcommunity.com", "steamcontent.com",
    "steamserver.net",  "steamstatic.com",    "valvesoftware.com",
};

inline constexpr std::array<std::string_view, 2> EPIC_DOMAINS = {
    "epicgames.com",
    "epicgames.dev",
};

inline constexpr std::array<std::string_view, 16> DISCORD_DOMAINS = {
    "discord.com",    "discordapp.com", "discordapp.net", "discord.gg",
    "discord.media",  "discord.co",     "discord.app",    "discord.dev",
    "discord.gift",   "discord.gifts",  "discord.new",    "discord.store",
    "discord.tools",  "discordcdn.com", "discordstatus.com", "dis.gd",
};

// ---- Address blocks ----

// Valve's relay network (Steam Datagram Relay and the game coordinators behind it).
inline constexpr std::array<Ipv4Block, 7> VALVE_RELAY_BLOCKS = {{
    {{155, 133, 0, 0}, 16, "155.133.0.0/16"},
    {{162, 254, 192, 0}, 21, "162.254.192.0/21"},
    {{146, 66, 152, 0}, 21, "146.66.152.0/21"},
    {{185, 25, 180, 0}, 22, "185.25.180.0/22"},
    {{208, 78, 164, 0}, 22, "208.78.164.0/22"},
    {{103, 28, 54, 0}, 23, "103.28.54.0/23"},
    {{205, 196, 6, 0}, 24, "205.196.6.0/24"},
}};

// Marathon's realtime game servers; they serve the realtime ports below.
inline constexpr std::array<Ipv4Block, 2> MARATHON_REALTIME_PREFIXES = {{
    {{35, 217, 0, 0}, 16, "35.217.0.0/16"},
    {{104, 29, 0, 0}, 16, "104.29.0.0/16"},
}};

// Private, loopback, shared (CGNAT), link-local, multicast and the unspecified and
// limited-broadcast addresses. Everything outside is public.
inline constexpr std::array<Ipv4Block, 9> PRIVATE_OR_LOCAL_IPV4 = {{
    {{0, 0, 0, 0}, 32, "0.0.0.0/32"},
    {{10, 0, 0, 0}, 8, "10.0.0.0/8"},
    {{127, 0, 0, 0}, 8, "127.0.0.0/8"},
    {{100, 64, 0, 0}, 10, "100.64.0.0/10"},
    {{172, 16, 0, 0}, 12, "172.16.0.0/12"},
    {{192, 168, 0, 0}, 16, "192.168.0.0/16"},
    {{169, 254, 0, 0}, 16, "169.254.0.0/16"},
    {{224, 0, 0, 0}, 4, "224.0.0.0/4"},
    {{255, 255, 255, 255}, 32, "255.255.255.255/32"},
}};

// Domain names under these suffixes are home-network names, never public targets.
inline constexpr std::array<std::string_view, 3> LOCAL_NAME_SUFFIXES = {".local", ".lan", ".home"};

// ---- Marathon ----

// The game's quality-of-service beacons: hosts under the cloud provider's application
// domain whose names begin with one of the two prefixes.
inline constexpr std::string_view kMarathonQosDomain = "cloudapp.azure.com";
inline constexpr std::string_view kMarathonQosPrefixA = "qos-server.";  // with port 3075
inline constexpr std::string_view kMarathonQosPrefixB = "qosping-";     // with ports 30000-31999
static_assert(kMarathonQosPrefixA.size() == 11 && kMarathonQosPrefixA.back() == '.');
static_assert(kMarathonQosPrefixB.size() == 8 && kMarathonQosPrefixB.back() == '-');

inline constexpr std::array<std::string_view, 3> MARATHON_EXECUTABLES = {
    "marathon-win64-shipping.exe",
    "marathoneac.exe",
    "marathon.exe",
};

inline constexpr std::uint16_t kMarathonQosBeaconPort = 3075;

// ---- Port ranges ----

inline constexpr PortRange kGameServerPortRanges[] = {
    {3074, 3074}, {4950, 4950}, {4955, 4955}, {6672, 6673}, {7777, 7784},
    {7790, 7790}, {15000, 15050}, {27000, 27200},
};
inline constexpr PortRange kSteamPortRanges[] = {{27000, 27200}};
inline constexpr PortRange kLocalDiscoveryPortRanges[] = {
    {137, 139}, {1900, 1900}, {3702, 3702}, {5353, 5353}, {5355, 5355}, {27036, 27036},
};
inline constexpr PortRange kRelayPortRanges[] = {
    {3478, 3481}, {5349, 5349}, {7790, 7790}, {8443, 8443}, {15000, 15000}, {19294, 19344}, {27000, 27200},
};
inline constexpr PortRange kDiscordVoicePortRanges[] = {
    {2053, 2053}, {2083, 2083}, {3478, 3481}, {5349, 5349}, {8443, 8443}, {19294, 19344},
};
inline constexpr PortRange kMarathonQosPortRanges[] = {{3075, 3075}, {30000, 31999}};
inline constexpr PortRange kMarathonQosPrefixBPortRanges[] = {{30000, 31999}};
inline constexpr PortRange kMarathonRealtimePortRanges[] = {{50001, 50004}};
// The UDP dispatcher's game and relay ports: a datagram to one of them shares its socket's
// one flow whatever the destination. Not GAME_SERVER_PORTS: 5349 and 8443 are in, 15001-15050
// are not.
inline constexpr PortRange kDispatchGamePortRanges[] = {
    {3074, 3074}, {3478, 3481}, {4950, 4950},   {4955, 4955},   {5349, 5349},   {6672, 6673},   {7777, 7784},
    {7790, 7790}, {8443, 8443}, {15000, 15000}, {19300, 19399}, {27000, 27200}, {50000, 65535},
};

// Relay activity inside a native flow also counts every port from here up.
inline constexpr std::uint16_t kFlowRelayHighPortsFrom = 50000;

}  // namespace tables

inline constexpr PortSet GAME_SERVER_PORTS{tables::kGameServerPortRanges};
inline constexpr PortSet kSteamPorts{tables::kSteamPortRanges};
inline constexpr PortSet LOCAL_DISCOVERY_PORTS{tables::kLocalDiscoveryPortRanges};
inline constexpr PortSet kRelayPorts{tables::kRelayPortRanges};
inline constexpr PortSet kDiscordVoicePorts{tables::kDiscordVoicePortRanges};
inline constexpr PortSet kMarathonQosPorts{tables::kMarathonQosPortRanges};
inline constexpr PortSet kMarathonQosPrefixBPorts{tables::kMarathonQosPrefixBPortRanges};
inline constexpr PortSet kMarathonRealtimePorts{tables::kMarathonRealtimePortRanges};
inline constexpr PortSet DISPATCH_GAME_PORTS{tables::kDispatchGamePortRanges};

}  // namespace client::game
