/*
 * Turns the first datagram of a captured UDP flow into one choice of path and runs that path to
 * its end. udp_flow_task filters out datagrams that need no path, maps the destination back to a
 * target, looks up the owning process and hands all of it to a FlowRun. FlowRun classifies the
 * flow, asks the router for a decision and lets the game facts override that decision in places.
 * The queue and the other inputs are shared by reference until a path starts and are then moved
 * into it, so the socket place, which needs the queue's closer, has to be taken first.
 */
#include "sorvel/client/tun/udp_flow.hpp"

#include <utility>

#include <fmt/format.h>

#include "crypto/uuid.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/tables.hpp"
#include "sorvel/client/routing/route.hpp"
#include "sorvel/client/tun/flow_target.hpp"
#include "sorvel/client/tun/native_packet.hpp"
#include "sorvel/client/upstream/addrs.hpp"
#include "sorvel/client/upstream/connect.hpp"

namespace client::tun {
namespace {

using Decision = game::GamePolicyDecision;
using game::GamePolicyAction;

Decision drop(std::string_view reason) { return {reason, GamePolicyAction::Drop}; }

// The port test comes first and so applies to IPv6 destinations too; the address tests are for
// IPv4 only. Masking the first octet with 0xF0 matches 224 to 239, the multicast range: 239 & 0xF0
// is 224, while 240 & 0xF0 stays 240 and does not match.
bool is_local_broadcast(const base::SocketAddr& dst) {
    if (game::LOCAL_DISCOVERY_PORTS.contains(dst.port)) return true;
    if (!dst.ip.is_v4()) return false;
    const base::Ipv4Addr a = dst.ip.v4();
    return (a.octets[0] & 0xF0) == 224 || a == base::kDefaultAdapterBroadcast || a == base::Ipv4Addr{{255, 255, 255, 255}};
}

// Target in its debug form, a colon, the port.
std::string debug_target(const base::TargetAddr& target, std::uint16_t port) {
    return fmt::format("{}:{}", target.debug(), port);
}

// A flow whose path holds sockets, as its places' holder: asked to make room, it closes
// its queue, and its path ends as it would had the dispatcher let go of it.
class FlowSockets final : public BudgetHolder {
public:
    // Holds only a closer, not the receiver, so the receiver itself can still be moved into the
    // path after this holder is made.
    explicit FlowSockets(rt::ChannelCloser<tun_win::TunUdpDatagram> queue) : queue_(std::move(queue)) {}
    // This only asks: the place is not free yet when the call returns. It comes back once the path
    // has seen the closed queue, has ended, and the Place has been destroyed.
    void give_up_for_room() override { queue_.close(); }

private:
    rt::ChannelCloser<tun_win::TunUdpDatagram> queue_;
};

// One flow from its first datagram to the end of its path. Holds the facts every later
// step reads; each step either ends the flow or hands over to the next.
class FlowRun {
public:
    // Keeps references to `in` and `env`, so both must outlive the run. cls_ and idle_timeout_
    // hold defaults until run() fills them; the path methods must not be called before that.
    FlowRun(UdpFlowInputs& in, UdpFlowEnv& env, tun_win::TunUdpDatagram first, DatagramTarget mapped,
            std::optional<std::string> app)
        : in_(in),
          env_(env),
          config_(*in.config),
          first_(std::move(first)),
          target_(std::move(mapped.target)),
          port_(mapped.port),
          orig_dst_{base::IpAddr(mapped.orig_dst_addr), mapped.orig_dst_port},
          app_(std::move(app)) {}

