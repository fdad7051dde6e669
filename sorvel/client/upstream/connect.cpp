/*
 * Opens one authenticated, multiplexed connection to an upstream and returns it ready for pooling.
 * connect_upstream counts the attempt around connect_steps, which resolves the addresses, builds
 * the TLS settings, races the addresses through connect_all_addresses and connect_one_address,
 * then starts the mux driver and trades CAPS frames before the watchdog begins. An address wins
 * once the TCP connect, the TLS handshake and the sending of the auth record have succeeded. The
 * parallel attempts share one read-only settings object, and the limits on the race, the single
 * attempts and the CAPS wait come from ConnectTiming.
 */
#include "sorvel/client/upstream/connect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <fmt/core.h>

#include "base/asio_net.hpp"
#include "platform/read_file.hpp"
#include "rt/socket_io.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"
#include "diag/log.hpp"
#include "sorvel/client/upstream/addrs.hpp"
#include "sorvel/client/upstream/hex.hpp"
#include "sorvel/mux/driver.hpp"
#include "sorvel/protocol_constants.hpp"
#include "sorvel/transport/auth.hpp"
#include "sorvel/transport/errors.hpp"
#include "sorvel/transport/record.hpp"
#include "sorvel/vyre_tls/handshake.hpp"

namespace client::upstream {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kRealityMode = "reality";
constexpr int kSocketBufferBytes = 4194304;
// Used as it stands on Windows and divided by 1000 elsewhere, so a value that is not a multiple of
// 1000 would be cut to whole seconds there.
constexpr int kKeepAliveIdleMs = 25000;

// The client's own offer. client_caps sends these values, and negotiate_caps uses the flags,
// stream and in-flight figures again as upper bounds, so a change made here reaches both.
constexpr std::uint32_t kClientCapsFlags = 0x2f;
constexpr std::uint16_t kClientMaxStreams = 64;
constexpr std::uint32_t kClientMaxInflight = 262144;
constexpr std::uint8_t kClientHopCount = 1;
// Bit that must be set in the server's flags: receive_server_caps accepts 0x2f and refuses 0x2e.
constexpr std::uint32_t kCapsRequiredFlag = 0x01;
constexpr std::uint64_t kMinMaxAgeSecs = 30;

// A duration in seconds as the lines show it: whole seconds as an integer ("8"), anything
// finer (only shrunk test timings) with its fraction ("0.25").
const diag::Diag& env_diag(const ConnectEnv& env) { return env.diag ? *env.diag : diag::process_diag(); }

std::string secs_text(base::Nanos d) {
    if (d.count() % 1'000'000'000 == 0) return fmt::format("{}", d.count() / 1'000'000'000);
    return fmt::format("{}", std::chrono::duration<double>(d).count());
}

std::vector<std::uint8_t> ascii_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keep-alive probes after 25 s of silence.
void set_keepalive_timing(tcp::socket& socket) {
#ifdef _WIN32
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = kKeepAliveIdleMs;
    vals.keepaliveinterval = 0;
    DWORD returned = 0;
    (void)WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof(vals), nullptr, 0, &returned, nullptr,
                   nullptr);
#else
    // The probe interval has no "system default" value here (0 is refused), so only the
    // idle time is set.
#ifdef TCP_KEEPIDLE
    const int idle_secs = kKeepAliveIdleMs / 1000;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof(idle_secs));
#else
    (void)socket;
#endif
#endif
}

// Options whose failure does not fail the attempt.
void apply_socket_options(tcp::socket& socket) {
    std::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // Each call overwrites ec, so this test sees the result of keep_alive alone; without
    // keep-alive the idle time would have no effect.
    if (!ec) set_keepalive_timing(socket);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
}

