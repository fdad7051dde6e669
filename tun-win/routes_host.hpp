#pragma once
// Host routes through the physical gateway, held through one registry per process.
//
// The registry counts holders per (prefix, gateway): route.exe add runs for the first
// holder and route.exe delete for the last one's release, one run at a time per key, so
// an add never overlaps a pending delete of the same route. Two connections to one
// target then share one route, and no holder's release removes a route another still
// needs. Direct egress, direct-UDP leases, the DNS hook, the upstreams' routes and TUN
// route setup all hold their routes here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/net.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "tun-win/routes.hpp"

namespace tun_win {

class HostRouteRegistry;

namespace detail {
struct HostRouteEntry;
}

// One holder's share of a route through a gateway. Destroying it (or release()) gives
// the share back; the last share deletes the route.
class RouteGuard {
public:
    RouteGuard(RouteGuard&& other) noexcept;
    RouteGuard& operator=(RouteGuard&& other) noexcept;
    RouteGuard(const RouteGuard&) = delete;
    RouteGuard& operator=(const RouteGuard&) = delete;
    // Gives the share back now, blocking this thread while a deletion runs.
    ~RouteGuard();

    const std::string& cidr() const { return cidr_; }        // as the holder gave it
    const std::string& gateway() const { return gateway_; }  // dotted decimal

    // Gives the share back; a deletion runs on the blocking pool.
    rt::Task<void> release();
    // The same, blocking the calling thread.
    void release_now();

private:
    friend class HostRouteRegistry;
    RouteGuard(std::shared_ptr<HostRouteRegistry> registry, std::shared_ptr<detail::HostRouteEntry> entry,
               std::string cidr, std::string gateway);

    std::shared_ptr<HostRouteRegistry> registry_;
    std::shared_ptr<detail::HostRouteEntry> entry_;
    std::string cidr_;
    std::string gateway_;
};

class HostRouteRegistry : public std::enable_shared_from_this<HostRouteRegistry> {
public:
    static std::shared_ptr<HostRouteRegistry> create(RouteTools tools);

    const RouteTools& tools() const { return tools_; }

    // A share of the route `cidr` through `gateway`, adding it when nobody holds it. A
    // malformed CIDR fails before anything runs; a failed add leaves no share.
    rt::Task<std::expected<RouteGuard, RoutesError>> acquire(std::string cidr, base::Ipv4Addr gateway);
    // The same, except that a caller cancelled while the route tool runs waits until it has
    // finished and gets the share: whatever bounds the caller holds around the add (a
    // place, its turn in a line) stay held until then, and the route is the caller's.
    rt::Task<std::expected<RouteGuard, RoutesError>> acquire_to_end(std::string cidr, base::Ipv4Addr gateway);
    // The same, blocking the calling thread.
    std::expected<RouteGuard, RoutesError> acquire_now(std::string_view cidr, base::Ipv4Addr gateway);

    // Shares of the route now held (pending ones included); 0 for an unknown or bad CIDR.
    std::size_t holders(std::string_view cidr, base::Ipv4Addr gateway) const;

private:
    friend class RouteGuard;
    using Key = std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>;  // address, prefix, gateway
    explicit HostRouteRegistry(RouteTools tools) : tools_(std::move(tools)) {}
    void release_now(const std::shared_ptr<detail::HostRouteEntry>& entry);
    // Drops one holder; forgets the entry when it was the last. Call with the entry's turn held.
    bool drop_holder(const std::shared_ptr<detail::HostRouteEntry>& entry);

    RouteTools tools_;
    mutable std::mutex mu_;
    std::map<Key, std::shared_ptr<detail::HostRouteEntry>> entries_;
};

// add_host_route: a share of `cidr` through `gateway` (callers pass "{}/32" or, for
// direct UDP, a wider prefix).
rt::Task<std::expected<RouteGuard, RoutesError>> add_host_route(std::shared_ptr<HostRouteRegistry> registry,
                                                                std::string cidr, base::Ipv4Addr gateway);
// The same as a job for the blocking pool.
std::expected<RouteGuard, RoutesError> install_host_route_job(const std::shared_ptr<HostRouteRegistry>& registry,
                                                              std::string_view cidr, base::Ipv4Addr gateway);

// The DNS server's host-route hook: a /32 route through the physical gateway for each
// address of a real answer, held until the hook is destroyed. Each address holds one
// share however often it is answered, so the list does not grow with every query.
// Addresses that the filter excludes get none.
class DnsRouteHook {
public:
    DnsRouteHook(std::shared_ptr<HostRouteRegistry> registry, base::Ipv4Addr gateway, HostRouteFilter filter);
    DnsRouteHook(const DnsRouteHook&) = delete;
    DnsRouteHook& operator=(const DnsRouteHook&) = delete;
    // Gives back every share, in the order they were taken.
    ~DnsRouteHook();

    // Adds the routes of one answer, in order; the list stays locked across the whole
    // call, so concurrent answers run one after the other. A failure prints
    // "tavo-dns: /32 bypass route {}/32 via {} failed: {:?}" and the next address goes on.
    static rt::Task<void> add_dns_bypass_routes(std::shared_ptr<DnsRouteHook> hook,
                                                std::vector<base::Ipv4Addr> addresses);

    // Gives back every share now, in the order taken, and takes no new one afterwards:
    // for a hook whose routes only matter while the adapter's routes capture traffic.
    static rt::Task<void> close(std::shared_ptr<DnsRouteHook> hook);

    // The addresses holding a route, in the order added.
    rt::Task<std::vector<base::Ipv4Addr>> pinned();

private:
    struct Routes {
        std::vector<std::pair<base::Ipv4Addr, RouteGuard>> guards;
        std::unordered_set<std::uint32_t> held;
        bool closed = false;
    };
    std::shared_ptr<HostRouteRegistry> registry_;
    base::Ipv4Addr gateway_;
    HostRouteFilter filter_;
    rt::AsyncMutex<Routes> routes_;
};

// The hook as the DNS server holds it (the signature of dns::HostRouteHook).
using DnsRouteHookFn = std::function<rt::Task<void>(std::vector<base::Ipv4Addr>)>;
DnsRouteHookFn make_dns_route_hook(std::shared_ptr<DnsRouteHook> hook);

}  // namespace tun_win
