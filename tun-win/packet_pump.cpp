#include "tun-win/packet_pump.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rt/first_ready.hpp"
#include "rt/loops.hpp"
#include "rt/time.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/tcp_endpoint.hpp"

namespace tun_win {

namespace {


std::uint32_t wall_micros_low32() {
    const auto since_epoch = base::wall_now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros));
}

// The pump's private state; one task touches it. The endpoints run on other threads (each
// on a strand of its own, the connections spread over the runtime's loops), so they meet
// the pump only through channels: segments in through each connection's own queue,
// packets out through the one outbound channel, and the `open` flag they publish. The
// queues' charges against their bounds are atomic counts that the endpoints give back as
// they take segments; nothing else here is shared with them, and the pump never waits on
// an endpoint, so a busy connection delays others only by the packets it puts into the
// outbound queue.
struct Pump {
    TunPumpEnv env;
    std::uint16_t local_mss;
    PacketSender outbound_tx;
    rt::Receiver<TunPacket> outbound_rx;
    TunTcpTable tcp;
    UdpFlowTable udp;
    UdpIngressEnv udp_env;

    Pump(TunPumpEnv e, std::uint16_t mtu)
        : env(std::move(e)),
          local_mss(local_mss_for(mtu)),
          udp_env{env.executor, env.clock, env.counters, env.err} {
        auto [tx, rx] = rt::Channel<TunPacket>::bounded(kPumpOutboundCapacity);
        outbound_tx = std::move(tx);
        outbound_rx = std::move(rx);
    }

    void sweep() { sweep_tun_tables(udp, tcp, env.clock.now(), env.timing.udp_idle); }

    rt::Task<void> forward_outbound(TunPacket first, PacketSender& tun_tx) {
        co_await send_tun_packet(tun_tx, std::move(first));
        for (std::size_t n = 1; n < kPumpOutboundBatch; ++n) {
            auto more = outbound_rx.try_recv();
            if (!more) break;
            co_await send_tun_packet(tun_tx, std::move(*more));
        }
    }

    rt::Task<void> new_connection(const TunPacket& packet, const Ipv4Packet& ip, const TcpSegmentView& seg,
                                  const FlowKey& key, TunAcceptSender& accept) {
        std::optional<std::uint32_t> resent_isn;
        if (auto it = tcp.find(key); it != tcp.end()) {
            // An open connection keeps its key: the SYN is another process's guess or a
            // stale copy, and the endpoint answers it with a challenge ACK. One still in its
            // handshake (its SYN-ACK may have been lost), closing or ended gives way, so an
            // application may reuse its port at once.
            // A full queue drops the SYN as it would any segment: the connection stays.
            if (it->second.open && it->second.open->load() &&
                offer(it->second.segments, TcpSegment::of(packet, seg)) != SegmentOffer::Closed)
                co_return;
            if (it->second.syn_seq == seg.seq) resent_isn = it->second.isn;
            tcp.erase(it);  // closes the old connection's segment channel
        }
        const std::uint32_t isn =
            resent_isn ? *resent_isn
                       : tcp_initial_sequence(wall_micros_low32(), ip.source, seg.src_port, ip.destination, seg.dst_port);
        const auto params = params_from_syn(ip.source, ip.destination, seg, ip.payload, local_mss, isn);
        auto [seg_tx, seg_rx] = make_segment_queue(env.segment_budget);
        auto endpoint = make_tcp_endpoint(params, outbound_tx, std::move(seg_rx), env.timing.tcp);
        // While the accept loop is behind, the pump reads and forwards nothing.
        if (co_await accept.send(std::move(endpoint.stream)) != rt::SendResult::Ok) co_return;
        tcp.emplace(key, TunTcpEntry{std::move(seg_tx), seg.seq, isn, std::move(endpoint.open)});
        rt::spawn(env.endpoint_executor(env.executor), std::move(endpoint.task));
    }

