/*
 * Sends chosen UDP traffic past the tunnel by the physical network. The predicates decide which
 * peers and targets may go direct; a target is then resolved to an IPv4 address, a host route
 * through the gateway is leased for it, and a socket is bound. Leases are shared: the table holds
 * weak references, while bindings and a per-lease timer hold the strong ones, so a route goes when
 * its last holder does or when the table needs its place. Route installs run one at a time. The
 * last part finds the physical interface and ties sockets or single datagrams to it.
 */
#include "sorvel/client/tun/direct_udp.hpp"

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/tables.hpp"
#if !defined(_WIN32)
#include "tun-win/direct_egress.hpp"
#endif

namespace client::tun {

namespace {

using base::Ipv4Addr;

constexpr bool in_block(Ipv4Addr a, std::uint32_t network, unsigned prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a.to_u32() & mask) == (network & mask);
}

// Each byte is widened before the shift, since a plain uint8_t would promote to signed int and
// overflow at 24 bits. v4(10, 0, 0, 0) gives 0x0A000000, the same order as to_u32().
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

bool is_private_peer_range(Ipv4Addr a) {
    return in_block(a, v4(10, 0, 0, 0), 8) || in_block(a, v4(100, 64, 0, 0), 10) ||
           in_block(a, v4(172, 16, 0, 0), 12) || in_block(a, v4(192, 168, 0, 0), 16);
}

// Reached without a route through the gateway: the system's own table has them (the LAN
// link, loopback) or they never leave the link. 0.0.0.0 and the shared address space do
// get a route.
bool needs_no_route(Ipv4Addr a) {
    return in_block(a, v4(10, 0, 0, 0), 8) || in_block(a, v4(127, 0, 0, 0), 8) ||
           in_block(a, v4(172, 16, 0, 0), 12) || in_block(a, v4(192, 168, 0, 0), 16) ||
           in_block(a, v4(169, 254, 0, 0), 16) || in_block(a, v4(224, 0, 0, 0), 4) ||
           a.to_u32() == 0xFFFFFFFFu;
}

constexpr std::uint16_t kQtypeA = 1;
constexpr std::string_view kIpv4Only = "direct UDP egress supports IPv4 targets only";

}  // namespace

// Host bits in the adapter address don't matter, as both sides are masked. The clamp keeps
// in_block's shift from going negative for a prefix above 32.
bool AdapterSubnet::contains(Ipv4Addr a) const { return in_block(a, address.to_u32(), std::min(prefix, 32u)); }

// The adapter's own subnet is ruled out first, so none of the later rules can let such a peer
// through. IPv6 peers are always refused.
bool is_safe_direct_udp_peer(const base::SocketAddr& peer, const std::optional<AdapterSubnet>& adapter) {
    if (!peer.ip.is_v4()) return false;
    const Ipv4Addr a = peer.ip.v4();
    if (adapter && adapter->contains(a)) return false;
    // A private peer passes here unless it is the adapter broadcast address or uses a discovery
    // port. One held back here isn't refused yet: the two tests below still get their say.
    if (is_private_peer_range(a) && a != base::kDefaultAdapterBroadcast &&
        !game::LOCAL_DISCOVERY_PORTS.contains(peer.port))
        return true;
    return game::is_public_direct_udp_peer(peer) || game::is_marathon_qos_peer(peer);
}

// A list of independent reasons, where the first match allows the target. The payload is looked at
// last, and only if neither the address, the port, the app nor an earlier handshake has settled
// it.
bool is_direct_allowed_target(const base::TargetAddr& target, std::uint16_t port,
                              std::span<const std::uint8_t> payload, bool app_is_game, bool first_was_handshake) {
    if (target.is_ipv4() && game::is_private_or_local_ipv4(target.as_ipv4())) return true;
    // The port alone isn't enough here: the address must lie in a relay block or the name must be
    // a known domain. Otherwise the later tests decide.
    if (game::kSteamPorts.contains(port)) {
        if (target.is_ipv4() && game::valve_relay_cidr(target.as_ipv4())) return true;
        if (target.is_domain() && game::is_steam_domain(target.as_domain())) return true;
    }
    if (game::is_game_port_target(target, port)) return true;
    if (app_is_game && game::is_public_target(target)) return true;
    if (target.is_domain() && game::is_marathon_qos_host(target.as_domain(), port)) return true;
    return first_was_handshake || game::is_game_handshake_datagram(payload);
}

