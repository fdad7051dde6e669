#include "sorvel/client/tun/udp_dispatcher.hpp"

#include <algorithm>
#include <list>
#include <utility>

#include "base/target_addr.hpp"
#include "rt/first_ready.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/game/tables.hpp"

namespace client::tun {

using tun_win::TunUdpDatagram;

void prune_app_name_cache(AppNameCache& cache, base::MonoTime now) {
    std::erase_if(cache, [now](const auto& kv) { return kv.second.expires <= now; });
}

bool is_dispatch_port_rule(std::uint16_t port, std::span<const std::uint8_t> payload) {
    if (game::DISPATCH_GAME_PORTS.contains(port)) return true;
    return port == 443 && (game::is_stun_message(payload) || game::is_dtls_record(payload));
}

namespace {

// How long since `then`; a `then` in the future counts as nothing elapsed.
base::Nanos since(base::MonoTime now, base::MonoTime then) { return now > then ? now - then : base::Nanos::zero(); }

class Dispatcher {
public:
    explicit Dispatcher(UdpDispatcherEnv& env) : env_(env) {}

    rt::Task<void> handle(TunUdpDatagram dgram) {
        const base::MonoTime now = env_.clock->now();
        const base::SocketAddr src = dgram.source;
        const base::SocketAddr dst = dgram.destination;
        const std::span<const std::uint8_t> payload = dgram.payload;
        const config::ResolvedClientConfig& cfg = *env_.config;

        const auto relay_it = relay_activity_.find(src);
        const bool relay_recent =
            relay_it != relay_activity_.end() && since(now, relay_it->second) <= cfg.game_p2p_suppress_ttl;
        const auto game_it = game_sources_.find(src);
        const bool game_recent =
            game_it != game_sources_.end() && since(now, game_it->second) <= env_.timing.game_source_ttl;

        std::optional<std::string> app;
        app = co_await app_name(src, now);
        const game::AppName app_view = app ? game::AppName(*app) : std::nullopt;
        const bool discord = game::is_discord_process(app_view);
        if (discord) game_sources_.erase(src);

        bool game_source = false;
        if (discord) {
            game_source = false;
        } else if (game_recent || game::is_game_app(cfg, app_view)) {
            game_source = true;
        } else if (dst.ip.is_v4()) {
            game_source = game::native_udp_profile_for(cfg.playrush_process_names, std::nullopt,
                                                       base::TargetAddr::ipv4(dst.ip.v4()), dst.port)
                              .has_value();
        }
        if (game_source) game_sources_[src] = now;

        const bool relay_now = game::is_dispatch_relay_activity(dst.ip.is_v6(), dst.port, payload);
        if (relay_now) {
            relay_activity_[src] = now;
            env_.diag->log_throttled("game_p2p_dispatch_relay_activity",
                                     "tun-udp: game P2P TURN/STUN activity observed: src_addr={}, target={}, "
                                     "payload_len={}, recent_activity_scope=same_src_addr",
                                     src.to_string(), dst.to_string(), payload.size());
        } else if (game::is_game_p2p_candidate(dst, payload)) {
            env_.diag->log_throttled("game_p2p_dispatch_candidate_decision",
                                     "tun-udp: game P2P dispatcher candidate decision: src_addr={}, target={}, "
                                     "payload_len={}, recent_activity={}, classified_as_game_p2p={}",
                                     src.to_string(), dst.to_string(), payload.size(), relay_recent, relay_recent);
        }

        bool any_destination = false;
        if (dst.ip.is_v4()) {
            const base::Ipv4Addr v4 = dst.ip.v4();
            const bool port_rule = is_dispatch_port_rule(dst.port, payload);
            // Relay activity before this datagram; the candidate test itself refuses relay
            // activity (so a datagram that is `relay_now` never passes), private and fake addresses.
            const bool candidate_rule = relay_recent && game::is_game_p2p_candidate(dst, payload);
            const bool source_rule = game_source && dst.port >= 1024 && !game::is_private_or_local_ipv4(v4);
            any_destination = port_rule || candidate_rule || source_rule;
        }
        const DispatchKey key{src, any_destination ? base::SocketAddr{base::Ipv4Addr{}, 0} : dst};
        deliver(key, std::move(dgram), game_source);
    }