    rt::Task<void> captured(const TunPacket& packet, TunPumpInputs& in) {
        const auto ip = parse_ipv4_packet(packet.bytes());
        if (!ip) co_return;
        if (ip->protocol == kProtocolUdp) {
            dispatch_udp_ingress(ip->source, ip->destination, ip->payload, udp, outbound_tx, in.udp_ingress,
                                 udp_env);
            co_return;
        }
        const auto seg = parse_tcp_segment(ip->payload);
        if (!seg) co_return;
        const FlowKey key{ip->source, seg->src_port, ip->destination, seg->dst_port};
        if ((seg->flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
            co_await new_connection(packet, *ip, *seg, key, in.accept);
            co_return;
        }
        // An RST goes to its endpoint like any segment: only the endpoint knows whether its
        // sequence number is the one that ends the connection. The entry goes once the
        // endpoint has ended.
        const auto it = tcp.find(key);
        if (it == tcp.end()) co_return;  // never answered: the application's stack gives up alone
        // The segment's payload stays in its packet until the reader takes it.
        if (offer(it->second.segments, TcpSegment::of(packet, *seg)) == SegmentOffer::Closed) tcp.erase(it);
    }

    // Hands `segment` to its connection's queue without waiting; a drop at a bound writes a
    // throttled line, since a flood would otherwise write one per segment.
    SegmentOffer offer(TcpSegmentSender& segments, TcpSegment segment) {
        const SegmentOffer result = segments.offer(std::move(segment));
        if (result == SegmentOffer::ConnectionFull) {
            udp_env.diag->log_throttled("tun_tcp_segments_full",
                                        "tun-tcp: segment queue full, segment dropped: connection at its bound");
        } else if (result == SegmentOffer::TotalFull) {
            udp_env.diag->log_throttled("tun_tcp_segments_total_full",
                                        "tun-tcp: segment queue full, segment dropped: all connections at their bound");
        }
        return result;
    }
};

}  // namespace

void sweep_tun_tables(UdpFlowTable& udp, TunTcpTable& tcp, base::MonoTime now, base::Nanos udp_idle) {
    udp.erase_if([&](const auto& kv) {
        return now - kv.second.last_activity >= udp_idle || kv.second.reply.is_closed();
    });
    std::erase_if(tcp, [](const auto& kv) { return kv.second.segments.is_closed(); });
}

rt::Executor tcp_endpoint_executor(const rt::Executor& pump) { return rt::detail::new_strand(rt::next_loop(pump)); }

std::uint16_t local_mss_for(std::uint16_t mtu) {
    const std::uint16_t less_headers = mtu >= 40 ? static_cast<std::uint16_t>(mtu - 40) : 0;
    return std::max<std::uint16_t>(less_headers, 536);
}

std::uint32_t tcp_initial_sequence(std::uint32_t micros, base::Ipv4Addr app_ip, std::uint16_t app_port,
                                   base::Ipv4Addr remote_ip, std::uint16_t remote_port) {
    const std::uint32_t a = (micros ^ app_ip.to_u32()) * 0x9E3779B1u;
    const std::uint32_t b = (a ^ (std::uint32_t{app_port} + std::uint32_t{remote_port} * 65536u)) * 0x85EBCA77u;
    return (b ^ remote_ip.to_u32()) * 0xC2B2AE3Du;
}

rt::Task<void> tun_packet_pump(TunPumpInputs in, TunPumpEnv env) {
    {
        auto pump = std::make_unique<Pump>(std::move(env), in.mtu);
        // Only the pump reads the adapter's packets, so it holds the receiver for its life.
        auto rx_guard = co_await in.io->rx.lock();
        rt::Receiver<TunPacket>& tun_rx = *rx_guard;
        PacketSender& tun_tx = in.io->tx;
        base::MonoTime next_sweep = base::system_clock().now();
        // Fixed priority: outbound, then one captured packet, then the sweep. Parking
        // happens only when neither channel has anything, and consumes nothing.
        rt::FirstReady ready(rt::Fairness::Priority);
        rt::ChannelSource outbound(pump->outbound_rx);
        rt::ChannelSource captured(tun_rx);
        rt::TimerSource sweep(next_sweep);
        for (bool open = true; open;) {
            switch (co_await ready.next(outbound, captured, sweep)) {
                case 0: {
                    // The pump holds a sender of its own, so this channel never ends.
                    auto out = outbound.take_item();
                    if (out) co_await pump->forward_outbound(std::move(*out), tun_tx);
                    break;
                }
                case 1: {
                    auto packet = captured.take_item();
                    if (packet) {
                        co_await pump->captured(*packet, in);
                    } else {
                        open = false;
                    }
                    break;
                }
                default:
                    pump->sweep();
                    next_sweep = rt::deadline_after(pump->env.timing.sweep_every);
                    break;
            }
        }
        // The end, in this order: the UDP flows, the TCP table, the outbound channel,
        // then the ingress and accept senders and the adapter's channels.
        pump->udp.clear();
        pump->tcp.clear();
        pump.reset();
        in.udp_ingress.reset();
        in.accept.reset();
        rx_guard.release();
        in.io.reset();
    }
    if (in.routes) {
        co_await in.routes->teardown();
        in.routes.reset();
    }
    in.session.reset();
    in.reader = TunThread();
    in.writer = TunThread();
}

}  // namespace tun_win