// Nullopt means the system's own routes already serve the address; with via_adapter set that
// exemption is skipped and a route is always named. Addresses in one relay block share that block
// as prefix, and so one lease, while others get a /32 of their own.
std::optional<std::string> direct_udp_route_prefix(Ipv4Addr addr, bool via_adapter) {
    if (!via_adapter && needs_no_route(addr)) return std::nullopt;
    if (auto block = game::valve_relay_cidr(addr)) return std::string(*block);
    return fmt::format("{}/32", addr.to_string());
}

// ---- leases ------------------------------------------------------------------------

DirectRouteLease::~DirectRouteLease() { give_up(); }

// May be called repeatedly and from several threads: the guard is moved out under the lock, so
// only the first call finds one to release. Holders may still keep the lease object afterwards;
// given_up() tells them the route is no longer theirs.
void DirectRouteLease::give_up() {
    std::optional<tun_win::RouteGuard> guard;
    {
        std::lock_guard lk(mu_);
        guard = std::exchange(guard_, std::nullopt);
        given_up_.store(true, std::memory_order_release);
    }
    if (!guard) return;
    // The deletion runs a tool: keep it off the runtime's threads. The registry orders it
    // with any later add of the same route.
    rt::detail::submit_blocking([guard = std::move(*guard)]() mutable { guard.release_now(); });
}

bool DirectRouteLease::given_up() const { return given_up_.load(std::memory_order_acquire); }

base::MonoTime DirectRouteLease::expires_at() const {
    std::lock_guard lk(mu_);
    return expires_at_;
}

// Relaxed order is enough, since the value only ranks leases for eviction and no other data is
// published through it.
void DirectRouteLease::touch() {
    last_used_.store(base::system_clock().now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::shared_ptr<DirectRouteLeases> DirectRouteLeases::create(std::shared_ptr<tun_win::HostRouteRegistry> registry,
                                                             DirectUdpTiming timing, DirectRouteLimits limits) {
    // With zero installs every new route would be refused, so both limits are raised to at least
    // one.
    if (limits.leases == 0) limits.leases = 1;
    if (limits.installs == 0) limits.installs = 1;
    return std::shared_ptr<DirectRouteLeases>(new DirectRouteLeases(std::move(registry), timing, limits));
}

// Expired entries stay in the map until the next lookup or install sweeps them, so the map's size
// would count too many.
std::size_t DirectRouteLeases::live() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(
        std::ranges::count_if(entries_, [](const auto& entry) { return !entry.second.expired(); }));
}

// Counts places taken, so openers still waiting for the install line are included, not just the
// one running the tool.
std::size_t DirectRouteLeases::installs() const { return limits_.installs - install_places_.available(); }

// Pushes the deadline out and starts a timer only if none is running. Callers hold the table's mu_
// and this takes the lease's mu_ inside it; code taking both must keep that order or risk a
// deadlock.
void DirectRouteLeases::arm(const DirectRouteLeaseRef& lease, base::MonoTime now, const rt::Executor& ex) {
    bool start = false;
    {
        std::lock_guard lk(lease->mu_);
        lease->expires_at_ = base::saturating_add(now, timing_.lease);
        start = !std::exchange(lease->timer_running_, true);
    }
    lease->touch();
    if (start) rt::spawn(rt::detail::new_strand(ex), lease_timer(lease));
}

// Holds a strong reference, so the route outlives its last user until the deadline. With a 30 s
// lease armed at 0 and again at 20, it wakes at 30, reads 50, sleeps again and ends at 50.
rt::Task<void> DirectRouteLeases::lease_timer(DirectRouteLeaseRef lease) {
    for (;;) {
        base::MonoTime until{};
        {
            std::lock_guard lk(lease->mu_);
            if (lease->expires_at_ <= base::system_clock().now()) {
                // Cleared under the same lock as the expiry check. An arm therefore either moves
                // the deadline before the check or finds no timer and starts a new one; no lease
                // is left without a timer in between.
                lease->timer_running_ = false;
                break;
            }
            until = lease->expires_at_;
        }
        // Another arm may move the deadline meanwhile: look again after waking.
        co_await rt::sleep_until(until);
    }
    // The timer's reference goes here; when it is the last, the route goes too.
}

// Returns the lease for this key with its deadline renewed, or null when there is none. Takes mu_,
// so it must not be called with that lock held.
DirectRouteLeaseRef DirectRouteLeases::find_live(const Key& key, const rt::Executor& ex) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // This can still fail after the sweep above: a holder drops its reference without taking mu_,
    // so the lease may die in between.
    auto lease = it->second.lock();
    if (lease) arm(lease, base::system_clock().now(), ex);
    return lease;
}

