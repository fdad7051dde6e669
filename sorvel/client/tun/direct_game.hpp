#pragma once
// The direct sockets of a native UDP flow: datagrams the flow must not seal toward the
// relay (LAN peers, game servers, handshakes) leave on the physical interface, and
// their replies come back into the adapter as if from the address the application wrote
// to (the newest one, when the application reaches a peer under several).
//
// As on the direct egress path, a peer whose best route is the adapter (a private
// network behind the physical gateway) gets a leased route through the gateway and its
// datagrams carry the physical interface, and names are looked up on that interface.
//
// - DirectUdpFlows: one socket and one reply task per peer, reused for every datagram to
//   that peer and closed once neither side has sent for the idle time (or with the
//   flow). A domain target is resolved once per (name, port) while the flow lives.
// - GameDirectFallback: the one socket on which the game peer-to-peer watcher tries
//   public peers directly; its reply task reports every peer it heard from.
//
// Both hold their routes' lease references while their sockets live, and everything
// they spawned ends with the flow that owns them.
//
// The per-peer sockets of every flow together draw from one DescriptorBudget, well
// under the process's descriptor limit: a LAN scan or a program that sends handshakes to
// thousands of hosts closes the least recently active direct sockets instead of taking
// the descriptors that upstream connects, accepted clients and new flows need. An idle
// socket holds no receive buffer: its reply task receives into its loop's shared one
// once a datagram is queued.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "dns/client.hpp"
#include "platform/descriptor_limit.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/task_set.hpp"
#include "sorvel/client/tun/descriptor_budget.hpp"
#include "sorvel/client/tun/direct_udp.hpp"
#include "sorvel/client/tun/lru_map.hpp"
#include "tun-win/packet_channel.hpp"

namespace client::tun {

struct DirectGameTiming {
    // A per-peer socket closes when neither the flow nor the peer sent for this long.
    base::Nanos idle = std::chrono::seconds(10);
    // How long a new peer's datagram waits for a socket place at most when every place is
    // taken (the least recently active socket is being closed for it meanwhile, which
    // takes no longer than a turn of that socket's loop); past it the datagram is dropped.
    base::Nanos place_wait = std::chrono::milliseconds(500);
};

// Entries of each map these sockets keep (peers, resolved names, app-visible
// addresses, routed addresses); past it the least recently used goes first.
inline constexpr std::size_t kDirectGameMapCapacity = 4096;

struct DirectPeerSocket;

// What the direct sockets share with the rest of TUN mode.
struct DirectGameEnv {
    std::shared_ptr<DirectRouteLeases> leases;
    std::optional<base::Ipv4Addr> gateway;       // the physical default gateway
    std::optional<AdapterSubnet> adapter;        // the adapter's own network
    std::optional<PhysicalInterface> physical;   // the interface that reaches the gateway
    std::vector<base::SocketAddr> dns_servers;   // for domain targets (the direct resolvers)
    dns::UdpSocketHook dns_socket_hook;          // keeps those queries off the adapter
    dns::DnsClientTiming dns_timing{};
    tun_win::PacketSender tun_tx;                // replies into the adapter
    DirectGameTiming timing{};
    std::size_t map_capacity = kDirectGameMapCapacity;
    // Shared by every flow of the client (the copies of one env share it).
    std::shared_ptr<DescriptorBudget> sockets =
        DescriptorBudget::create(direct_socket_bound_for(platform::descriptor_limit()));
    // Takes one more of the flow's own places, for its fallback socket; empty where the
    // flow's sockets are not counted.
    std::function<rt::Task<std::optional<DescriptorBudget::Place>>()> take_flow_place;
    // Replies longer than this are dropped whole rather than cut; tests shrink it.
    std::size_t receive_buffer = kUdpReplyBufferSize;
    const base::MonotonicClock* clock = &base::system_clock();
    diag::TransportCounters* counters = &diag::transport_counters();
    diag::Diag* diag = &diag::process_diag();
    diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); };
};

// The direct sockets of one native flow, used from the flow's task only. Destroying it
// ends every reply task and closes every socket.
class DirectUdpFlows {
public:
    explicit DirectUdpFlows(DirectGameEnv env);
    ~DirectUdpFlows();
    DirectUdpFlows(const DirectUdpFlows&) = delete;
    DirectUdpFlows& operator=(const DirectUdpFlows&) = delete;

