#include "sorvel/client/dispatch/dispatch.hpp"

#include <utility>

#include "base/target_addr.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/relay/own_addr.hpp"
#include "sorvel/client/routing/route.hpp"

namespace client::dispatch {

using base::TargetAddr;

std::optional<TargetAddr> map_fake_ip(const TargetAddr& target, const dns::FakeIpPool* fake_ips) {
    if (fake_ips == nullptr || !target.is_ipv4() || !dns::FakeIpPool::in_fake_range(target.as_ipv4())) return target;
    auto name = fake_ips->reverse_lookup(target.as_ipv4());
    if (!name) return std::nullopt;
    return TargetAddr::domain(std::move(*name));
}

rt::Task<Outcome> dispatch_tcp(TargetAddr target, std::uint16_t port, Inbound inbound, InitialData initial,
                               const relay::InboundShared& shared) {
    auto mapped = map_fake_ip(target, shared.fake_ips.get());
    if (!mapped) co_return Refused{Refusal::UnknownFakeIp};
    target = std::move(*mapped);
    if (target.is_ipv6()) co_return Refused{Refusal::Ipv6};
    if (relay::is_listener_target(target, port, shared.listen_addr, shared.pools->diag())) {
        co_return Refused{Refusal::OwnListener};
    }

    auto decision = routing::route_target(target, port, inbound.process_name, /*pinned=*/false, *shared.rules,
                                         *shared.config, *shared.pools);
    if (decision.kind == routing::RouteDecision::Kind::Block) co_return Refused{Refusal::Blocked};
    if (decision.kind == routing::RouteDecision::Kind::Direct) {
        // The connection is made before the client is answered, so a failed connect is told
        // by the refusal instead of a success followed by a closed connection.
        auto socket = co_await relay::direct_connect(target, port, shared.direct_resolver, shared.listen_addr);
        if (!socket) {
            // A name that resolves to the listener itself is refused like a blocked target.
            if (socket.error().downcast<relay::OwnListenerTarget>() != nullptr) {
                co_return Refused{Refusal::OwnListener};
            }
            co_return DirectFailed{std::move(socket.error())};
        }
        co_return Direct{std::move(*socket), std::move(target)};
    }

    std::vector<std::uint8_t> data;
    if (initial) data = co_await initial(target);
    const std::size_t initial_len = data.size();
    kvxtp::OpenRequest request;
    request.command = kvxtp::OpenCommand::Connect;
    request.target = target;
    request.port = port;
    request = kvxtp::set_initial_data(std::move(request), std::move(data));
    auto payload = kvxtp::encode_open_request(request);
    if (!payload) co_return InvalidRequest{base::BoxError(std::move(payload.error()))};

    auto tunnel = co_await pools::open_with_fallback(*shared.pools, *shared.config, std::move(decision.upstream),
                                                      *payload, std::move(inbound.open_label));
    if (!tunnel) {
        co_return OpenFailed{base::BoxError(relay::ContextError{"open stream failed: ", std::move(tunnel.error())})};
    }
    co_return Tunnel{std::move(*tunnel), std::move(target), std::move(*payload), initial_len};
}

}  // namespace client::dispatch
