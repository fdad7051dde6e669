#pragma once
// One multiplexed connection to one upstream: its addresses (pinned first, one fresh
// lookup only when all of those fail), TCP connects to all of them in parallel with a
// staggered start under one deadline, the disguised TLS handshake, the auth record, the
// Caps exchange on control stream 0, the multiplexer with its driver, and the connection's
// heartbeat watchdog. Every upstream connection of the client comes from connect_upstream;
// it never touches a pool or a circuit breaker.
//
// Lifetime: the returned PooledConnection's dispatcher (and every copy of it, and every
// stream opened on it) keeps the connection open; when the last of them is gone the
// connection is closed, while streams still open on it go on until they end. The watchdog
// holds a handle that does not keep it open.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "crypto/uuid.hpp"
#include "dns/client.hpp"
#include "kvxtp/kvxtp.hpp"
#include "platform/tcp_progress.hpp"
#include "rt/runtime.hpp"
#include "config/records.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "sorvel/client/upstream/addrs.hpp"
#include "sorvel/client/upstream/lines.hpp"
#include "sorvel/client/upstream/watchdog.hpp"
#include "sorvel/mux/mux.hpp"
#include "sorvel/vyre_tls/stream.hpp"

namespace client::upstream {

struct ConnectTiming {
    // The one deadline of the address stage: the pinned (or looked-up) addresses and the
    // fresh-lookup pass share it.
    base::Nanos address_stage = std::chrono::seconds(8);
    // Address i starts its attempt i times this after the first.
    base::Nanos stagger = std::chrono::milliseconds(350);
    // One address attempt as a whole: TCP connect, handshake and auth record.
    base::Nanos per_address = std::chrono::seconds(4);
    // The server's Caps, counted from the end of the address stage. Without it a server
    // that never sends Caps would hold every open on it for ever.
    base::Nanos caps_wait = std::chrono::seconds(8);
    WatchdogTiming watchdog;
    sorvel::mux::MuxTiming mux;
    dns::DnsClientTiming dns;
};

// What a connect needs besides the configuration.
struct ConnectEnv {
    // The resolvers of address lookups (production: upstream_dns_servers(config)).
    std::vector<base::SocketAddr> dns_servers;
    ConnectTiming timing;
    // Null: the process-wide block.
    diag::TransportCounters* counters = nullptr;
    ErrLineSink err;  // empty: standard error
    // TUN mode: a fresh lookup's resolvers and the addresses it found get their routes
    // past the adapter through this before they are used (see lookup_host_port).
    HostRouteHook route_hosts;
    // The windows of the lines an outage repeats. Null: the process-wide writer.
    const diag::Diag* diag = nullptr;
    // Called with the upstream's id and the server address the connection reached when
    // one of its connections has been found dead by its TCP progress, before that
    // connection's streams are reset (the pools count a failure and have the other
    // connections to that address send a heartbeat at once).
    std::function<rt::Task<void>(std::string upstream_id, base::SocketAddr server)> dead_path;
    // Reads a connection socket's TCP progress. Empty: platform::read_tcp_progress.
    std::function<std::optional<platform::TcpProgress>(std::uintptr_t socket)> read_progress;
};

// The production environment: the direct resolvers of `config`, default timing, the
// process-wide counters, standard error.
ConnectEnv production_connect_env(const config::ResolvedClientConfig& config);

// The Caps values agreed with the server. Only kept here; the stream limit of a connection
// is pool_max_streams_per_conn, and flag 0x20 selects the long CONNECT confirmation wait.
struct NegotiatedCaps {
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t max_inflight_bytes = 0;
    std::uint16_t max_streams = 0;
    std::uint8_t hop_count = 0;
    friend bool operator==(const NegotiatedCaps&, const NegotiatedCaps&) = default;
};

// Caps flag: the server confirms each connect to a target (an empty DATA once the target
// connection stands, or the target's first data), or ends the stream; an open it never
// answers means the upstream is not serving it.
inline constexpr std::uint32_t kCapsConfirmsConnect = 0x20;
inline bool confirms_connect(const NegotiatedCaps& caps) { return (caps.flags & kCapsConfirmsConnect) != 0; }

// The Caps the client sends (CLIENT_CAPS).
kvxtp::ControlFrame::Caps client_caps();
// The agreed values for the server's Caps (which must already be v0-valid).
NegotiatedCaps negotiate_caps(const kvxtp::ControlFrame::Caps& server);

// The rotation age for `session_rotation` seconds S and a fraction f in [0, 1):
// S - floor(S/4) + floor(S*f/2) seconds (saturating), at least 30 s; none without S.
std::optional<base::Nanos> session_max_age(std::optional<std::uint64_t> rotation_secs, double fraction);

// An established connection as the pools keep it. A plain value: copies share the one
// connection through the dispatcher's reference-counted state.
struct PooledConnection {
    NegotiatedCaps caps;
    std::optional<base::Nanos> max_age;  // whole seconds; none without session rotation
    sorvel::mux::MuxDispatcher dispatcher;
    base::MonoTime last_used;
    base::MonoTime created_at;
    // The server address the connection reached.
    base::SocketAddr server;
};

// How the server's certificate is checked.
struct CertVerification {
    enum class Kind { TrustedDer, BuiltInRoots, Disabled };
    Kind kind = Kind::Disabled;
    std::vector<std::uint8_t> der;  // TrustedDer: the one trusted certificate
};

// Shared read-only by every address attempt of one connect.
struct ConnectSettings {
    std::string server_name;
    std::optional<std::array<std::uint8_t, 32>> reality_key;  // reality mode only
    CertVerification cert;
    crypto::Uuid user;
};

// Largest trusted certificate read: a DER certificate is a few KiB; a path to anything
// else (a device, a huge file) fails the connect at once.
inline constexpr std::uint64_t kMaxTrustedCertBytes = 1024 * 1024;

// The settings of one connect from the upstream's entry: the user identifier, the mode
// ("reality" exactly: masquerade_domain as server name and the decoded key; anything else:
// sni), and the certificate check (a trusted_cert_der_path, a regular file of at most
// kMaxTrustedCertBytes, is read now and forces the check on). Errors carry the texts
// users see.
std::expected<ConnectSettings, base::BoxError> build_connect_settings(const config::UpstreamConfig& upstream);

struct ConnectedAddress {
    base::SocketAddr addr;
    sorvel::vyre_tls::VyreTlsStream stream;
};

// One address attempt: waits index x stagger, then, within per_address, connects, sets
// the socket options, runs the handshake and writes the auth record. Errors:
// "{addr}: timed out after {n} s" or "{addr}: {transport error}".
rt::Task<std::expected<ConnectedAddress, base::BoxError>> connect_one_address(
    base::SocketAddr addr, std::shared_ptr<const ConnectSettings> settings, std::size_t index,
    ConnectTiming timing);

// Every address at once (staggered); the first success wins and the other attempts are
// aborted (a stream they still produce is closed). `label` ("resolved" or "fresh DNS")
// only appears in the lines and errors.
rt::Task<std::expected<sorvel::vyre_tls::VyreTlsStream, base::BoxError>> connect_all_addresses(
    std::vector<base::SocketAddr> addrs, base::MonoTime deadline, std::shared_ptr<const ConnectSettings> settings,
    std::string upstream_id, std::string label, ConnectTiming timing, ErrLineSink err = {});

// Establishes one connection. Bumps reconnect_attempts and then reconnect_success or
// reconnect_failed once, and the reality handshake counters for the address stage of a
// reality upstream. `upstream`, `config` and `env` must outlive the call.
rt::Task<std::expected<PooledConnection, base::BoxError>> connect_upstream(const config::UpstreamConfig& upstream,
                                                                           const config::ResolvedClientConfig& config,
                                                                           const ConnectEnv& env);

}  // namespace client::upstream