// Three outcomes: an error, a value holding nullopt when no route is needed, or a value holding a
// lease. The route may be given up as long as nobody keeps that lease beyond its timer.
rt::Task<std::expected<std::optional<DirectRouteLeaseRef>, DirectUdpError>> DirectRouteLeases::ensure_direct_udp_route(
    base::SocketAddr peer, std::optional<Ipv4Addr> gateway, bool via_adapter) {
    using Result = std::expected<std::optional<DirectRouteLeaseRef>, DirectUdpError>;
    if (!peer.ip.is_v4()) co_return std::unexpected(DirectUdpError{std::string(kIpv4Only)});
    auto prefix = direct_udp_route_prefix(peer.ip.v4(), via_adapter);
    if (!prefix) co_return Result(std::nullopt);
    // Asked only once a route is known to be needed, so LAN peers work without a gateway.
    if (!gateway) co_return std::unexpected(DirectUdpError{"direct UDP public egress requires a physical gateway"});

    const auto ex = co_await asio::this_coro::executor;
    // The gateway is part of the key: after a change of gateway the old lease no longer matches
    // and a new route is installed.
    const Key key{*prefix, gateway->to_u32()};
    if (auto lease = find_live(key, ex)) co_return Result(std::move(lease));

    // A place among the installs from here on: the place goes back on every road out.
    auto place = install_places_.try_acquire();
    // Taking a place never waits. When all are in use the opener is turned away at once, with
    // `refused` set to tell this apart from a failed install.
    if (!place)
        co_return std::unexpected(DirectUdpError{
            fmt::format("direct UDP route for {} refused: {} route installs already waiting", *prefix, limits_.installs),
            /*refused=*/true});
    // Two openers for the same prefix can both miss the first lookup. The second waits here and
    // then finds the first one's lease instead of installing the route again.
    auto line = co_await install_line_.lock();
    // Installed meanwhile by the install this one waited behind.
    if (auto lease = find_live(key, ex)) co_return Result(std::move(lease));
    // The place and the line stay held until the route tool has finished, also when this
    // opener is cancelled meanwhile (its flow ended or was pushed out): otherwise the next
    // opener would start its own install beside the one still running.
    auto installed = co_await registry_->acquire_to_end(*prefix, *gateway);
    if (!installed) {
        // An opener cancelled meanwhile ends as cancelled: nobody waits for its failure, and
        // one reported for it would stand for a cancel.
        co_await rt::abort_if_cancelled();
        co_return std::unexpected(DirectUdpError{installed.error().display()});
    }
    auto lease = std::make_shared<DirectRouteLease>(std::move(*installed));

    // Victims are collected here and given up after mu_ is released. Their strong references also
    // keep a lease from being destroyed inside the locked block.
    std::vector<DirectRouteLeaseRef> given_up;
    {
        std::lock_guard lk(mu_);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        // Room for the new lease: the least recently used routes go first, whoever holds
        // them (their holders' datagrams then follow the system's own routes).
        while (entries_.size() >= limits_.leases) {
            // Finds the live entry with the oldest use. With a limit of 2 and uses at 10 and 7,
            // the one at 7 goes, leaving room for one insert.
            auto oldest = entries_.end();
            DirectRouteLeaseRef victim;
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                auto l = it->second.lock();
                if (l && (!victim || l->last_used() < victim->last_used())) {
                    oldest = it;
                    victim = std::move(l);
                }
            }
            // Nothing live is left, only entries that expired since the sweep. They hold no route,
            // so the new lease may go in regardless of the map's size.
            if (oldest == entries_.end()) break;
            entries_.erase(oldest);
            given_up.push_back(std::move(victim));
        }
        entries_[key] = lease;
        // Armed before mu_ is released, so the timer already holds its reference when another
        // opener can first find the entry.
        arm(lease, base::system_clock().now(), ex);
    }
    for (const auto& l : given_up) l->give_up();
    // A cancelled opener still leaves the route in the table for the next one to find
    // (its timer keeps it for the lease time); the cancellation ends it here.
    co_await rt::abort_if_cancelled();
    co_return Result(std::move(lease));
}

