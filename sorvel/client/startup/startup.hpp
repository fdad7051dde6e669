#pragma once
// The normal run of the program once the configuration is lowered: the upstreams' server
// addresses are pinned, the start-up lines written, the routing loaded, the shared state
// built, the long-lived tasks (control pipe, split DNS, warm pool) spawned, the mixed
// listener bound, and then the accept loop runs for the life of the process.
//
// The sequence runs in the main task; every task it spawns runs on the workers of the
// runtime, and each gets its own clones of the shared handles.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/net.hpp"
#include "rt/runtime.hpp"
#include "config/resolved.hpp"
#include "tun-win/routes_host.hpp"

namespace client::startup {

// The summary of the lowered configuration, written once to standard output.
std::string config_summary_line(const config::ResolvedClientConfig& config);

// Whether an accept error of the mixed listener concerns one pending connection or a
// momentary shortage (descriptors, buffers, memory) rather than the listener itself:
// after such an error the accept loop pauses briefly and goes on.
bool is_transient_accept_error(const std::error_code& ec);

// The hooks that pin host routes through the physical gateway for the addresses that
// name lookups find. Neither adds a route where one must not go: loopback, multicast, the
// fake-IP range, the adapter's subnet (in TUN mode) and the physical interface's on-link
// networks, which the route tools show once at start-up.
struct HostRouteHooks {
    // Split DNS's real answers, with [dns].split_direct_real_dns.
    std::shared_ptr<tun_win::DnsRouteHook> split_dns;
    // In TUN mode, the fresh lookups of upstreams that start-up could not pin and the
    // addresses they find; TUN mode gives these routes back with its own.
    std::shared_ptr<tun_win::DnsRouteHook> upstream_lookups;
};
// Null hooks where they are not asked for or no gateway is known.
rt::Task<HostRouteHooks> make_host_route_hooks(const config::ResolvedClientConfig& config,
                                               std::shared_ptr<tun_win::HostRouteRegistry> registry,
                                               std::optional<base::Ipv4Addr> gateway);

// Runs the start-up sequence and then the accept loop. Never ends with success: it ends
// with the error of a fatal step (routing load, [dns].listen, the DNS UDP bind, the mixed
// listener's bind) or of the accept loop. The process can also end through the control
// pipe's quit, which exits directly.
rt::Task<std::expected<void, base::BoxError>> run_proxy(rt::Runtime& runtime, config::ResolvedClientConfig config);

}  // namespace client::startup