    rt::Task<void> run() {
        cls_ = classify_udp_flow(config_, in_.game_source, app_, target_, port_);
        // A native profile with neither way of carrying it enabled is refused before routing, so
        // even a Direct route cannot let it out. Past this point a present profile means that
        // native real-time UDP is enabled or cls_.realtime_over_tunnel is set.
        if (cls_.native_profile && !config_.native_udp_game_realtime_enabled &&
            !config_.game_realtime_udp_over_tunnel) {
            policy_line(drop(game::reason::kNativeUdpDisabled));
            env_.policy->log_playrush_udp_unavailable(target_, port_, game::unavailable::kNativeUdpUnavailable);
            co_return;
        }
        // Only the association path reads this limit. With the default timing it is 240 seconds
        // for real-time traffic sent through the tunnel on purpose and 180 seconds for other
        // flows.
        idle_timeout_ = cls_.realtime_over_tunnel ? env_.timing.realtime_over_tunnel_idle : env_.timing.idle;

        const auto decision = routing::route_target(target_, port_, app_, cls_.is_game_flow, *in_.routing, config_,
                                                    *in_.pools);
        switch (decision.kind) {
            case routing::RouteDecision::Kind::Block:
                // Only flows with a native profile get a policy line here; other blocked flows end
                // without one from this task.
                if (cls_.native_profile) policy_line(drop(game::reason::kRouteBlock));
                co_return;
            case routing::RouteDecision::Kind::Direct:
                co_await direct_decision();
                co_return;
            case routing::RouteDecision::Kind::Tunnel:
                co_await tunnel_decision(decision.upstream);
                co_return;
        }
    }

private:
    void policy_line(const Decision& decision) {
        env_.policy->log_game_policy(config_, app_view(), target_, port_, decision);
    }
    game::AppName app_view() const { return app_ ? game::AppName(*app_) : std::nullopt; }
    // Valid only until a path moves the first datagram out. Each check that inspects the bytes,
    // realtime_traffic() included, has to run before that move.
    game::Payload payload() const { return first_.payload; }

    rt::Task<void> direct_decision() {
        const bool native_rt = config_.native_udp_game_realtime_enabled;
        // A private or local address stays on its own network: its one way out is direct.
        const bool private_target = game::is_private_or_local_ipv4(target_);
        // A Direct route is overridden for public targets when the traffic has a tunnel way
        // enabled, and the default upstream is used because a Direct decision names none. For
        // example, a game source with native real-time UDP enabled goes to tunnel_path, which may
        // still refuse it if native_udp_enabled is off.
        if (!private_target) {
            if (cls_.realtime_over_tunnel || ((cls_.native_profile || cls_.is_game_source) && native_rt) ||
                (cls_.is_discord_app && config_.native_udp_enabled)) {
                co_await tunnel_path(config_.default_upstream);
                co_return;
            }
        }
        // Direct egress is an allow list, not the default: a datagram that matches none of these
        // tests is dropped even though the router said Direct. The payload test lets a game
        // handshake through whatever its target is.
        const bool allowed =
            private_target || game::is_steam_game_target(target_, port_) ||
            game::is_game_port_target(target_, port_) || (cls_.is_game_flow && game::is_public_target(target_)) ||
            (target_.is_domain() && game::is_marathon_qos_host(target_.as_domain(), port_)) ||
            game::is_game_handshake_datagram(payload());
        if (allowed) {
            co_await direct_path(false);
            co_return;
        }
        // Both branches drop the flow; they differ in the report. Real-time traffic gets the
        // policy and unavailability lines, the rest goes to the direct-drop log.
        if (cls_.is_realtime) {
            policy_line(drop(game::reason::kDirectEgressUnavailable));
            env_.policy->log_playrush_udp_unavailable(target_, port_, game::unavailable::kDirectEgressUnavailable);
            co_return;
        }
        log_direct_udp_drop(target_, port_, *env_.diag);
    }

    rt::Task<void> tunnel_decision(const std::string& upstream) {
        // Steam game servers and game handshakes go direct while no game application is
        // configured, whatever the rules said.
        if (!cls_.is_game_flow && config_.playrush_process_names.empty() &&
            (game::is_steam_game_target(target_, port_) || game::is_game_handshake_datagram(payload()))) {
            co_await direct_path(true);
            co_return;
        }
        // Comes before the private-address test, so real-time traffic with no enabled way is
        // reported as unavailable whatever its address is.
        if (cls_.is_realtime && !config_.native_udp_game_realtime_enabled && !cls_.realtime_over_tunnel) {
            env_.policy->log_playrush_udp_unavailable(target_, port_, game::unavailable::kNativeUdpDisabled);
            co_return;
        }
        // A private address under a Tunnel decision is dropped, not rerouted to direct: the
        // upstream's network is a different one, where the same address would mean another host.
        if (game::is_private_or_local_ipv4(target_)) {
            log_never_tunnel_udp_drop(target_, port_, *env_.diag);
            co_return;
        }
        co_await tunnel_path(upstream);
    }

    // Wider than cls_.is_realtime: the target, the payload, the application or a native profile
    // can each make the flow real-time here. The result picks the side channel or, failing that, a
    // dedicated stream.
    bool realtime_traffic() const {
        const bool native_rt = config_.native_udp_game_realtime_enabled;
        return game::is_realtime_udp_target(target_, port_, payload(), native_rt) || cls_.is_discord_app ||
               cls_.native_profile.has_value() || (cls_.is_realtime && native_rt) || cls_.realtime_over_tunnel;
    }