// ---- resolution and sockets --------------------------------------------------------

rt::Task<std::expected<base::SocketAddr, std::string>> resolve_direct_udp_target(
    std::vector<base::SocketAddr> dns_servers, base::TargetAddr target, std::uint16_t port,
    dns::DnsClientTiming timing, dns::UdpSocketHook socket_hook) {
    // Literal addresses are settled without a DNS query; only a domain goes on to the client
    // below.
    if (target.is_ipv6()) co_return std::unexpected(std::string(kIpv4Only));
    if (target.is_ipv4()) co_return base::SocketAddr{target.as_ipv4(), port};
    const std::string domain = target.as_domain();
    const dns::UdpDnsClient client(std::move(dns_servers), timing, std::move(socket_hook));
    auto answer = co_await client.resolve(domain, kQtypeA);
    if (!answer) co_return std::unexpected(answer.error().display());
    // The first IPv4 address in answer order wins. An answer without one is an error, not an empty
    // success.
    for (const auto& addr : *answer) {
        if (addr.is_v4()) co_return base::SocketAddr{addr.v4(), port};
    }
    co_return std::unexpected(fmt::format("direct UDP: no IPv4 address for `{}`", domain));
}

// The route comes before the socket, so a refused route costs no port. `lines` is a reference used
// after suspension points, so the caller must keep the sink alive until the task ends.
rt::Task<std::expected<DirectUdpBinding, DirectUdpError>> bind_direct_udp_socket(
    std::shared_ptr<DirectRouteLeases> leases, base::SocketAddr peer, std::optional<Ipv4Addr> gateway,
    std::uint16_t app_port, const diag::LineSink& lines, bool via_adapter) {
    auto route = co_await leases->ensure_direct_udp_route(peer, gateway, via_adapter);
    if (!route) co_return std::unexpected(std::move(route.error()));
    DirectUdpBinding binding;
    // The outer level is the expected, the inner one the optional. Without a needed route the
    // binding simply carries no lease.
    if (*route) binding.leases.push_back(std::move(**route));

    const auto ex = co_await asio::this_coro::executor;
    // Each try uses a fresh socket; a failed one is closed on return. `ec` carries the first
    // failure through, since bind is skipped when open failed.
    auto bind_to = [&](std::uint16_t port) -> std::expected<asio::ip::udp::socket, base::IoError> {
        asio::ip::udp::socket sock(ex);
        std::error_code ec;
        sock.open(asio::ip::udp::v4(), ec);
        if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
        if (ec) return std::unexpected(base::IoError::from_error_code(ec));
#if defined(_WIN32)
        // Without this an ICMP port-unreachable from one peer fails the next receive of
        // the whole socket, and a direct socket serves many peers.
        BOOL report = FALSE;
        DWORD returned = 0;
        (void)::WSAIoctl(sock.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                         nullptr, nullptr);
#endif
        return sock;
    };
    auto sock = bind_to(app_port);
    if (!sock) {
        lines(fmt::format(
            "tun-udp: direct UDP could not bind app source port {} ({}); using an ephemeral physical UDP port\n",
            app_port, sock.error().display()));
        // Port 0 lets the system pick a free port, so peers see a different source port than the
        // app's.
        sock = bind_to(0);
        // The leases go with the binding when it is dropped here.
        if (!sock) co_return std::unexpected(DirectUdpError{sock.error().display()});
    }
    binding.socket = std::make_shared<asio::ip::udp::socket>(std::move(*sock));
    co_return binding;
}

// ---- the physical path -------------------------------------------------------------

#if defined(_WIN32)

std::optional<PhysicalInterface> physical_interface_for(Ipv4Addr gateway) {
    // The name stays empty, as binding on this platform needs only the index. The gateway is
    // passed in network byte order.
    DWORD index = 0;
    if (::GetBestInterface(htonl(gateway.to_u32()), &index) != NO_ERROR) return std::nullopt;
    return PhysicalInterface{static_cast<unsigned>(index), {}};
}

std::expected<void, base::IoError> bind_socket_to_interface(asio::ip::udp::socket& socket,
                                                            const PhysicalInterface& physical) {
    // IP_UNICAST_IF takes the index in network byte order.
    const DWORD index = htonl(physical.index);
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index),
                     sizeof index) != 0)
        return std::unexpected(base::IoError::from_os(::WSAGetLastError()));
    return {};
}

