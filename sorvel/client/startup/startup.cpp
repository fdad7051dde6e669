#include "sorvel/client/startup/startup.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/core.h>

#include "base/asio_net.hpp"
#include "base/net.hpp"
#include "dns/fake_ip_pool.hpp"
#include "dns/policy.hpp"
#include "dns/server.hpp"
#include "platform/heap.hpp"
#include "platform/process_lookup.hpp"
#include "platform/system_tools.hpp"
#include "routing/action.hpp"
#include "routing/rule_set.hpp"
#include "rt/blocking.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "sorvel/client/console.hpp"
#include "sorvel/client/control/server.hpp"
#include "sorvel/client/control/status.hpp"
#include "diag/log.hpp"
#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/inbound/backoff.hpp"
#include "sorvel/client/relay/context.hpp"
#include "sorvel/client/inbound/mixed.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/routing/load.hpp"
#include "sorvel/client/tun/direct_udp.hpp"
#include "sorvel/client/tun/startup.hpp"
#include "sorvel/client/upstream/addrs.hpp"
#include "tun-win/routes.hpp"
#include "tun-win/routes_host.hpp"
#include "tun-win/routes_setup.hpp"

namespace client::startup {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

using RunResult = std::expected<void, base::BoxError>;

// Backlog of the mixed listener.
constexpr int kMixedBacklog = 128;
// Pause of the accept loop after a transient accept error.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// How often heap that connections freed is given back to the system, so the resident
// size falls back after a burst.
constexpr auto kHeapTrimPeriod = std::chrono::seconds(10);

RunResult fail_io(const std::error_code& ec) { return std::unexpected(base::BoxError(base::IoError::from_error_code(ec))); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

const char* oversized_policy_word(config::NativeUdpOversizedPolicy p) {
    return p == config::NativeUdpOversizedPolicy::Drop ? "drop" : "log";
}

const char* p2p_policy_word(config::GameP2pFallbackPolicy p) {
    switch (p) {
        case config::GameP2pFallbackPolicy::LowPing: return "low_ping";
        case config::GameP2pFallbackPolicy::Privacy: return "privacy";
        case config::GameP2pFallbackPolicy::Balanced: break;
    }
    return "balanced";
}

bool tun_enabled(const config::ResolvedClientConfig& config) { return config.tun && config.tun->enabled; }

// A TCP listener on `addr`. On POSIX systems address reuse only lets the listener bind
// while connections of an earlier run linger in TIME_WAIT (what Windows allows anyway);
// it never lets two listeners share the address.
std::error_code bind_tcp_listener(tcp::acceptor& acceptor, const base::SocketAddr& addr, int backlog) {
    std::error_code ec;
    const tcp::endpoint ep = base::to_endpoint<tcp>(addr);
    acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
#ifndef _WIN32
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
#endif
    acceptor.bind(ep, ec);
    if (ec) return ec;
    acceptor.listen(backlog, ec);
    return ec;
}

// The DNS listener's UDP socket. No address reuse: on POSIX systems it would let a second
// socket share the port.
std::error_code bind_udp(udp::socket& socket, const base::SocketAddr& addr) {
    std::error_code ec;
    const udp::endpoint ep = base::to_endpoint<udp>(addr);
    socket.open(ep.protocol(), ec);
    if (ec) return ec;
    socket.bind(ep, ec);
    return ec;
}

// Split DNS, when [dns] is present: the state, the sockets and the serving task. Returns
// the fake-IP table of the run, or the error that ends the start-up. With `route_hook`
// (split_direct_real_dns and a gateway) the addresses of real answers get host routes
// through `gateway`, the physical gateway probed at start-up. In TUN mode the resolvers'
// queries are held to the interface that reaches the gateway, where the system allows it.
rt::Task<std::expected<std::shared_ptr<dns::FakeIpPool>, base::BoxError>> start_split_dns(
    rt::Runtime& runtime, config::DnsConfig dns_config, std::shared_ptr<const ::routing::RuleSet> rules,
    std::shared_ptr<tun_win::DnsRouteHook> route_hook, std::optional<base::Ipv4Addr> gateway, bool tun_mode) {
    auto listen = base::parse_socket_addr(dns_config.listen);
    if (!listen) {
        co_return std::unexpected(
            base::BoxError::msg("dns.listen is not a valid socket address: " + listen.error().display()));
    }

#ifdef _WIN32
    // The resolvers' /32 server routes keep their queries off the adapter.
    const bool bind_resolvers = false;
    (void)tun_mode;
#else
    // The adapter's half-default routes would capture the resolvers' queries.
    const bool bind_resolvers = tun_mode;
#endif
    std::optional<dns::HostRouteHook> pin_host_routes;
    if (route_hook && gateway) {
        err_line(fmt::format("tavo-dns: split-direct real DNS will pin host routes via {}", gateway->to_string()));
        pin_host_routes = tun_win::make_dns_route_hook(std::move(route_hook));
    }
    dns::UdpSocketHook resolver_socket_hook;
    if (bind_resolvers && gateway) {
        if (auto physical = tun::physical_interface_for(*gateway)) {
            resolver_socket_hook = tun::physical_dns_socket_hook(std::move(*physical));
        }
    }

    auto pool = std::make_shared<dns::FakeIpPool>(static_cast<std::size_t>(dns_config.fake_ip_capacity),
                                                  dns_config.fake_ip_ttl_secs);
    // The resolvers are built inside from upstream_direct and upstream_geo_local.
    auto state = dns::make_dns_server_state(std::move(dns_config), std::move(rules), pool, std::move(pin_host_routes),
                                            std::move(resolver_socket_hook));

    auto udp_socket = std::make_shared<udp::socket>(runtime.executor());
    if (auto ec = bind_udp(*udp_socket, *listen)) {
        co_return std::unexpected(base::BoxError(base::IoError::from_error_code(ec)));
    }

    std::optional<tcp::acceptor> tcp_listener;
    tcp_listener.emplace(runtime.executor());
    if (auto ec = bind_tcp_listener(*tcp_listener, *listen, asio::socket_base::max_listen_connections)) {
        err_line(fmt::format("tavo-dns: TCP listener disabled on {}: {}", listen->to_string(),
                             base::IoError::from_error_code(ec).display()));
        tcp_listener.reset();
    }

    rt::spawn(runtime.executor(), dns::serve_split_dns(std::move(state), std::move(udp_socket), std::move(tcp_listener)));
    out_line(fmt::format("tavo-dns: split-DNS resolver listening on {}", listen->to_string()));
    co_return pool;
}

// The resolvers split DNS asks for real answers: TUN mode routes them around the adapter,
// or their queries would be captured by its half-default routes. Loopback ones need no
// route.
std::vector<base::IpAddr> dns_resolver_addrs(const config::DnsConfig& dns_config) {
    std::vector<base::SocketAddr> servers = dns::direct_dns_servers(dns_config.upstream_direct);
    if (!dns_config.geo_local_suffixes.empty()) {
        auto geo = dns::geo_local_dns_servers(dns_config.upstream_geo_local);
        servers.insert(servers.end(), geo.begin(), geo.end());
    }
    std::vector<base::IpAddr> out;
    for (const auto& s : servers) {
        if (s.ip.is_loopback()) continue;
        if (std::find(out.begin(), out.end(), s.ip) == out.end()) out.push_back(s.ip);
    }
    return out;
}

}  // namespace

std::string config_summary_line(const config::ResolvedClientConfig& c) {
    const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.game_p2p_no_reply_timeout).count();
    const auto suppress_secs = std::chrono::duration_cast<std::chrono::seconds>(c.game_p2p_suppress_ttl).count();
    return fmt::format(
        "tavo-client config: native_udp_enabled={}, native_udp_game_realtime_enabled={}, "
        "game_realtime_udp_over_tunnel={}, game_services_direct_by_default={}, "
        "playrush_requires_explicit_opt_in={}, game_policy_version={}, native_udp_max_payload={}, "
        "native_udp_oversized_policy={}, game_p2p_fallback_policy={}, game_p2p_no_reply_packets={}, "
        "game_p2p_no_reply_timeout_ms={}, game_p2p_suppress_ttl_secs={}, block_udp_443_quic={}, "
        "gpu_offload_experimental={}, tun_enabled={}, default_upstream={}",
        bool_text(c.native_udp_enabled), bool_text(c.native_udp_game_realtime_enabled),
        bool_text(c.game_realtime_udp_over_tunnel), bool_text(c.game_services_direct_by_default),
        bool_text(c.playrush_requires_explicit_opt_in), game::kPolicyVersion, c.native_udp_max_payload,
        oversized_policy_word(c.native_udp_oversized_policy), p2p_policy_word(c.game_p2p_fallback_policy),
        c.game_p2p_no_reply_packets, timeout_ms, suppress_secs, bool_text(c.block_udp_443_quic),
        bool_text(c.gpu_offload_experimental), bool_text(tun_enabled(c)), c.default_upstream);
}

