#pragma once
// The split-DNS answer policy: what the server replies to one request. Names that the rules
// tunnel get a fake address, so the later connection carries the name to the upstream;
// blocked names get NXDOMAIN; direct names get real addresses looked up outside the
// tunnel (pinned as host routes first, when asked), or a fake address by configuration.
// Writes no diagnostics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"
#include "dns/client.hpp"
#include "dns/fake_ip_pool.hpp"
#include "routing/rule_set.hpp"
#include "rt/runtime.hpp"
#include "config/records.hpp"

namespace dns {

// Media servers of a voice service: always answered with a fake address (unless blocked)
// so their traffic follows the tunnel and its UDP handling, whatever the rules say.
inline constexpr std::string_view kVoiceMediaSuffix = "discord.media";
// TTL of those answers, short so a changed route takes effect quickly.
inline constexpr std::uint32_t kVoiceMediaTtlSecs = 15;

// Adds host routes through the physical gateway for the real addresses of a direct answer
// before the answer is sent. The query's task awaits it (its route commands run off the
// runtime's workers); it reports its own failures and must be safe to call from several
// tasks at once.
using HostRouteHook = std::function<rt::Task<void>(std::vector<base::Ipv4Addr>)>;

// Real lookups in flight at most, by default. Each holds a socket for up to the resolvers'
// whole wait (seconds when they are silent); beyond the bound a query gets SERVFAIL at
// once, so a flood of direct names cannot use up the process's descriptors.
inline constexpr std::size_t kDefaultMaxRealLookups = 256;

// Everything the DNS tasks share; built once at start-up, read-only afterwards (only the
// in-flight count changes).
struct DnsServerState {
    std::vector<std::string> geo_local_suffixes;  // as configured, in order
    std::shared_ptr<const routing::RuleSet> rules;
    std::shared_ptr<FakeIpPool> pool;
    std::shared_ptr<const UpstreamResolver> direct_resolver;
    // Present exactly when geo_local_suffixes is not empty.
    std::shared_ptr<const UpstreamResolver> geo_local_resolver;
    // Present only with split_direct_real_dns and a known physical gateway.
    std::optional<HostRouteHook> pin_host_routes;
    bool fake_direct = false;
    bool split_direct_real_dns = false;
    std::size_t max_real_lookups = kDefaultMaxRealLookups;
    // Shared by copies of the state, as the lookups are.
    std::shared_ptr<std::atomic<std::size_t>> real_lookups = std::make_shared<std::atomic<std::size_t>>(0);
};

// The state as start-up builds it from [dns]: the direct resolver over
// direct_dns_servers(upstream_direct), the geo-local one over
// geo_local_dns_servers(upstream_geo_local) only when suffixes are configured, and the hook
// (when the caller has one, i.e. a gateway was found) only with split_direct_real_dns.
// `resolver_socket_hook` goes to each resolver whose servers are all off loopback: a
// loopback resolver needs no path of its own, and a socket held to another interface could
// not reach it.
std::shared_ptr<const DnsServerState> make_dns_server_state(config::DnsConfig dns,
                                                            std::shared_ptr<const routing::RuleSet> rules,
                                                            std::shared_ptr<FakeIpPool> pool,
                                                            std::optional<HostRouteHook> pin_host_routes,
                                                            UdpSocketHook resolver_socket_hook = {});

// The reply to one request, or none for a request that gets no reply (too short, a
// response (QR set) rather than a query, or a question that cannot be read). Waits only
// for a real lookup; never fails.
rt::Task<std::optional<std::vector<std::uint8_t>>> handle_dns_query(
    std::shared_ptr<const DnsServerState> state, std::vector<std::uint8_t> request);

// The name without trailing dots and with ASCII letters lowered equals `suffix` or ends
// with "." + `suffix`. The suffix is used exactly as given.
bool name_has_suffix(std::string_view name, std::string_view suffix);

}  // namespace dns