sorvel::vyre_tls::HandshakeParams handshake_params(const ConnectSettings& s) {
    sorvel::vyre_tls::HandshakeParams p;
    p.server_name = s.server_name;
    p.verify_certificate = s.cert.kind != CertVerification::Kind::Disabled;
    if (s.cert.kind == CertVerification::Kind::TrustedDer) {
        p.trusted_certificates = std::vector<std::vector<std::uint8_t>>{s.cert.der};
    }
    if (s.reality_key) {
        p.reality = true;
        p.reality_public_key = *s.reality_key;
    }
    // Asks the handshake for keying material under the protocol's label and context;
    // attempt_address takes it out afterwards to build the auth record. Both ends derive the same
    // bytes only if label, context and length agree.
    p.exporter_label = ascii_bytes(sorvel::protocol::kExporterLabel);
    p.exporter_context = ascii_bytes(sorvel::protocol::kExporterContext);
    p.exporter_length = sorvel::protocol::kExporterLength;
    return p;
}

sorvel::transport::TransportError io_error(const std::error_code& ec) {
    return sorvel::transport::TransportError::io(base::IoError::from_error_code(ec));
}

// A peer that resets the connection between the connect and the first check leaves the
// socket unconnected (ENOTCONN); the reset itself is the socket's pending error, and is
// what the attempt reports, so that it counts as the ordinary disconnect it is.
std::error_code pending_error_or(tcp::socket& socket, std::error_code fallback) {
    // Reading SO_ERROR also clears it, so a second read would no longer find the reset.
    asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
    std::error_code ec;
    socket.get_option(pending, ec);
    // No pending error, or no way to read it, leaves the caller's own error as the report.
    if (ec || pending.value() == 0) return fallback;
    return std::error_code(pending.value(), asio::error::get_system_category());
}

// The attempt itself, without its time limit.
rt::Task<std::expected<sorvel::vyre_tls::VyreTlsStream, sorvel::transport::TransportError>> attempt_address(
    base::SocketAddr addr, std::shared_ptr<const ConnectSettings> settings) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint endpoint = base::to_endpoint<tcp>(addr);
    {
        auto [ec] = co_await socket.async_connect(endpoint, rt::kAsTuple);
        if (ec) co_return std::unexpected(io_error(ec));
    }
    std::error_code ec;
    // Here a failure ends the attempt, unlike the later call in apply_socket_options.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(io_error(ec));
    (void)socket.remote_endpoint(ec);
    if (ec) co_return std::unexpected(io_error(pending_error_or(socket, ec)));
    apply_socket_options(socket);

    sorvel::vyre_tls::HandshakeParams params = handshake_params(*settings);
    auto tls = co_await sorvel::vyre_tls::vyre_tls_client_handshake(std::move(socket), std::move(params));
    if (!tls) {
        // The I/O error is carried along beside the text, so that a caller can still tell a
        // disconnect from a TLS failure by its kind.
        std::optional<base::IoError> io;
        if (tls.error().kind() == sorvel::vyre_tls::VyreTlsError::Kind::Io) io = tls.error().io_error();
        co_return std::unexpected(sorvel::transport::TransportError::tls(tls.error().display(), std::move(io)));
    }

    std::optional<base::SecretBytes> exported = tls->take_exporter_output();
    if (!exported) {
        co_return std::unexpected(sorvel::transport::TransportError::tls("missing exported keying material"));
    }
    // The span below has a fixed extent, so a shorter buffer would be read past its end.
    if (exported->size() != sorvel::transport::kAuthMaskLen) {
        co_return std::unexpected(
            sorvel::transport::TransportError::tls("exported keying material must be exactly 32 bytes"));
    }
    const sorvel::transport::AuthRecord record = sorvel::transport::build_auth_record(
        settings->user, std::span<const std::uint8_t, sorvel::transport::kAuthMaskLen>(exported->data(),
                                                                                         sorvel::transport::kAuthMaskLen));
    auto written = co_await sorvel::vyre_tls::vyre_tls_write_all(*tls, std::span<const std::uint8_t>(record));
    if (!written) co_return std::unexpected(sorvel::transport::TransportError::io(written.error()));
    // Success is reported once the record is flushed. No reply is awaited here; the server's first
    // control payload is read later, in receive_server_caps.
    auto flushed = co_await sorvel::vyre_tls::vyre_tls_flush(*tls);
    if (!flushed) co_return std::unexpected(sorvel::transport::TransportError::io(flushed.error()));
    co_return std::move(*tls);
}