    void tick() {
        for (auto it = order_.begin(); it != order_.end();) {
            if (it->tx.is_closed()) {
                flows_.erase(it->key);
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
        const base::MonoTime now = env_.clock->now();
        const base::Nanos relay_ttl = env_.config->game_p2p_suppress_ttl;
        std::erase_if(relay_activity_, [&](const auto& kv) { return since(now, kv.second) > relay_ttl; });
        std::erase_if(game_sources_,
                      [&](const auto& kv) { return since(now, kv.second) > env_.timing.game_source_ttl; });
        prune_app_name_cache(app_names_, now);
    }

private:
    rt::Task<std::optional<std::string>> app_name(const base::SocketAddr& src, base::MonoTime now) {
        if (auto it = app_names_.find(src); it != app_names_.end()) {
            if (it->second.expires > now) co_return it->second.app;
            app_names_.erase(it);
        }
        std::optional<std::string> app;
        if (env_.lookup_app) app = co_await env_.lookup_app(src);
        if (app) std::ranges::transform(*app, app->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const base::Nanos ttl = app ? env_.timing.name_found_ttl : env_.timing.name_missing_ttl;
        if (app_names_.size() >= env_.app_cache_capacity) {
            prune_app_name_cache(app_names_, now);
            if (app_names_.size() >= env_.app_cache_capacity) {
                app_names_.erase(std::ranges::min_element(app_names_, {}, [](const auto& kv) {
                    return kv.second.expires;
                }));
            }
        }
        app_names_.insert_or_assign(src, AppNameEntry{app, base::saturating_add(now, ttl)});
        co_return app;
    }

    void deliver(const DispatchKey& key, TunUdpDatagram dgram, bool game_source) {
        if (auto it = flows_.find(key); it != flows_.end()) {
            const auto slot = it->second;
            order_.splice(order_.begin(), order_, slot);  // the most recently active now
            // try_push keeps the datagram when the flow ended meanwhile: it then starts the
            // next flow below.
            switch (slot->tx.try_push(dgram)) {
                case rt::SendResult::Ok:
                    slot->activity->store(stamp_now(), std::memory_order_relaxed);
                    return;
                case rt::SendResult::Full:
                    env_.diag->log_throttled("tun_udp_flow_queue_full",
                                             "tun-udp: UDP flow queue saturated for src_addr={}; dropping newest "
                                             "datagram to preserve NAT mapping",
                                             key.src.to_string());
                    return;
                case rt::SendResult::Closed:
                    flows_.erase(it);
                    order_.erase(slot);
                    break;
            }
        }
        // A full table ends its least recently active flow (dropping the sender closes the
        // flow's queue, and the flow lets go of its socket or stream), so a flood of new
        // flows never locks the next one out for the flows' idle time. Ended flows need no
        // search here: the tick removes them, and their keys' next datagrams replace them.
        if (flows_.size() >= std::max<std::size_t>(env_.max_flows, 1)) {
            flows_.erase(order_.back().key);
            order_.pop_back();
        }
        auto [tx, rx] = rt::Channel<TunUdpDatagram>::bounded(kUdpFlowQueueCapacity);
        (void)tx.try_send(std::move(dgram));  // a new queue always has room
        auto activity = std::make_shared<std::atomic<base::Nanos::rep>>(stamp_now());
        env_.start_flow(UdpFlowStart{std::move(rx), game_source, activity});
        order_.push_front(FlowSlot{key, std::move(tx), std::move(activity)});
        flows_.emplace(key, order_.begin());
    }

    static base::Nanos::rep stamp_now() { return base::system_clock().now().time_since_epoch().count(); }

    struct FlowSlot {
        DispatchKey key;
        rt::Sender<TunUdpDatagram> tx;
        std::shared_ptr<std::atomic<base::Nanos::rep>> activity;
    };

    UdpDispatcherEnv& env_;
    // Most recently active first; the index points into the list.
    std::list<FlowSlot> order_;
    std::unordered_map<DispatchKey, std::list<FlowSlot>::iterator, DispatchKeyHash> flows_;
    AppNameCache app_names_;
    std::unordered_map<base::SocketAddr, base::MonoTime> game_sources_;
    std::unordered_map<base::SocketAddr, base::MonoTime> relay_activity_;
};

// A periodic tick that fell behind skips the missed ones rather than firing them in a burst.
base::MonoTime next_tick_after(base::MonoTime last, base::Nanos period) {
    const base::MonoTime now = base::system_clock().now();
    const base::MonoTime next = last + period;
    return next > now ? next : now + period;
}

}  // namespace

rt::Task<void> udp_dispatcher(rt::Receiver<TunUdpDatagram> ingress, UdpDispatcherEnv env) {
    Dispatcher d(env);
    // The tick runs on the real clock; the tables' ages on env.clock.
    base::MonoTime next_tick = base::system_clock().now();  // the first tick fires at once
    // Both ready: either may go first.
    rt::FirstReady ready(rt::Fairness::Random);
    rt::TimerSource tick(next_tick);
    rt::ChannelSource datagrams(ingress);
    for (;;) {
        if (co_await ready.next(tick, datagrams) == 0) {
            d.tick();
            next_tick = next_tick_after(next_tick, env.timing.tick);
            continue;
        }
        auto got = datagrams.take_item();
        if (!got) co_return;  // the ingress has ended
        co_await d.handle(std::move(*got));
    }
}

}  // namespace client::tun