    rt::Task<void> tunnel_path(const std::string& upstream) {
        const bool realtime = realtime_traffic();
        // Traffic marked realtime_over_tunnel skips the side channel even when it is enabled,
        // because the configuration asked for the tunnel.
        if (realtime && config_.native_udp_enabled && !cls_.realtime_over_tunnel) {
            co_await native_path(upstream);
            co_return;
        }
        // Real-time game traffic that gets here found the side channel switched off. It is refused
        // so that it does not fall through to the association below.
        if (cls_.is_realtime && !cls_.realtime_over_tunnel) {
            policy_line(drop(game::reason::kNativeUdpDisabled));
            env_.policy->log_playrush_udp_unavailable(target_, port_, game::unavailable::kNativeUdpUnavailable);
            co_return;
        }
        if (realtime) {
            env_.err(fmt::format("tun-udp: realtime target {} is using TAVO UDP_ASSOCIATE (reliable tunnel)\n",
                                 debug_target(target_, port_)));
        }
        if (game::is_marathon_realtime_target(config_, target_, port_) && !cls_.realtime_over_tunnel) {
            policy_line(drop(game::reason::kLegacyForbidden));
            env_.policy->log_legacy_udp_associate_refused(config_, target_, port_);
            co_return;
        }
        UdpAssocParams p;
        p.upstream_id = upstream;
        // Real-time traffic gets a stream of its own. Other flows leave this false, take no socket
        // place and leave connection_place empty.
        p.dedicated = realtime;
        p.realtime_over_tunnel = cls_.realtime_over_tunnel;
        p.first_payload = std::move(first_.payload);
        p.target = target_;
        p.port = port_;
        p.orig_dst = orig_dst_;
        p.app_addr = first_app_addr();
        p.idle_timeout = idle_timeout_;
        // A dedicated stream is a connection of its own, which keeps its place until its
        // socket is closed.
        if (realtime) {
            if (!co_await take_place()) co_return;
            p.connection_place = std::move(place_);
        }
        // Moved last: take_place() reads the queue and the activity from in_. Nothing in this run
        // reads in_ or config_ after this point.
        p.flow = std::move(in_);
        co_await env_.paths.assoc(std::move(p));
    }

    // `game_shortcut`: a Tunnel decision sent direct as a game server or handshake.
    rt::Task<void> direct_path(bool game_shortcut) {
        DirectUdpFirstDatagram first;
        // The payload leaves first_ here, before the wait for a place; if no place comes free, the
        // datagram is lost together with the flow.
        first.payload = std::move(first_.payload);
        first.target = target_;
        first.port = port_;
        first.orig_dst = orig_dst_;
        first.app_addr = first_app_addr();
        first.activity = in_.activity;
        if (!co_await take_place()) co_return;
        // Only the queue is moved out of in_. place_ stays in this object while the path runs and
        // is given back when the run is destroyed, after the path has returned.
        auto done = co_await env_.paths.direct(std::move(first), app_, std::move(in_.queue));
        if (done) co_return;
        env_.err(fmt::format("tun-udp: direct {}UDP egress failed for {}: {}\n", game_shortcut ? "game " : "",
                             debug_target(target_, port_), done.error()));
    }

    // The upstream's first IPv4 address and the side channel's cipher, or the error text.
    struct NativeSetup {
        base::SocketAddr addr;
        std::unique_ptr<NativeUdpCipher> cipher;
    };
    rt::Task<std::expected<NativeSetup, std::string>> native_setup(const std::string& upstream_id) {
        const config::UpstreamConfig* upstream = nullptr;
        // The first entry with a matching id wins. The pointer into config_.upstreams is used
        // again after the lookup below, so in_ must still own its inputs while this runs.
        for (const auto& u : config_.upstreams) {
            if (u.id == upstream_id) {
                upstream = &u;
                break;
            }
        }
        if (!upstream) co_return std::unexpected(fmt::format("native UDP: no upstream `{}` in config", upstream_id));
        auto addrs = co_await env_.paths.resolve_upstream(*upstream, *in_.pools);
        if (!addrs) co_return std::unexpected(addrs.error().display());
        std::optional<base::SocketAddr> v4;
        // Takes the first IPv4 address in the resolver's order: from one IPv6 and two IPv4
        // addresses the earlier IPv4 one is used, and the other is not tried here.
        for (const auto& a : *addrs) {
            if (a.ip.is_v4()) {
                v4 = a;
                break;
            }
        }
        if (!v4) co_return std::unexpected(std::string("native UDP: upstream has no IPv4 address"));
        auto uuid = crypto::parse_uuid(upstream->uuid);
        if (!uuid) co_return std::unexpected(uuid.error().display());
        // The cipher key is derived from the upstream's UUID, so an unparsable UUID fails the
        // setup before any socket place is taken.
        co_return NativeSetup{*v4, std::make_unique<NativeUdpCipher>(derive_native_udp_key(*uuid))};
    }

