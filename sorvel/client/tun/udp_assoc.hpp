#pragma once
// A captured UDP flow carried through the tunnel on a UDP association: one multiplexed
// stream to the upstream (on a connection of its own for real-time traffic, on the
// shared pool otherwise) on which every datagram, either way, is one association
// datagram in one DATA frame. Replies go straight into the adapter's transmit channel
// as IPv4/UDP packets to the application, from the address it sent to.
//
// The two directions run as loops side by side on the calling task's strand; a datagram
// either way keeps the flow alive. The flow never sends FIN: it ends by dropping its
// stream, which resets it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "dns/fake_ip_pool.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/tun/descriptor_budget.hpp"
#include "sorvel/client/tun/udp_flow_inputs.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

struct UdpAssocTiming {
    // How long the flow waits for the server to confirm the association.
    base::Nanos ready_wait = std::chrono::seconds(10);
};

// Entries of each reply-source table; past it the least recently used goes first.
inline constexpr std::size_t kAssocReplySourceCapacity = 4096;

// The flow as the flow task hands it over once it chose an association for it. The relay
// opens one stream on `upstream_id` with an association request for `target`:`port`,
// sends `first_payload` once the server is ready, relays until the flow is idle for
// `idle_timeout` or the stream ends, and writes replies to `app_addr`, each from the
// address the application sent to (`orig_dst` when nothing better is known).
struct UdpAssocParams {
    UdpFlowInputs flow;                 // its queue holds the flow's later datagrams
    std::string upstream_id;            // the route decision's, or the default upstream
    bool dedicated = false;             // real-time traffic: a connection of its own, never the shared pool
    bool realtime_over_tunnel = false;  // admitted on purpose: Marathon realtime targets are not refused
    std::vector<std::uint8_t> first_payload;
    base::TargetAddr target;  // the first datagram's target (a fake IP already back to its name)
    std::uint16_t port = 0;
    base::SocketAddr orig_dst;  // where the application sent the first datagram (a fake IP stays one)
    base::SocketAddr app_addr;  // the application's own end
    base::Nanos idle_timeout = std::chrono::seconds(180);
    // The descriptor place of a dedicated connection, taken before it connects: the
    // connection keeps it until its socket is closed, which may be after the flow ends.
    DescriptorBudget::Place connection_place;
};

// What the relay shares with the rest of TUN mode; tests give their own.
struct UdpAssocEnv {
    tun_win::PacketSender tun_tx;  // the adapter's transmit channel
    UdpAssocTiming timing{};
    std::size_t reply_source_capacity = kAssocReplySourceCapacity;
    diag::TransportCounters* counters = &diag::transport_counters();
    diag::Diag* diag = &diag::process_diag();
    game::GamePolicyLog* game_log = &game::process_game_policy_log();
    diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); };
};

// One association datagram {assoc_id, target, port, payload}, encoded; nothing is sent.
std::expected<kvxtp::Bytes, kvxtp::KvxtpError> encode_flow_datagram(std::uint32_t assoc_id, base::TargetAddr target,
                                                                    std::uint16_t port,
                                                                    std::vector<std::uint8_t> payload);

// Opens the association, waits for the server's confirmation, sends the first datagram
// and relays until the flow is idle for its idle time either way, its queue closes, the
// stream ends or fails, or the adapter's channel closes. Every outcome is at most one
// line of its own. Must run on a strand (or a single-threaded runtime).
rt::Task<void> udp_association_relay(UdpAssocParams params, UdpAssocEnv env);

}  // namespace client::tun
