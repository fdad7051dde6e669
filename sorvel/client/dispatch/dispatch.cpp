/*
 * Takes a connection from its requested target to an outcome that the inbound can turn into an
 * answer. The target is first mapped and screened, then routed, and the decision leads to a
 * refusal, a direct socket or an opened tunnel. A direct route without a connector joins the
 * tunnel path on the default upstream. The two functions for unanswered streams serve the time
 * after that: one gives the deadline for a first event, the other records that it was missed.
 */
#include "sorvel/client/dispatch/dispatch.hpp"

#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "rt/time.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/relay/own_addr.hpp"
#include "sorvel/client/routing/route.hpp"

namespace client::dispatch {

using base::TargetAddr;

TcpRoad listener_road(const relay::InboundShared& shared) {
    TcpRoad road;
    road.config = shared.config;
    road.pools = shared.pools;
    road.rules = shared.rules;
    road.fake_ips = shared.fake_ips;
    road.listener = shared.listen_addr;
    // Both captures are copies, so the connector keeps working after `shared` is gone.
    road.direct = DirectConnect([resolver = shared.direct_resolver, listener = shared.listen_addr](
                                    TargetAddr target, std::uint16_t port) {
        return relay::direct_connect(std::move(target), port, resolver, listener);
    });
    return road;
}

rt::Task<Outcome> dispatch_tcp(TargetAddr target, std::uint16_t port, Inbound inbound, InitialData initial,
                               const TcpRoad& road) {
    // Comes first because the later steps work on the result: the hook, the rules and the open
    // request see the name and not the fake address. A null table passes the target through
    // unchanged.
    auto mapped = map_fake_ip(target, road.fake_ips.get());
    if (!mapped) co_return Refused{Refusal::UnknownFakeIp};
    target = std::move(*mapped);
    if (target.is_ipv6()) co_return Refused{Refusal::Ipv6};
    if (relay::is_listener_target(target, port, road.listener, road.pools->diag())) {
        co_return Refused{Refusal::OwnListener};
    }
    // Runs after the refusals, so a refused fake IP, an IPv6 target or the listener's own address
    // never reaches the hook, whereas a target the rules go on to block does.
    if (road.before_route) road.before_route(target);

    auto decision = routing::route_target(target, port, inbound.process_name, inbound.pinned, *road.rules,
                                         *road.config, *road.pools);
    if (decision.kind == routing::RouteDecision::Kind::Block) co_return Refused{Refusal::Blocked};
    std::string upstream = std::move(decision.upstream);
    std::string open_label = std::move(inbound.open_label);
    if (decision.kind == routing::RouteDecision::Kind::Direct) {
        if (const auto* connect = std::get_if<DirectConnect>(&road.direct)) {
            // The connection is made before the listener answers its client, so a failed
            // connect is told by the refusal instead of a success followed by a closed
            // connection.
            auto socket = co_await (*connect)(target, port);
            if (!socket) {
                // A name that resolves to the listener itself is refused like a blocked target.
                if (socket.error().downcast<relay::OwnListenerTarget>() != nullptr) {
                    co_return Refused{Refusal::OwnListener};
                }
                co_return DirectFailed{std::move(socket.error())};
            }
            co_return Direct{std::move(*socket), std::move(target)};
        }
        // Replaces whatever upstream the decision carried, and the label with it, then falls
        // through to the same opening code as a proxied route.
        upstream = road.config->default_upstream;
        open_label = std::get<DirectThroughTunnel>(road.direct).open_label;
    }

    std::vector<std::uint8_t> data;
    // An empty callback means no initial data. Waiting until here means that blocked and directly
    // connected targets never ask for it.
    if (initial) data = co_await initial(target);
    // Read before the buffer is moved into the request, after which its size could no longer be
    // relied on.
    const std::size_t initial_len = data.size();
    auto payload = kvxtp::build_open_request(kvxtp::OpenCommand::Connect, target, port, std::move(data));
    if (!payload) co_return InvalidRequest{base::BoxError(std::move(payload.error()))};

    auto tunnel = co_await pools::open_with_fallback(*road.pools, *road.config, std::move(upstream), *payload,
                                                      std::move(open_label));
    if (!tunnel) co_return OpenFailed{std::move(tunnel.error())};
    // The payload is given away only now, because the opening above still works from it.
    co_return Tunnel{std::move(*tunnel), std::move(target), std::move(*payload), initial_len};
}

rt::Task<void> count_upstream_failure(const pools::UpstreamPools& pools, const std::string& upstream_id) {
    if (auto pool = pools.get(upstream_id)) co_await pool->record_failure();
}

// The deadline counts from this call, not from when the tunnel was opened, so a late call gives
// the stream a later deadline.
std::optional<base::MonoTime> answer_due(const Tunnel& tunnel, const TcpRoad& road) {
    if (!upstream::confirms_connect(tunnel.tunnel.opened.caps)) return std::nullopt;
    return rt::deadline_after(road.pools->env().timing.long_first_event);
}

// `upstream_id` and the text behind `label` are read again after the first await, so the caller
// must keep both alive until the task ends. The failure is counted even when the line is throttled
// away.
rt::Task<void> count_unanswered_open(const TcpRoad& road, const std::string& upstream_id, std::string_view label) {
    const pools::UpstreamPools& pools = *road.pools;
    co_await count_upstream_failure(pools, upstream_id);
    const diag::Diag& diag = pools.diag();
    // The cast drops fractions of a second, so a wait of 1500 ms would be printed as 1s.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(pools.env().timing.long_first_event).count();
    std::string line = fmt::format("warn: {}: tunnel({}) did not confirm upstream connect within {}s; connection reset",
                                   label, upstream_id, waited);
    if (auto text = upstream::throttled_line(diag, "unconfirmed open", upstream_id, std::move(line)))
        diag.log_line(*text);
}

}  // namespace client::dispatch
