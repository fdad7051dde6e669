#pragma once
// The task of one captured UDP flow: it reads the flow's first datagram, decides once what
// kind of traffic the flow carries (its game facts) and where it goes (one route decision),
// and then runs exactly one path until the flow ends: drop, direct UDP through the
// physical interface, the native side channel to the upstream, or a UDP association
// stream through the tunnel. Real-time game and voice traffic never lands on a shared
// tunnel stream: it takes the side channel or a dedicated stream, or it is refused with a
// line that says why.
//
// The three paths are started through UdpFlowPaths, so that the choice can be checked
// without sockets; production_udp_flow_paths gives the real ones.

#include <chrono>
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
#include "base/target_addr.hpp"
#include "config/records.hpp"
#include "config/resolved.hpp"
#include "diag/log.hpp"
#include "dns/fake_ip_pool.hpp"
#include "platform/process_lookup.hpp"
#include "routing/rule_set.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/tun/descriptor_budget.hpp"
#include "sorvel/client/tun/direct_udp_egress.hpp"
#include "sorvel/client/tun/native_relay.hpp"
#include "sorvel/client/tun/udp_assoc.hpp"
#include "sorvel/client/tun/udp_flow_inputs.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

// The game facts of one flow, computed once from its first datagram.
struct UdpFlowClass {
    bool is_game_source = false;   // the dispatcher saw the flow's source as a game source
    bool is_discord_app = false;
    bool is_game_flow = false;     // a game source or a configured game application: the route is pinned
    std::optional<game::GamePolicyDecision> native_profile;  // always NativeUdp when present
    bool is_realtime = false;
    // Real-time traffic that the configuration sends through the tunnel on purpose.
    bool realtime_over_tunnel = false;

    friend bool operator==(const UdpFlowClass&, const UdpFlowClass&) = default;
};

struct UdpFlowTiming {
    // The association's idle limit: no datagram either way for this long ends the flow.
    base::Nanos idle = std::chrono::seconds(180);
    base::Nanos realtime_over_tunnel_idle = std::chrono::seconds(240);
    // How long a new flow waits at most for a socket place while the least recently active
    // flows let go of theirs (each within a turn of its loop, unless it is in the middle
    // of a route install or a lookup); past it the flow is dropped.
    base::Nanos place_wait = std::chrono::seconds(2);
};

// Runs one association to its end; the flow ends when it returns. Every outcome is
// reported by the relay's own lines.
using UdpAssocRelayStarter = std::function<rt::Task<void>(UdpAssocParams)>;

// Runs the direct path (direct_udp_egress_loop's contract): the error is the text the flow
// prints.
using DirectPathStarter = std::function<rt::Task<std::expected<void, std::string>>(
    DirectUdpFirstDatagram first, std::optional<std::string> app, rt::Receiver<tun_win::TunUdpDatagram> queue)>;

// Runs the native side channel (native_udp_relay_loop's contract).
using NativePathStarter = std::function<rt::Task<std::expected<void, base::BoxError>>(NativeRelayParams params)>;

// The addresses of the upstream the native path sends to: its pinned addresses, or a
// fresh lookup of its server. The error is the text the flow prints.
using UpstreamAddrResolver = std::function<rt::Task<std::expected<std::vector<base::SocketAddr>, base::TextError>>(
    const config::UpstreamConfig& upstream, const pools::UpstreamPools& pools)>;

struct UdpFlowPaths {
    DirectPathStarter direct;
    NativePathStarter native;
    UdpAssocRelayStarter assoc;
    UpstreamAddrResolver resolve_upstream;
};

// The real paths: direct_udp_egress_loop over `direct`, native_udp_relay_loop over
// `native`, the given association relay, and resolve_upstream_addrs as the pools' own
// connects look upstreams up (their resolvers and, in TUN mode, their host routes).
UdpFlowPaths production_udp_flow_paths(DirectUdpEgressEnv direct, NativeRelayEnv native,
                                       UdpAssocRelayStarter assoc);

// What a flow task shares with the rest of TUN mode besides its inputs.
struct UdpFlowEnv {
    UdpFlowPaths paths;
    UdpFlowTiming timing{};
    // The places of the sockets the flows' paths hold (side channels, direct egress
    // sockets, fallback sockets, dedicated connections), shared by every flow; null: not
    // counted. A flow that finds them all taken ends the least recently active flow's path
    // (its queue closes) and takes its place.
    std::shared_ptr<DescriptorBudget> sockets;
    game::GamePolicyLog* policy = &game::process_game_policy_log();  // game_policy and Playrush lines
    diag::Diag* diag = &diag::process_diag();                         // the throttled lines
    diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); };
};

// The game facts of a flow from `source` whose first datagram goes to `target`:`port`,
// for application `app`.
UdpFlowClass classify_udp_flow(const config::ResolvedClientConfig& config, bool game_source,
                               const std::optional<std::string>& app, const base::TargetAddr& target,
                               std::uint16_t port);

// The flow task. Ends without a line when its queue closes before a first datagram;
// otherwise after its first datagram was dropped (with the drop's line, if any) or when
// its one path has ended.
rt::Task<void> udp_flow_task(UdpFlowInputs inputs, UdpFlowEnv env);

}  // namespace client::tun
