#pragma once
// Direct egress: TCP connections that the rules send Direct while the adapter's
// half-default routes capture all IPv4 traffic. An ordinary socket would come straight
// back into the adapter, so the connect goes through the physical interface instead: a
// /32 host route to the target through the physical gateway is held while the connect
// runs, and a domain target is resolved here with plain DNS queries to built-in public
// resolvers, each reached through a host route of its own. A name meant to stay on the
// local network (dns::is_local_name) never goes to those: it is asked only of the
// configured resolvers, as the DNS client asks it, and fails when none is configured.
//
// Routes are held through the process's HostRouteRegistry, taken in the calling task
// before a job and given back after it: the registry runs its tools as jobs on the same
// blocking pool, and a job that waited on them could exhaust it. The jobs themselves
// only connect, or exchange one query, on the blocking pool.
//
// Linux routes by destination alone (weak host model): once the target's route is gone,
// an established connection's packets would follow the half-default routes into the
// adapter. On Linux every socket opened here is therefore bound to the interface that
// reaches the gateway (SO_BINDTODEVICE) before it connects. Windows sends by the strong
// host model, so a connection keeps to the interface whose address it took: no interface
// option is set there.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "rt/runtime.hpp"
#include "tun-win/routes.hpp"
#include "tun-win/routes_host.hpp"

namespace tun_win {

// The resolvers a domain target is looked up with, tried in this order.
inline constexpr std::array<base::SocketAddr, 2> EGRESS_DNS_RESOLVERS{{
    {base::Ipv4Addr{{1, 1, 1, 1}}, 53},
    {base::Ipv4Addr{{8, 8, 8, 8}}, 53},
}};

struct DirectEgressTiming {
    base::Nanos dns_send = std::chrono::milliseconds(2000);   // sending one query
    base::Nanos dns_reply = std::chrono::milliseconds(2000);  // the whole wait for its reply
};

// What every direct connection of the process shares (the program owns one).
struct DirectEgress {
    std::shared_ptr<HostRouteRegistry> registry;
    base::Ipv4Addr gateway;  // the physical default gateway
    // Targets in the adapter's subnet or the fake-IP range fail at once; other excluded
    // addresses (loopback, the LAN) are reached without a route through the gateway.
    HostRouteFilter filter;
    std::vector<base::SocketAddr> resolvers{EGRESS_DNS_RESOLVERS.begin(), EGRESS_DNS_RESOLVERS.end()};
    // The resolvers of local names, in order: the configured ones that are not built-in
    // public resolvers (production: dns::local_name_servers of the DNS client's list).
    std::vector<base::SocketAddr> local_resolvers;
    DirectEgressTiming timing{};
};

// A connected, non-blocking TCP socket that nothing owns yet: a descriptor, or a
// SOCKET on Windows.
class ConnectedSocket {
public:
#ifdef _WIN32
    using Native = std::uintptr_t;  // SOCKET
#else
    using Native = int;
#endif
    // -1, or INVALID_SOCKET on Windows.
    static constexpr Native kNone = static_cast<Native>(-1);

    explicit ConnectedSocket(Native fd) : fd_(fd) {}
    ConnectedSocket(ConnectedSocket&& other) noexcept : fd_(std::exchange(other.fd_, kNone)) {}
    ConnectedSocket& operator=(ConnectedSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ConnectedSocket(const ConnectedSocket&) = delete;
    ~ConnectedSocket();
    Native get() const { return fd_; }
    bool valid() const { return fd_ != kNone; }
    // Gives the socket away.
    Native release() { return std::exchange(fd_, kNone); }
    void reset(Native fd = kNone);

private:
    Native fd_;
};

// The connect of `target`:`port` (an IPv4 address or a domain name; IPv6 fails with
// "direct egress supports IPv4 targets only"). A domain's addresses are tried in order:
// the first connection is the result, else the last failure, or "no addresses resolved".
rt::Task<std::expected<asio::ip::tcp::socket, base::BoxError>> connect_direct_target(std::shared_ptr<const DirectEgress> egress,
                                                                                    base::TargetAddr target,
                                                                                    std::uint16_t port);

// The connect of one IPv4 address: "direct egress supports IPv4 targets only" for IPv6,
// "direct egress target {} would re-enter the TUN adapter" for the adapter's subnet or
// the fake-IP range, "host route install failed: {}" when the /32 route cannot be added,
// else the connect's own error. The route is given back once the connect is over.
rt::Task<std::expected<asio::ip::tcp::socket, base::BoxError>> direct_egress_connect(std::shared_ptr<const DirectEgress> egress,
                                                                                    base::SocketAddr addr);

// Blocking: a stream socket (on Linux bound to the interface that reaches `gateway`),
// connected to `addr` with an ordinary blocking connect, then switched to non-blocking
// mode. No other socket option is set.
std::expected<ConnectedSocket, base::IoError> direct_connect_job(base::SocketAddr addr, base::Ipv4Addr gateway);

// The A lookup of `name` through the resolvers in order (a local name: the local
// resolvers only; with none, "no resolver for the local name `{}`: only a configured
// `[dns] upstream_direct` that is not a built-in public resolver is asked"), each with its
// /32 route held for its exchange: the first non-empty answer is the result; otherwise
// the last resolver's failure ("DNS host route install failed: {}", "direct DNS server must be
// IPv4", a socket error, "empty DNS answer", a reply parser text), or "no DNS answer".
rt::Task<std::expected<std::vector<base::Ipv4Addr>, base::BoxError>> direct_dns_lookup(std::shared_ptr<const DirectEgress> egress,
                                                                                     std::string name);

// Blocking: one exchange of `query` (its id `id`) with `resolver` from a UDP socket (on
// Linux bound to the interface that reaches `gateway`). Datagrams that are not a reply to the query
// are ignored while the one wait for the reply goes on.
std::expected<std::vector<base::Ipv4Addr>, base::IoError> direct_dns_lookup_job(std::span<const std::uint8_t> query,
                                                                               std::uint16_t id,
                                                                               base::SocketAddr resolver,
                                                                               base::Ipv4Addr gateway,
                                                                               DirectEgressTiming timing);

// The A query for `name` with RD set. Trailing dots are dropped; every label must be 1 to
// 63 bytes ("invalid DNS label", kind InvalidInput). Labels keep their case.
std::expected<std::vector<std::uint8_t>, base::IoError> build_direct_dns_query(std::string_view name,
                                                                              std::uint16_t id);

// The A records (class IN, 4 data bytes) of a reply, in answer order; possibly none.
// Every failure is InvalidData: "short DNS response", "mismatched DNS response",
// "truncated DNS name", "truncated DNS pointer", "invalid DNS label", "truncated DNS
// question", "DNS overflow", "truncated DNS answer", "truncated DNS rdata".
std::expected<std::vector<base::Ipv4Addr>, base::IoError> parse_direct_dns_reply(std::span<const std::uint8_t> reply,
                                                                                std::uint16_t id);

// An IPv4 address of a network interface.
struct InterfaceAddress {
    std::string name;
    base::Ipv4Addr address;
    base::Ipv4Addr mask;
    bool up = false;
};
// The interface whose network holds `gateway` (the longest such prefix among those that
// are up): the one the gateway is reached through.
std::optional<std::string> interface_reaching(std::span<const InterfaceAddress> interfaces, base::Ipv4Addr gateway);

}  // namespace tun_win