    // Sends `payload` to `target`:`port` on the peer's socket (made, with its route and
    // reply task, when the peer has none alive). An unsafe peer writes its line and is
    // not sent to (success). The error is the text the flow prints: resolution, route,
    // bind or send failures.
    rt::Task<std::expected<void, DirectUdpError>> open_direct_udp_flow(const base::TargetAddr& target,
                                                                    std::uint16_t port,
                                                                    std::span<const std::uint8_t> payload,
                                                                    base::Ipv4Addr orig_dst_addr,
                                                                    std::uint16_t orig_dst_port,
                                                                    base::SocketAddr app_addr);

    // Peers with a live socket, and whether `peer` has one. For tests.
    std::size_t live_sockets() const;
    bool has_live_socket(const base::SocketAddr& peer) const;

private:
    rt::Task<std::expected<base::SocketAddr, std::string>> resolve(const base::TargetAddr& target,
                                                                   std::uint16_t port);

    struct Peer {
        std::shared_ptr<DirectPeerSocket> socket;
        std::unique_ptr<rt::TaskSet<void>> reply_task;
    };
    std::shared_ptr<const DirectGameEnv> env_;
    LruMap<base::SocketAddr, Peer> peers_;
    // Entries whose socket was closed (idle, or to make room) are swept out once the map
    // has grown to this size, which then doubles the live ones.
    std::size_t sweep_at_ = kDirectSweepFloor;
    static constexpr std::size_t kDirectSweepFloor = 64;
    LruMap<std::pair<std::string, std::uint16_t>, base::SocketAddr> names_;
};

// Writes the replies of `peer` arriving on `socket` into the adapter to `app_addr`, as
// from the app-visible address of the socket's most recent send, until neither side has
// sent for the idle time, a receive fails or the adapter's channel is gone. Datagrams
// from any other address or port are dropped without a line.
rt::Task<void> direct_udp_reply_task(std::shared_ptr<DirectPeerSocket> socket, base::SocketAddr peer,
                                     base::SocketAddr app_addr, std::shared_ptr<const DirectGameEnv> env);

// The app-visible address (where the application sent its datagrams) of each peer the
// fallback socket has sent to, shared by the flow and the socket's reply task.
struct FallbackPeers {
    explicit FallbackPeers(std::size_t capacity) : map(capacity) {}
    std::mutex mu;  // held for one insertion or one lookup, never across a send or receive
    LruMap<base::SocketAddr, std::pair<base::Ipv4Addr, std::uint16_t>> map;
};

// One native flow's game direct fallback socket: made on the flow's first direct attempt
// at a public game peer, then shared by every peer of the flow. Its reply task ends with
// it (and so with the flow).
struct GameDirectFallback {
    explicit GameDirectFallback(std::size_t capacity) : routed(capacity) {}
    std::shared_ptr<asio::ip::udp::socket> socket;
    // Peer addresses whose route is in place, each with its lease (none for an address
    // that needs no route) and whether its datagrams carry the physical interface; a
    // forgotten address gives its lease back.
    struct Routed {
        std::optional<DirectRouteLeaseRef> lease;
        bool pinned = false;
    };
    LruMap<base::Ipv4Addr, Routed> routed;
    std::shared_ptr<FallbackPeers> peers;
    std::unique_ptr<rt::TaskSet<void>> reply_task;
};

// Sends `payload` to the public game peer `peer` on the flow's fallback socket `slot`,
// making the socket (with its route and reply task) on first use; the peer's replies
// are written into the adapter as from `orig_dst`. A private peer is refused ("game
// direct fallback rejected non-public game peer {}") before anything is made. Other
// errors are the route, bind or send failure's text.
rt::Task<std::expected<void, std::string>> open_game_direct_fallback_socket(
    std::unique_ptr<GameDirectFallback>& slot, base::SocketAddr peer, std::span<const std::uint8_t> payload,
    base::Ipv4Addr orig_dst_addr, std::uint16_t orig_dst_port, base::SocketAddr app_addr,
    std::shared_ptr<const DirectGameEnv> env, rt::Sender<base::SocketAddr> direct_ok);

// Writes the replies of every registered peer of the fallback socket into the adapter,
// as from the peer's newest app-visible address, and reports each such peer on
// `direct_ok` (waiting for room; a closed channel skips the report). An unregistered
// sender gets a throttled line. Ends when a receive fails or the adapter's channel is
// gone.
rt::Task<void> game_direct_reply_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                      std::shared_ptr<FallbackPeers> peers, base::SocketAddr app_addr,
                                      std::shared_ptr<const DirectGameEnv> env,
                                      rt::Sender<base::SocketAddr> direct_ok);

}  // namespace client::tun