    rt::Task<void> native_path(const std::string& upstream) {
        auto setup = co_await native_setup(upstream);
        if (!setup) {
            policy_line(drop(game::reason::kNativeUdpUnavailable));
            env_.policy->log_playrush_udp_unavailable(target_, port_,
                                                      game::unavailable::side_channel_unavailable(setup.error()));
            co_return;
        }
        // Comes after the setup, so that a flow that cannot start does not push another one out of
        // its place. It also comes before the policy line, which is then written only for flows
        // that go on to the relay.
        if (!co_await take_place()) co_return;
        if (cls_.native_profile) policy_line(*cls_.native_profile);
        NativeRelayParams p;
        p.app_addr = first_app_addr();
        p.first = std::move(first_);
        p.upstream_addr = setup->addr;
        p.cipher = std::move(setup->cipher);
        p.upstream_id = upstream;
        p.app = app_;
        p.target = target_;
        p.port = port_;
        p.orig_dst = orig_dst_;
        // Without a budget there is no holder and the callback stays empty. Otherwise the relay
        // can take more places under the same holder, so one request to make room covers them all.
        // The captures are copies, and the deadline is computed at each call: with the default
        // wait, a call made a minute into the flow still gets its full two seconds.
        if (holder_) {
            p.take_place = [budget = env_.sockets, holder = holder_, wait = env_.timing.place_wait] {
                return budget->take(holder, rt::deadline_after(wait));
            };
        }
        p.flow = std::move(in_);
        auto done = co_await env_.paths.native(std::move(p));
        if (!done) {
            env_.err(fmt::format("tun-udp: native UDP side-channel failed for {}: {}\n", debug_target(target_, port_),
                                 done.error().display()));
        }
    }

    // Read before the first datagram moves on to its path.
    base::SocketAddr first_app_addr() const { return app_addr_; }

    // The place of the path's socket, taken before the path opens it and held until the
    // path has ended (and closed it). False when none came free in time: the flow is
    // dropped.
    rt::Task<bool> take_place() {
        // No budget means sockets are not counted: the flow goes on with holder_ null and place_
        // empty.
        if (!env_.sockets) co_return true;
        // The closer must come from the queue while in_ still owns it, so this has to run before a
        // path takes the queue.
        holder_ = std::make_shared<FlowSockets>(in_.queue.closer());
        // Shares the flow's own activity record with the budget, which ranks holders by it when it
        // looks for the least recently active one.
        if (in_.activity) holder_->last_activity = in_.activity;
        auto taken = co_await env_.sockets->take(holder_, rt::deadline_after(env_.timing.place_wait));
        if (!taken) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(env_.timing.place_wait);
            env_.diag->log_throttled("tun_udp_flow_socket_places",
                                     "tun-udp: no socket place came free within {} ms for a new UDP flow from {}; "
                                     "dropping it",
                                     waited.count(), app_addr_.to_string());
            co_return false;
        }
        place_ = std::move(*taken);
        co_return true;
    }

    // Refers to the parameter in udp_flow_task's coroutine frame. The paths move from it, wholly
    // or in part, so treat it as spent once a path has started.
    UdpFlowInputs& in_;
    UdpFlowEnv& env_;
    const config::ResolvedClientConfig& config_;
    tun_win::TunUdpDatagram first_;
    // The target after mapping, which routing and the logs use; orig_dst_ keeps the address and
    // port the application itself sent to.
    base::TargetAddr target_;
    std::uint16_t port_;
    base::SocketAddr orig_dst_;
    // Initialized from first_, so it must stay declared after it: members are built in declaration
    // order. As a copy it stays valid after first_ has been moved away.
    base::SocketAddr app_addr_ = first_.source;
    std::optional<std::string> app_;
    UdpFlowClass cls_;
    base::Nanos idle_timeout_{};
    std::shared_ptr<FlowSockets> holder_;
    DescriptorBudget::Place place_;  // after the path's own state, which it outlives
};

}  // namespace

