#pragma once
// What the UDP dispatcher hands each flow task it starts. The record is carried whole to
// the path the flow takes (the native relay loop, the association relay), so that each
// path reads the flow's queue and TUN mode's shared records from one place.

#include <atomic>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "config/resolved.hpp"
#include "dns/fake_ip_pool.hpp"
#include "platform/process_lookup.hpp"
#include "routing/rule_set.hpp"
#include "rt/channel.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

// The same for every flow of one TUN mode run.
struct UdpFlowShared {
    std::shared_ptr<platform::ProcessLookup> lookup;  // null: no application names
    // The physical default gateway. No flow reads it: the direct and native paths take
    // theirs from the environments of production_udp_flow_paths.
    std::optional<base::Ipv4Addr> gateway;
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<const pools::UpstreamPools> pools;
    std::shared_ptr<const ::routing::RuleSet> routing;
    tun_win::PacketSender tun_tx;  // replies into the adapter
    std::shared_ptr<const dns::FakeIpPool> fake_ips;
};

// One flow's own inputs beside the shared ones.
struct UdpFlowInputs : UdpFlowShared {
    rt::Receiver<tun_win::TunUdpDatagram> queue;  // the flow's datagrams, the first one first
    bool game_source = false;  // the dispatcher's verdict on the datagram that made the flow
    // The flow's last activity (the system clock's nanoseconds): set by the dispatcher for
    // every datagram it hands over, and by a path for every reply; null where nobody reads it.
    std::shared_ptr<std::atomic<base::Nanos::rep>> activity;
};

}  // namespace client::tun
