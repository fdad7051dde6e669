#pragma once
// TUN route setup and teardown: wait for Windows to list the adapter, give it its address
// and DNS servers, make its network private, route the upstream servers and the bypass
// networks through the physical gateway, put the two half-default routes on the adapter
// and send IPv6 default traffic to a black hole. Everything added is recorded in a
// RouteManager, which removes it again. Also the start-up clean-up of half-default routes
// that an earlier run left behind.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"
#include "rt/runtime.hpp"
#include "tun-win/routes.hpp"
#include "tun-win/routes_host.hpp"

namespace tun_win {

struct RoutePlan {
    std::vector<base::IpAddr> server_addrs;  // each IPv4 one gets a /32 route through `gateway`
    std::vector<std::string> bypass_routes;  // CIDR texts, routed through `gateway`
    std::vector<base::IpAddr> dns_servers;   // the first two are set on the adapter
    std::string interface_name;              // the configured adapter name
    // The adapter's Windows interface index: the adapter is the printout line whose
    // leading digits are this number. A name would also match other adapters whose
    // description holds it (an empty name matches them all).
    std::uint32_t interface_index = 0;
    base::Ipv4Addr gateway;      // the physical default gateway
    base::Ipv4Addr tun_address;  // the adapter's own address
    std::uint8_t tun_prefix = 24;
};

struct RouteRecord {
    std::string destination;               // the CIDR as added
    std::string gateway;                   // dotted decimal; "0.0.0.0" for a route on the adapter
    std::optional<std::string> interface;  // the interface index, for a route on the adapter
    friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

struct TunInterface {
    std::string index;
    std::string alias;
    friend bool operator==(const TunInterface&, const TunInterface&) = default;
};

// The adapter's line of a `route.exe PRINT -4` printout: leading digits equal to `index`
// followed by "...". The alias is the text after the last "......", else the rest
// without its leading dots and digits, else `interface_name`.
std::optional<TunInterface> find_tun_interface(const std::vector<std::string>& lines, std::uint32_t index,
                                               std::string_view interface_name);

// The routes of one successful setup. teardown() removes them; a manager destroyed
// without it removes them synchronously in the destroying thread.
class RouteManager {
public:
    RouteManager(RouteManager&& other) noexcept;
    RouteManager& operator=(RouteManager&&) = delete;
    RouteManager(const RouteManager&) = delete;
    ~RouteManager();

    // In the order added.
    std::vector<RouteRecord> records() const;
    bool ipv6_blackhole() const { return ipv6_blackhole_; }

    // Removes every record in the order added (errors ignored), then the IPv6 black-hole
    // routes. The manager is empty afterwards.
    rt::Task<void> teardown();

private:
    friend rt::Task<std::expected<RouteManager, RoutesError>> setup_routes(std::shared_ptr<HostRouteRegistry>,
                                                                           RoutePlan);
    struct Managed {
        RouteRecord record;
        std::optional<RouteGuard> guard;  // routes through the gateway; the others sit on the adapter
    };
    explicit RouteManager(std::shared_ptr<HostRouteRegistry> registry) : registry_(std::move(registry)) {}

    std::shared_ptr<HostRouteRegistry> registry_;
    std::vector<Managed> routes_;
    bool ipv6_blackhole_ = false;
};

// Sets the routes up in the order above. A failure after the first route was added
// removes what this setup added before it returns; the adapter's address, DNS servers
// and network category stay. Every bypass CIDR is checked before any tool runs.
rt::Task<std::expected<RouteManager, RoutesError>> setup_routes(std::shared_ptr<HostRouteRegistry> registry,
                                                                RoutePlan plan);

// netsh.exe interface ipv4 add|delete route prefix=.. interface=.. nexthop=0.0.0.0 ...
rt::Task<RoutesResult> add_interface_route(RouteTools tools, std::string prefix, std::string interface);
rt::Task<RoutesResult> delete_interface_route(RouteTools tools, std::string prefix, std::string interface);

// Deletes the half-default routes (0.0.0.0/1, 128.0.0.0/1) that an earlier run left on or
// through `tun_address`, and nothing else. Reports nothing; every failure is skipped.
rt::Task<void> cleanup_stale_half_default_routes(RouteTools tools, base::Ipv4Addr tun_address,
                                                 std::string interface_name);

}  // namespace tun_win
