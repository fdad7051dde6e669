#pragma once
// The packet pump of TUN mode: the one task every captured packet passes through. It
// forwards what the endpoint and UDP reply tasks produce to the adapter, keeps the table
// of captured TCP connections (a SYN makes an endpoint and hands its stream to the accept
// loop; an RST, and a SYN for an open connection, go to that connection's endpoint, which
// checks them; a connection's segments wait for its endpoint in a bounded queue, and
// what would pass the bound is dropped and counted), passes UDP to the ingress step, and
// expires idle UDP flows and ended TCP connections on a periodic sweep. It ends when the
// adapter's receive channel closes and then lets go of everything in a fixed order, the
// routes of TUN mode near the last.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tun-win/segment_queue.hpp"
#include "tun-win/tcp_core.hpp"
#include "tun-win/tcp_stream.hpp"
#include "tun-win/udp_ingress.hpp"
#include "tun-win/wintun.hpp"

namespace tun_win {

inline constexpr std::size_t kPumpOutboundCapacity = 8192;
inline constexpr std::size_t kAcceptChannelCapacity = 1024;
inline constexpr std::size_t kUdpIngressCapacity = 2048;
// Outbound packets forwarded per round at most: one waited for, the rest already queued.
inline constexpr std::size_t kPumpOutboundBatch = 256;
inline constexpr std::uint16_t kDefaultTunMtu = 1420;

using TunAcceptSender = rt::Sender<std::unique_ptr<TunTcpStream>>;

struct TunPumpTiming {
    // How often idle UDP flows and ended TCP connections are swept; the first sweep runs at once.
    base::Nanos sweep_every = std::chrono::seconds(10);
    // A UDP flow whose application has sent nothing for this long goes at the next sweep.
    base::Nanos udp_idle = std::chrono::seconds(60);
    // Passed to every endpoint.
    TcpTiming tcp;
};

// Whatever owns the routes that TUN mode added; the pump awaits teardown() once its
// channels are closed, and then destroys the owner.
class TunRouteOwner {
public:
    virtual ~TunRouteOwner() = default;
    virtual rt::Task<void> teardown() = 0;
};

// Wraps any object with an awaitable teardown() (the route manager) as a route owner.
template <class Manager>
std::unique_ptr<TunRouteOwner> own_routes(Manager manager) {
    struct Owned final : TunRouteOwner {
        explicit Owned(Manager m) : m(std::move(m)) {}
        rt::Task<void> teardown() override { return m.teardown(); }
        Manager m;
    };
    return std::make_unique<Owned>(std::move(manager));
}

// What the pump is given when it is spawned.
struct TunPumpInputs {
    std::shared_ptr<TunIo> io;         // the adapter's channels, shared with the UDP dispatcher
    TunAcceptSender accept;            // new connections, to the accept loop
    UdpIngressSender udp_ingress;      // captured datagrams, to the UDP dispatcher
    std::uint16_t mtu = kDefaultTunMtu;  // only for local_mss
    std::unique_ptr<TunRouteOwner> routes;  // absent when route setup failed
    // Kept and released last; the threads are not waited for.
    std::shared_ptr<WintunSession> session;
    TunThread reader;
    TunThread writer;
};

// Where a new connection's endpoint task runs: a strand of its own on the runtime's next
// loop in turn, as connections are spread for relays, so that captured connections share
// the machine's cores instead of the pump's thread. `pump` is the fallback off a runtime's
// thread (its loop, never the strand itself).
rt::Executor tcp_endpoint_executor(const rt::Executor& pump);

// The pump's surroundings; tests give their own clock, counters and line sink.
struct TunPumpEnv {
    // Runs the UDP reply tasks, and is what endpoint_executor is given: by default the
    // endpoint tasks go to the runtime's loops in turn, off a runtime's thread to strands
    // of this executor's loop.
    rt::Executor executor;
    // Judges UDP idleness; the sweep itself ticks on the steady clock.
    const base::MonotonicClock& clock = base::system_clock();
    diag::TransportCounters& counters = diag::transport_counters();
    diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); };
    TunPumpTiming timing = {};
    // What the segment queues of all captured connections draw on, and their bounds.
    std::shared_ptr<SegmentBudget> segment_budget = std::make_shared<SegmentBudget>();
    // Where a new connection's endpoint task runs, given the pump's executor; tests hold
    // a connection up by placing it on a loop they keep busy.
    std::function<rt::Executor(const rt::Executor&)> endpoint_executor = tcp_endpoint_executor;
};

// One captured TCP connection of the pump's table. The SYN's sequence number and our
// answer to it are kept so that a retransmitted SYN (same sequence number) gets the same
// answer: the application may already have taken the first SYN-ACK, and an endpoint with
// another initial sequence number would never be in step with it.
struct TunTcpEntry {
    TcpSegmentSender segments;
    std::uint32_t syn_seq = 0;
    std::uint32_t isn = 0;
    // The endpoint's word on whether it is open (TcpEndpoint::open); absent: never.
    std::shared_ptr<const std::atomic<bool>> open;
};
using TunTcpTable = std::unordered_map<FlowKey, TunTcpEntry>;

// Removes the UDP flows idle for `udp_idle` or more at `now` or whose reply task has
// ended, and the TCP entries whose endpoint has ended (each judged by its own sender, so
// an entry that a newer SYN put under a key is never removed for the connection it
// replaced).
void sweep_tun_tables(UdpFlowTable& udp, TunTcpTable& tcp, base::MonoTime now, base::Nanos udp_idle);

// The larger of mtu - 40 and 536.
std::uint16_t local_mss_for(std::uint16_t mtu);

// The initial sequence number of a new connection from the low 32 bits of the wall clock
// in microseconds and the connection's two ends; every product wraps.
std::uint32_t tcp_initial_sequence(std::uint32_t micros, base::Ipv4Addr app_ip, std::uint16_t app_port,
                                   base::Ipv4Addr remote_ip, std::uint16_t remote_port);

// Runs until the adapter's receive channel is closed and drained; prints nothing.
rt::Task<void> tun_packet_pump(TunPumpInputs inputs, TunPumpEnv env);

}  // namespace tun_win
