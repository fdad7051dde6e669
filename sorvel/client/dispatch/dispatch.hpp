#pragma once
// The road of one TCP connection, whatever brought it (SOCKS5 and HTTP on the mixed
// listener, a connection captured from the TUN device): a fake IP mapped back to its name,
// IPv6 targets refused, and the listener's own address when the road names one, the
// inbound's hook, the route
// decision with its route line, then the Direct road (a connection the inbound's connector
// makes, or the default upstream's tunnel) or a stream opened through an upstream (with
// the fallback upstream). Nothing is written to the client here: each inbound answers
// from the outcome in its own terms (reply codes, status lines, its own lines, or no
// answer at all).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/target_addr.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "config/resolved.hpp"
#include "dns/fake_ip_pool.hpp"
#include "kvxtp/kvxtp.hpp"
#include "routing/rule_set.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/dispatch/fake_ip.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/relay/context.hpp"

namespace client::dispatch {

// Who brought the connection.
struct Inbound {
    // The owning application's lower-case name, for the process rules. None: unknown.
    std::optional<std::string> process_name;
    // Names the stream opening in its lines and errors, e.g. "open SOCKS TCP stream".
    std::string open_label;
    // The route decision's pin of game applications (the listener never pins).
    bool pinned = false;
};

// Makes the connection of a Direct route: the connected socket, or the connect's error.
using DirectConnect = std::function<rt::Task<std::expected<asio::ip::tcp::socket, base::BoxError>>(
    base::TargetAddr target, std::uint16_t port)>;

// A Direct route carried through the tunnel on the configuration's default upstream
// instead, its opening named by `open_label`.
struct DirectThroughTunnel {
    std::string open_label;
};

// Where a Direct route goes: a connector (never empty), or the default upstream's tunnel.
using DirectRoad = std::variant<DirectConnect, DirectThroughTunnel>;

// Called with the target as it is routed, once it passed the refusals and before the
// route decision writes its line.
using BeforeRoute = std::function<void(const base::TargetAddr& target)>;

// What an inbound hands the road, shared by all its connections.
struct TcpRoad {
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<pools::UpstreamPools> pools;
    std::shared_ptr<const ::routing::RuleSet> rules;
    // Null: no fake IPs are mapped.
    std::shared_ptr<dns::FakeIpPool> fake_ips;
    // The listener's own address: a target that would reach it is refused. None: no such
    // refusal (captured connections never come from the listener).
    std::optional<base::SocketAddr> listener;
    DirectRoad direct;
    // Empty: nothing runs there.
    BeforeRoute before_route;
};

// The mixed listener's road: its handles, its own address, and direct connections made
// with its resolver (which refuse a name that resolves to the listener itself).
TcpRoad listener_road(const relay::InboundShared& shared);

// The bytes that ride in the stream's SYN frame. Asked for only once the route is a
// tunnel, with the target as it is routed (a fake IP already mapped to its name).
using InitialData = std::function<rt::Task<std::vector<std::uint8_t>>(const base::TargetAddr& target)>;

enum class Refusal : std::uint8_t {
    UnknownFakeIp,  // an address of the fake range that the table does not know
    Ipv6,           // IPv6 targets are not served
    OwnListener,    // the listener itself, as requested or as the name resolved
    Blocked,        // the rules block the target
};

// Nothing was opened; the connection ends after the inbound's refusal (a reply code, a
// status line, or for a captured connection only the IPv6 line), with no error line.
struct Refused {
    Refusal why;
};

// The direct connection, made before the listener answers its client (a captured
// connection's handshake with its application is already done).
struct Direct {
    asio::ip::tcp::socket socket;
    base::TargetAddr target;  // as routed
};

// The direct connection could not be made: the connect's error.
struct DirectFailed {
    base::BoxError error;
};

// The opened stream. `initial_len` bytes of `payload` (the encoded open request) are
// initial data: the caller counts them as sent once it takes the stream as established.
struct Tunnel {
    pools::OpenedTunnel tunnel;
    base::TargetAddr target;  // as routed
    kvxtp::Bytes payload;
    std::size_t initial_len = 0;
};

// No upstream gave a stream: the fallback's error.
struct OpenFailed {
    base::BoxError error;
};

// The open request could not be encoded; nothing was sent.
struct InvalidRequest {
    base::BoxError error;
};

using Outcome = std::variant<Refused, Direct, DirectFailed, Tunnel, OpenFailed, InvalidRequest>;

// One failure of upstream `upstream_id` for its breaker (nothing without a pool of that id).
rt::Task<void> count_upstream_failure(const pools::UpstreamPools& pools, const std::string& upstream_id);

// When the tunnel's connection promises an answer to every open (its Caps confirm connects):
// the time by which the stream's first event (data, even empty, or its end) is due, the long
// first-event wait from now. None otherwise: such a stream may stay silent for as long as
// its target does.
std::optional<base::MonoTime> answer_due(const Tunnel& tunnel, const TcpRoad& road);

// A stream that got no answer by then (its relay reset the client): one failure of its
// upstream, and a line naming the upstream, throttled per upstream.
rt::Task<void> count_unanswered_open(const TcpRoad& road, const std::string& upstream_id, std::string_view label);

// Takes `target`:`port` (port 0 is the caller's to refuse) down `road`. The route line,
// the refusal of the listener's own address and the upstream fallback lines are written
// through the pools' diagnostic writer; refusals and errors come back as they are, for the
// inbound to tell in its own words. `road` must outlive the call.
rt::Task<Outcome> dispatch_tcp(base::TargetAddr target, std::uint16_t port, Inbound inbound, InitialData initial,
                               const TcpRoad& road);

}  // namespace client::dispatch
