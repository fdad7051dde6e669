/*
 * Serves one SOCKS5 client from its greeting to the end of its connection. The handshake is read
 * in steps under a single deadline, then a UDP ASSOCIATE request goes to its own handler and the
 * rest goes to the dispatcher. The dispatcher's outcome decides both the reply and what follows: a
 * refusal, a direct relay or a tunnel relay. The socket is owned by one coroutine at a time and
 * moves into the relay only after the reply is written. An empty result ends the connection
 * quietly, while an error is handed up to the caller.
 */
#include "sorvel/client/inbound/socks.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/asio_net.hpp"
#include "rt/time.hpp"
#include "sorvel/client/dispatch/dispatch.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/relay/relay.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"

namespace client::inbound {

namespace {

using asio::ip::tcp;
using base::TargetAddr;

constexpr const char* kSocksOpenLabel = "open SOCKS TCP stream";

// The reply code for a direct connection that could not be made.
std::uint8_t direct_failure_rep(const base::BoxError& error) {
    // Only I/O errors carry a kind to translate: a refused connection becomes reply 5, while an
    // error of another type, or a kind not listed, becomes general failure, 1.
    if (const auto* io = error.downcast<base::IoError>()) {
        switch (io->kind()) {
            case base::IoErrorKind::ConnectionRefused: return socks::kRepConnectionRefused;
            case base::IoErrorKind::HostUnreachable: return socks::kRepHostUnreachable;
            case base::IoErrorKind::NetworkUnreachable: return socks::kRepNetworkUnreachable;
            default: break;
        }
    }
    return socks::kRepGeneralFailure;
}

// A failure reply, then the end of the connection without a reset under the reply.
rt::Task<void> refuse(tcp::socket& conn, std::uint8_t rep, const relay::InboundShared& shared) {
    auto written = co_await write_socks5_error_reply(conn, rep);
    // If the reply could not be written there is nothing to protect from a reset, so the wait is
    // skipped.
    if (written) co_await rt::drain_before_close(conn, shared.timing.refusal_drain);
}

// The bytes a client sends before it has our reply ride in the stream's SYN frame.
rt::Task<std::vector<std::uint8_t>> read_early_data(tcp::socket& conn, const relay::InboundShared& shared) {
    std::vector<std::uint8_t> initial;
    // With a limit of 0 the client is not waited for at all, and the stream opens without data.
    if (shared.config->zero_rtt_max > 0) {
        // The smaller limit wins, compared in 64 bits before narrowing. With zero_rtt_max at 1024,
        // a client that has already sent 2000 bytes gives at most 1024 here; the rest stays in the
        // socket for the relay.
        std::vector<std::uint8_t> buf(
            static_cast<std::size_t>(std::min<std::uint64_t>(shared.config->zero_rtt_max, kvxtp::kMaxInitialData)));
        // One read only, whatever its size. Timeout, read error and end of input all give empty
        // data rather than failing the open.
        auto got = co_await rt::with_deadline(rt::read_some(conn, buf), rt::deadline_after(shared.timing.early_data));
        if (got && *got && **got > 0) {
            buf.resize(**got);
            initial = std::move(buf);
        }
    }
    co_return initial;
}

// The reply code of a refusal on the connection's road.
std::uint8_t refusal_rep(dispatch::Refusal why) {
    // A target that cannot be reached by this road answers 4; one that is forbidden answers 2,
    // which is also the result for a value not listed.
    switch (why) {
        case dispatch::Refusal::UnknownFakeIp:
        case dispatch::Refusal::Ipv6: return socks::kRepHostUnreachable;
        case dispatch::Refusal::OwnListener:
        case dispatch::Refusal::Blocked: break;
    }
    return socks::kRepNotAllowed;
}

// Takes the socket by value and keeps it until a relay takes over, so each refusal below can still
// write to it. `shared` is held by reference and must outlive the coroutine.
rt::Task<relay::HandlerResult> serve_connect(tcp::socket conn, SocksRequest req, const relay::InboundShared& shared,
                                      std::optional<std::string> process_name) {
    // Port 0 names no service anywhere.
    if (req.port == 0) {
        co_await refuse(conn, socks::kRepGeneralFailure, shared);
        co_return relay::HandlerResult{};
    }
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
    dispatch::InitialData early = [&conn, &shared](const TargetAddr&) { return read_early_data(conn, shared); };
    dispatch::Inbound inbound{std::move(process_name), kSocksOpenLabel};
    const dispatch::TcpRoad road = dispatch::listener_road(shared);
    auto outcome = co_await dispatch::dispatch_tcp(std::move(req.target), req.port, std::move(inbound),
                                                   std::move(early), road);

    if (auto* refused = std::get_if<dispatch::Refused>(&outcome)) {
        co_await refuse(conn, refusal_rep(refused->why), shared);
        co_return relay::HandlerResult{};
    }
    if (auto* failed = std::get_if<dispatch::DirectFailed>(&outcome)) {
        // The reply code is read from the error before the error is moved into the result.
        co_await refuse(conn, direct_failure_rep(failed->error), shared);
        co_return std::unexpected(std::move(failed->error));
    }
    // This outcome closes without a SOCKS reply.
    if (auto* invalid = std::get_if<dispatch::InvalidRequest>(&outcome)) co_return std::unexpected(std::move(invalid->error));
    if (auto* failed = std::get_if<dispatch::OpenFailed>(&outcome)) {
        co_await refuse(conn, socks::kRepGeneralFailure, shared);
        co_return std::unexpected(base::BoxError(relay::ContextError{"open stream failed: ", std::move(failed->error)}));
    }
    if (auto* direct = std::get_if<dispatch::Direct>(&outcome)) {
        std::error_code ec;
        const auto local = direct->socket.local_endpoint(ec);
        // If the local address cannot be read, the reply still reports success, with an empty
        // address and port 0.
        const base::SocketAddr bound = ec ? base::SocketAddr{base::Ipv4Addr{}, 0} : base::from_endpoint(local);
        auto w = co_await write_socks5_reply(conn, bound);
        if (!w) co_return std::unexpected(std::move(w.error()));
        std::vector<std::uint8_t> no_initial;
        co_return co_await relay::direct_relay(std::move(conn), std::move(direct->socket), std::move(no_initial),
                                        shared.transport_counters());
    }
    auto& tunnel = std::get<dispatch::Tunnel>(outcome);
    // The deadline is a fixed point in time taken before the reply is written, so a slow reply
    // uses up part of the wait.
    const std::optional<base::MonoTime> answer_by = dispatch::answer_due(tunnel, road);
    shared.transport_counters().data_bytes_sent.add(tunnel.initial_len);
    const base::SocketAddr bound{base::Ipv4Addr{{127, 0, 0, 1}}, 0};
    auto w = co_await write_socks5_reply(conn, bound);
    if (!w) co_return std::unexpected(std::move(w.error()));  // the stream's drop resets it
    auto relayed = co_await relay::relay_tcp_stream(std::move(conn), std::move(tunnel.tunnel.opened.stream),
                                                    std::nullopt, shared.transport_counters(), answer_by);
    // The client has its reset; the upstream's line says why.
    if (!relayed && relayed.error().downcast<relay::UnansweredOpen>()) {
        // Only the stream was moved out of `tunnel`, so the upstream's id is still valid here.
        co_await dispatch::count_unanswered_open(road, tunnel.tunnel.upstream_id, kSocksOpenLabel);
        co_return relay::HandlerResult{};
    }
    co_return relayed;
}

}  // namespace

rt::Task<rt::IoResult> write_socks5_error_reply(tcp::socket& conn, std::uint8_t rep) {
    // Named so that the bytes live in the coroutine frame until the write completes.
    const auto reply = socks5_error_reply(rep);
    co_return co_await rt::write_all(conn, reply);
}

rt::Task<rt::IoResult> write_socks5_reply(tcp::socket& conn, const base::SocketAddr& bound) {
    const auto reply = socks5_success_reply(bound);
    co_return co_await rt::write_all(conn, reply);
}

rt::Task<std::expected<std::optional<SocksRequest>, base::BoxError>> read_socks5_request(tcp::socket& conn) {
    using Result = std::expected<std::optional<SocksRequest>, base::BoxError>;
    using Outcome = Socks5RequestReader::Step::Outcome;
    Socks5RequestReader reader;
    std::vector<std::uint8_t> buf;
    for (;;) {
        // Reads exactly what the reader asks for, never more, so data sent right behind the
        // request stays in the socket for read_early_data or a relay. The reader may also ask for
        // nothing and is then fed an empty buffer.
        buf.resize(reader.wanted());
        if (!buf.empty()) {
            auto r = co_await rt::read_exact(conn, buf);
            if (!r) {
                if (reader.reading_address())
                    co_return std::unexpected(SocksReadAddrError{false, std::move(r.error())});
                co_return std::unexpected(std::move(r.error()));
            }
        }
        auto step = reader.feed(buf);
        // The reply goes out before the outcome is acted on, so a client refused with End or Fail
        // gets its answer first.
        if (!step.reply.empty()) {
            auto w = co_await rt::write_all(conn, step.reply);
            // Only the reply that lets the exchange go on must arrive.
            if (!w && step.outcome == Outcome::More) co_return std::unexpected(std::move(w.error()));
        }
        switch (step.outcome) {
            case Outcome::More: break;
            case Outcome::Request: co_return std::move(step.request);
            // Success holding no request, which callers must tell apart from an error.
            case Outcome::End: co_return Result{};
            case Outcome::Fail: co_return std::unexpected(std::move(*step.error));
        }
    }
}

// The first byte must still be unread in the socket, because the handshake reads the version
// itself.
rt::Task<relay::HandlerResult> serve_socks5(tcp::socket conn, const relay::InboundShared& shared,
                                     std::optional<std::string> process_name) {
    // The greeting and the request share one time limit; when it passes, the handler ends
    // quietly (replies already written stay written).
    auto handshake =
        co_await rt::with_deadline(read_socks5_request(conn), rt::deadline_after(shared.timing.socks_handshake));
    // Three layers are unwrapped in turn: no value means the deadline passed, then an error, then
    // an absent request. Only after all three checks is `***handshake` valid.
    if (!handshake) co_return relay::HandlerResult{};
    // Every other end of the handshake closes after a reply, or after none at all: what
    // the client sent beyond what was read must not turn the close into a reset.
    if (!*handshake) {
        co_await rt::drain_before_close(conn, shared.timing.refusal_drain);
        co_return std::unexpected(std::move(handshake->error()));
    }
    if (!**handshake) {
        co_await rt::drain_before_close(conn, shared.timing.refusal_drain);
        co_return relay::HandlerResult{};
    }
    SocksRequest req = std::move(***handshake);
    // Only the port is passed on; the requested address and the process name play no part in an
    // association.
    if (req.command == SocksCommand::UdpAssociate) {
        co_return co_await serve_socks5_udp(std::move(conn), req.port, shared);
    }
    co_return co_await serve_connect(std::move(conn), std::move(req), shared, std::move(process_name));
}

}  // namespace client::inbound
