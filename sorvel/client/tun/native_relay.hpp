#pragma once
// The native UDP relay loop: one captured UDP flow carried over the side channel, a UDP
// socket of its own connected to the upstream's server, on which every datagram is one
// sealed association datagram.
//
// One task waits on five sources at once without taking anything (the flow's queue, the
// native socket, the direct-OK channel of the game peer-to-peer watcher and its summary
// timer, the keepalive timer); the ready one is then taken without waiting and handled
// to its end before the next wait. Each pass starts looking at a random source so that
// none starves. The game peer-to-peer watcher relies on this: its calls never overlap.
// The loop runs on a strand (rt::spawn gives one); started on any other executor it moves
// itself onto a fresh strand of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "dns/fake_ip_pool.hpp"
#include "routing/rule_set.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/tun/direct_game.hpp"
#include "sorvel/client/tun/native_packet.hpp"
#include "sorvel/client/tun/p2p_hooks.hpp"
#include "sorvel/client/tun/udp_flow_inputs.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

struct NativeRelayTiming {
    // The keepalive timer's period, and the silence on the native socket after which it
    // sends an empty datagram.
    base::Nanos keepalive = std::chrono::seconds(15);
    base::Nanos summary = std::chrono::seconds(15);  // the watcher's summary timer
    base::Nanos idle = std::chrono::seconds(180);     // no datagram either way: the flow ends
    base::Nanos game_idle = std::chrono::seconds(240);
    // A game source whose relay stayed this long silent while it kept sending is warned about.
    base::Nanos dead_path = std::chrono::seconds(10);
};

// A game source with this many further datagrams queued keeps only the newest.
inline constexpr std::size_t kNativeBacklogCut = 33;
// Game-source datagrams up to this size can be sent twice on the same path.
inline constexpr std::size_t kNativeDuplicateMaxPayload = 512;
// Entries of each reply-source map; past it the least recently used goes first.
inline constexpr std::size_t kNativeReplySourceCapacity = 4096;

// The flow as the flow task hands it over, after it chose the native path for the first
// datagram and derived the key.
struct NativeRelayParams {
    UdpFlowInputs flow;  // its queue holds the flow's later datagrams
    tun_win::TunUdpDatagram first;
    base::SocketAddr upstream_addr;  // the upstream server's first IPv4 address and port
    std::unique_ptr<NativeUdpCipher> cipher;
    std::string upstream_id;            // the upstream the flow's route decision chose
    std::optional<std::string> app;     // lower-case process name
    base::TargetAddr target;            // the first datagram's target after fake-IP mapping
    std::uint16_t port = 0;
    base::SocketAddr orig_dst;          // where the application sent it (a fake IP stays one)
    base::SocketAddr app_addr;          // the application's own end
    // Takes one more socket place of the flow's own (for its fallback socket); empty where
    // the flow's sockets are not counted.
    std::function<rt::Task<std::optional<DescriptorBudget::Place>>()> take_place;
};

// What the loop shares with the rest of TUN mode. `direct.tun_tx` is the adapter's
// transmit channel for every reply the flow writes; `direct.gateway` the physical gateway.
struct NativeRelayEnv {
    DirectGameEnv direct;
    P2pHooksFactory p2p = native_only_p2p_hooks;
    NativeRelayTiming timing{};
    std::size_t reply_source_capacity = kNativeReplySourceCapacity;
};

// A fresh association id from the process-wide counter (first 1, never 0).
std::uint32_t next_native_assoc_id();

// Runs the flow until its queue closes, it has been idle for the idle time, its first
// datagram is dropped as oversized or a reply cannot be handed to the adapter (success),
// or until the socket cannot be set up, a datagram cannot be sealed or sent, or a
// receive fails (the error the flow task prints).
rt::Task<std::expected<void, base::BoxError>> native_udp_relay_loop(NativeRelayParams params, NativeRelayEnv env);

}  // namespace client::tun
