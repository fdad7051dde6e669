#pragma once
// Direct connections of the mixed listener: straight to the target over IPv4, without an
// upstream, and the byte copy between the client (a socket, or a connection captured from
// the TUN device) and the target.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"

#include "base/target_addr.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "rt/runtime.hpp"
#include "diag/counters.hpp"
#include "sorvel/client/relay/legs.hpp"
#include "sorvel/client/relay/relay.hpp"

namespace client::relay {

// Each direction of a direct copy reads through its own buffer of this size.
inline constexpr std::size_t kDirectRelayBuffer = 8192;

struct DirectTiming {
    // How long a connection that has ended in one direction (a FIN either way) may carry
    // no byte either way before both sides are reset, so that a side that never finishes
    // cannot hold its descriptors for ever.
    base::Nanos half_closed_idle = std::chrono::seconds(60);
};

// What the directions of a direct copy tell the watch over a half-closed connection: when
// a byte or a FIN last moved either way, and whether a FIN has passed yet. The directions
// and the watch run on one strand.
struct CopyActivity {
    base::MonoTime last_active = base::MonoClock::now();
    bool fin_seen = false;

    // Bytes moved either way (read from one side, or taken by the other).
    void moved() { last_active = base::MonoClock::now(); }
    // One direction reached its end and passed the FIN on.
    void finished_one_way() {
        fin_seen = true;
        moved();
    }
};

// The reason of the watch's Stop: the connection sat half-closed with nothing moving.
inline constexpr std::uint8_t kHalfClosedQuiet = 1;

// Stops the copy (LegEnd::stop(kHalfClosedQuiet)) once a FIN has passed either way and no
// byte has moved for `idle`: a side that never finishes (a silent target, a client that
// never closes) would otherwise hold both connections for ever. The caller then resets
// both connections, since each side still waits for something that will not come. Before
// the first FIN it only looks again every `idle`.
rt::Task<LegEnd> watch_half_closed(const CopyActivity& activity, base::Nanos idle);

// A blocking lookup of a name and port, giving addresses in the resolver's order. It runs
// on the blocking pool. Empty: the operating system's resolver.
using DirectResolver =
    std::function<std::expected<std::vector<base::SocketAddr>, base::IoError>(const std::string& host,
                                                                               std::uint16_t port)>;

// The operating system's resolver ("failed to lookup address information: ..." on failure).
std::expected<std::vector<base::SocketAddr>, base::IoError> system_resolve(const std::string& host,
                                                                           std::uint16_t port);

// Connects to the target: an IPv4 address as it is; a name through the resolver, trying
// its IPv4 addresses in order (IPv6 ones are passed over); an IPv6 target is refused.
// Nagle's algorithm is off on the connection returned. Errors: the lookup's error, "no IPv4
// addresses resolved", the last attempt's connect error, "IPv6 direct target is disabled in
// TAVO IPv4-only mode", or the error of switching Nagle off. Only the operating system's
// own time limits apply. With `listener` set, an address that would reach that listener
// is not connected to: the result is an OwnListenerTarget error (own_addr.hpp).
rt::Task<std::expected<asio::ip::tcp::socket, base::BoxError>> direct_connect(
    base::TargetAddr target, std::uint16_t port, DirectResolver resolver = {},
    std::optional<base::SocketAddr> listener = std::nullopt);

// Writes `initial` to the target (counted as sent), then copies both ways until both
// directions reached end of input, each half-closing its destination at its end. The first
// read or write error ends the copy with that error; a target that resets gets the client
// closed with a reset. Once a FIN has passed either way and no byte has moved for
// `timing.half_closed_idle`, both connections are reset and the copy ends. The copied
// totals are added to the counters only when the copy ends without an error. Both
// connections close at the end.
rt::Task<RelayResult> direct_relay(asio::ip::tcp::socket client, asio::ip::tcp::socket target,
                                   std::vector<std::uint8_t> initial,
                                   diag::TransportCounters& counters = diag::transport_counters(),
                                   DirectTiming timing = {});

// The same copy with a connection captured from the TUN device as the client side (no
// initial data); the captured connection is dropped, and so closed, at the end: aborted
// (RST) when the copy failed, so that a target's reset reaches the application as one.
rt::Task<RelayResult> direct_relay(std::unique_ptr<TunTcpStream> client, asio::ip::tcp::socket target,
                                   diag::TransportCounters& counters = diag::transport_counters(),
                                   DirectTiming timing = {});

// direct_connect, then direct_relay.
rt::Task<RelayResult> direct_connect_relay(asio::ip::tcp::socket client, std::vector<std::uint8_t> initial,
                                           base::TargetAddr target, std::uint16_t port,
                                           DirectResolver resolver = {},
                                           diag::TransportCounters& counters = diag::transport_counters(),
                                           DirectTiming timing = {});

}  // namespace client::relay
