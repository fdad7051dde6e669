// The TUN packet readers. The first two input bytes are the local MSS, the rest a packet
// as the adapter hands it over. An accepted packet must hold its payload inside its total
// length. A TCP segment must come back field for field (and with the SYN options read from
// it) from a segment built of its fields, with sound checksums. A UDP datagram that the
// ingress step hands on must carry the bytes its length field covers, and a reply through
// its flow must come out as a packet that reads back the other way round.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/udp_ingress.hpp"

namespace {

using namespace tun_win;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

void require(bool ok) {
    if (!ok) std::abort();
}

bool inside(Span part, Span whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The IPv4 header and the transport checksum of a built packet both verify.
void checksums_verify(Span packet, std::uint8_t protocol) {
    require(internet_checksum(packet.first(kIpv4HeaderLen)) == 0);
    const Span l4 = packet.subspan(kIpv4HeaderLen);
    const auto ip = parse_ipv4_packet(packet);
    require(ip.has_value());
    require(internet_checksum(l4, pseudo_header_sum(ip->source, ip->destination, protocol,
                                                    static_cast<std::uint16_t>(l4.size()))) == 0);
}

void tcp(const Ipv4Packet& ip, std::uint16_t local_mss) {
    const auto seg = parse_tcp_segment(ip.payload);
    if (!seg) return;
    require(seg->header_len >= kTcpHeaderLen && seg->header_len <= ip.payload.size() && seg->header_len % 4 == 0);
    require(seg->payload.data() == ip.payload.data() + seg->header_len &&
            seg->payload.size() == ip.payload.size() - seg->header_len);
    const SynOptions syn = read_syn_options(ip.payload, seg->header_len, local_mss);
    require(syn.mss <= local_mss && syn.window_shift <= 8);
    if (ip.payload.size() + kIpv4HeaderLen + 8 > 65535) return;

    const Bytes built = build_tcp_segment(ip.source, seg->src_port, ip.destination, seg->dst_port, seg->seq, seg->ack,
                                          seg->flags, seg->window, seg->payload, syn.mss, syn.window_shift);
    checksums_verify(built, kProtocolTcp);
    const auto ip2 = parse_ipv4_packet(built);
    require(ip2 && ip2->protocol == kProtocolTcp && ip2->source == ip.source && ip2->destination == ip.destination);
    const auto seg2 = parse_tcp_segment(ip2->payload);
    require(seg2 && seg2->src_port == seg->src_port && seg2->dst_port == seg->dst_port && seg2->seq == seg->seq &&
            seg2->ack == seg->ack && seg2->flags == seg->flags && seg2->window == seg->window);
    require(std::equal(seg2->payload.begin(), seg2->payload.end(), seg->payload.begin(), seg->payload.end()));
    require(read_syn_options(ip2->payload, seg2->header_len, 65535) == syn);

    const Bytes bare = build_tcp_segment(ip.source, seg->src_port, ip.destination, seg->dst_port, seg->seq, seg->ack,
                                         seg->flags, seg->window, seg->payload, std::nullopt, std::nullopt);
    const auto ip3 = parse_ipv4_packet(bare);
    require(ip3.has_value());
    const auto seg3 = parse_tcp_segment(ip3->payload);
    require(seg3 && seg3->header_len == kTcpHeaderLen);
    require(read_syn_options(ip3->payload, seg3->header_len, local_mss) == (SynOptions{local_mss, 0}));
}

void udp(const Ipv4Packet& ip) {
    rt::LocalRuntime lrt;
    auto [out_tx, out_rx] = rt::Channel<TunPacket>::bounded(4);
    auto [in_tx, in_rx] = rt::Channel<TunUdpDatagram>::bounded(4);
    base::FakeClock clock;
    diag::TransportCounters counters;
    UdpIngressEnv env{lrt.executor(), clock, counters, [](std::string_view) {}};
    UdpFlowTable flows;
    dispatch_udp_ingress(ip.source, ip.destination, ip.payload, flows, out_tx, in_tx, env);

    auto got = in_rx.try_recv();
    if (got) {
        require(ip.payload.size() >= kUdpHeaderLen);
        const std::size_t udp_len = (std::size_t{ip.payload[4]} << 8) | ip.payload[5];
        require(udp_len >= kUdpHeaderLen && udp_len <= ip.payload.size());
        require(got->payload.size() == udp_len - kUdpHeaderLen &&
                std::equal(got->payload.begin(), got->payload.end(), ip.payload.begin() + kUdpHeaderLen));
        require(got->source.ip == base::IpAddr(ip.source) && got->destination.ip == base::IpAddr(ip.destination));
        require(got->source.port == ((ip.payload[0] << 8) | ip.payload[1]));
        require(got->destination.port == ((ip.payload[2] << 8) | ip.payload[3]));
        require(flows.size() == 1);

        // The reply leaves as a packet from the remote end back to the application.
        require(got->reply.try_send(got->payload) == rt::SendResult::Ok);
        std::optional<TunPacket> reply;
        for (int i = 0; i < 100 && !reply; ++i) {
            lrt.context().restart();
            lrt.context().poll();
            if (auto p = out_rx.try_recv()) reply = std::move(*p);
        }
        require(reply.has_value());
        checksums_verify(reply->bytes(), kProtocolUdp);
        const auto back = parse_ipv4_packet(reply->bytes());
        require(back && back->protocol == kProtocolUdp && back->source == ip.destination &&
                back->destination == ip.source);
        const Span p = back->payload;
        require(p.size() == kUdpHeaderLen + got->payload.size());
        require(((p[0] << 8) | p[1]) == got->destination.port && ((p[2] << 8) | p[3]) == got->source.port);
        require(std::equal(p.begin() + kUdpHeaderLen, p.end(), got->payload.begin(), got->payload.end()));
    }
    got = std::unexpected(rt::RecvError::Empty);  // the flow's reply sender goes first
    flows.clear();
    lrt.context().restart();
    lrt.context().poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Our own MSS is never below the smallest option a SYN may carry (the pump's floor is
    // far above it); a smaller one, echoed into the rebuilt SYN, would be refused there.
    const std::uint16_t local_mss =
        std::max<std::uint16_t>(kMinSynMss, static_cast<std::uint16_t>(data[0] << 8 | data[1]));
    const Span packet(data + 2, size - 2);
    const auto ip = parse_ipv4_packet(packet);
    if (!ip) return 0;
    require(packet.size() >= kIpv4HeaderLen && (packet[0] >> 4) == 4);
    const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    require(inside(ip->payload, packet) && ip->payload.data() == packet.data() + header &&
            header + ip->payload.size() == total);
    require(ip->protocol == kProtocolTcp || ip->protocol == kProtocolUdp);
    if (ip->protocol == kProtocolTcp) {
        tcp(*ip, local_mss);
    } else {
        udp(*ip);
    }
    return 0;
}
