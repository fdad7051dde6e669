#include "sorvel/client/http/proxy.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "rt/time.hpp"
#include "sorvel/client/dispatch/dispatch.hpp"
#include "sorvel/client/http/forward.hpp"
#include "sorvel/client/http/forward_relay.hpp"
#include "sorvel/client/http/head.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/client/relay/relay.hpp"

namespace client::http {

namespace {

using asio::ip::tcp;
using relay::HandlerResult;
using base::TargetAddr;

constexpr const char* kConnectLabel = "open HTTP CONNECT stream";
constexpr const char* kForwardLabel = "open HTTP proxy stream";

// The proxy's own answers other than 200: a failed write changes nothing, the
// connection ends either way, and what the client still sends (a body, say) is read
// and dropped for a while so that the close does not reset the answer away.
rt::Task<void> refuse(tcp::socket& conn, std::string_view status_line, const relay::InboundShared& shared) {
    const std::string response = proxy_response(status_line);
    auto w = co_await rt::write_all(conn, std::span(reinterpret_cast<const std::uint8_t*>(response.data()),
                                                         response.size()));
    if (w) co_await rt::drain_before_close(conn, shared.timing.refusal_drain);
}

rt::Task<rt::IoResult> write_established(tcp::socket& conn) {
    const std::string response = proxy_response(kStatusEstablished);
    co_return co_await rt::write_all(
        conn, std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
}

// Reads until the first head is complete; none on end of input, a read error or a head
// past the limit.
rt::Task<std::optional<HeadBuffer>> read_first_head(tcp::socket& conn) {
    HeadBuffer head;
    std::array<std::uint8_t, kHeadReadSize> buf{};
    for (;;) {
        auto n = co_await rt::read_some(conn, buf);
        if (!n || *n == 0) co_return std::nullopt;
        switch (head.append(std::span<const std::uint8_t>(buf.data(), *n))) {
            case HeadBuffer::State::Complete: co_return std::optional<HeadBuffer>(std::move(head));
            case HeadBuffer::State::TooLarge: co_return std::nullopt;
            case HeadBuffer::State::NeedMore: break;
        }
    }
}

HandlerResult open_failed(base::BoxError inner) {
    return std::unexpected(base::BoxError(relay::ContextError{"open stream failed: ", std::move(inner)}));
}

rt::Task<void> count_failure(const pools::UpstreamPools& pools, const std::string& id) {
    co_await dispatch::count_upstream_failure(pools, id);
}

long long whole_seconds(base::Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The outcome of one confirmation wait.
struct Confirmation {
    enum class Kind : std::uint8_t { Confirmed, TimedOut, Closed };
    Kind kind = Kind::Confirmed;
    std::optional<sorvel::mux::StreamEvent> first_event;  // Confirmed: data to pass on first
};

rt::Task<Confirmation> confirm(sorvel::mux::MuxStream& stream, bool long_wait, const pools::PoolTiming& timing) {
    auto ev = co_await pools::recv_with_timeout(stream, long_wait, timing);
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

rt::Task<HandlerResult> tunnel_connect(tcp::socket conn, pools::OpenedTunnel tunnel, const kvxtp::Bytes& payload,
                                       std::size_t initial_len, const relay::InboundShared& shared) {
    const pools::UpstreamPools& pools = *shared.pools;
    const pools::PoolTiming& timing = pools.env().timing;
    const std::string label = kConnectLabel;
    const std::string serving = tunnel.upstream_id;
    pools::OpenedStream opened = std::move(tunnel.opened);

    bool long_wait = upstream::confirms_connect(opened.caps);
    auto outcome = co_await confirm(opened.stream, long_wait, timing);
    if (outcome.kind == Confirmation::Kind::TimedOut) {
        co_await count_failure(pools, serving);
        co_return open_failed(base::BoxError::msg(fmt::format("{}: tunnel({}) did not confirm upstream connect within {}s",
                                                              label, serving, whole_seconds(timing.long_first_event))));
    }
    if (outcome.kind == Confirmation::Kind::Closed) {
        // A stream the server ended while its connection stays up was ended for its target,
        // which the upstream's breaker must not count.
        if (opened.stream.connection_ended()) co_await count_failure(pools, serving);
        const auto& fallback = shared.config->fallback_upstream;
        if (!fallback || *fallback == serving || !pools.contains(*fallback)) {
            co_await refuse(conn, kStatusBadGateway, shared);
            co_return open_failed(
                base::BoxError::msg(fmt::format("{}: tunnel({}) closed during HTTP CONNECT setup", label, serving)));
        }
        pools.diag().log_line(fmt::format("warn: {}: tunnel({}) closed during HTTP CONNECT setup; retrying fallback tunnel({})",
                                          label, serving, *fallback));
        { pools::OpenedStream dropped = std::move(opened); }  // the first stream goes (RST)
        auto second = co_await pools.get(*fallback)->open_pooled_stream(payload, label);
        if (!second) co_return open_failed(std::move(second.error()));
        opened = std::move(*second);
        long_wait = upstream::confirms_connect(opened.caps);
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
    co_return co_await relay::relay_tcp_stream(std::move(conn), std::move(opened.stream),
                                                 std::move(outcome.first_event), shared.transport_counters());
}

// The status line of a refusal on the connection's road.
std::string_view refusal_status(dispatch::Refusal why) {
    switch (why) {
        case dispatch::Refusal::UnknownFakeIp:
        case dispatch::Refusal::Ipv6: return kStatusBadGateway;
        case dispatch::Refusal::OwnListener:
        case dispatch::Refusal::Blocked: break;
    }
    return kStatusForbidden;
}

rt::Task<std::vector<std::uint8_t>> ready(std::vector<std::uint8_t> data) { co_return data; }

}  // namespace

rt::Task<HandlerResult> serve_http_proxy(tcp::socket conn, const relay::InboundShared& shared,
                                         std::optional<std::string> process_name) {
    auto read = co_await rt::with_deadline(read_first_head(conn), rt::deadline_after(shared.timing.http_head));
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
    const bool is_connect = req.kind == ProxyRequest::Kind::Connect;

    // A forwarded request goes on with the Host that routed it, so the server serves what
    // the route was decided for. The connection is read request by request from there on;
    // the bytes that came with the head go through the same reader.
    std::optional<ForwardReader> reader;
    auto start_forwarding = [&](const TargetAddr& routed) {
        if (is_connect) return;
        std::string host = host_field(routed, req.port);
        insert_host_line(req.data, host);
        reader.emplace(as_requested, req.port, req.framing, std::move(host));
        reader->feed(head.leftover(), req.data);
    };
    // Always whole: the head limit keeps the request far below the initial-data limit.
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
    dispatch::InitialData initial = [&](const TargetAddr& routed) {
        start_forwarding(routed);
        return ready(std::move(req.data));
    };
    dispatch::Inbound inbound{std::move(process_name), is_connect ? kConnectLabel : kForwardLabel};
    TargetAddr target = req.target;
    const dispatch::TcpRoad road = dispatch::listener_road(shared);
    auto outcome = co_await dispatch::dispatch_tcp(std::move(target), req.port, std::move(inbound), std::move(initial),
                                                   road);

    if (auto* refused = std::get_if<dispatch::Refused>(&outcome)) {
        co_await refuse(conn, refusal_status(refused->why), shared);
        co_return HandlerResult{};
    }
    if (auto* failed = std::get_if<dispatch::DirectFailed>(&outcome)) {
        co_await refuse(conn, kStatusBadGateway, shared);
        co_return std::unexpected(std::move(failed->error));
    }
    // A stream that could not be opened ends the connection without a response.
    if (auto* invalid = std::get_if<dispatch::InvalidRequest>(&outcome)) co_return std::unexpected(std::move(invalid->error));
    if (auto* failed = std::get_if<dispatch::OpenFailed>(&outcome)) co_return open_failed(std::move(failed->error));
    if (auto* direct = std::get_if<dispatch::Direct>(&outcome)) {
        start_forwarding(direct->target);
        if (!is_connect) {
            co_return co_await relay_forward_direct(std::move(conn), std::move(direct->socket), std::move(req.data),
                                                    std::move(*reader), shared.transport_counters());
        }
        auto w = co_await write_established(conn);
        if (!w) co_return std::unexpected(base::BoxError(std::move(w.error())));
        co_return co_await relay::direct_relay(std::move(conn), std::move(direct->socket), std::move(req.data),
                                                 shared.transport_counters());
    }
    auto& tunnel = std::get<dispatch::Tunnel>(outcome);
    if (is_connect) {
        co_return co_await tunnel_connect(std::move(conn), std::move(tunnel.tunnel), tunnel.payload, tunnel.initial_len,
                                          shared);
    }
    // A forwarded request needs no confirmation: the server's answer is the confirmation.
    shared.transport_counters().data_bytes_sent.add(tunnel.initial_len);
    co_return co_await relay_forward_stream(std::move(conn), std::move(tunnel.tunnel.opened.stream),
                                            std::move(*reader), shared.transport_counters());
}

}  // namespace client::http
