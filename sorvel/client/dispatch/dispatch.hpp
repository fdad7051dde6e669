#pragma once
// The road of one TCP connection an inbound accepted, whatever protocol brought it (SOCKS5,
// HTTP, a connection captured from the TUN device): a fake IP mapped back to its name, IPv6
// targets and the listener's own address refused, the route decision with its route line,
// then a direct connection or a stream opened through an upstream (with the fallback
// upstream). Nothing is written to the client here: each protocol answers from the outcome
// in its own terms (reply codes, status lines, or no answer at all).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/target_addr.hpp"
#include "base/error.hpp"
#include "dns/fake_ip_pool.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/relay/context.hpp"

namespace client::dispatch {

// Who brought the connection.
struct Inbound {
    // The owning application's lower-case name, for the process rules. None: unknown.
    std::optional<std::string> process_name;
    // Names the stream opening in its lines and errors, e.g. "open SOCKS TCP stream".
    std::string open_label;
};

// The bytes that ride in the stream's SYN frame. Asked for only once the route is a
// tunnel, with the target as it is routed (a fake IP already mapped to its name).
using InitialData = std::function<rt::Task<std::vector<std::uint8_t>>(const base::TargetAddr& target)>;

enum class Refusal : std::uint8_t {
    UnknownFakeIp,  // an address of the fake range that the table does not know
    Ipv6,           // IPv6 targets are not served
    OwnListener,    // the listener itself, as requested or as the name resolved
    Blocked,        // the rules block the target
};

// Nothing was opened; the connection ends quietly after the protocol's refusal.
struct Refused {
    Refusal why;
};

// The direct connection, made before the client is answered.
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

// No upstream gave a stream: "open stream failed: {the fallback's error}".
struct OpenFailed {
    base::BoxError error;
};

// The open request could not be encoded; nothing was sent.
struct InvalidRequest {
    base::BoxError error;
};

using Outcome = std::variant<Refused, Direct, DirectFailed, Tunnel, OpenFailed, InvalidRequest>;

// Whether the address lies in the fake range and the table maps it back: the name as a
// target; the target itself when it is no fake IP or there is no table; none for a fake IP
// the table does not know.
std::optional<base::TargetAddr> map_fake_ip(const base::TargetAddr& target, const dns::FakeIpPool* fake_ips);

// Takes `target`:`port` (port 0 is the caller's to refuse) down its road with the shared
// handles of the listener (config, pools, rules, fake-IP table, listener address, direct
// resolver). The route line, the refusal of the listener's own address and the upstream
// fallback lines are written through the pools' diagnostic writer.
rt::Task<Outcome> dispatch_tcp(base::TargetAddr target, std::uint16_t port, Inbound inbound, InitialData initial,
                               const relay::InboundShared& shared);

}  // namespace client::dispatch
