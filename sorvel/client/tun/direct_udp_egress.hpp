#pragma once
// The direct path of a captured UDP flow: every datagram of the flow leaves through one
// UDP socket of its own toward the real destination, outside the tunnel, and the replies
// of the peers it sent to come back into the adapter as if from the address the
// application wrote to (a fake IP stays the source the application expects).
//
// Later datagrams are routed again one by one: a flow that went direct never moves into
// the tunnel, and only targets that may go direct are sent. Each peer address gets the
// route that carries it past the adapter's half-default routes (a lease, shared with
// other flows); a peer the system would send into the adapter also gets the physical
// interface on each of its datagrams.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "dns/client.hpp"
#include "dns/fake_ip_pool.hpp"
#include "routing/rule_set.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/tun/direct_udp.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

struct DirectUdpEgressTiming {
    // The flow ends this long after the last datagram of the application or reply of a
    // known peer.
    base::Nanos idle = std::chrono::seconds(60);
};

// Peers one flow remembers (replies it maps, addresses it holds routes for); past this
// the least recently used is forgotten, with its route lease.
inline constexpr std::size_t kDirectUdpPeerCapacity = 4096;

// The flow's first datagram, as the flow task mapped it.
struct DirectUdpFirstDatagram {
    std::vector<std::uint8_t> payload;
    base::TargetAddr target;    // after fake-IP mapping
    std::uint16_t port = 0;
    base::SocketAddr orig_dst;  // where the application sent it (a fake IP stays one)
    base::SocketAddr app_addr;  // the application's own end
    // The flow's activity stamp (the system clock's nanoseconds), moved on by every reply
    // of a known peer; null where nobody reads it.
    std::shared_ptr<std::atomic<base::Nanos::rep>> activity;
};

// What the loop shares with the rest of TUN mode.
struct DirectUdpEgressEnv {
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<const ::routing::RuleSet> routing;
    std::shared_ptr<const pools::UpstreamPools> pools;
    std::shared_ptr<const dns::FakeIpPool> fake_ips;
    std::shared_ptr<DirectRouteLeases> leases;
    std::optional<base::Ipv4Addr> gateway;       // the physical default gateway
    std::optional<AdapterSubnet> adapter;        // the adapter's own network
    std::optional<PhysicalInterface> physical;   // the interface that reaches the gateway
    std::vector<base::SocketAddr> dns_servers;   // for domain targets (the direct resolvers)
    dns::UdpSocketHook dns_socket_hook;          // keeps those queries off the adapter
    dns::DnsClientTiming dns_timing{};
    tun_win::PacketSender tun_tx;                // replies into the adapter
    DirectUdpEgressTiming timing{};
    std::size_t peer_capacity = kDirectUdpPeerCapacity;
    // Replies longer than this are dropped whole rather than cut; tests shrink it.
    std::size_t receive_buffer = kUdpReplyBufferSize;
    diag::TransportCounters* counters = &diag::transport_counters();
    diag::Diag* diag = &diag::process_diag();    // the throttled lines
    diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); };
};

// Runs the direct path of one flow until it has been idle for the idle time, its queue
// closes, or the adapter side is gone (success), or until a fatal error: the first
// target cannot be resolved, bound or sent to, or the socket fails to receive (the error
// text). The flow's socket closes and its leases are given back when it ends.
rt::Task<std::expected<void, std::string>> direct_udp_egress_loop(DirectUdpFirstDatagram first,
                                                                   std::optional<std::string> app,
                                                                   rt::Receiver<tun_win::TunUdpDatagram> queue,
                                                                   DirectUdpEgressEnv env);

}  // namespace client::tun
