#include "sorvel/client/tun/tcp.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/text.hpp"
#include "rt/loops.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/relay/owner_lookup.hpp"

namespace client::tun {

namespace {

using base::BoxError;
using base::TargetAddr;

constexpr const char* kTunOpenLabel = "tun: open stream";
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

rt::Task<std::expected<asio::ip::tcp::socket, BoxError>> no_gateway() {
    co_return std::unexpected(BoxError::msg(std::string(kNoGateway)));
}

// The connection up to its end; an error is the connection's one line.
rt::Task<relay::RelayResult> serve(std::unique_ptr<TunTcpStream> stream, const TunTcpShared& shared) {
    const base::SocketAddr destination = stream->destination();
    std::optional<std::string> process = co_await find_process(shared, stream->source(), destination);

    const game::AppName app = process ? game::AppName(*process) : std::nullopt;
    const bool pinned = game::is_game_app(*shared.road->config, app);
    dispatch::Inbound inbound{std::move(process), kTunOpenLabel, pinned};
    const TargetAddr target = TargetAddr::from_ip(destination.ip);
    // Captured connections carry no initial data.
    dispatch::InitialData initial;
    auto outcome = co_await dispatch::dispatch_tcp(target, destination.port, std::move(inbound), std::move(initial),
                                                   *shared.road);

    if (const auto* refused = std::get_if<dispatch::Refused>(&outcome)) {
        // Unknown fake IPs (never handed out by the DNS server) and blocked targets (told by
        // the route line) end without a line of their own.
        if (refused->why == dispatch::Refusal::Ipv6) {
            err_line(shared, fmt::format("tun-tcp: drop IPv6 flow {}:{} because TAVO egress is IPv4-only",
                                         destination.ip.to_string(), destination.port));
        }
        co_return relay::RelayResult{};
    }
    if (auto* invalid = std::get_if<dispatch::InvalidRequest>(&outcome)) co_return std::unexpected(std::move(invalid->error));
    // The application's handshake is done: without a reset it would take the FIN that
    // follows for an empty answer.
    if (auto* failed = std::get_if<dispatch::OpenFailed>(&outcome)) {
        stream->abort();
        co_return std::unexpected(std::move(failed->error));
    }
    if (auto* failed = std::get_if<dispatch::DirectFailed>(&outcome)) {
        stream->abort();
        co_return std::unexpected(std::move(failed->error));
    }
    if (auto* direct = std::get_if<dispatch::Direct>(&outcome)) {
        co_return co_await relay::direct_relay(std::move(stream), std::move(direct->socket), counters_of(shared));
    }
    auto& tunnel = std::get<dispatch::Tunnel>(outcome);
    auto relayed = co_await relay::relay_tun_stream(std::move(stream), std::move(tunnel.tunnel.opened.stream),
                                                    counters_of(shared), dispatch::answer_due(tunnel, *shared.road));
    // The application has its reset; the upstream's line says why.
    if (!relayed && relayed.error().downcast<relay::UnansweredOpen>()) {
        co_await dispatch::count_unanswered_open(*shared.road, tunnel.tunnel.upstream_id, kTunOpenLabel);
        co_return relay::RelayResult{};
    }
    co_return relayed;
}

}  // namespace

std::shared_ptr<const dispatch::TcpRoad> tun_tcp_road(TunTcpRoadInputs in) {
    dispatch::TcpRoad road;
    road.config = std::move(in.config);
    road.pools = std::move(in.pools);
    road.rules = std::move(in.routing);
    road.fake_ips = std::move(in.fake_ips);
    if (in.split_direct) {
        road.direct = dispatch::DirectConnect(
            [egress = std::move(in.egress)](TargetAddr target, std::uint16_t port) {
                if (!egress) return no_gateway();
                return tun_win::connect_direct_target(egress, std::move(target), port);
            });
    } else {
        road.direct = dispatch::DirectThroughTunnel{"tun: open stream (direct-to-tunnel)"};
    }
    road.before_route = [analytics = std::move(in.analytics), err = std::move(in.err)](const TargetAddr& target) {
        if (!target.is_domain()) return;
        const bool on = analytics ? analytics->enabled() : config::domain_analytics_enabled();
        if (!on) return;
        const std::string name = analytics_name(target.as_domain());
        if (!name.empty()) upstream::emit_err_line(err, fmt::format("domain-analytics: destination={}", name));
    };
    return std::make_shared<const dispatch::TcpRoad>(std::move(road));
}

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
        // Each connection's handler on a strand of the runtime's next loop, as its endpoint
        // task is: captured connections do not all share the accept loop's thread.
        rt::spawn(rt::detail::new_strand(rt::next_loop(ex)), tun_tcp_connection(std::move(*stream), shared));
    }
}

}  // namespace client::tun