rt::Task<void> trim_heap_periodically() {
    for (;;) {
        co_await rt::sleep(kHeapTrimPeriod);
        co_await rt::blocking([] { platform::return_free_heap(); });
    }
}

bool is_transient_accept_error(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
#ifdef _WIN32
    switch (ec.value()) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSA_NOT_ENOUGH_MEMORY:
            return true;
        default:
            return false;
    }
#else
    switch (ec.value()) {
        // The pending connection was gone before it could be taken.
        case ECONNABORTED:
        // Out of descriptors (process or system), buffers or memory: clears as clients end.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // Network errors of the pending connection that accept() passes on.
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        // A firewall refused the pending connection.
        case EPERM:
            return true;
        default:
            return false;
    }
#endif
}

rt::Task<HostRouteHooks> make_host_route_hooks(const config::ResolvedClientConfig& config,
                                               std::shared_ptr<tun_win::HostRouteRegistry> registry,
                                               std::optional<base::Ipv4Addr> gateway) {
    HostRouteHooks hooks;
    const bool split_dns = config.dns && config.dns->split_direct_real_dns;
    const bool tun_mode = tun_enabled(config);
    if (!gateway || (!split_dns && !tun_mode)) co_return hooks;

    tun_win::HostRouteFilter filter;
    if (tun_mode) {
        if (const auto address = tun_win::parse_cidr_address(config.tun->address)) {
            filter.set_adapter_subnet(*address, std::min<unsigned>(tun::tun_prefix_of(config.tun->address), 32));
        }
    }
    // A LAN host that a name answers with is reached on its link: a host route would
    // send it to the router instead.
    filter.add_on_link(co_await tun_win::probe_on_link_networks(registry->tools(), *gateway));

    if (split_dns) hooks.split_dns = std::make_shared<tun_win::DnsRouteHook>(registry, *gateway, filter);
    if (tun_mode) hooks.upstream_lookups = std::make_shared<tun_win::DnsRouteHook>(registry, *gateway, filter);
    co_return hooks;
}

