#pragma once
// Tests of the UDP paths read what a flow wrote into the adapter's channel as plain
// fields: the addresses and ports of the IPv4/UDP packet and its payload.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/net.hpp"
#include "tun-win/packet.hpp"

namespace client::tun::testing {

struct ReplyPacket {
    base::Ipv4Addr src;
    std::uint16_t src_port = 0;
    base::Ipv4Addr dst;
    std::uint16_t dst_port = 0;
    std::vector<std::uint8_t> payload;
};

// The packet's UDP fields, or none when it is not an IPv4/UDP packet.
inline std::optional<ReplyPacket> as_udp(const tun_win::TunPacket& packet) {
    auto ip = tun_win::parse_ipv4_packet(packet.bytes());
    if (!ip || ip->protocol != tun_win::kProtocolUdp || ip->payload.size() < 8) return std::nullopt;
    const auto& u = ip->payload;
    return ReplyPacket{ip->source, static_cast<std::uint16_t>(u[0] << 8 | u[1]), ip->destination,
                       static_cast<std::uint16_t>(u[2] << 8 | u[3]),
                       std::vector<std::uint8_t>(u.begin() + 8, u.end())};
}

}  // namespace client::tun::testing
