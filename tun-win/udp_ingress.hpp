#pragma once
// The UDP side of the packet pump: captured IPv4/UDP packets are filtered, given one flow
// per 4-tuple, and handed to the UDP dispatcher without ever waiting; each flow's reply
// task turns reply chunks into IPv4/UDP packets back to the application.

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/packet_channel.hpp"

namespace tun_win {

// The sending side of one flow's reply channel (unbounded): every vector sent through it
// leaves as one IPv4/UDP packet from the flow's remote end to the application.
using TunUdpReplySender = rt::Sender<std::vector<std::uint8_t>>;

// One captured datagram on its way to the UDP dispatcher.
struct TunUdpDatagram {
    std::vector<std::uint8_t> payload;  // a copy, up to the UDP length field
    base::SocketAddr destination;       // where the application sent it (IPv4)
    base::SocketAddr source;            // the application's own end (IPv4)
    TunUdpReplySender reply;
};

using UdpIngressSender = rt::Sender<TunUdpDatagram>;

// One entry of the pump's flow table. Destroying it aborts the reply task: the task lives
// alone in its own task set, the one handle that can abort a single detached task.
struct TunUdpFlow {
    TunUdpReplySender reply;
    std::unique_ptr<rt::TaskSet<void>> reply_task;
    base::MonoTime last_activity;  // the application's last datagram; replies don't count
};

using UdpFlowTable = std::unordered_map<FlowKey, TunUdpFlow>;

// What the ingress step needs from the pump's surroundings. `executor` runs the reply
// tasks; tests give their own counters, clock and line sink.
struct UdpIngressEnv {
    rt::Executor executor;
    const base::MonotonicClock& clock;
    diag::TransportCounters& counters = diag::transport_counters();
    diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); };
};

// Takes one captured UDP packet (`ip_payload` is the IPv4 payload, UDP header first).
// Loopback and malformed datagrams are ignored; broadcast, multicast and local-discovery
// ports are dropped and counted; the rest get their flow (made on first sight, with its
// reply task) and are offered to `ingress` without waiting. A full or closed ingress
// channel costs the datagram, a line and a count; the flow stays.
void dispatch_udp_ingress(base::Ipv4Addr source, base::Ipv4Addr destination,
                          std::span<const std::uint8_t> ip_payload, UdpFlowTable& flows,
                          const PacketSender& outbound, UdpIngressSender& ingress, const UdpIngressEnv& env);

// Writes every reply chunk as one packet from `remote` to `app` into `outbound`, waiting
// for room. Ends when the reply channel is closed and empty or `outbound` is closed. A
// chunk longer than kMaxUdpPayload fits no packet and is dropped whole.
rt::Task<void> udp_reply_task(PacketSender outbound, rt::Receiver<std::vector<std::uint8_t>> replies,
                              base::SocketAddr remote, base::SocketAddr app);

}  // namespace tun_win
