#pragma once
// Bringing TUN mode up: probe the physical gateway, open the adapter, install the routes
// (re-creating the adapter once when it vanished during route setup), then start the
// accept loop of captured TCP connections and the packet pump. A failure here never
// stops the process: an adapter that cannot be opened ends only TUN mode, and any other
// route failure leaves capture running without managed routes.
//
// Until captured UDP has a dispatcher, the UDP ingress channel's receiver is let go at
// once: the pump drops and counts every captured datagram.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/net.hpp"
#include "config/records.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "dns/client.hpp"
#include "dns/fake_ip_pool.hpp"
#include "platform/process_lookup.hpp"
#include "routing/rule_set.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/tun/tcp.hpp"
#include "sorvel/client/upstream/lines.hpp"
#include "tun-win/routes_host.hpp"
#include "tun-win/routes_setup.hpp"
#include "tun-win/packet_pump.hpp"
#include "tun-win/wintun.hpp"

namespace client::tun {

// Why route setup gave no routes.
struct TunRouteError {
    // The step has printed its own line already.
    struct Reported {
        friend bool operator==(const Reported&, const Reported&) = default;
    };
    // setup_routes failed: its error's text, and whether that error is the adapter missing
    // from the interface list.
    struct Failed {
        std::string message;
        bool adapter_missing = false;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Reported, Failed> value;
    friend bool operator==(const TunRouteError&, const TunRouteError&) = default;
};

// What start-up uses of the system and where it writes; tests replace parts.
struct TunStartupEnv {
    // Holds every route through the gateway; its tools run route.exe and the others.
    std::shared_ptr<tun_win::HostRouteRegistry> registry;
    tun_win::WintunOpenHooks adapter;
    // The process lookup of TUN mode, separate from the mixed listener's.
    std::function<std::shared_ptr<platform::ProcessLookup>()> make_lookup = platform::SocketProcessResolver::create;
    // The resolvers asked once more for upstreams that have no pinned addresses.
    std::vector<base::SocketAddr> upstream_dns;
    dns::DnsClientTiming dns_timing;
    // Further addresses the tunnel's own traffic reaches outside the adapter (the direct
    // and geo-local DNS resolvers): each IPv4 one gets a server route too.
    std::vector<base::IpAddr> extra_server_addrs;
    // The routes that the upstreams' fresh lookups pinned: given back, and no more taken,
    // once TUN mode ends (with its own routes, or at a start-up that spawned nothing).
    std::shared_ptr<tun_win::DnsRouteHook> upstream_lookups;
    tun_win::TunPumpTiming pump_timing;
    TunTcpTiming tcp_timing;
    // Null: the process-wide counters.
    diag::TransportCounters* counters = nullptr;
    // Standard error and standard output, one line per call. Empty: the real streams.
    upstream::ErrLineSink err;
    upstream::ErrLineSink out;
};

// The shared handles TUN mode is started with.
struct TunStartupInputs {
    config::TunConfig tun;
    std::shared_ptr<pools::UpstreamPools> pools;
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<const ::routing::RuleSet> routing;
    std::shared_ptr<dns::FakeIpPool> fake_ips;
};

// What start-up left running.
struct TunStarted {
    bool running = false;  // the accept loop and the pump were spawned
    bool routes = false;   // the pump holds the managed routes
};

// The route step: probes the gateway afresh, builds the plan for the adapter of
// `interface_index` and runs setup_routes. Writes "tavo-tun: routes applied (gateway {})"
// on success; the probe's and the address's failures print their own line (Reported).
rt::Task<std::expected<tun_win::RouteManager, TunRouteError>> apply_tun_routes(
    const config::TunConfig& tun, std::vector<base::IpAddr> server_addrs, std::vector<base::IpAddr> dns_servers,
    std::uint32_t interface_index, const TunStartupEnv& env);

// The adapter's prefix length in `[tun].address`: the text after the first "/" up to the
// next one as an unsigned 8-bit number (a leading "+" allowed), else 24.
std::uint8_t tun_prefix_of(std::string_view address);

// Start-up as a whole, telling what it left running.
rt::Task<TunStarted> start_tun(TunStartupInputs inputs, TunStartupEnv env);

// Spawned once by the program when `[tun].enabled` is true; nothing waits for it.
rt::Task<void> tun_startup_task(TunStartupInputs inputs, TunStartupEnv env);

}  // namespace client::tun