// Reads nothing but its arguments. A game source counts as both a game flow and real-time whatever
// its target is, while a configured game application is a game flow at once but real-time only if
// its target qualifies.
UdpFlowClass classify_udp_flow(const config::ResolvedClientConfig& config, bool game_source,
                               const std::optional<std::string>& app, const base::TargetAddr& target,
                               std::uint16_t port) {
    const game::AppName name = app ? game::AppName(*app) : std::nullopt;
    UdpFlowClass c;
    c.is_game_source = game_source;
    c.is_discord_app = game::is_discord_process(name);
    c.is_game_flow = game_source || game::is_game_app(config, name);
    c.native_profile = game::native_udp_profile_for(config.playrush_process_names, name, target, port);
    c.is_realtime = game_source || game::is_game_realtime_target(config, name, target, port);
    // Must come after is_realtime and native_profile are set, since it combines them: a game
    // source with the option on gives true, and the same source with the option off gives false.
    c.realtime_over_tunnel = config.game_realtime_udp_over_tunnel && (c.is_realtime || c.native_profile);
    return c;
}

// Both parameters are taken by value, so they live in the coroutine frame for as long as FlowRun
// refers to them.
rt::Task<void> udp_flow_task(UdpFlowInputs inputs, UdpFlowEnv env) {
    auto received = co_await inputs.queue.recv();
    if (!received) co_return;
    tun_win::TunUdpDatagram first = std::move(*received);

    // Tests the address on the wire, before the mapping. These drops and the ones below come ahead
    // of the process lookup, so a dropped flow does not pay for it.
    if (is_local_broadcast(first.destination)) {
        env.err(fmt::format("tun-udp: drop local discovery/broadcast packet to {}\n", first.destination.to_string()));
        co_return;
    }
    // Sources that are not IPv4, and destinations that cannot be mapped, end the flow without a
    // line.
    if (!first.source.ip.is_v4()) co_return;
    auto mapped = target_for_datagram(first, *inputs.fake_ips, first.source.port);
    if (!mapped) co_return;
    // Uses the mapped target, not the raw destination, so the test sees the same target that
    // routing would.
    if (game::is_generic_udp443(inputs.config->block_udp_443_quic, mapped->target, mapped->port, first.payload)) {
        env.diag->log_throttled("generic_udp443_drop",
                                "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
        co_return;
    }

    // Stays empty when there is no lookup, when no owner is found or when the owner has no name;
    // the flow then goes on without an application.
    std::optional<std::string> app;
    if (inputs.lookup) {
        // The owner tables are read from the system: never on a runtime thread. The job is
        // a named local: a capturing temporary inside co_await is destroyed twice by g++ 12.
        auto job = [lookup = inputs.lookup, source = first.source] {
            return platform::lookup_udp_source_owner(*lookup, source);
        };
        auto owner = co_await rt::blocking(std::move(job));
        // An empty name (the process ended during the lookup) is no name.
        if (owner && !owner->name.empty()) app = std::move(owner->name);
    }

    // The run is a named local, so it and the socket place it holds live until the awaited path
    // has returned.
    FlowRun run(inputs, env, std::move(first), std::move(*mapped), std::move(app));
    co_await run.run();
}

UdpFlowPaths production_udp_flow_paths(DirectUdpEgressEnv direct, NativeRelayEnv native,
                                       UdpAssocRelayStarter assoc) {
    UdpFlowPaths paths;
    // The closure is called once per flow, so the per-flow arguments are moved through while env
    // stays in the closure for the next call. The path is started by the returned task, not by a
    // coroutine lambda.
    paths.direct = [env = std::move(direct)](DirectUdpFirstDatagram first, std::optional<std::string> app,
                                             rt::Receiver<tun_win::TunUdpDatagram> queue) {
        return direct_udp_egress_loop(std::move(first), std::move(app), std::move(queue), env);
    };
    paths.native = [env = std::move(native)](NativeRelayParams params) {
        return native_udp_relay_loop(std::move(params), env);
    };
    paths.assoc = std::move(assoc);
    // The connect settings are read from the pools at each call, not captured when the paths are
    // built, so the caller must keep the pools alive until the lookup ends.
    paths.resolve_upstream = [](const config::UpstreamConfig& upstream, const pools::UpstreamPools& pools) {
        const upstream::ConnectEnv& connect = pools.env().connect;
        return upstream::resolve_upstream_addrs(upstream, connect.dns_servers, connect.timing.dns,
                                                connect.route_hosts);
    };
    return paths;
}

}  // namespace client::tun
