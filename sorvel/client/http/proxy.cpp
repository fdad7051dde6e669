#include "sorvel/client/http/proxy.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "rt/time.hpp"
#include "sorvel/client/http/forward.hpp"
#include "sorvel/client/http/forward_relay.hpp"
#include "sorvel/client/http/head.hpp"
#include "sorvel/client/inbound/conn_end.hpp"
#include "sorvel/client/inbound/direct.hpp"
#include "sorvel/client/inbound/io.hpp"
#include "sorvel/client/inbound/own_addr.hpp"
#include "sorvel/client/inbound/relay.hpp"
#include "sorvel/client/routing/route.hpp"

namespace http {

namespace {

using asio::ip::tcp;
using inbound::HandlerResult;
using kvxtp::TargetAddr;

constexpr std::uint32_t kCapConfirmsConnect = 0x20;
constexpr const char* kConnectLabel = "open HTTP CONNECT stream";
constexpr const char* kForwardLabel = "open HTTP proxy stream";

// The proxy's own answers other than 200: a failed write changes nothing, the
// connection ends either way, and what the client still sends (a body, say) is read
// and dropped for a while so that the close does not reset the answer away.
rt::Task<void> refuse(tcp::socket& conn, std::string_view status_line, const inbound::InboundShared& shared) {
    const std::string response = proxy_response(status_line);
    auto w = co_await inbound::write_all(conn, std::span(reinterpret_cast<const std::uint8_t*>(response.data()),
                                                         response.size()));
    if (w) co_await inbound::drain_before_close(conn, shared.timing.refusal_drain);
}

// Whether the stream's connection has ended. A stream that the server ends while its
// connection stays up was ended for its target (refused, unreachable, reset): that says
// nothing about the upstream, whose breaker must not count it.
bool connection_ended(const sorvel::mux::MuxStream& stream) {
    auto& conn = sorvel::mux::detail::MuxAccess::conn(stream);
    std::lock_guard lk(conn.table_mu);
    return conn.ended;
}

rt::Task<inbound::IoResult> write_established(tcp::socket& conn) {
    const std::string response = proxy_response(kStatusEstablished);
    co_return co_await inbound::write_all(
        conn, std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
}

// Reads until the first head is complete; none on end of input, a read error or a head
// past the limit.
rt::Task<std::optional<HeadBuffer>> read_first_head(tcp::socket& conn) {
    HeadBuffer head;
    std::array<std::uint8_t, kHeadReadSize> buf{};
    for (;;) {
        auto n = co_await inbound::read_some(conn, buf);
        if (!n || *n == 0) co_return std::nullopt;
        switch (head.append(std::span<const std::uint8_t>(buf.data(), *n))) {
            case HeadBuffer::State::Complete: co_return std::optional<HeadBuffer>(std::move(head));
            case HeadBuffer::State::TooLarge: co_return std::nullopt;
            case HeadBuffer::State::NeedMore: break;
        }
    }
}

HandlerResult open_failed(base::BoxError inner) {
    return std::unexpected(base::BoxError(inbound::ContextError{"open stream failed: ", std::move(inner)}));
}

rt::Task<void> count_failure(const client::UpstreamPools& pools, const std::string& id) {
    if (auto pool = pools.get(id)) co_await pool->record_failure();
}

long long whole_seconds(base::Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The outcome of one confirmation wait.
struct Confirmation {
    enum class Kind : std::uint8_t { Confirmed, TimedOut, Closed };
    Kind kind = Kind::Confirmed;
    std::optional<sorvel::mux::StreamEvent> first_event;  // Confirmed: data to pass on first
};

rt::Task<Confirmation> confirm(sorvel::mux::MuxStream& stream, bool long_wait, const client::PoolTiming& timing) {
    auto ev = co_await client::recv_with_timeout(stream, long_wait, timing);
    Confirmation out;
    if (!ev) {
        out.kind = long_wait ? Confirmation::Kind::TimedOut : Confirmation::Kind::Confirmed;
    } else if (!*ev || !(*ev)->is_data()) {
        out.kind = Confirmation::Kind::Closed;
    } else if (!(*ev)->data.empty()) {
        out.first_event = std::move(**ev);
    }
    co_return out;
}

bool confirms_connect(const upstream::NegotiatedCaps& caps) { return (caps.flags & kCapConfirmsConnect) != 0; }

rt::Task<HandlerResult> tunnel_connect(tcp::socket conn, client::OpenedTunnel tunnel, const kvxtp::Bytes& payload,
                                       std::size_t initial_len, const inbound::InboundShared& shared) {
    const client::UpstreamPools& pools = *shared.pools;
    const client::PoolTiming& timing = pools.env().timing;
    const std::string label = kConnectLabel;
    const std::string serving = tunnel.upstream_id;
    client::OpenedStream opened = std::move(tunnel.opened);

    bool long_wait = confirms_connect(opened.caps);
    auto outcome = co_await confirm(opened.stream, long_wait, timing);
    if (outcome.kind == Confirmation::Kind::TimedOut) {
        co_await count_failure(pools, serving);
        co_return open_failed(base::BoxError::msg(fmt::format("{}: tunnel({}) did not confirm upstream connect within {}s",
                                                              label, serving, whole_seconds(timing.long_first_event))));
    }
    if (outcome.kind == Confirmation::Kind::Closed) {
        if (connection_ended(opened.stream)) co_await count_failure(pools, serving);
        const auto& fallback = shared.config->fallback_upstream;
        if (!fallback || *fallback == serving || !pools.contains(*fallback)) {
            co_await refuse(conn, kStatusBadGateway, shared);
            co_return open_failed(
                base::BoxError::msg(fmt::format("{}: tunnel({}) closed during HTTP CONNECT setup", label, serving)));
        }
        pools.diag().log_line(fmt::format("warn: {}: tunnel({}) closed during HTTP CONNECT setup; retrying fallback tunnel({})",
                                          label, serving, *fallback));
        { client::OpenedStream dropped = std::move(opened); }  // the first stream goes (RST)
        auto second = co_await pools.get(*fallback)->open_pooled_stream(payload, label);
        if (!second) co_return open_failed(std::move(second.error()));
        opened = std::move(*second);
        long_wait = confirms_connect(opened.caps);
        outcome = co_await confirm(opened.stream, long_wait, timing);
        if (outcome.kind == Confirmation::Kind::TimedOut) {
            co_return open_failed(base::BoxError::msg(
                fmt::format("{}: fallback tunnel({}) did not confirm upstream connect within {}s", label, *fallback,
                            whole_seconds(timing.long_first_event))));
        }
        if (outcome.kind == Confirmation::Kind::Closed) {
            co_await refuse(conn, kStatusBadGateway, shared);
            co_return open_failed(base::BoxError::msg(
                fmt::format("{}: fallback tunnel({}) closed during HTTP CONNECT setup", label, *fallback)));
        }
    }

    shared.transport_counters().data_bytes_sent.add(initial_len);
    auto w = co_await write_established(conn);
    if (!w) co_return std::unexpected(base::BoxError(std::move(w.error())));
    co_return co_await inbound::relay_tcp_stream(std::move(conn), std::move(opened.stream),
                                                 std::move(outcome.first_event), shared.transport_counters());
}

rt::Task<HandlerResult> serve_tunnel(tcp::socket conn, ProxyRequest req, std::optional<ForwardReader> reader,
                                     std::string upstream_id, const inbound::InboundShared& shared) {
    const bool is_connect = req.kind == ProxyRequest::Kind::Connect;
    const std::string label = is_connect ? kConnectLabel : kForwardLabel;
    // Always whole: the head limit keeps the request far below the initial-data limit.
    const std::size_t initial_len = req.data.size();
    kvxtp::OpenRequest open;
    open.command = kvxtp::OpenCommand::Connect;
    open.target = std::move(req.target);
    open.port = req.port;
    open = kvxtp::set_initial_data(std::move(open), std::move(req.data));
    auto payload = kvxtp::encode_open_request(open);
    if (!payload) co_return std::unexpected(base::BoxError(std::move(payload.error())));

    auto tunnel = co_await client::open_with_fallback(*shared.pools, *shared.config, std::move(upstream_id),
                                                      *payload, label);
    if (!tunnel) co_return open_failed(std::move(tunnel.error()));
    if (is_connect) co_return co_await tunnel_connect(std::move(conn), std::move(*tunnel), *payload, initial_len, shared);

    // A forwarded request needs no confirmation: the server's answer is the confirmation.
    shared.transport_counters().data_bytes_sent.add(initial_len);
    client::OpenedStream opened = std::move(tunnel->opened);
    co_return co_await relay_forward_stream(std::move(conn), std::move(opened.stream), std::move(*reader),
                                            shared.transport_counters());
}

rt::Task<HandlerResult> serve_direct(tcp::socket conn, ProxyRequest req, std::optional<ForwardReader> reader,
                                     const inbound::InboundShared& shared) {
    // The connection is made before anything is answered, so a client learns of a failed
    // connect from a 502 instead of a 200 followed by a closed connection.
    auto target =
        co_await inbound::direct_connect(std::move(req.target), req.port, shared.direct_resolver, shared.listen_addr);
    if (!target) {
        // A name that resolves to the listener itself is refused like a blocked target.
        if (target.error().downcast<inbound::OwnListenerTarget>() != nullptr) {
            co_await refuse(conn, kStatusForbidden, shared);
            co_return HandlerResult{};
        }
        co_await refuse(conn, kStatusBadGateway, shared);
        co_return std::unexpected(std::move(target.error()));
    }
    if (req.kind == ProxyRequest::Kind::Forward) {
        co_return co_await relay_forward_direct(std::move(conn), std::move(*target), std::move(req.data),
                                                std::move(*reader), shared.transport_counters());
    }
    auto w = co_await write_established(conn);
    if (!w) co_return std::unexpected(base::BoxError(std::move(w.error())));
    co_return co_await inbound::direct_relay(std::move(conn), std::move(*target), std::move(req.data),
                                             shared.transport_counters());
}

}  // namespace

std::optional<TargetAddr> fake_ip_target_domain(const TargetAddr& target, const dns::FakeIpPool& fake_ips) {
    if (!target.is_ipv4()) return target;
    const auto& a = target.as_ipv4();
    if (a.octets[0] != 198 || (a.octets[1] != 18 && a.octets[1] != 19)) return target;
    auto name = fake_ips.reverse_lookup(a);
    if (!name) return std::nullopt;
    return TargetAddr::domain(std::move(*name));
}

rt::Task<HandlerResult> serve_http_proxy(tcp::socket conn, const inbound::InboundShared& shared,
                                         std::optional<std::string> process_name, HttpTiming timing) {
    auto read = co_await rt::with_deadline(read_first_head(conn), rt::deadline_after(timing.head));
    if (!read || !*read) {
        co_await refuse(conn, kStatusTimeout, shared);
        co_return HandlerResult{};
    }
    const HeadBuffer& head = **read;
    auto parsed = parse_proxy_request(head.head(), head.leftover());
    if (!parsed) {
        co_await refuse(conn, kStatusBadRequest, shared);
        co_return HandlerResult{};
    }
    ProxyRequest req = std::move(*parsed);
    const TargetAddr as_requested = req.target;

    auto mapped = shared.fake_ips ? fake_ip_target_domain(req.target, *shared.fake_ips)
                                  : std::optional<TargetAddr>(req.target);
    if (!mapped || mapped->is_ipv6()) {
        co_await refuse(conn, kStatusBadGateway, shared);
        co_return HandlerResult{};
    }
    req.target = std::move(*mapped);
    if (inbound::is_listener_target(req.target, req.port, shared.listen_addr, shared.pools->diag())) {
        co_await refuse(conn, kStatusForbidden, shared);
        co_return HandlerResult{};
    }

    // A forwarded request goes on with the Host that routed it, so the server serves what
    // the route was decided for. The connection is read request by request from here on;
    // the bytes that came with the head go through the same reader.
    std::optional<ForwardReader> reader;
    if (req.kind == ProxyRequest::Kind::Forward) {
        std::string host = host_field(req.target, req.port);
        insert_host_line(req.data, host);
        reader.emplace(as_requested, req.port, req.framing, std::move(host));
        reader->feed(head.leftover(), req.data);
    }

    auto decision = client::route_target(req.target, req.port, process_name, /*pinned=*/false, *shared.rules,
                                         *shared.config, *shared.pools);
    switch (decision.kind) {
        case client::RouteDecision::Kind::Block:
            co_await refuse(conn, kStatusForbidden, shared);
            co_return HandlerResult{};
        case client::RouteDecision::Kind::Direct:
            co_return co_await serve_direct(std::move(conn), std::move(req), std::move(reader), shared);
        case client::RouteDecision::Kind::Tunnel: break;
    }
    co_return co_await serve_tunnel(std::move(conn), std::move(req), std::move(reader), std::move(decision.upstream),
                                    shared);
}

inbound::HttpProxyHandler http_proxy_handler(HttpTiming timing) {
    return [timing](tcp::socket conn, const inbound::InboundShared& shared, std::optional<std::string> process_name) {
        return serve_http_proxy(std::move(conn), shared, std::move(process_name), timing);
    };
}

}  // namespace http