base::BoxError deadline_error(const std::string& id, base::Nanos stage) {
    return base::BoxError::msg(fmt::format("upstream `{}`: connect exceeded global {} s deadline", id, secs_text(stage)));
}

// Waits for the server's first control payload, which must be a v0 Caps.
rt::Task<std::expected<kvxtp::ControlFrame::Caps, base::BoxError>> receive_server_caps(
    const sorvel::mux::MuxDispatcher& dispatcher, base::MonoTime until, base::Nanos caps_wait) {
    // Three outcomes are nested: no outer value means that the deadline passed, an empty inner one
    // that the connection closed, and otherwise **got is the payload to decode.
    auto got = co_await rt::with_deadline(sorvel::mux::mux_next_control(dispatcher), until);
    if (!got) {
        co_return std::unexpected(base::BoxError(base::IoError::custom(
            base::IoErrorKind::TimedOut, fmt::format("timed out waiting for CAPS after {} s", secs_text(caps_wait)))));
    }
    if (!*got) co_return std::unexpected(base::BoxError::msg("connection closed before CAPS"));
    auto frame = kvxtp::decode_control_frame(**got);
    if (!frame) co_return std::unexpected(base::BoxError(frame.error()));
    const auto* caps = frame->get_if<kvxtp::ControlFrame::Caps>();
    if (caps == nullptr) co_return std::unexpected(base::BoxError::msg("expected CAPS, got " + frame->debug()));
    if (caps->version != 0 || (caps->flags & kCapsRequiredFlag) == 0) {
        co_return std::unexpected(
            base::BoxError::msg(fmt::format("server CAPS violates v0 (version={})", caps->version)));
    }
    co_return *caps;
}

// The address stage: the addresses of `first_addrs`, then, for a pinned upstream whose
// pinned addresses all failed, one fresh lookup for addresses not tried yet.
rt::Task<std::expected<sorvel::vyre_tls::VyreTlsStream, base::BoxError>> address_stage(
    const config::UpstreamConfig& upstream, std::vector<base::SocketAddr> first_addrs,
    std::shared_ptr<const ConnectSettings> settings, const ConnectEnv& env) {
    const ConnectTiming& timing = env.timing;
    // One deadline covers the whole stage: the fresh lookup and the second round get the time that
    // the first round left over.
    const base::MonoTime deadline = rt::deadline_after(timing.address_stage);
    // Filled before first_addrs is moved into the first round.
    std::set<base::SocketAddr> tried(first_addrs.begin(), first_addrs.end());

    auto first = co_await connect_all_addresses(std::move(first_addrs), deadline, settings, upstream.id, "resolved",
                                                timing, env.err);
    if (first) co_return first;
    // Without pinned addresses the first list already came from a lookup, so a second one would
    // ask the same question again.
    if (upstream.pinned_addrs.empty()) co_return first;

    emit_throttled_err_line(env_diag(env), env.err, "pinned failed", upstream.id,
                            fmt::format("upstream `{}`: all {} pinned IP(s) failed — performing fresh DNS lookup",
                                        upstream.id, upstream.pinned_addrs.size()));
    if (base::MonoClock::now() >= deadline) co_return first;
    auto fresh =
        co_await rt::with_deadline(lookup_host_port(upstream.server, env.dns_servers, timing.dns, env.route_hosts), deadline);
    // A lookup that fails or runs out of time is not reported itself; the caller gets the error of
    // the pinned round.
    if (!fresh || !*fresh) co_return first;

    std::vector<base::SocketAddr> fresh_addrs;
    for (const base::SocketAddr& addr : **fresh) {
        if (tried.insert(addr).second) fresh_addrs.push_back(addr);
    }
    auto second = co_await connect_all_addresses(std::move(fresh_addrs), deadline, settings, upstream.id, "fresh DNS",
                                                 timing, env.err);
    if (second)
        emit_throttled_err_line(env_diag(env), env.err, "fresh DNS", upstream.id,
                                fmt::format("upstream `{}`: fresh DNS connected", upstream.id));
    co_return second;
}

