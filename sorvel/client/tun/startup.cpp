/*
 * Turns a TUN configuration into three running tasks: the packet pump, the accept loop for
 * captured TCP and the dispatcher for captured UDP. start_tun drives the steps in order, because
 * route setup needs the opened adapter's index and the tasks need its handles. The pump gets the
 * sending ends of two bounded channels, and the other two tasks get the receiving ends. The pump
 * also takes over the session, reader, writer and routes, so route teardown belongs to it; an exit
 * before that point goes through nothing_started instead. The tasks outlive start_tun, so what
 * they use is copied or moved into them.
 */
#include "sorvel/client/tun/startup.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "diag/log.hpp"
#include "platform/descriptor_limit.hpp"
#include "rt/blocking.hpp"
#include "rt/channel.hpp"
#include "sorvel/client/tun/direct_udp.hpp"
#include "sorvel/client/tun/game_p2p.hpp"
#include "sorvel/client/tun/udp_assoc.hpp"
#include "sorvel/client/tun/udp_dispatcher.hpp"
#include "sorvel/client/tun/udp_flow.hpp"
#include "sorvel/client/upstream/addrs.hpp"
#include "tun-win/direct_egress.hpp"
#include "tun-win/routes.hpp"

namespace client::tun {

namespace {

using base::IpAddr;
using tun_win::RouteManager;

// Used when the configuration gives an MTU of 0.
constexpr std::uint16_t kDefaultMtu = 1420;
constexpr std::uint8_t kDefaultPrefix = 24;

void err_line(const TunStartupEnv& env, std::string line) { upstream::emit_err_line(env.err, std::move(line)); }

void out_line(const TunStartupEnv& env, std::string line) {
    // A sink that was passed in gets the bare line; only the write to the real stdout needs the
    // line end added below.
    if (env.out) {
        env.out(line);
        return;
    }
    line.push_back('\n');
    diag::write_line_to(stdout, line);
}

// Dereferences the registry unchecked, so env.registry must be set before any step that runs a
// route tool.
const tun_win::RouteTools& tools_of(const TunStartupEnv& env) { return env.registry->tools(); }

// The probe as a job that may fail: the failure's description, or the gateway found.
rt::Task<std::expected<std::optional<base::Ipv4Addr>, std::string>> probe_gateway(const TunStartupEnv& env) {
    std::exception_ptr failed;
    try {
        // A probe that ran but found no default route is still a success, holding an empty
        // optional. Callers therefore check two levels: whether the probe ran, and whether it
        // found a gateway.
        co_return co_await tun_win::probe_default_gateway(tools_of(env));
    } catch (...) {
        failed = std::current_exception();
    }
    // An abort has to go on as an exception. Turned into a text like other failures, it would be
    // reported as a failed probe and start-up would carry on.
    if (rt::is_aborted(failed)) std::rethrow_exception(failed);
    co_return std::unexpected(rt::exception_text(failed));
}

// Opens the adapter on the blocking pool.
rt::Task<std::expected<tun_win::TunDevice, std::string>> open_adapter(const config::TunConfig& tun, bool recreate,
                                                                     const TunStartupEnv& env) {
    tun_win::WintunOpenHooks hooks = env.adapter;
    if (env.err) hooks.err = env.err;  // the reader's word that the adapter was lost
    // The job captures copies, not references, because it runs on a thread of the blocking pool.
    auto job = [tun, recreate, hooks = std::move(hooks)] { return tun_win::open_wintun_adapter(tun, recreate, hooks); };
    co_return co_await rt::blocking(std::move(job));
}

// TUN mode's routes as the pump gives them back at its end: the managed ones, then those
// the upstreams' fresh lookups pinned to keep out of the adapter.
struct TunRoutes {
    // Empty when route setup failed; the hook below may still be set then, so teardown tests each
    // on its own.
    std::optional<RouteManager> managed;
    std::shared_ptr<tun_win::DnsRouteHook> upstream_lookups;

