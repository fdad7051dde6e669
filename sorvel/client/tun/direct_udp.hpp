#pragma once
// Direct UDP in TUN mode: which peers and targets may leave outside the tunnel, the
// host routes that carry them past the adapter's half-default routes, and the sockets
// they leave on.
//
// A route is shared by every flow that sends to its prefix: a lease holds one share of
// it in the host-route registry and is kept for a while after its last use, so a flow
// that comes back soon finds the route still in place.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "diag/log.hpp"
#include "dns/client.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "tun-win/routes_host.hpp"

namespace client::tun {

// The receive buffer of every UDP socket the flows read replies from (the native side
// channel, direct egress, the direct game sockets): larger than any IPv4 UDP payload,
// so a datagram is always received whole.
inline constexpr std::size_t kUdpReplyBufferSize = 65763;

// The adapter's own network (from its configured address); a peer inside it would be
// sent straight back into the adapter.
struct AdapterSubnet {
    base::Ipv4Addr address;
    unsigned prefix = 32;

    bool contains(base::Ipv4Addr a) const;
};

// A resolved peer the direct paths may send to: a private or shared-space IPv4 address
// off the discovery ports, or a public game or QoS peer. Loopback, link-local,
// unspecified, multicast, broadcast, the adapter's subnet and every IPv6 peer are unsafe.
bool is_safe_direct_udp_peer(const base::SocketAddr& peer, const std::optional<AdapterSubnet>& adapter);

// Whether a later datagram of a direct flow whose route decision is Direct may be sent.
bool is_direct_allowed_target(const base::TargetAddr& target, std::uint16_t port,
                              std::span<const std::uint8_t> payload, bool app_is_game, bool first_was_handshake);

// The prefix whose route carries `addr` past the adapter: its Valve relay block, else
// "{ip}/32"; none for the addresses the system reaches without one (private, loopback,
// link-local, multicast, broadcast) unless the system's best route for it is the adapter
// (`via_adapter`: a private network behind the physical gateway, which the half-default
// routes would otherwise capture).
std::optional<std::string> direct_udp_route_prefix(base::Ipv4Addr addr, bool via_adapter = false);

struct DirectUdpTiming {
    base::Nanos lease = std::chrono::seconds(120);  // a route is kept this long after its last arm
};

// How far the lease table may grow. Every live lease is one host route in the system's
// table and every install one run of the route tool, so a flow that talks to thousands of
// public peers must neither fill the routing table nor line thousands of installs up in
// front of every other flow's first datagram.
struct DirectRouteLimits {
    // Live leases; past it the least recently used one gives its route up. Far more than
    // the relay blocks and servers a game session reaches at once.
    std::size_t leases = 1024;
    // Installs running or waiting to run; a new route past it is refused at once, so it
    // never waits behind more than this many runs of the route tool (each one some tens
    // of milliseconds where the tool is slowest).
    std::size_t installs = 8;
};

// Why a direct route, or a direct socket with its route, could not be had.
struct DirectUdpError {
    std::string text;  // what the flow prints
    // Every install place was taken, so the route was refused at once and nothing ran. It
    // comes back for each datagram to a new peer while the installs are busy: a caller
    // that writes a line per datagram writes this one through the throttled log, and any
    // other failure as it comes.
    bool refused = false;
};

// One installed route, shared by reference. The last reference gives the registry share
// back on the blocking pool, never in the task that dropped it; a lease given up to make
// room in the table does so at once, and its holders keep a lease without a route.
class DirectRouteLease {
public:
    explicit DirectRouteLease(tun_win::RouteGuard guard) : cidr_(guard.cidr()), guard_(std::move(guard)) {}
    DirectRouteLease(const DirectRouteLease&) = delete;
    DirectRouteLease& operator=(const DirectRouteLease&) = delete;
    ~DirectRouteLease();

    const std::string& cidr() const { return cidr_; }
    base::MonoTime expires_at() const;
    // A datagram went out over this route: it is used again, not the first to give up.
    void touch();
    // Whether the route was given up to make room in the table.
    bool given_up() const;

private:
    friend class DirectRouteLeases;
    base::MonoTime last_used() const { return base::MonoTime(base::Nanos(last_used_.load(std::memory_order_relaxed))); }
    void give_up();

    const std::string cidr_;
    mutable std::mutex mu_;
    std::optional<tun_win::RouteGuard> guard_;  // under mu_
    std::atomic<bool> given_up_{false};         // read on every datagram, without mu_
    base::MonoTime expires_at_{};
    bool timer_running_ = false;  // one timer per lease; arming moves its deadline
    std::atomic<base::Nanos::rep> last_used_{0};
};

using DirectRouteLeaseRef = std::shared_ptr<DirectRouteLease>;

// The lease table: (prefix, gateway) to a weak lease reference. It never keeps a lease
// alive by itself. Its lock is never held across an install: a route already in place is
// found at once while others are installed. Installs run one at a time, and one that
// waited looks the table up again, so one (prefix, gateway) is never installed twice
// while a live lease for it exists.
class DirectRouteLeases : public std::enable_shared_from_this<DirectRouteLeases> {
public:
    static std::shared_ptr<DirectRouteLeases> create(std::shared_ptr<tun_win::HostRouteRegistry> registry,
                                                     DirectUdpTiming timing = {}, DirectRouteLimits limits = {});