rt::Task<std::expected<void, base::BoxError>> run_proxy(rt::Runtime& runtime, config::ResolvedClientConfig config) {
    // Every route through the physical gateway (DNS host routes, TUN mode's) is held here.
    const auto registry =
        tun_win::HostRouteRegistry::create(tun_win::RouteTools{std::make_shared<platform::SystemToolRunner>()});

    // Half-default routes an earlier TUN run left behind would capture the pinning lookups.
    if (tun_enabled(config)) {
        if (const auto address = tun_win::parse_cidr_address(config.tun->address)) {
            co_await tun_win::cleanup_stale_half_default_routes(registry->tools(), *address,
                                                                config.tun->interface_name);
        } else {
            err_line(fmt::format("warn: [tun].address `{}` could not be parsed for stale-route cleanup; leaving "
                                 "existing half-default routes untouched",
                                 config.tun->address));
        }
    }

    // Every upstream's addresses, one upstream after another, before anything can connect.
    co_await upstream::pin_upstream_addrs(config.upstreams, upstream::upstream_dns_servers(config));

    if (config.gpu_offload_experimental) {
        err_line(
            "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU "
            "crypto for latency/stability");
    }
    out_line(config_summary_line(config));

    std::vector<std::string> upstream_ids;
    upstream_ids.reserve(config.upstreams.size());
    for (const auto& u : config.upstreams) upstream_ids.push_back(u.id);

    // [dns] is taken apart below and its texts dropped; the shared configuration keeps a copy.
    std::optional<config::DnsConfig> dns_config = config.dns;
    const auto shared_config = std::make_shared<const config::ResolvedClientConfig>(std::move(config));

    auto loaded = routing::load_routing(*shared_config, upstream_ids);
    if (!loaded) co_return std::unexpected(base::BoxError::msg(std::move(loaded.error())));
    const auto rules = std::make_shared<const ::routing::RuleSet>(std::move(*loaded));

    // The physical gateway, probed once for split DNS's host routes and TUN mode's lookups
    // (TUN start-up probes afresh for its own routes).
    std::optional<base::Ipv4Addr> gateway;
    if (tun_enabled(*shared_config) || (dns_config && dns_config->split_direct_real_dns)) {
        gateway = co_await tun_win::probe_default_gateway(registry->tools());
    }

    HostRouteHooks hooks = co_await make_host_route_hooks(*shared_config, registry, gateway);
    pools::PoolEnv pool_env = pools::production_pool_env(*shared_config);
    // An upstream that start-up could not pin is looked up afresh at each connect: in TUN
    // mode its resolvers and the addresses found get host routes through the gateway
    // first, or the adapter would capture the lookup and the connection.
    if (hooks.upstream_lookups) pool_env.connect.route_hosts = tun_win::make_dns_route_hook(hooks.upstream_lookups);
    const std::shared_ptr<pools::UpstreamPools> pools = pools::UpstreamPools::build(shared_config, std::move(pool_env));
    const auto backoff = std::make_shared<inbound::InboundBackoff>();
    const auto active = std::make_shared<std::atomic<bool>>(true);

    {
        control::ControlHandles handles{pools, shared_config, rules, active};
        rt::spawn(runtime.executor(), control::control_pipe_server(runtime.executor(), std::move(handles),
                                                                   std::make_shared<const control::ControlDeps>()));
    }

    std::vector<base::IpAddr> dns_resolvers;
    if (dns_config) dns_resolvers = dns_resolver_addrs(*dns_config);

    std::shared_ptr<dns::FakeIpPool> fake_ips;
    if (dns_config) {
        auto started = co_await start_split_dns(runtime, std::move(*dns_config), rules, std::move(hooks.split_dns),
                                                gateway, tun_enabled(*shared_config));
        if (!started) co_return std::unexpected(std::move(started.error()));
        fake_ips = std::move(*started);
    } else {
        fake_ips = std::make_shared<dns::FakeIpPool>();
    }

    if (tun_enabled(*shared_config)) {
        tun::TunStartupInputs inputs{*shared_config->tun, pools, shared_config, rules, fake_ips};
        tun::TunStartupEnv env;
        env.registry = registry;
        env.upstream_dns = upstream::upstream_dns_servers(*shared_config);
        env.extra_server_addrs = std::move(dns_resolvers);
        env.upstream_lookups = std::move(hooks.upstream_lookups);
        rt::spawn(runtime.executor(), tun::tun_startup_task(std::move(inputs), std::move(env)));
    }

    tcp::acceptor listener(runtime.executor());
    if (auto ec = bind_tcp_listener(listener, shared_config->listen, kMixedBacklog)) co_return fail_io(ec);
    std::error_code local_ec;
    const tcp::endpoint local = listener.local_endpoint(local_ec);
    if (local_ec) co_return fail_io(local_ec);
    out_line(fmt::format("tavo-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on {}",
                         base::from_endpoint(local).to_string()));

    pools::spawn_warm_pool(runtime.executor(), pools);
    rt::spawn(runtime.executor(), trim_heap_periodically());

    out_line(fmt::format("tavo-client routing default action: {}",
                         ::routing::fmt_route_action(rules->default_action())));

    relay::InboundShared shared;
    shared.config = shared_config;
    shared.pools = pools;
    shared.rules = rules;
    shared.backoff = backoff;
    shared.active = active;
    shared.fake_ips = fake_ips;
    shared.process_lookup = platform::SocketProcessResolver::create();
    shared.listen_addr = base::from_endpoint(local);

    // Made now, on the runtime's context: a timer first made on the main thread's context
    // would need a new descriptor there, which is exactly what may be lacking when the
    // pause is needed.
    asio::steady_timer pause(runtime.executor());
    for (;;) {
        tcp::endpoint peer;
        // The new connection belongs to the loop its handler runs on, so its reads and
        // writes complete where they are awaited instead of waking the listener's thread.
        const rt::Executor loop = runtime.executor();
        auto [ec, conn] = co_await listener.async_accept(loop, peer, rt::kAsTuple);
        if (ec) {
            if (!is_transient_accept_error(ec)) co_return fail_io(ec);
            diag::log_throttled("mixed-accept", "warn: mixed inbound accept failed: {}; retrying in {} ms",
                                base::IoError::from_error_code(ec).display(), kAcceptRetryPause.count());
            pause.expires_after(kAcceptRetryPause);
            (void)co_await pause.async_wait(rt::kAsTuple);
            continue;
        }
        relay::InboundShared handles = shared;
        rt::spawn(loop,
                  inbound::serve_mixed_connection(std::move(conn), base::from_endpoint(peer), std::move(handles)));
    }
}

}  // namespace client::startup
