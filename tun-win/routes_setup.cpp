/*
 * Drives route.exe, netsh.exe and powershell.exe to steer a machine's IPv4 traffic into a tunnel
 * adapter, and undoes that again. setup_routes polls the route printout, parses the adapter's line
 * with find_tun_interface, then passes the index and alias it found to the later commands. Routes
 * through the physical gateway are held as guards from the shared HostRouteRegistry, while routes
 * on the adapter are recorded as text, so the two kinds are removed in different ways. The gateway
 * routes must be in place before the half-default routes, or the tunnel's own upstream traffic
 * would be drawn into the adapter.
 */
#include "tun-win/routes_setup.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "rt/time.hpp"

namespace tun_win {

using base::Ipv4Addr;

namespace {

constexpr std::string_view kHalfDefaults[] = {"0.0.0.0/1", "128.0.0.0/1"};
// The same split for IPv6: the two halves cover every address and beat a ::/0 default.
constexpr std::string_view kIpv6Blackholes[] = {"::/1", "8000::/1"};

void print_line(const std::string& line) { diag::write_line_to(stderr, line + "\n"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, which must outlive it; text made only of white
// space gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> interface_route_args(bool add, std::string_view prefix, std::string_view interface) {
    std::vector<std::string> args = {"interface", "ipv4", add ? "add" : "delete", "route",
                                     fmt::format("prefix={}", prefix), fmt::format("interface={}", interface),
                                     "nexthop=0.0.0.0"};
    if (add) args.emplace_back("metric=1");
    // The active store lasts only until the next restart, so a route that is never removed does
    // not outlive the boot.
    args.emplace_back("store=active");
    return args;
}

std::vector<std::string> ipv6_blackhole_args(bool add, std::string_view prefix) {
    std::vector<std::string> args = {"interface", "ipv6", add ? "add" : "delete", "route", std::string(prefix), "1"};
    // A delete takes neither the metric nor the store argument here, unlike the IPv4 form, which
    // keeps the store.
    if (add) {
        args.emplace_back("metric=1");
        args.emplace_back("store=active");
    }
    return args;
}

// The fallback name argument: the alias in double quotes, its own quotes removed.
std::string quoted_name(std::string_view alias) {
    std::string name = "name=\"";
    for (const char c : alias) {
        // A quote inside the alias would end the quoted value early; `a"b` becomes `name="ab"`.
        if (c != '"') name.push_back(c);
    }
    name.push_back('"');
    return name;
}

// Runs `args` once with the fifth argument naming the adapter by index and, when that
// fails, once more naming it by its quoted alias; the first run's error is kept.
rt::Task<RoutesResult> netsh_by_index_or_alias(RouteTools tools, std::vector<std::string> args,
                                               const TunInterface& tun) {
    // Copied before `args` is moved into the first run. Callers must put the adapter's name
    // argument at position 4, and `tun` is a reference, so it has to stay alive until this task
    // finishes.
    auto by_alias = args;
    by_alias[4] = quoted_name(tun.alias);
    auto first = co_await run_route_command(tools, "netsh.exe", std::move(args));
    if (first) co_return first;
    auto second = co_await run_route_command(std::move(tools), "netsh.exe", std::move(by_alias));
    if (second) co_return second;
    co_return first;
}

// The first server uses `set ... static`, which replaces the adapter's list; the second uses `add
// ... index=2`, which appends to it. Calling them the other way round would lose the appended
// server.
rt::Task<RoutesResult> set_tun_dns_server(RouteTools tools, const TunInterface& tun, base::IpAddr server,
                                          bool first) {
    std::vector<std::string> args =
        first ? std::vector<std::string>{"interface", "ip", "set", "dns", "name=" + tun.index, "static",
                                         server.to_string()}
              : std::vector<std::string>{"interface", "ip", "add", "dns", "name=" + tun.index, server.to_string(),
                                         "index=2"};
    co_return co_await netsh_by_index_or_alias(std::move(tools), std::move(args), tun);
}

// PowerShell finds the adapter by its index: no configured text enters the script.
std::string private_network_script(std::string_view index) {
    // Doubled braces are fmt escapes for single ones. The script tries up to 10 times, 200 ms
    // apart, because the connection profile may appear some time after the adapter does, and it
    // ends quietly if none turns up.
    return fmt::format(
        "for ($i = 0; $i -lt 10; $i++) {{ $profile = Get-NetConnectionProfile -InterfaceIndex {} -ErrorAction "
        "SilentlyContinue; if ($profile) {{ $profile | Set-NetConnectionProfile -NetworkCategory Private "
        "-ErrorAction SilentlyContinue; break; }}; Start-Sleep -Milliseconds 200; }}",
        index);
}

}  // namespace

std::optional<TunInterface> find_tun_interface(const std::vector<std::string>& lines, std::uint32_t index,
                                               std::string_view interface_name) {
    // The first matching line wins; lines that do not fit the pattern are passed over.
    for (const std::string& whole : lines) {
        std::string_view line = whole;
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            // Accumulation stops once the value exceeds 32 bits, so a long digit run cannot wrap
            // round to a valid index. For 99999999999 it stops at 9999999999, which equals no
            // 32-bit index; `digits` still counts the whole run.
            if (value <= 0xFFFFFFFFull) value = value * 10 + static_cast<unsigned>(line[digits] - '0');
            ++digits;
        }
        if (digits == 0 || line.substr(digits, 3) != "...") continue;
        if (value != index) continue;
        const std::string_view rest = line.substr(digits);
        std::string_view alias;
        // Searching from the end copes with both layouts: `12...00 ff 3b ......My Tunnel` and
        // `12...........My Tunnel` each give `My Tunnel`, since the last six dots are the ones
        // directly before the name.
        if (const auto six = rest.rfind("......"); six != std::string_view::npos) alias = trim(rest.substr(six + 6));
        if (alias.empty()) {
            std::string_view stripped = rest;
            while (!stripped.empty() &&
                   (stripped.front() == ' ' || stripped.front() == '.' || (stripped.front() >= '0' && stripped.front() <= '9')))
                stripped.remove_prefix(1);
            alias = trim(stripped);
        }
        if (alias.empty()) alias = interface_name;
        // Both texts are copied, as the views point into `lines`. The index keeps the printed
        // digits.
        return TunInterface{std::string(line.substr(0, digits)), std::string(alias)};
    }
    return std::nullopt;
}

// The texts are taken by value so that the task owns them while suspended and callers may pass
// temporaries.
rt::Task<RoutesResult> add_interface_route(RouteTools tools, std::string prefix, std::string interface) {
    co_return co_await run_route_command(std::move(tools), "netsh.exe", interface_route_args(true, prefix, interface));
}

rt::Task<RoutesResult> delete_interface_route(RouteTools tools, std::string prefix, std::string interface) {
    co_return co_await run_route_command(std::move(tools), "netsh.exe",
                                         interface_route_args(false, prefix, interface));
}

// ---- RouteManager -----------------------------------------------------------------

RouteManager::RouteManager(RouteManager&& other) noexcept
    : registry_(std::move(other.registry_)),
      routes_(std::exchange(other.routes_, {})),
      ipv6_blackhole_(std::exchange(other.ipv6_blackhole_, false)) {}

// A moved-from manager has no registry and removes nothing; after teardown() the registry is still
// there but the lists are empty, so no command runs either. Otherwise this blocks until each
// removal is done.
RouteManager::~RouteManager() {
    if (!registry_) return;
    const RouteTools& tools = registry_->tools();
    for (auto& m : routes_) {
        // A guard gives back only this manager's share, so a route that another holder still uses
        // stays in the table. Records without a guard are deleted directly.
        if (m.guard) {
            m.guard->release_now();
        } else if (m.record.gateway == "0.0.0.0" && m.record.interface) {
            (void)run_route_command_now(tools, "netsh.exe",
                                        interface_route_args(false, m.record.destination, *m.record.interface));
        } else {
            (void)delete_route_now(tools, m.record.destination, m.record.gateway);
        }
    }
    if (ipv6_blackhole_) {
        for (const auto prefix : kIpv6Blackholes)
            (void)tools.runner->run("netsh.exe", ipv6_blackhole_args(false, prefix), tools.timing.tool_limit);
    }
}

std::vector<RouteRecord> RouteManager::records() const {
    std::vector<RouteRecord> out;
    for (const auto& m : routes_) out.push_back(m.record);
    return out;
}

rt::Task<void> RouteManager::teardown() {
    if (!registry_) co_return;
    // The state is taken out before the first suspension, so a second teardown() or the destructor
    // finds nothing to remove twice.
    auto routes = std::exchange(routes_, {});
    const bool ipv6 = std::exchange(ipv6_blackhole_, false);
    const RouteTools tools = registry_->tools();
    for (auto& m : routes) {
        if (m.guard) {
            co_await m.guard->release();
        } else if (m.record.gateway == "0.0.0.0" && m.record.interface) {
            (void)co_await delete_interface_route(tools, m.record.destination, *m.record.interface);
        } else {
            (void)co_await delete_route(tools, m.record.destination, m.record.gateway);
        }
    }
    if (ipv6) {
        for (const auto prefix : kIpv6Blackholes) (void)co_await run_tool(tools, "netsh.exe", ipv6_blackhole_args(false, prefix));
    }
}

// ---- setup_routes -----------------------------------------------------------------

rt::Task<std::expected<RouteManager, RoutesError>> setup_routes(std::shared_ptr<HostRouteRegistry> registry,
                                                                RoutePlan plan) {
    const RouteTools tools = registry->tools();
    // Configured text is refused before anything runs.
    for (const auto& cidr : plan.bypass_routes) {
        if (auto args = route_args_from_cidr(cidr); !args) co_return std::unexpected(args.error());
    }

    // 1. Wait until Windows lists the adapter.
    std::optional<TunInterface> tun;
    std::vector<RouteRow> rows;
    // A printout that fails counts as an attempt just like one without the adapter. The last
    // attempt returns the error without sleeping, so N attempts wait N-1 times.
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> print = {"PRINT", "-4"};
        const auto printed = co_await run_tool(tools, "route.exe", std::move(print));
        if (printed) {
            const auto lines = printout_lines(printed->out);
            tun = find_tun_interface(lines, plan.interface_index, plan.interface_name);
            if (tun) {
                // The rows come from the same printout that showed the adapter, taken before this
                // setup changes anything; they later tell which networks are on-link.
                rows = route_rows(lines);
                break;
            }
        }
        if (attempt == kAdapterPrintouts)
            co_return std::unexpected(RoutesError(RoutesError::AdapterMissing{plan.interface_name}));
        co_await rt::sleep(tools.timing.adapter_poll);
    }
    print_line(fmt::format("[routes] using Windows interface {} alias `{}`", tun->index, tun->alias));

