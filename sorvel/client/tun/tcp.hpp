#pragma once
// TCP connections captured from the TUN device: the accept loop that takes each one from
// the pump's accept channel, and the handler task that carries it to its route. The
// handler first waits for the application's handshake (a connection that never completes
// it costs no lookup, decision, stream or direct connection), then names the owning
// application (retrying while the system tables catch up with a fresh socket, within the
// process-wide bound on lookups at once) and takes the connection down the same road as
// the mixed listener's (dispatch.hpp): TUN mode's road has no listener to refuse, its own
// Direct road and the destination line before the route decision. The connection is then
// relayed through a tunnel stream, copied to a direct connection made through the
// physical interface, or dropped. A far side that fails (an open or connect that fails, a
// reset or lost tunnel stream, a direct target's reset) reaches the application as RST,
// never as the FIN of a complete transfer. Each connection's failure is one line and
// touches nothing else.

#include <chrono>
#include <memory>

#include "config/domain_analytics.hpp"
#include "config/resolved.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "diag/counters.hpp"
#include "dns/fake_ip_pool.hpp"
#include "platform/process_lookup.hpp"
#include "routing/rule_set.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/dispatch/dispatch.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/relay/relay.hpp"
#include "sorvel/client/upstream/lines.hpp"
#include "tun-win/direct_egress.hpp"

namespace client::tun {

using TunTcpStream = relay::TunTcpStream;
using TunTcpReceiver = rt::Receiver<std::unique_ptr<TunTcpStream>>;

struct TunTcpTiming {
    // The pauses before the second and the third lookup of the owning application: a
    // socket that is only just connected may not be in the system tables yet.
    base::Nanos lookup_retry_first = std::chrono::milliseconds(60);
    base::Nanos lookup_retry_second = std::chrono::milliseconds(120);
};

// What the accept loop and every connection share, read only.
struct TunTcpShared {
    std::shared_ptr<platform::ProcessLookup> lookup;
    // The connection road, built by tun_tcp_road; one for all connections.
    std::shared_ptr<const dispatch::TcpRoad> road;

    TunTcpTiming timing;
    // Null: the process-wide counters.
    diag::TransportCounters* counters = nullptr;
    // The handler's lines. Empty: standard error.
    upstream::ErrLineSink err;
    // Where verbose routes are read at each connection's end. Null: the process environment.
    const base::Env* env = nullptr;
};

// What TUN mode's road is made of.
struct TunTcpRoadInputs {
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<pools::UpstreamPools> pools;
    std::shared_ptr<const ::routing::RuleSet> routing;
    std::shared_ptr<dns::FakeIpPool> fake_ips;
    // Direct egress through the physical gateway. Null: the gateway is unknown.
    std::shared_ptr<const tun_win::DirectEgress> egress;
    // Direct connections leave through the physical interface; off, they go through the
    // default upstream's tunnel.
    bool split_direct = false;
    // The destination line's switch. Null: the process-wide one.
    std::shared_ptr<config::DomainAnalyticsFlag> analytics;
    // Where the destination line goes. Empty: standard error.
    upstream::ErrLineSink err;
};

// TUN mode's road: no listener of its own to refuse; Direct routes through the physical
// interface with split_direct (an error when the gateway is unknown), else through the
// default upstream's tunnel with the opening named "tun: open stream (direct-to-tunnel)";
// before the route decision, "domain-analytics: destination={}" for a name when the switch
// is on.
std::shared_ptr<const dispatch::TcpRoad> tun_tcp_road(TunTcpRoadInputs in);

// One handler task per captured connection, each on a strand of its own, until the
// channel closes (the pump has ended). No limit on connections at once.
rt::Task<void> tun_tcp_accept_loop(TunTcpReceiver streams, TunTcpShared shared);

// Carries one captured connection to its end.
rt::Task<void> tun_tcp_connection(std::unique_ptr<TunTcpStream> stream, TunTcpShared shared);

}  // namespace client::tun