    rt::Task<void> teardown() {
        if (managed) co_await managed->teardown();
        if (upstream_lookups) co_await tun_win::DnsRouteHook::close(std::move(upstream_lookups));
    }
};

// TUN mode ends before the pump was spawned.
rt::Task<TunStarted> nothing_started(const TunStartupEnv& env) {
    // Without a pump there is no TunRoutes teardown to close the hook, so an early exit that
    // skipped this would leave the lookups' routes installed.
    if (env.upstream_lookups) co_await tun_win::DnsRouteHook::close(env.upstream_lookups);
    co_return TunStarted{};
}

// Keeps the order of first insertion. The linear search suits the short lists of a configuration.
void add_unique(std::vector<IpAddr>& list, const IpAddr& ip) {
    if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

// Every upstream's pinned addresses without their ports, in configuration order and each
// once. An upstream whose start-up lookup failed is looked up once more now, before the
// half-default routes would capture the lookup and the connections that follow it.
rt::Task<std::vector<IpAddr>> server_addresses(const config::ResolvedClientConfig& config, const TunStartupEnv& env) {
    std::vector<IpAddr> out;
    for (const auto& upstream : config.upstreams) {
        if (upstream.pinned_addrs.empty()) {
            // The server text is resolved again here because start-up left no addresses for it. A
            // lookup that fails again adds nothing, and the remaining upstreams are still handled.
            auto found = co_await upstream::lookup_host_port(upstream.server, env.upstream_dns, env.dns_timing);
            if (!found) continue;
            for (const auto& addr : *found) {
                // Only IPv4 results of the lookup are kept, while pinned addresses further down
                // are taken as they are.
                if (addr.ip.is_v4()) add_unique(out, addr.ip);
            }
            continue;
        }
        for (const auto& addr : upstream.pinned_addrs) add_unique(out, addr.ip);
    }
    for (const auto& ip : env.extra_server_addrs) {
        if (ip.is_v4()) add_unique(out, ip);
    }
    co_return out;
}

// Direct connections of captured TCP leave through the gateway with the adapter's
// subnet and the physical interface's own networks kept apart.
rt::Task<std::shared_ptr<const tun_win::DirectEgress>> make_egress(std::optional<base::Ipv4Addr> gateway,
                                                                   const TunStartupInputs& inputs,
                                                                   const TunStartupEnv& env) {
    // A null egress stands for no direct connections; start_tun passes it on to the TCP road as it
    // is.
    if (!gateway) co_return nullptr;
    const config::TunConfig& tun = inputs.tun;
    auto egress = std::make_shared<tun_win::DirectEgress>();
    egress->registry = env.registry;
    egress->gateway = *gateway;
    // Local names go where the DNS client sends them, never to the built-in resolvers.
    egress->local_resolvers = dns::local_name_servers(upstream::upstream_dns_servers(*inputs.config));
    // An address that does not parse leaves the adapter's subnet out of the filter but does not
    // stop the egress from being built. Route setup reports that same address on its own.
    if (auto address = tun_win::parse_cidr_address(tun.address)) {
        egress->filter.set_adapter_subnet(*address, std::min<unsigned>(tun_prefix_of(tun.address), 32));
    }
    egress->filter.add_on_link(co_await tun_win::probe_on_link_networks(tools_of(env), *gateway));
    co_return egress;
}

// The start-up sink takes lines without their line end; the flow task and the association
// relay write whole lines, line end included, as their own sinks expect. Empty: the real
// standard error, which those tasks' default sinks already write to.
std::optional<diag::LineSink> whole_line_sink(const TunStartupEnv& env) {
    // Callers leave their own environment's sink untouched when this is empty.
    if (!env.err) return std::nullopt;
    // The sink is copied into the closure, since the flows that call it run on after env is gone.
    return [sink = env.err](std::string_view line) {
        // Removes one line end at most, so a line that already comes without one passes unchanged.
        if (line.ends_with('\n')) line.remove_suffix(1);
        sink(line);
    };
}

// Captured UDP: the dispatcher hands each flow to a task of its own, which runs one path
// (direct, the native side channel, or an association through the tunnel).
UdpDispatcherEnv udp_dispatcher_env(const TunStartupInputs& inputs, const TunStartupEnv& env,
                                    std::optional<base::Ipv4Addr> gateway, tun_win::PacketSender tun_tx,
                                    std::shared_ptr<platform::ProcessLookup> lookup, rt::Executor ex) {
    const config::TunConfig& tun = inputs.tun;
    std::optional<AdapterSubnet> adapter;
    if (auto address = tun_win::parse_cidr_address(tun.address)) {
        // tun_prefix_of can return up to 255, for example 33 for "/33", so the length is capped at
        // 32 before it describes a subnet. apply_tun_routes refuses such a prefix instead of
        // capping it.
        adapter = AdapterSubnet{*address, std::min<unsigned>(tun_prefix_of(tun.address), 32)};
    }
    std::optional<PhysicalInterface> physical;
    // Without a gateway there is no physical interface to look for, and both DNS socket hooks
    // below stay unset.
    if (gateway) physical = physical_interface_for(*gateway);
    // Created once and given to both the direct path and the native path, so the two draw their
    // route leases from the same object.
    const auto leases = DirectRouteLeases::create(env.registry);
    const std::vector<base::SocketAddr> direct_dns = upstream::upstream_dns_servers(*inputs.config);

    DirectUdpEgressEnv direct;
    direct.config = inputs.config;
    direct.routing = inputs.routing;
    direct.pools = inputs.pools;
    direct.fake_ips = inputs.fake_ips;
    direct.leases = leases;
    direct.gateway = gateway;
    direct.adapter = adapter;
    direct.physical = physical;
    direct.dns_servers = direct_dns;
    if (physical) direct.dns_socket_hook = physical_dns_socket_hook(*physical);
    direct.dns_timing = env.dns_timing;
    direct.tun_tx = tun_tx;

    NativeRelayEnv native;
    native.direct.leases = leases;
    native.direct.gateway = gateway;
    native.direct.adapter = adapter;
    native.direct.physical = physical;
    native.direct.dns_servers = direct_dns;
    if (physical) native.direct.dns_socket_hook = physical_dns_socket_hook(*physical);
    native.direct.dns_timing = env.dns_timing;
    native.direct.tun_tx = tun_tx;
    native.p2p = game_p2p_hooks;

    const std::optional<diag::LineSink> lines = whole_line_sink(env);
    // The closure's captures are read inside the coroutine body through the closure itself, so the
    // stored function must outlive every relay it has started.
    UdpAssocRelayStarter assoc = [tun_tx, lines](UdpAssocParams p) -> rt::Task<void> {
        UdpAssocEnv assoc_env;
        assoc_env.tun_tx = tun_tx;
        if (lines) assoc_env.err = *lines;
        co_await udp_association_relay(std::move(p), std::move(assoc_env));
    };

    UdpFlowEnv flow_env;
    flow_env.paths = production_udp_flow_paths(std::move(direct), std::move(native), std::move(assoc));
    // One budget is made here for the dispatcher, not one per flow, because the bound is derived
    // from the descriptor limit of the whole process.
    flow_env.sockets = DescriptorBudget::create(flow_socket_bound_for(platform::descriptor_limit()));
    if (lines) flow_env.err = *lines;

    UdpDispatcherEnv d;
    d.config = inputs.config;
    // As with the relay starter, the coroutine reads its capture through the closure, so the
    // dispatcher has to keep this function alive while a lookup is pending.
    d.lookup_app = [lookup](base::SocketAddr src) -> rt::Task<std::optional<std::string>> {
        if (!lookup) co_return std::nullopt;
        // The owner tables are read from the system: never on a runtime thread.
        auto job = [lookup, src] { return platform::lookup_udp_source_owner(*lookup, src); };
        auto owner = co_await rt::blocking(std::move(job));
        // An owner without a name is treated like no owner at all, so the dispatcher never gets an
        // empty application name.
        if (!owner || owner->name.empty()) co_return std::nullopt;
        co_return std::move(owner->name);
    };
    // Initialised by position: the order here must follow the members of UdpFlowShared.
    const UdpFlowShared shared{lookup, gateway, inputs.config, inputs.pools, inputs.routing, tun_tx, inputs.fake_ips};
    // Only spawns the flow and returns, so the dispatcher does not wait for a flow to finish
    // before it takes the next datagram.
    d.start_flow = [shared, ex, flow_env = std::move(flow_env)](UdpFlowStart start) {
        UdpFlowInputs in{shared, std::move(start.datagrams), start.game_source, std::move(start.activity)};
        // Each flow on a strand of its own: its paths wait on several sources at once.
        rt::spawn(rt::detail::new_strand(ex), udp_flow_task(std::move(in), flow_env));
    };
    return d;
}

}  // namespace

std::uint8_t tun_prefix_of(std::string_view address) {
    const auto slash = address.find('/');
    if (slash == std::string_view::npos) return kDefaultPrefix;
    std::string_view text = address.substr(slash + 1);
    // Cuts at a second slash: "16/8" becomes "16". Without one, find gives npos and the whole text
    // stays.
    text = text.substr(0, text.find('/'));
    if (text.starts_with('+')) text.remove_prefix(1);
    // One leading plus was removed above, so a sign still in front means input such as "++1" or
    // "-1", which falls back to 24.
    if (text.empty() || text.front() == '+' || text.front() == '-') return kDefaultPrefix;
    std::uint8_t prefix = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), prefix);
    // An overflow such as "300" sets ec, and trailing text such as "24x" stops the parse before
    // the end; both give 24. "33" fits in 8 bits and is returned as 33, so callers must check for
    // more than 32 themselves.
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPrefix;
    return prefix;
}

