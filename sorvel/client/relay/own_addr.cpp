#include "sorvel/client/relay/own_addr.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/target_fmt.hpp"
#include "base/asio_net.hpp"

namespace client::relay {

bool is_own_address(const base::IpAddr& ip) {
    if (ip.is_loopback() || ip.is_unspecified()) return true;
    // Binding to an address succeeds only when one of this machine's interfaces has it.
    // The socket is never used, so its context never runs.
    static asio::io_context probe_ctx;
    asio::ip::udp::socket probe(probe_ctx);
    std::error_code ec;
    probe.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) return false;
    probe.bind(base::to_endpoint<asio::ip::udp>(base::SocketAddr{ip, 0}), ec);
    return !ec;
}

bool reaches_listener(const base::SocketAddr& listen, const base::SocketAddr& target) {
    if (target.port != listen.port) return false;
    if (listen.ip.is_unspecified()) {
        // A wildcard on IPv6 takes IPv4 connections as well (dual stack).
        return (listen.ip.is_v6() || target.ip.is_v4()) && is_own_address(target.ip);
    }
    if (target.ip == listen.ip) return true;
    // A connection to the unspecified address goes to the loopback interface.
    return target.ip.is_unspecified() && listen.ip.is_loopback() && target.ip.is_v4() == listen.ip.is_v4();
}

bool is_listener_target(const base::TargetAddr& target, std::uint16_t port,
                        const std::optional<base::SocketAddr>& listen, const diag::Diag& diag) {
    if (!listen || !target.is_ipv4() || !reaches_listener(*listen, base::SocketAddr{target.as_ipv4(), port}))
        return false;
    diag.log_line(fmt::format("route {} -> block", base::fmt_target(target, port)));
    return true;
}

}  // namespace client::relay