    // A lease on the route to `peer`, armed for the lease time from now; none when the
    // address needs no route (see direct_udp_route_prefix for `via_adapter`). An opener
    // cancelled while the route tool runs for it waits until the tool has finished and then
    // ends cancelled, whatever the tool did; a route it installed stays in the table.
    rt::Task<std::expected<std::optional<DirectRouteLeaseRef>, DirectUdpError>> ensure_direct_udp_route(
        base::SocketAddr peer, std::optional<base::Ipv4Addr> gateway, bool via_adapter = false);

    // Live leases in the table (expired entries not yet cleaned up are not counted). For
    // tests.
    std::size_t live() const;
    // Installs running or waiting. For tests.
    std::size_t installs() const;

private:
    using Key = std::pair<std::string, std::uint32_t>;
    DirectRouteLeases(std::shared_ptr<tun_win::HostRouteRegistry> registry, DirectUdpTiming timing,
                      DirectRouteLimits limits)
        : registry_(std::move(registry)), timing_(timing), limits_(limits), install_places_(limits.installs) {}
    void arm(const DirectRouteLeaseRef& lease, base::MonoTime now, const rt::Executor& ex);
    static rt::Task<void> lease_timer(DirectRouteLeaseRef lease);
    // The live lease for `key`, armed from now; none when there is none.
    DirectRouteLeaseRef find_live(const Key& key, const rt::Executor& ex);

    std::shared_ptr<tun_win::HostRouteRegistry> registry_;
    DirectUdpTiming timing_;
    DirectRouteLimits limits_;
    mutable std::mutex mu_;  // over entries_; never held across a wait
    std::map<Key, std::weak_ptr<DirectRouteLease>> entries_;
    rt::Semaphore install_places_;   // installs running or waiting; only ever tried, never waited for
    rt::AsyncMutex<> install_line_;  // one install at a time, in arrival order
};

// The IPv4 socket address of a direct target: an address at once, a domain through a UDP
// DNS client over `dns_servers` (production: the direct resolvers of the configuration),
// built per call. In TUN mode `socket_hook` keeps the queries on the physical interface
// (physical_dns_socket_hook). The error is the text the flow prints.
rt::Task<std::expected<base::SocketAddr, std::string>> resolve_direct_udp_target(
    std::vector<base::SocketAddr> dns_servers, base::TargetAddr target, std::uint16_t port,
    dns::DnsClientTiming timing = {}, dns::UdpSocketHook socket_hook = {});

// A flow's direct socket and the leases on the routes it sends over.
struct DirectUdpBinding {
    std::vector<DirectRouteLeaseRef> leases;
    std::shared_ptr<asio::ip::udp::socket> socket;
};

// The route to `peer` (leased from `leases`) and a UDP socket on 0.0.0.0, on the
// application's own source port when that is free, else on an ephemeral port with the
// warning line given to `lines` (standard error in production). A refused route comes
// back as refused (see DirectUdpError).
rt::Task<std::expected<DirectUdpBinding, DirectUdpError>> bind_direct_udp_socket(
    std::shared_ptr<DirectRouteLeases> leases, base::SocketAddr peer, std::optional<base::Ipv4Addr> gateway,
    std::uint16_t app_port, const diag::LineSink& lines, bool via_adapter = false);

// ---- the physical path -------------------------------------------------------------

// The interface through which the physical gateway is reached.
struct PhysicalInterface {
    unsigned index = 0;
    std::string name;
};

// The interface that reaches `gateway` (up, with the longest prefix holding it), or none.
std::optional<PhysicalInterface> physical_interface_for(base::Ipv4Addr gateway);

// Binds `socket` to the interface, so the system's routes through other interfaces (the
// adapter's half-default routes above all) no longer apply to it.
std::expected<void, base::IoError> bind_socket_to_interface(asio::ip::udp::socket& socket,
                                                            const PhysicalInterface& physical);

// The socket hook of the UDP DNS client whose queries must leave through the physical
// interface in TUN mode (direct resolutions and the direct resolvers).
dns::UdpSocketHook physical_dns_socket_hook(PhysicalInterface physical);

// Whether the system's best route for `addr` is the adapter: a socket connected to it
// (nothing is sent) takes a source address inside the adapter's subnet.
bool best_route_is_adapter(base::Ipv4Addr addr, const AdapterSubnet& adapter);

// Sends one datagram to `peer` without waiting (would_block when the socket's buffer is
// full). With `ifindex` it leaves through that interface whatever the routing table says
// for the peer: a private peer behind the physical gateway, whose best route is the
// adapter, would otherwise be captured again.
std::error_code send_direct_datagram(asio::ip::udp::socket& socket, const base::SocketAddr& peer,
                                     std::span<const std::uint8_t> payload, std::optional<unsigned> ifindex);

}  // namespace client::tun