// Callers may print only for Failed, since the Reported paths have written their line by the time
// they return. start_tun may call this twice, and the second call needs the index of the
// re-created adapter.
rt::Task<std::expected<RouteManager, TunRouteError>> apply_tun_routes(const config::TunConfig& tun,
                                                                      std::vector<IpAddr> server_addrs,
                                                                      std::vector<IpAddr> dns_servers,
                                                                      std::uint32_t interface_index,
                                                                      const TunStartupEnv& env) {
    const TunRouteError reported{TunRouteError::Reported{}};
    auto probed = co_await probe_gateway(env);
    if (!probed) {
        err_line(env, fmt::format("tun: route setup failed: gateway discovery task failed: {}", probed.error()));
        co_return std::unexpected(reported);
    }
    if (!*probed) {
        err_line(env, "tun: route setup failed: could not discover physical default gateway");
        co_return std::unexpected(reported);
    }
    const base::Ipv4Addr gateway = **probed;

    const auto address = tun_win::parse_cidr_address(tun.address);
    const std::uint8_t prefix = tun_prefix_of(tun.address);
    // A prefix above 32 has no mask: it is as unusable as a malformed address.
    if (!address || prefix > 32) {
        err_line(env, fmt::format("tun: route setup failed: invalid TUN address `{}`", tun.address));
        co_return std::unexpected(reported);
    }

    tun_win::RoutePlan plan;
    plan.server_addrs = std::move(server_addrs);
    plan.bypass_routes = tun.bypass_routes;
    plan.dns_servers = std::move(dns_servers);
    plan.interface_name = tun.interface_name;
    plan.interface_index = interface_index;
    plan.gateway = gateway;
    plan.tun_address = *address;
    plan.tun_prefix = prefix;
    // Everything above only reads and checks, so a failure before this point has changed no
    // routes.
    auto manager = co_await tun_win::setup_routes(env.registry, std::move(plan));
    if (!manager) {
        // The missing adapter is told apart by the error's type rather than its text, because
        // start_tun chooses between re-creating the adapter and going on without routes by this
        // flag.
        const bool missing = std::holds_alternative<tun_win::RoutesError::AdapterMissing>(manager.error().value());
        co_return std::unexpected(TunRouteError{TunRouteError::Failed{manager.error().display(), missing}});
    }
    out_line(env, fmt::format("tavo-tun: routes applied (gateway {})", gateway.to_string()));
    co_return std::move(*manager);
}