    // 2. The adapter's address; then its network made private (the outcome does not matter).
    std::vector<std::string> address_args = {"interface", "ip", "set", "address", "name=" + tun->index, "static",
                                             plan.tun_address.to_string(), prefix_mask(plan.tun_prefix)};
    // No route has been added yet, so this failure returns without a teardown.
    if (auto set = co_await netsh_by_index_or_alias(tools, std::move(address_args), *tun); !set)
        co_return std::unexpected(set.error());
    std::vector<std::string> script_args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                            private_network_script(tun->index)};
    (void)co_await run_tool(tools, "powershell.exe", std::move(script_args));

    // From here on a failure removes what this setup added.
    RouteManager manager(registry);
    const std::string gateway_text = plan.gateway.to_string();
    HostRouteFilter filter;
    filter.set_adapter_subnet(plan.tun_address, plan.tun_prefix);
    // Networks reached directly beside the gateway count as local, so servers there get no host
    // route.
    filter.add_on_link(on_link_networks(rows, plan.gateway));

    // 3. The upstream servers through the physical gateway, then the bypass networks. A
    // server that is local (loopback, the LAN) needs no route; one in the adapter's own
    // networks cannot be given one, since the adapter would capture it again.
    for (const auto& ip : plan.server_addrs) {
        if (!ip.is_v4()) continue;
        const Ipv4Addr addr = ip.v4();
        // Tested before excluded(), so that such an address gets its warning even if excluded()
        // would skip it too.
        if (filter.reenters_adapter(addr)) {
            print_line(fmt::format(
                "warn: upstream address {} lies in the TUN adapter's subnet or the fake-IP range; it gets no host route",
                addr.to_string()));
            continue;
        }
        if (filter.excluded(addr)) continue;
        std::string cidr = fmt::format("{}/32", addr.to_string());
        auto guard = co_await registry->acquire(cidr, plan.gateway);
        if (!guard) {
            // The destructor would remove the same routes, but by blocking this thread; awaiting
            // teardown() does it asynchronously and finishes before the caller sees the error.
            co_await manager.teardown();
            co_return std::unexpected(guard.error());
        }
        manager.routes_.push_back(RouteManager::Managed{RouteRecord{cidr, gateway_text, std::nullopt}, std::move(*guard)});
    }
    // These are taken as configured, without passing the filter, and any failure ends the setup.
    for (const auto& cidr : plan.bypass_routes) {
        auto guard = co_await registry->acquire(cidr, plan.gateway);
        if (!guard) {
            co_await manager.teardown();
            co_return std::unexpected(guard.error());
        }
        manager.routes_.push_back(RouteManager::Managed{RouteRecord{cidr, gateway_text, std::nullopt}, std::move(*guard)});
    }

    // 4. DNS servers: the first two.
    if (plan.dns_servers.empty()) {
        // Gateway routes may already be held at this point, so they are given back first.
        co_await manager.teardown();
        co_return std::unexpected(RoutesError::invalid_input("TUN mode requires at least one DNS server"));
    }
    for (std::size_t i = 0; i < plan.dns_servers.size() && i < 2; ++i) {
        if (auto set = co_await set_tun_dns_server(tools, *tun, plan.dns_servers[i], i == 0); !set) {
            co_await manager.teardown();
            co_return std::unexpected(set.error());
        }
    }

    // 5. The half-default routes on the adapter.
    for (const auto prefix : kHalfDefaults) {
        // These go in after the gateway routes: from here on traffic without a more specific route
        // enters the adapter, while a server's /32 still beats the /1.
        if (auto added = co_await add_interface_route(tools, std::string(prefix), tun->index); !added) {
            co_await manager.teardown();
            co_return std::unexpected(added.error());
        }
        // Recorded only after the add succeeded, so if the second prefix fails, teardown deletes
        // just the first. The empty guard and the stored index select the netsh delete.
        manager.routes_.push_back(RouteManager::Managed{RouteRecord{std::string(prefix), "0.0.0.0", tun->index}, std::nullopt});
    }

    // 6. IPv6 default traffic into a black hole; only a tool that cannot start is reported.
    for (const auto prefix : kIpv6Blackholes) {
        const auto ran = co_await run_tool(tools, "netsh.exe", ipv6_blackhole_args(true, prefix));
        if (!ran) print_line(fmt::format("[routes] IPv6 blackhole add {} failed: {}", prefix, ran.error().display()));
    }
    // Set even if an add failed, so removal tries both prefixes and ignores the outcome.
    manager.ipv6_blackhole_ = true;
    // Moving leaves the local manager without a registry, so its destructor does not remove the
    // routes just handed over.
    co_return std::move(manager);
}

