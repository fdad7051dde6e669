// SOCKS5 UDP ASSOCIATE: a loopback UDP relay socket paired with one association stream
// on the default upstream.
//
// Only the client that asked may use the relay: datagrams are taken only from the IP
// address of the TCP connection that made the request, and from one port (the request's
// DST.PORT when it is not 0, else the port of the first datagram from that address).
// Anything else is dropped, and replies go only to that address and port.
//
// At most kMaxDedicatedAssociations associations hold an upstream connection of their own
// at once; the ones beyond share the pool's connections. A datagram that cannot be read
// or encoded costs only itself: the association goes on.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/target_fmt.hpp"
#include "base/asio_net.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/datagram.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "sorvel/client/dispatch/dispatch.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/relay/legs.hpp"
#include "sorvel/client/inbound/socks.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"
#include "sorvel/client/inbound/udp_assoc_ready.hpp"

namespace client::inbound {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using base::TargetAddr;
using relay::HandlerResult;
using relay::InboundShared;
using relay::LegEnd;
using relay::run_legs;


// Associations holding a dedicated upstream connection now, in the whole program.
std::atomic<std::size_t> g_dedicated_associations{0};

// A place among the dedicated associations, given back when it is dropped.
class DedicatedPlace {
public:
    // A place, or an empty one when all are taken.
    static DedicatedPlace take() {
        std::size_t n = g_dedicated_associations.load(std::memory_order_relaxed);
        while (n < kMaxDedicatedAssociations) {
            if (g_dedicated_associations.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                return DedicatedPlace(true);
            }
        }
        return DedicatedPlace(false);
    }
    DedicatedPlace(DedicatedPlace&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    DedicatedPlace& operator=(DedicatedPlace&&) = delete;
    ~DedicatedPlace() { release(); }
    explicit operator bool() const { return held_; }
    void release() {
        if (std::exchange(held_, false)) g_dedicated_associations.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    explicit DedicatedPlace(bool held) : held_(held) {}
    bool held_;
};

// Why a leg stopped the association without an error.
enum StopReason : std::uint8_t { kClientClosed = 1, kAssocReady = 2, kStreamEnded = 3 };

base::IpAddr unmapped(const base::IpAddr& ip) {
    if (ip.is_v6()) {
        if (auto v4 = ip.v6().to_ipv4_mapped()) return *v4;
    }
    return ip;
}

struct AssocState {
    std::uint32_t assoc_id = 0;
    base::IpAddr client_ip;
    std::optional<std::uint16_t> client_port;  // fixed by the request or the first datagram

    // Whether a datagram from `from` belongs to the client; the first one fixes the port.
    bool accept(const udp::endpoint& from) {
        if (unmapped(base::from_asio(from.address())) != client_ip) return false;
        if (!client_port) client_port = from.port();
        return *client_port == from.port();
    }
};

// The TCP connection of the association: bytes are read one at a time and discarded; its
// end (or a read error) ends the association.
rt::Task<LegEnd> watch_control_connection(tcp::socket& conn) {
    std::array<std::uint8_t, 1> byte{};
    for (;;) {
        auto n = co_await rt::read_some(conn, byte);
        if (!n) co_return LegEnd::fail(std::move(n.error()));
        if (*n == 0) co_return LegEnd::stop(kClientClosed);
    }
}

// The server's first event on the association stream, which must be UdpAssocReady.
rt::Task<LegEnd> await_assoc_ready(sorvel::mux::MuxStream& stream, std::uint32_t& assoc_id) {
    auto ready = read_udp_assoc_ready(co_await sorvel::mux::mux_stream_recv(stream));
    if (ready) {
        assoc_id = *ready;
        co_return LegEnd::stop(kAssocReady);
    }
    switch (ready.error().kind) {
        case AssocNotReady::Kind::StreamClosed: break;
        case AssocNotReady::Kind::Undecodable: co_return LegEnd::fail(std::move(*ready.error().decode_error));
        case AssocNotReady::Kind::OtherFrame:
            co_return LegEnd::fail(base::BoxError::msg("expected UDP assoc ready, got " + ready.error().frame->debug()));
    }
    co_return LegEnd::fail(base::BoxError::msg("server closed UDP_ASSOCIATE stream before READY"));
}

// Client datagrams -> AssocDatagram frames on the stream.
rt::Task<LegEnd> client_to_stream(udp::socket& relay, sorvel::mux::MuxStream& stream, AssocState& state,
                                  const InboundShared& shared) {
    const config::ResolvedClientConfig& config = *shared.config;
    std::vector<std::uint8_t> buf(socks::kMaxUdpDatagram);
    for (;;) {
        udp::endpoint from;
        const auto got = co_await rt::receive_datagram(relay, buf, from);
        rt::throw_if_aborted(got.ec);
        if (got.ec) co_return LegEnd::fail(base::IoError::from_error_code(got.ec));
        if (!state.accept(from) || got.truncated) continue;

        auto parsed = parse_socks_udp_datagram(std::span<const std::uint8_t>(buf.data(), got.len));
        if (!parsed) {
            // One client's bad name (not UTF-8) is no reason to end its association.
            diag::log_throttled("socks-udp-unreadable", "socks-udp: dropped datagram: {}", parsed.error().display());
            continue;
        }
        if (!*parsed) continue;
        const SocksUdpDatagram& d = **parsed;

        auto mapped = dispatch::map_fake_ip(d.target, shared.fake_ips.get());
        if (!mapped) continue;
        TargetAddr target = std::move(*mapped);
        // Marathon's realtime traffic must not take a legacy association (high ping).
        if (game::is_marathon_realtime_target(config, target, d.port)) {
            game::log_legacy_udp_associate_refused(config, target, d.port);
            continue;
        }

        kvxtp::AssocDatagram dg;
        dg.assoc_id = state.assoc_id;
        dg.target = std::move(target);
        dg.port = d.port;
        dg.payload.assign(d.payload.begin(), d.payload.end());
        auto encoded = kvxtp::encode_datagram(dg);
        if (!encoded) {
            if (encoded.error().kind() != kvxtp::KvxtpError::Kind::DatagramPayloadTooLarge) {
                diag::log_throttled("socks-udp-unencodable", "socks-udp: dropped datagram to {}: {}",
                                    base::fmt_target(dg.target, dg.port), encoded.error().display());
            }
            continue;
        }
        const std::size_t frame_len = encoded->size();
        auto sent = co_await sorvel::mux::mux_stream_send(stream, std::move(*encoded));
        if (!sent) {
            // Too large for one frame: this datagram alone is dropped; the connection that
            // carries the association (and its other streams) goes on.
            if (is_frame_too_large(sent.error())) {
                diag::log_throttled("socks-udp-oversized",
                                    "socks-udp: dropped datagram to {}: {} bytes do not fit in one frame",
                                    base::fmt_target(dg.target, dg.port), frame_len);
                continue;
            }
            co_return LegEnd::fail(std::move(sent.error()));
        }
        shared.transport_counters().data_bytes_sent.add(dg.payload.size());
    }
}

// Datagrams from the stream -> SOCKS UDP replies to the client.
rt::Task<LegEnd> stream_to_client(udp::socket& relay, sorvel::mux::MuxStream& stream, AssocState& state,
                                  const InboundShared& shared) {
    for (;;) {
        auto ev = co_await sorvel::mux::mux_stream_recv(stream);
        if (!ev || !ev->is_data()) co_return LegEnd::stop(kStreamEnded);
        auto dg = kvxtp::decode_datagram(ev->data);
        if (!dg || !state.client_port) continue;
        auto reply = encode_socks_udp_reply(dg->target, dg->port, dg->payload);
        if (!reply) co_return LegEnd::fail(reply.error());
        const udp::endpoint to(base::to_asio(state.client_ip), *state.client_port);
        auto [ec, n] = co_await relay.async_send_to(asio::buffer(*reply), to, rt::kAsTuple);
        (void)n;
        rt::throw_if_aborted(ec);
        if (ec) co_return LegEnd::fail(base::IoError::from_error_code(ec));
        shared.transport_counters().data_bytes_received.add(dg->payload.size());
    }
}

}  // namespace

rt::Task<HandlerResult> serve_socks5_udp(tcp::socket conn, std::uint16_t client_port, const InboundShared& shared) {
    const config::ResolvedClientConfig& config = *shared.config;
    std::error_code ec;
    const auto peer = conn.remote_endpoint(ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    AssocState state;
    state.client_ip = unmapped(base::from_asio(peer.address()));
    if (client_port != 0) state.client_port = client_port;

    auto ex = co_await asio::this_coro::executor;
    udp::socket relay(ex);
    relay.open(udp::v4(), ec);
    if (!ec) relay.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    const auto relay_addr = relay.local_endpoint(ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));

    auto payload = kvxtp::build_open_request(kvxtp::OpenCommand::UdpAssociate, TargetAddr::ipv4(base::Ipv4Addr{}), 0);
    if (!payload) co_return std::unexpected(base::BoxError(payload.error()));

    // A connection of its own keeps realtime datagrams from queueing behind other streams;
    // the shared pool is the fallback, and the only road once the dedicated places are
    // taken, so that many associations cannot open connections without bound.
    DedicatedPlace place = DedicatedPlace::take();
    std::optional<pools::TunnelResult> tunnel;
    if (place) {
        tunnel = co_await pools::open_dedicated_with_fallback(*shared.pools, config, config.default_upstream, *payload,
                                                              std::string("open SOCKS UDP dedicated stream"));
        if (!*tunnel) {
            place.release();
            shared.err_line(fmt::format(
                "socks-udp: dedicated UDP_ASSOCIATE stream failed ({}); falling back to shared pool",
                tunnel->error().display()));
        }
    } else {
        diag::log_throttled("socks-udp-dedicated-full",
                            "socks-udp: {} UDP associations hold dedicated connections; new ones use the shared pool",
                            kMaxDedicatedAssociations);
    }
    if (!tunnel || !*tunnel) {
        tunnel = co_await pools::open_with_fallback(*shared.pools, config, config.default_upstream,
                                                     std::move(*payload),
                                                     std::string("open SOCKS UDP stream (shared pool fallback)"),
                                                     pools::StreamUse::Association);
        if (!*tunnel) co_return std::unexpected(std::move(tunnel->error()));
    }
    sorvel::mux::MuxStream& stream = (*tunnel)->opened.stream;

    // The server's confirmation, bounded, and given up when the client goes away: either
    // way the stream is dropped without a reply.
    auto ready = co_await rt::with_deadline(run_legs(watch_control_connection(conn), await_assoc_ready(stream, state.assoc_id)),
                                            rt::deadline_after(shared.timing.udp_ready));
    if (!ready) co_return HandlerResult{};
    if (ready->error) co_return std::unexpected(std::move(*ready->error));
    if (ready->reason != kAssocReady) co_return HandlerResult{};

    auto w = co_await write_socks5_reply(conn, base::from_endpoint(relay_addr));
    if (!w) co_return std::unexpected(std::move(w.error()));

    auto end = co_await run_legs(watch_control_connection(conn), client_to_stream(relay, stream, state, shared),
                                 stream_to_client(relay, stream, state, shared));
    if (end.error) co_return std::unexpected(std::move(*end.error));
    if (end.reason == kClientClosed) {
        auto fin = co_await sorvel::mux::mux_stream_shutdown(stream);
        if (!fin) co_return std::unexpected(std::move(fin.error()));
    }
    co_return HandlerResult{};
}

}  // namespace client::inbound
