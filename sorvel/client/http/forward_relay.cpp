#include "sorvel/client/http/forward_relay.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "rt/sync.hpp"
#include "sorvel/client/http/head.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/client/relay/legs.hpp"

namespace client::http {

namespace {

using asio::ip::tcp;
using relay::LegEnd;

// The server's side as a multiplexed stream.
struct StreamSink {
    sorvel::mux::MuxStream& stream;
    diag::TransportCounters& counters;

    rt::Task<std::expected<void, base::BoxError>> send(std::span<const std::uint8_t> bytes) {
        // One DATA frame per relay-sized piece, like the plain stream relay.
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), relay::kStreamRelayBuffer);
            sorvel::mux::MuxBytes piece(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            auto sent = co_await sorvel::mux::mux_stream_send(stream, std::move(piece));
            if (!sent) co_return std::unexpected(base::BoxError(std::move(sent.error())));
            counters.data_bytes_sent.add(n);
            bytes = bytes.subspan(n);
        }
        co_return std::expected<void, base::BoxError>{};
    }
    rt::Task<std::expected<void, base::BoxError>> finish() {
        auto fin = co_await sorvel::mux::mux_stream_shutdown(stream);
        if (!fin) co_return std::unexpected(base::BoxError(std::move(fin.error())));
        co_return std::expected<void, base::BoxError>{};
    }
};

// The server's side as a direct TCP connection; totals are counted once the copy ends well.
struct TcpSink {
    tcp::socket& sock;
    std::uint64_t& total;

    rt::Task<std::expected<void, base::BoxError>> send(std::span<const std::uint8_t> bytes) {
        auto w = co_await rt::write_all(sock, bytes);
        if (!w) co_return std::unexpected(base::BoxError(std::move(w.error())));
        total += bytes.size();
        co_return std::expected<void, base::BoxError>{};
    }
    rt::Task<std::expected<void, base::BoxError>> finish() {
        (void)rt::shutdown_write(sock);
        co_return std::expected<void, base::BoxError>{};
    }
};

// What both directions know of each other.
struct Shared {
    ForwardReader reader;
    bool server_done = false;
    // The server's side failed after it had begun to answer (stream reset or gone before
    // its FIN, target reset): the client is closed with a reset once both directions have
    // ended, so a cut-short answer is never taken for a whole one.
    bool reset_client = false;
    // The server's side has answered a request with Upgrade (or can answer none).
    rt::Notify upgrade_answered;
    // Bytes and FINs either way, for the watch over a direct connection left half-closed.
    relay::CopyActivity activity;

    // The server's bytes as they reach the client.
    void from_server(std::span<const std::uint8_t> bytes) {
        const bool waiting = reader.awaiting_upgrade();
        reader.feed_response(bytes);
        if (waiting && !reader.awaiting_upgrade()) upgrade_answered.notify_one();
    }
    void server_ended() {
        const bool waiting = reader.awaiting_upgrade();
        reader.server_ended();
        if (waiting) upgrade_answered.notify_one();
    }
};

// Client -> server, through the reader.
template <class Sink>
rt::Task<LegEnd> client_to_server(tcp::socket& client, Sink& sink, Shared& shared, std::size_t buffer) {
    std::vector<std::uint8_t> buf(buffer);
    Bytes out;
    while (!shared.reader.refused()) {
        out.clear();
        if (shared.reader.awaiting_upgrade()) {
            // Nothing more is read until the server has answered the Upgrade request:
            // only its 101 makes what follows something other than HTTP.
            co_await shared.upgrade_answered.notified();
            continue;
        }
        shared.reader.resume(out);
        if (out.empty()) {
            auto n = co_await rt::read_some(client, buf);
            if (!n) co_return LegEnd::fail(base::BoxError(std::move(n.error())));
            if (*n == 0) {
                shared.activity.finished_one_way();
                auto fin = co_await sink.finish();
                if (!fin) co_return LegEnd::fail(std::move(fin.error()));
                co_return LegEnd::done();
            }
            shared.activity.moved();
            shared.reader.feed(std::span<const std::uint8_t>(buf.data(), *n), out);
        }
        if (!out.empty()) {
            auto sent = co_await sink.send(out);
            if (!sent) co_return LegEnd::fail(std::move(sent.error()));
            shared.activity.moved();
        }
    }
    // Refused: the server gets its end, and whatever the client sends is read and dropped
    // until the server has finished, so the client is not reset while answers are on
    // their way to it.
    shared.activity.finished_one_way();
    (void)co_await sink.finish();
    if (shared.server_done) co_return LegEnd::done();
    for (;;) {
        auto n = co_await rt::read_some(client, buf);
        if (!n || *n == 0) co_return LegEnd::done();
        shared.activity.moved();
    }
}