// ---- stale clean-up ---------------------------------------------------------------

rt::Task<void> cleanup_stale_half_default_routes(RouteTools tools, Ipv4Addr tun_address, std::string interface_name) {
    std::vector<std::string> print = {"PRINT", "-4"};
    const auto printed = co_await run_tool(tools, "route.exe", std::move(print));
    if (!printed) co_return;
    constexpr Ipv4Addr kHalf{{128, 0, 0, 0}};
    std::vector<std::pair<std::string, std::string>> stale;  // (gateway text, prefix)
    for (const auto& row : route_rows(printout_lines(printed->out))) {
        std::string prefix;
        if (row.destination == Ipv4Addr{}) {
            prefix = "0.0.0.0/1";
        } else if (row.destination == kHalf) {
            prefix = "128.0.0.0/1";
        } else {
            continue;
        }
        if (row.mask != kHalf) continue;
        std::string gateway;
        if (row.gateway) {
            // Either match is enough; a half-default that involves neither this gateway nor this
            // interface address belongs to something else and is left alone.
            if (*row.gateway != tun_address && row.interface != tun_address) continue;
            gateway = row.gateway->to_string();
        } else {
            if (row.interface != tun_address) continue;
            gateway = "0.0.0.0";
        }
        std::pair<std::string, std::string> pair{std::move(gateway), std::move(prefix)};
        // Repeated rows collapse into one pair, so each route is deleted once.
        if (std::find(stale.begin(), stale.end(), pair) == stale.end()) stale.push_back(std::move(pair));
    }
    for (const auto& [gateway, prefix] : stale) {
        // An on-link route is tried through netsh, by adapter name since no index is passed in,
        // and then through delete_route as well; one with a real gateway gets only the latter.
        if (gateway == "0.0.0.0") (void)co_await delete_interface_route(tools, prefix, interface_name);
        (void)co_await delete_route(tools, prefix, gateway);
    }
}

}  // namespace tun_win