rt::Task<TunStarted> start_tun(TunStartupInputs inputs, TunStartupEnv env) {
    // Refers into the coroutine's own parameter, which lives as long as the frame. inputs must
    // therefore not be moved from as a whole further down.
    const config::TunConfig& tun = inputs.tun;
    const std::uint16_t mtu = tun.mtu == 0 ? kDefaultMtu : tun.mtu;
    const std::string& name = tun.interface_name;

    // The handler's gateway; its failure only costs the direct connections.
    std::optional<base::Ipv4Addr> gateway;
    // An empty result means either that the probe failed or that there is no default route. Both
    // leave gateway unset, and neither prints anything here.
    if (auto probed = co_await probe_gateway(env)) gateway = *probed;

    // Both channels are made before the adapter is opened; if opening fails they are simply
    // dropped with the frame.
    auto [accept_tx, accept_rx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(tun_win::kAcceptChannelCapacity);
    auto [udp_tx, udp_rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(tun_win::kUdpIngressCapacity);
    std::shared_ptr<platform::ProcessLookup> lookup = env.make_lookup();

    auto device = co_await open_adapter(tun, false, env);
    if (!device) {
        err_line(env, fmt::format("tun: failed to open WinTun adapter `{}`: {}", name, device.error()));
        co_return co_await nothing_started(env);
    }
    out_line(env, fmt::format("tavo-tun: Korvane adapter `{}` active (MTU {})", name, mtu));

    // Resolved once and kept, so that a second route attempt uses the same list without another
    // round of lookups.
    const std::vector<IpAddr> server_addrs = co_await server_addresses(*inputs.config, env);
    const std::vector<IpAddr> dns_servers = tun.dns_servers;
    std::optional<RouteManager> routes;
    auto applied = co_await apply_tun_routes(tun, server_addrs, dns_servers, device->interface_index, env);
    if (applied) {
        routes.emplace(std::move(*applied));
    } else if (const auto* failed = std::get_if<TunRouteError::Failed>(&applied.error().value)) {
        if (!failed->adapter_missing) {
            err_line(env, fmt::format("tun: route setup failed, continuing without managed routes: {}", failed->message));
        } else {
            err_line(env, fmt::format("tun: {}; recreating the WinTun adapter and retrying route setup", failed->message));
            *device = tun_win::TunDevice{};  // lets go of the vanished adapter first
            // The second argument asks for re-creation. From here on device is the new adapter,
            // with an interface index of its own, so the old index must not be reused.
            device = co_await open_adapter(tun, true, env);
            if (!device) {
                err_line(env, fmt::format("tun: route setup failed: could not recreate WinTun adapter `{}`: {}", name,
                                          device.error()));
                co_return co_await nothing_started(env);
            }
            out_line(env, fmt::format("tavo-tun: Korvane adapter `{}` active (MTU {})", name, mtu));
            auto again = co_await apply_tun_routes(tun, server_addrs, dns_servers, device->interface_index, env);
            if (again) {
                // There is no third attempt: whatever goes wrong in the second one, including the
                // adapter missing again, leaves capture running without managed routes.
                routes.emplace(std::move(*again));
            } else if (const auto* f = std::get_if<TunRouteError::Failed>(&again.error().value)) {
                err_line(env, fmt::format("tun: route setup failed, continuing without managed routes: {}", f->message));
            }
        }
    }

    TunTcpRoadInputs road;
    road.config = inputs.config;
    road.pools = inputs.pools;
    road.routing = inputs.routing;
    road.fake_ips = inputs.fake_ips;
    // Uses the gateway probed at the beginning, not the one apply_tun_routes found for itself, so
    // direct connections do not depend on route setup succeeding.
    road.egress = co_await make_egress(gateway, inputs, env);
    road.split_direct = tun.split_direct;
    road.err = env.err;
    TunTcpShared shared;
    shared.lookup = lookup;
    shared.road = tun_tcp_road(std::move(road));
    shared.timing = env.tcp_timing;
    shared.counters = env.counters;
    shared.err = env.err;

    const rt::Executor ex = co_await asio::this_coro::executor;
    // Settled before routes is handed to the pump, so the answer describes what the pump receives.
    const TunStarted started{true, routes.has_value()};
    tun_win::TunPumpInputs pump;
    // Copied rather than moved, because the dispatcher's environment still reads the packet sender
    // from device->io below.
    pump.io = device->io;
    pump.accept = std::move(accept_tx);
    pump.udp_ingress = std::move(udp_tx);
    pump.mtu = mtu;
    // The lookups' hook is enough reason to give the pump something to tear down: even with route
    // setup failed, those routes have to go when the pump ends.
    if (routes || env.upstream_lookups) {
        pump.routes = tun_win::own_routes(TunRoutes{std::move(routes), env.upstream_lookups});
    }
    pump.session = std::move(device->session);
    pump.reader = std::move(device->reader);
    pump.writer = std::move(device->writer);
    tun_win::TunPumpEnv pump_env{.executor = ex,
                                 .counters = env.counters ? *env.counters : diag::transport_counters(),
                                 .timing = env.pump_timing};
    if (env.err) {
        // Holds its own copy of the sink for the pump's lifetime, and strips the line end that the
        // pump's lines may carry.
        pump_env.err = [sink = env.err](std::string_view line) {
            if (line.ends_with('\n')) line.remove_suffix(1);
            sink(line);
        };
    }
    // Each of the three tasks gets its own strand, so they can run in parallel while the code
    // inside one task is never run by two threads at once.
    rt::spawn(rt::detail::new_strand(ex),
              udp_dispatcher(std::move(udp_rx), udp_dispatcher_env(inputs, env, gateway, device->io->tx, lookup, ex)));

    rt::spawn(rt::detail::new_strand(ex), tun_tcp_accept_loop(std::move(accept_rx), std::move(shared)));
    rt::spawn(rt::detail::new_strand(ex), tun_win::tun_packet_pump(std::move(pump), std::move(pump_env)));
    co_return started;
}

// Drops the result because nobody waits for it; by then every failure that start_tun handles has
// been printed.
rt::Task<void> tun_startup_task(TunStartupInputs inputs, TunStartupEnv env) {
    (void)co_await start_tun(std::move(inputs), std::move(env));
}

}  // namespace client::tun
