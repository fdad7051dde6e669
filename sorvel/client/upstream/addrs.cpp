/*
 * Turns the server text of an upstream into socket addresses and words them for the log lines. The
 * text is split into host and port; an IP literal is answered at once, while other hosts go
 * through a DNS A query to the servers passed in, with repeats removed from the answer. When a
 * route hook is given, it is awaited before the query and again before the addresses found are
 * returned. pin_upstream_addrs stores lookup results in the upstreams, and resolve_upstream_addrs
 * prefers such a stored list over a new lookup.
 */
#include "sorvel/client/upstream/addrs.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/text.hpp"

namespace client::upstream {
namespace {

constexpr std::uint16_t kQueryTypeA = 1;

// An unsigned 16-bit decimal number: one optional '+', then at least one digit.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // One sign is dropped, so `++1` still has a `+` when the digit loop starts and is refused
    // there.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value is at most 65535 before the next step and 655359 after
        // it, far inside 32 bits however long the text is. Leading zeros do no harm: `0065535`
        // passes.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The IPv4 addresses of `addrs`, each once, in order.
std::vector<base::Ipv4Addr> ipv4_hosts(const std::vector<base::SocketAddr>& addrs) {
    std::vector<base::Ipv4Addr> out;
    for (const auto& a : addrs) {
        // Ports are ignored here: one host listed with two ports is routed once.
        if (a.ip.is_v4() && std::find(out.begin(), out.end(), a.ip.v4()) == out.end()) out.push_back(a.ip.v4());
    }
    return out;
}

rt::Task<void> route(const HostRouteHook& route_hosts, const std::vector<base::SocketAddr>& addrs) {
    if (!route_hosts) co_return;
    auto hosts = ipv4_hosts(addrs);
    if (hosts.empty()) co_return;
    auto routing = route_hosts(std::move(hosts));
    co_await std::move(routing);
}

}  // namespace

std::expected<ServerHostPort, base::IoError> split_server_text(std::string_view server) {
    const std::string_view text = base::trim_unicode_whitespace(server);
    const std::size_t colon = text.rfind(':');
    // The last colon must also be the first one. In `::1` the last colon is at index 1 and the
    // text before it holds another, so the whole text stays the host.
    if (colon != std::string_view::npos && colon != 0 && text.substr(0, colon).find(':') == std::string_view::npos) {
        auto port = parse_port(text.substr(colon + 1));
        if (!port) return std::unexpected(base::IoError::custom(base::IoErrorKind::InvalidInput, "invalid server port"));
        return ServerHostPort{std::string(text.substr(0, colon)), *port};
    }
    return ServerHostPort{std::string(text), kDefaultServerPort};
}

std::optional<std::string> upstream_direct_setting(const config::ResolvedClientConfig& config) {
    if (!config.dns) return std::nullopt;
    return config.dns->upstream_direct;
}

std::vector<base::SocketAddr> upstream_dns_servers(const config::ResolvedClientConfig& config) {
    return dns::direct_dns_servers(upstream_direct_setting(config));
}

rt::Task<std::expected<std::vector<base::SocketAddr>, base::IoError>> lookup_host_port(
    std::string server, std::vector<base::SocketAddr> dns_servers, dns::DnsClientTiming timing,
    HostRouteHook route_hosts) {
    auto split = split_server_text(server);
    if (!split) co_return std::unexpected(split.error());
    const std::string& host = split->host;
    const std::uint16_t port = split->port;

    if (auto v4 = base::parse_ipv4(host)) {
        std::vector<base::SocketAddr> literal{base::SocketAddr{*v4, port}};
        co_await route(route_hosts, literal);
        co_return literal;
    }
    // The hook takes IPv4 addresses, so an IPv6 literal is returned without calling it.
    if (auto v6 = base::parse_ipv6(host)) {
        co_return std::vector<base::SocketAddr>{base::SocketAddr{*v6, port}};
    }

    // Must come before the next statement, which moves dns_servers away and leaves nothing to
    // route.
    co_await route(route_hosts, dns_servers);
    const dns::UdpDnsClient client(std::move(dns_servers), timing);
    auto answer = co_await client.resolve(host, kQueryTypeA);
    const auto no_ipv4 = [&] {
        return base::IoError::custom(base::IoErrorKind::NotFound, fmt::format("no IPv4 address for `{}`", host));
    };
    if (!answer) {
        // The client reports a server that answered without any A record as a bare
        // NotFound; that is exactly the "no IPv4 address" case.
        const base::IoError& e = answer.error();
        if (e == base::IoError::from_kind(base::IoErrorKind::NotFound))
            co_return std::unexpected(no_ipv4());
        co_return std::unexpected(e);
    }
    std::vector<base::SocketAddr> out;
    for (const base::IpAddr& ip : *answer) {
        if (!ip.is_v4()) continue;
        const base::SocketAddr addr{ip, port};
        if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
    // An answer can be a success and still hold no IPv4 address; it then ends in the same error as
    // a bare NotFound, so callers see a non-empty list or an error.
    if (out.empty()) co_return std::unexpected(no_ipv4());
    co_await route(route_hosts, out);
    co_return out;
}

rt::Task<std::expected<std::vector<base::SocketAddr>, base::TextError>> resolve_upstream_addrs(
    const config::UpstreamConfig& upstream, std::vector<base::SocketAddr> dns_servers, dns::DnsClientTiming timing,
    HostRouteHook route_hosts) {
    if (!upstream.pinned_addrs.empty()) co_return upstream.pinned_addrs;
    auto found = co_await lookup_host_port(upstream.server, std::move(dns_servers), timing, std::move(route_hosts));
    if (!found) {
        co_return std::unexpected(base::TextError{
            fmt::format("server address `{}` did not resolve: {}", upstream.server, found.error().display())});
    }
    co_return std::move(*found);
}

std::string addr_list_text(const std::vector<base::SocketAddr>& addrs) {
    std::string out = "[";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i > 0) out += ", ";
        out += addrs[i].to_string();
    }
    out += "]";
    return out;
}

rt::Task<void> pin_upstream_addrs(std::vector<config::UpstreamConfig>& upstreams,
                                  std::vector<base::SocketAddr> dns_servers, dns::DnsClientTiming timing,
                                  ErrLineSink err) {
    for (config::UpstreamConfig& up : upstreams) {
        // dns_servers is copied for each lookup because the next upstream needs it again. No route
        // hook is passed here.
        auto found = co_await lookup_host_port(up.server, dns_servers, timing);
        if (found) {
            up.pinned_addrs = std::move(*found);
        } else {
            // A list left from before would make resolve_upstream_addrs skip the live lookup that
            // the warning announces.
            up.pinned_addrs.clear();
            emit_err_line(err, fmt::format("warn: upstream `{}` startup DNS lookup failed ({}); falling back to live "
                                           "DNS on demand",
                                           up.id, found.error().display()));
        }
    }
    // A second pass, so the pinned lines follow the warnings of the whole list.
    for (const config::UpstreamConfig& up : upstreams) {
        if (up.pinned_addrs.empty()) continue;
        emit_err_line(err, fmt::format("upstream `{}` pinned to {}", up.id, addr_list_text(up.pinned_addrs)));
    }
}

}  // namespace client::upstream
