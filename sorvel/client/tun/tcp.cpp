#include "sorvel/client/tun/tcp.hpp"

#include <optional>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/text.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/relay/owner_lookup.hpp"
#include "sorvel/client/routing/route.hpp"

namespace client::tun {

namespace {

using base::BoxError;
using base::TargetAddr;
using routing::RouteDecision;

constexpr std::string_view kNoGateway = "tun: split_direct enabled but physical gateway is unknown";

void err_line(const TunTcpShared& shared, std::string line) { upstream::emit_err_line(shared.err, std::move(line)); }

diag::TransportCounters& counters_of(const TunTcpShared& shared) {
    return shared.counters ? *shared.counters : diag::transport_counters();
}

// The owning application's name, asked up to three times. Each try shares the mixed
// listener's few lookups at once, and names the socket by both its ends (the address the
// application connected to is its far end).
rt::Task<std::optional<std::string>> find_process(const TunTcpShared& shared, base::SocketAddr source,
                                                  base::SocketAddr destination) {
    if (!shared.lookup) co_return std::nullopt;
    const base::Nanos pauses[] = {base::Nanos::zero(), shared.timing.lookup_retry_first,
                                  shared.timing.lookup_retry_second};
    for (const base::Nanos pause : pauses) {
        if (pause > base::Nanos::zero()) co_await rt::sleep(pause);
        auto owner = co_await relay::lookup_tcp_owner(shared.lookup, source, destination);
        if (owner && !owner->name.empty()) co_return std::move(owner->name);
    }
    co_return std::nullopt;
}

// The name of the destination line: trimmed, without trailing dots, ASCII lower case.
std::string analytics_name(std::string_view name) {
    name = base::trim_unicode_whitespace(name);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return base::ascii_lower(name);
}

bool analytics_on(const TunTcpShared& shared) {
    return shared.analytics ? shared.analytics->enabled() : config::domain_analytics_enabled();
}

rt::Task<relay::RelayResult> through_tunnel(std::unique_ptr<TunTcpStream> stream, const TunTcpShared& shared,
                                            TargetAddr target, std::uint16_t port, std::string upstream_id,
                                            std::string label) {
    kvxtp::OpenRequest request;
    request.command = kvxtp::OpenCommand::Connect;
    request.target = std::move(target);
    request.port = port;
    auto payload = kvxtp::encode_open_request(request);
    if (!payload) co_return std::unexpected(BoxError(std::move(payload.error())));
    auto tunnel = co_await pools::open_with_fallback(*shared.pools, *shared.config, std::move(upstream_id),
                                                      std::move(*payload), std::move(label));
    if (!tunnel) {
        // The application's handshake is done: without a reset it would take the FIN that
        // follows for an empty answer.
        stream->abort();
        co_return std::unexpected(std::move(tunnel.error()));
    }
    co_return co_await relay::relay_tun_stream(std::move(stream), std::move(tunnel->opened.stream),
                                               counters_of(shared));
}

rt::Task<relay::RelayResult> through_physical(std::unique_ptr<TunTcpStream> stream, const TunTcpShared& shared,
                                              TargetAddr target, std::uint16_t port) {
    if (!shared.egress) {
        stream->abort();
        co_return std::unexpected(BoxError::msg(std::string(kNoGateway)));
    }
    auto conn = co_await tun_win::connect_direct_target(shared.egress, std::move(target), port);
    if (!conn) {
        stream->abort();
        co_return std::unexpected(std::move(conn.error()));
    }
    co_return co_await relay::direct_relay(std::move(stream), std::move(*conn), counters_of(shared));
}

// The connection up to its end; an error is the connection's one line.
rt::Task<relay::RelayResult> serve(std::unique_ptr<TunTcpStream> stream, const TunTcpShared& shared) {
    const base::SocketAddr destination = stream->destination();
    const std::optional<std::string> process = co_await find_process(shared, stream->source(), destination);

    if (destination.ip.is_v6()) {
        err_line(shared, fmt::format("tun-tcp: drop IPv6 flow {}:{} because TAVO egress is IPv4-only",
                                     destination.ip.to_string(), destination.port));
        co_return relay::RelayResult{};
    }
    const base::Ipv4Addr ip = destination.ip.v4();
    TargetAddr target = TargetAddr::ipv4(ip);
    if (dns::FakeIpPool::in_fake_range(ip)) {
        auto name = shared.fake_ips ? shared.fake_ips->reverse_lookup(ip) : std::nullopt;
        if (!name) co_return relay::RelayResult{};  // an address the DNS server never handed out
        target = TargetAddr::domain(std::move(*name));
    }
    const std::uint16_t port = destination.port;

    if (target.is_domain() && analytics_on(shared)) {
        const std::string name = analytics_name(target.as_domain());
        if (!name.empty()) err_line(shared, fmt::format("domain-analytics: destination={}", name));
    }

    const game::AppName app = process ? game::AppName(*process) : std::nullopt;
    const bool pinned = game::is_game_app(*shared.config, app);
    RouteDecision decision =
        routing::route_target(target, port, process, pinned, *shared.routing, *shared.config, *shared.pools);

    switch (decision.kind) {
        case RouteDecision::Kind::Block:
            co_return relay::RelayResult{};
        case RouteDecision::Kind::Tunnel:
            co_return co_await through_tunnel(std::move(stream), shared, std::move(target), port,
                                              std::move(decision.upstream), "tun: open stream");
        case RouteDecision::Kind::Direct:
            if (shared.split_direct) co_return co_await through_physical(std::move(stream), shared, std::move(target), port);
            co_return co_await through_tunnel(std::move(stream), shared, std::move(target), port,
                                              shared.config->default_upstream, "tun: open stream (direct-to-tunnel)");
    }
    co_return relay::RelayResult{};
}

}  // namespace

rt::Task<void> tun_tcp_connection(std::unique_ptr<TunTcpStream> stream, TunTcpShared shared) {
    // Nothing is looked up, decided or opened for a connection whose handshake never
    // completes (a SYN flood, a port scan): those end here, quietly, having held no more
    // than this frame meanwhile.
    if (!co_await stream->handshake()) co_return;
    auto result = co_await serve(std::move(stream), shared);
    if (result) co_return;
    // Ordinary disconnects are told only with verbose routes, read afresh at each end.
    const bool verbose = diag::verbose_routes_on(shared.env ? *shared.env : base::process_env());
    if (!verbose && relay::is_quiet_disconnect_error(result.error())) co_return;
    err_line(shared, fmt::format("tun tcp: {}", result.error().display()));
}

rt::Task<void> tun_tcp_accept_loop(TunTcpReceiver streams, TunTcpShared shared) {
    const rt::Executor ex = co_await asio::this_coro::executor;
    while (auto stream = co_await streams.recv()) {
        rt::spawn(rt::detail::new_strand(ex), tun_tcp_connection(std::move(*stream), shared));
    }
}

}  // namespace client::tun