// The server's end: the client's write side is shut down. After a refusal it also ends
// the client's side.
LegEnd server_finished(tcp::socket& client, Shared& shared) {
    (void)rt::shutdown_write(client);
    shared.activity.finished_one_way();
    shared.server_done = true;
    shared.server_ended();
    return shared.reader.refused() ? LegEnd::stop() : LegEnd::done();
}

rt::Task<LegEnd> stream_to_client(sorvel::mux::MuxStream& stream, tcp::socket& client, Shared& shared,
                                  diag::TransportCounters& counters) {
    bool answered = false;
    for (;;) {
        auto ev = co_await sorvel::mux::mux_stream_recv(stream);
        if (!ev || ev->is_rst()) {
            // Reset before any answer (the target refused or could not be reached): the
            // client gets a response, not silence. Cut short after answering began: reset.
            if (!answered) {
                const std::string bad_gateway = proxy_response(kStatusBadGateway);
                (void)co_await rt::write_all(
                    client, std::span(reinterpret_cast<const std::uint8_t*>(bad_gateway.data()), bad_gateway.size()));
            } else {
                shared.reset_client = true;
            }
            co_return LegEnd::stop();
        }
        if (ev->is_fin()) co_return server_finished(client, shared);
        if (ev->data.empty()) continue;
        answered = true;
        auto w = co_await rt::write_all(client, ev->data);
        if (!w) co_return LegEnd::fail(base::BoxError(std::move(w.error())));
        counters.data_bytes_received.add(ev->data.size());
        shared.from_server(ev->data);
    }
}

rt::Task<LegEnd> target_to_client(tcp::socket& target, tcp::socket& client, Shared& shared, std::uint64_t& total) {
    std::vector<std::uint8_t> buf(relay::kDirectRelayBuffer);
    for (;;) {
        auto n = co_await rt::read_some(target, buf);
        if (!n) {
            if (n.error().kind() == base::IoErrorKind::ConnectionReset) shared.reset_client = true;
            co_return LegEnd::fail(base::BoxError(std::move(n.error())));
        }
        if (*n == 0) co_return server_finished(client, shared);
        shared.activity.moved();
        auto w = co_await rt::write_all(client, std::span<const std::uint8_t>(buf.data(), *n));
        if (!w) co_return LegEnd::fail(base::BoxError(std::move(w.error())));
        shared.activity.moved();
        total += *n;
        shared.from_server(std::span<const std::uint8_t>(buf.data(), *n));
    }
}

// One direction of a direct relay, run beside the half-closed watch: once both directions
// have finished, the relay is over and the watch is stopped with it.
rt::Task<LegEnd> one_of_two(rt::Task<LegEnd> leg, int& finished) {
    LegEnd end = co_await std::move(leg);
    if (!end.is_stop() && ++finished == 2) co_return LegEnd::stop();
    co_return end;
}

}  // namespace

rt::Task<relay::RelayResult> relay_forward_stream(tcp::socket client, sorvel::mux::MuxStream stream,
                                                    ForwardReader reader, diag::TransportCounters& counters) {
    Shared shared{std::move(reader)};
    StreamSink sink{stream, counters};
    auto end = co_await relay::run_legs(client_to_server(client, sink, shared, relay::kStreamRelayBuffer),
                                          stream_to_client(stream, client, shared, counters));
    if (shared.reset_client) rt::close_with_reset(client);
    if (end.error) co_return std::unexpected(std::move(*end.error));
    co_return relay::RelayResult{};
}

rt::Task<relay::RelayResult> relay_forward_direct(tcp::socket client, tcp::socket target, Bytes initial,
                                                    ForwardReader reader, diag::TransportCounters& counters,
                                                    relay::DirectTiming timing) {
    auto w = co_await rt::write_all(target, initial);
    if (!w) co_return std::unexpected(base::BoxError(std::move(w.error())));
    counters.data_bytes_sent.add(initial.size());
    Shared shared{std::move(reader)};
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    TcpSink sink{target, up};
    int finished = 0;
    auto end = co_await relay::run_legs(
        one_of_two(client_to_server(client, sink, shared, relay::kDirectRelayBuffer), finished),
        one_of_two(target_to_client(target, client, shared, down), finished),
        relay::watch_half_closed(shared.activity, timing.half_closed_idle));
    // Left half-closed with nothing moving: both sides still wait for what will not come.
    const bool quiet = end.is_stop() && end.reason == relay::kHalfClosedQuiet;
    if (quiet) rt::close_with_reset(target);
    if (shared.reset_client || quiet) rt::close_with_reset(client);
    if (end.error) co_return std::unexpected(std::move(*end.error));
    counters.data_bytes_sent.add(up);
    counters.data_bytes_received.add(down);
    co_return relay::RelayResult{};
}

}  // namespace client::http