// The driver's report of a connection whose path has died: one line (throttled per
// upstream), then the pools' count.
rt::Task<void> report_dead_path(std::string upstream_id, base::SocketAddr server, std::size_t streams,
                                base::Nanos bound, std::function<rt::Task<void>(std::string, base::SocketAddr)> count,
                                const diag::Diag* diag, ErrLineSink err) {
    emit_throttled_err_line(diag ? *diag : diag::process_diag(), err, "dead path", upstream_id,
                            fmt::format("upstream `{}`: nothing acknowledged for {} s with data in flight; retiring "
                                        "connection and resetting its {} stream(s)",
                                        upstream_id, secs_text(bound), streams));
    // Moves upstream_id, so it has to come after the line that prints it. The parameters are held
    // by value because this coroutine can run on after the hook's call has returned.
    if (count) co_await count(std::move(upstream_id), server);
}

// The steps in order: addresses, settings, race, mux driver, CAPS exchange, watchdog. A failed
// step returns its error and the steps after it do not start. upstream, config and env are
// references and must stay alive until the coroutine ends.
rt::Task<std::expected<PooledConnection, base::BoxError>> connect_steps(const config::UpstreamConfig& upstream,
                                                                        const config::ResolvedClientConfig& config,
                                                                        const ConnectEnv& env,
                                                                        diag::TransportCounters& counters) {
    auto addrs = co_await resolve_upstream_addrs(upstream, env.dns_servers, env.timing.dns, env.route_hosts);
    if (!addrs) co_return std::unexpected(base::BoxError(addrs.error()));

    auto built = build_connect_settings(upstream);
    if (!built) co_return std::unexpected(built.error());
    // Shared ownership, because the staggered attempts hold the settings too and may still be
    // winding down after a winner is returned.
    auto settings = std::make_shared<const ConnectSettings>(std::move(*built));
    const bool reality = upstream.mode == kRealityMode;

    auto tls = co_await address_stage(upstream, std::move(*addrs), settings, env);
    if (!tls) {
        // The reality counters cover the address stage as a whole, not single addresses. A failed
        // lookup or a bad setting before it is not counted, and a CAPS failure after it leaves the
        // success counted.
        if (reality) counters.reality_handshakes_failed.add();
        co_return std::unexpected(tls.error());
    }
    if (reality) counters.reality_handshakes_ok.add();
    const base::MonoTime caps_until = rt::deadline_after(env.timing.caps_wait);

    const rt::Executor ex = co_await asio::this_coro::executor;
    sorvel::mux::MuxHooks hooks;
    // The hooks can run long after this coroutine has ended, so they copy what they need instead
    // of referring to upstream or env.
    hooks.stalled_reset = [id = upstream.id](std::uint32_t stream_id, base::Nanos held) {
        diag::log_throttled("mux stalled stream",
                            "upstream `{}`: stream {} reset: it held up the other streams of its connection for {} ms",
                            id, stream_id, std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
    };
    // The driver judges the path by TCP's own progress on the connection's socket.
    const auto socket = static_cast<std::uintptr_t>(tls->socket().native_handle());
    // Either hook keeps the bare handle number without owning the socket, so the number has
    // meaning only while the socket stays open.
    if (env.read_progress) {
        hooks.tcp_progress = [socket, read = env.read_progress] { return read(socket); };
    } else {
        hooks.tcp_progress = [socket] { return platform::read_tcp_progress(socket); };
    }
    // The peer address, like the handle above, must be read before tls is moved into the
    // dispatcher.
    std::error_code peer_error;
    const auto peer = tls->socket().remote_endpoint(peer_error);
    // An unknown peer does not fail the connection; it is then carried with a default address.
    const base::SocketAddr server = peer_error ? base::SocketAddr{} : base::from_endpoint(peer);
    hooks.dead_path = [id = upstream.id, server, bound = env.timing.mux.dead_path_after, count = env.dead_path,
                       diag = env.diag, err = env.err](std::size_t streams) {
        return report_dead_path(id, server, streams, bound, count, diag, err);
    };
    sorvel::mux::MuxDispatcher dispatcher =
        sorvel::mux::new_mux_dispatcher(rt::detail::new_strand(ex), std::move(*tls), config.pool_max_streams_per_conn,
                                   env.timing.mux, std::move(hooks));

    auto server_caps = co_await receive_server_caps(dispatcher, caps_until, env.timing.caps_wait);
    if (!server_caps) co_return std::unexpected(server_caps.error());

    kvxtp::ControlFrame ours = client_caps();
    auto encoded = kvxtp::encode_control_frame(ours);
    if (!encoded) co_return std::unexpected(base::BoxError(encoded.error()));
    auto sent = co_await sorvel::mux::mux_send_control(dispatcher, std::move(*encoded));
    if (!sent) co_return std::unexpected(base::BoxError(sent.error()));

    const NegotiatedCaps caps = negotiate_caps(*server_caps);
    // Started after both CAPS frames have gone through, so a failed exchange starts no watchdog,
    // and before dispatcher is moved into the result.
    start_heartbeat_watchdog(ex, upstream.id, dispatcher, env.timing.watchdog, env.err, env.diag);

    const base::MonoTime t = base::MonoClock::now();
    // The rotation fraction: the sub-second part of the time read right after t.
    const base::Nanos since = base::MonoClock::now() - t;
    const double fraction = static_cast<double>(since.count() % 1'000'000'000) / 1e9;
    PooledConnection conn{caps, session_max_age(config.session_rotation, fraction), std::move(dispatcher), t, t, server};
    co_return std::move(conn);
}

}  // namespace

ConnectEnv production_connect_env(const config::ResolvedClientConfig& config) {
    ConnectEnv env;
    env.dns_servers = upstream_dns_servers(config);
    return env;
}

kvxtp::ControlFrame::Caps client_caps() {
    kvxtp::ControlFrame::Caps c;
    c.version = 0;
    c.flags = kClientCapsFlags;
    c.max_streams = kClientMaxStreams;
    c.max_inflight_bytes = kClientMaxInflight;
    c.hop_count = kClientHopCount;
    return c;
}

NegotiatedCaps negotiate_caps(const kvxtp::ControlFrame::Caps& server) {
    NegotiatedCaps n;
    n.version = std::max<std::uint32_t>(0, server.version);
    // Bits offered by both sides remain: 0x2f with a server's 0x21 gives 0x21.
    n.flags = kClientCapsFlags & server.flags;
    // Zero from the server is taken as no limit of its own, so the client's 262144 stands.
    // Otherwise the lower figure wins: 100000 stays 100000, 1000000 becomes 262144.
    n.max_inflight_bytes =
        server.max_inflight_bytes == 0 ? kClientMaxInflight : std::min(kClientMaxInflight, server.max_inflight_bytes);
    n.max_streams = std::min(kClientMaxStreams, server.max_streams);
    n.hop_count = server.hop_count;
    return n;
}

// No rotation setting gives no limit. With a fraction from 0 up to but not including 1, the sum
// before the floor lies between about three quarters and five quarters of the setting: for 3600 s
// the base is 2700, a fraction of 0.5 adds 900 and gives 3600, and the top stays below 4500.
std::optional<base::Nanos> session_max_age(std::optional<std::uint64_t> rotation_secs, double fraction) {
    if (!rotation_secs) return std::nullopt;
    const std::uint64_t s = *rotation_secs;
    // Subtracting a quarter avoids the product 3 * s, which could overflow for a large setting.
    // The division rounds the quarter down: 7 gives 7 - 1 = 6.
    const std::uint64_t base_secs = s - s / 4;
    const double product = std::trunc(static_cast<double>(s) * fraction / 2.0);
    std::uint64_t spread = 0;
    // The constant is 2 to the power of 64. Converting a double that large to an unsigned 64-bit
    // integer is undefined, so it is capped first; a negative or NaN product fails both tests and
    // adds nothing.
    if (product >= 18446744073709551616.0) {
        spread = std::numeric_limits<std::uint64_t>::max();
    } else if (product > 0) {
        spread = static_cast<std::uint64_t>(product);
    }
    std::uint64_t secs = base_secs > std::numeric_limits<std::uint64_t>::max() - spread
                             ? std::numeric_limits<std::uint64_t>::max()
                             : base_secs + spread;
    // For a setting of 20 and a fraction of 0.5 the sum is 15 + 5 = 20, which is raised to 30; a
    // setting of 0 ends at 30 too.
    secs = std::max(secs, kMinMaxAgeSecs);
    return base::saturating_secs(secs);
}

std::expected<ConnectSettings, base::BoxError> build_connect_settings(const config::UpstreamConfig& upstream) {
    auto user = crypto::parse_uuid(upstream.uuid);
    if (!user) return std::unexpected(base::BoxError(user.error()));

    ConnectSettings s;
    s.user = *user;
    // The comparison is exact, so a mode spelled otherwise takes the sni branch, where no reality
    // key is set.
    if (upstream.mode == kRealityMode) {
        if (!upstream.masquerade_domain) {
            return std::unexpected(
                base::BoxError::msg("internal: reality upstream missing masquerade_domain after validation"));
        }
        if (!upstream.reality_public_key) {
            return std::unexpected(
                base::BoxError::msg("internal: reality upstream missing reality_public_key after validation"));
        }
        auto key = decode_hex_32(*upstream.reality_public_key);
        if (!key) return std::unexpected(base::BoxError::msg("reality_public_key hex decode: " + key.error().display()));
        s.server_name = *upstream.masquerade_domain;
        s.reality_key = *key;
    } else {
        s.server_name = upstream.sni;
    }

    // A certificate path takes precedence over verify_cert: with a path set and verify_cert off,
    // the settings still carry TrustedDer and verification stays on.
    if (upstream.trusted_cert_der_path) {
        const std::string& path = *upstream.trusted_cert_der_path;
        // Read at every connect, so that a replaced certificate takes effect.
        const auto der = platform::read_whole_file(path, kMaxTrustedCertBytes);
        if (!der) {
            return std::unexpected(base::BoxError::msg(
                fmt::format("failed to read trusted_cert_der_path `{}`: {}", path, der.error().display())));
        }
        s.cert = CertVerification{CertVerification::Kind::TrustedDer,
                                  std::vector<std::uint8_t>(der->begin(), der->end())};
    } else if (upstream.verify_cert) {
        s.cert = CertVerification{CertVerification::Kind::BuiltInRoots, {}};
    } else {
        s.cert = CertVerification{CertVerification::Kind::Disabled, {}};
    }
    return s;
}

rt::Task<std::expected<ConnectedAddress, base::BoxError>> connect_one_address(
    base::SocketAddr addr, std::shared_ptr<const ConnectSettings> settings, std::size_t index, ConnectTiming timing) {
    // Later addresses wait their turn: with a stagger of 200 ms, index 0 starts at once and index
    // 3 after 600 ms. The per-address limit is taken after this wait, so a late start does not
    // shorten it.
    if (index > 0) co_await rt::sleep(timing.stagger * static_cast<std::int64_t>(index));
    const base::MonoTime until = rt::deadline_after(timing.per_address);
    auto result = co_await rt::with_deadline(attempt_address(addr, settings), until);
    // An attempt cut at its limit may also come back as the I/O error of its aborted wait.
    if (!result || (!*result && base::MonoClock::now() >= until)) {
        co_return std::unexpected(
            base::BoxError::msg(fmt::format("{}: timed out after {} s", addr.to_string(), secs_text(timing.per_address))));
    }
    if (!*result) {
        // The address in front; the error stays inside, so a disconnect is still known by its kind.
        co_return std::unexpected(base::BoxError(base::ComposedError{
            fmt::format("{}: {}", addr.to_string(), result->error().display()), {result->error()}}));
    }
    ConnectedAddress connected{addr, std::move(**result)};
    co_return std::move(connected);
}

// Races the addresses and returns the first stream that is ready; the attempts still running are
// aborted. If none succeeds, the error is the one that arrived last in time, which need not belong
// to the last address in the list.
rt::Task<std::expected<sorvel::vyre_tls::VyreTlsStream, base::BoxError>> connect_all_addresses(
    std::vector<base::SocketAddr> addrs, base::MonoTime deadline, std::shared_ptr<const ConnectSettings> settings,
    std::string upstream_id, std::string label, ConnectTiming timing, ErrLineSink err) {
    if (addrs.empty()) {
        co_return std::unexpected(
            base::BoxError::msg(fmt::format("upstream `{}`: {} produced no new addresses", upstream_id, label)));
    }
    rt::TaskSet<std::expected<ConnectedAddress, base::BoxError>> set(co_await asio::this_coro::executor);
    // The tasks are spawned together and hold themselves back by index, so a fast failure of the
    // first address does not bring the second one forward.
    for (std::size_t i = 0; i < addrs.size(); ++i) set.spawn(connect_one_address(addrs[i], settings, i, timing));

    std::optional<base::BoxError> last;
    for (;;) {
        if (set.empty()) {
            if (last) co_return std::unexpected(*last);
            co_return std::unexpected(
                base::BoxError::msg(fmt::format("upstream `{}`: {} addresses failed", upstream_id, label)));
        }
        if (base::MonoClock::now() >= deadline) {
            set.abort_all();
            co_return std::unexpected(deadline_error(upstream_id, timing.address_stage));
        }
        auto next = co_await rt::with_deadline(set.join_next(), deadline);
        if (!next) {
            set.abort_all();
            co_return std::unexpected(deadline_error(upstream_id, timing.address_stage));
        }
        if (!*next) continue;  // the set emptied meanwhile
        rt::TaskResult<std::expected<ConnectedAddress, base::BoxError>>& ended = **next;
        if (!ended) {
            last = base::BoxError::msg(
                fmt::format("upstream `{}`: connect task failed: {}", upstream_id, ended.error().display()));
            continue;
        }
        if (!*ended) {
            last = ended->error();
            continue;
        }
        set.abort_all();
        ConnectedAddress won = std::move(**ended);
        emit_err_line(err, fmt::format("upstream `{}`: {} connected to {}", upstream_id, label, won.addr.to_string()));
        co_return std::move(won.stream);
    }
}

// The attempt is counted before the first step, so one still under way shows as an attempt without
// an outcome; when connect_steps returns, either success or failed goes up by one. With no
// counters in env the process-wide ones are used.
rt::Task<std::expected<PooledConnection, base::BoxError>> connect_upstream(const config::UpstreamConfig& upstream,
                                                                           const config::ResolvedClientConfig& config,
                                                                           const ConnectEnv& env) {
    diag::TransportCounters& counters = env.counters != nullptr ? *env.counters : diag::transport_counters();
    counters.reconnect_attempts.add();
    auto result = co_await connect_steps(upstream, config, env, counters);
    if (result) {
        counters.reconnect_success.add();
    } else {
        counters.reconnect_failed.add();
    }
    co_return result;
}

}  // namespace client::upstream