#else

// Collects the IPv4 interfaces with their masks and state, then picks the one that reaches the
// gateway. Both name and index are returned: binding a socket uses the name, steering a single
// datagram uses the index.
std::optional<PhysicalInterface> physical_interface_for(Ipv4Addr gateway) {
    std::vector<tun_win::InterfaceAddress> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    auto sockaddr_v4 = [](const sockaddr* sa) {
        return Ipv4Addr::from_u32(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    };
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs also lists entries without an address and those of other families. The family
        // must be checked before sockaddr_v4 casts to sockaddr_in.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        interfaces.push_back({i->ifa_name, sockaddr_v4(i->ifa_addr), sockaddr_v4(i->ifa_netmask), (i->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
    auto name = tun_win::interface_reaching(interfaces, gateway);
    if (!name) return std::nullopt;
    const unsigned index = ::if_nametoindex(name->c_str());
    // Zero is never a valid index: the interface went away after the list was read.
    if (index == 0) return std::nullopt;
    return PhysicalInterface{index, std::move(*name)};
}

std::expected<void, base::IoError> bind_socket_to_interface(asio::ip::udp::socket& socket,
                                                            const PhysicalInterface& physical) {
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, physical.name.c_str(),
                     static_cast<socklen_t>(physical.name.size())) != 0)
        return std::unexpected(base::IoError::from_os(errno));
    return {};
}

#endif

// The hook owns its copy of the interface, so it can outlive the caller's.
dns::UdpSocketHook physical_dns_socket_hook(PhysicalInterface physical) {
    return [physical = std::move(physical)](asio::ip::udp::socket& socket) {
        return bind_socket_to_interface(socket, physical);
    };
}

// Connecting makes the system choose a local address without sending a packet. If that address
// lies in the adapter's subnet, the route to `addr` leads into the adapter. Failures count as
// false, so an unreachable address looks the same as one routed elsewhere.
bool best_route_is_adapter(Ipv4Addr addr, const AdapterSubnet& adapter) {
    // Sync operations only: the context is never run.
    static asio::io_context probe_context;
    asio::ip::udp::socket probe(probe_context);
    std::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    // Any port will do: a UDP connect only looks the route up.
    if (!ec) probe.connect(asio::ip::udp::endpoint(asio::ip::address_v4(addr.to_u32()), 9), ec);
    if (ec) return false;
    const auto local = probe.local_endpoint(ec);
    return !ec && local.address().is_v4() && adapter.contains(Ipv4Addr::from_u32(local.address().to_v4().to_uint()));
}

// Without an ifindex the system's routes decide; with one, the datagram is steered to that
// interface. The peer must be IPv4, as its address is read unchecked.
std::error_code send_direct_datagram(asio::ip::udp::socket& socket, const base::SocketAddr& peer,
                                     std::span<const std::uint8_t> payload, std::optional<unsigned> ifindex) {
    const asio::ip::udp::endpoint to(asio::ip::address_v4(peer.ip.v4().to_u32()), peer.port);
    std::error_code ec;
    if (!ifindex) {
        socket.send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
        return ec;
    }
#if defined(_WIN32)
    // The interface is a socket option here: set for this send, cleared after it.
    auto set_index = [&](DWORD value) {
        return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                            sizeof value);
    };
    // If the interface can't be set, nothing is sent, so the datagram can't leave by another one.
    if (set_index(htonl(*ifindex)) != 0) return std::error_code(::WSAGetLastError(), asio::error::get_system_category());
    socket.send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
    (void)set_index(0);
    return ec;
#else
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(peer.port);
    addr.sin_addr.s_addr = htonl(peer.ip.v4().to_u32());
    // The kernel reads a cmsghdr from this buffer, so it needs that type's alignment, and
    // CMSG_SPACE includes the padding.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // The cast is needed because iovec has no const form; sendmsg only reads the payload.
    iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // Only the index is filled in. The zeroed source address leaves that choice to the kernel.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(*ifindex);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    // Repeats only when a signal interrupted the call. MSG_DONTWAIT keeps it from blocking, so a
    // full send buffer comes back as an error and the datagram is not queued here.
    for (;;) {
        if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
        if (errno != EINTR) return std::error_code(errno, std::system_category());
    }
#endif
}

}  // namespace client::tun
