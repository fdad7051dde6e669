#pragma once
// An upstream's `server` text turned into socket addresses: an IP literal directly, a
// host name through the plain UDP DNS client (A records only, never the operating
// system's resolver). Used at start-up to pin every upstream's addresses, and on demand
// by the connection code and the native UDP side channel.
//
// The DNS server list is always a parameter (production: dns::direct_dns_servers of the
// `[dns].upstream_direct` setting), so a caller decides exactly which resolvers are asked.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "dns/client.hpp"
#include "rt/runtime.hpp"
#include "config/records.hpp"
#include "config/resolved.hpp"
#include "sorvel/client/upstream/lines.hpp"

namespace client::upstream {

inline constexpr std::uint16_t kDefaultServerPort = 443;

// The server text split into host and port (after trimming Unicode White_Space). One
// colon, not the first character, separates a port; any other text is all host with port
// 443 (an IPv6 address cannot carry a port: brackets are not recognised). Fails with
// InvalidInput "invalid server port" when the port text is not a u16 ("+" allowed once in
// front, 0 accepted).
struct ServerHostPort {
    std::string host;
    std::uint16_t port = kDefaultServerPort;
    friend bool operator==(const ServerHostPort&, const ServerHostPort&) = default;
};
std::expected<ServerHostPort, base::IoError> split_server_text(std::string_view server);

// The `[dns].upstream_direct` setting when `[dns]` is present, else none.
std::optional<std::string> upstream_direct_setting(const config::ResolvedClientConfig& config);
// The resolvers the upstream lookups ask in production.
std::vector<base::SocketAddr> upstream_dns_servers(const config::ResolvedClientConfig& config);

// TUN mode: holds a route through the physical gateway for each address given, so that the
// adapter's routes capture neither a query to it nor a connection to it; returns once the
// routes are in place. Empty outside TUN mode.
using HostRouteHook = std::function<rt::Task<void>(std::vector<base::Ipv4Addr>)>;

// A non-empty list of addresses: an IP literal host gives itself (no query); a name gives
// its A records in answer order, repeats dropped, each with the port. Client errors come
// back unchanged, except that an answer without IPv4 addresses is NotFound
// "no IPv4 address for `{host}`". With `route_hosts`, the resolvers' IPv4 addresses are
// routed before a query and the IPv4 addresses of the result before it is returned.
rt::Task<std::expected<std::vector<base::SocketAddr>, base::IoError>> lookup_host_port(
    std::string server, std::vector<base::SocketAddr> dns_servers, dns::DnsClientTiming timing = {},
    HostRouteHook route_hosts = {});

// The pinned addresses when there are any (no query, no routes: start-up routed them),
// else a fresh lookup of `server` (through `route_hosts` as lookup_host_port) whose result
// is not stored. Errors: "server address `{server}` did not resolve: {err}". `upstream`
// must outlive the call.
rt::Task<std::expected<std::vector<base::SocketAddr>, base::TextError>> resolve_upstream_addrs(
    const config::UpstreamConfig& upstream, std::vector<base::SocketAddr> dns_servers,
    dns::DnsClientTiming timing = {}, HostRouteHook route_hosts = {});

// "[a, b]" with each address in its usual form ("1.2.3.4:443", "[::1]:443").
std::string addr_list_text(const std::vector<base::SocketAddr>& addrs);

// The start-up pinning: one lookup after another in list order; a list replaces the
// upstream's `pinned_addrs`, an error leaves it empty and writes the warning at once. Then
// one "upstream `{}` pinned to [..]" line per upstream that got addresses. `upstreams`
// must outlive the call and nothing else may touch it meanwhile.
rt::Task<void> pin_upstream_addrs(std::vector<config::UpstreamConfig>& upstreams,
                                  std::vector<base::SocketAddr> dns_servers, dns::DnsClientTiming timing = {},
                                  ErrLineSink err = {});

}  // namespace client::upstream
