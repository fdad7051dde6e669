/*
 * Carries one application UDP flow over a socket connected to the upstream: outgoing datagrams are
 * sealed under the flow's association id, and opened replies become UDP packets for the adapter.
 * native_udp_relay_loop gets onto a strand; relay_loop then sets up the socket, reply sources,
 * watcher and direct sockets, sends the first datagram and waits on five sources. A queued
 * datagram runs through on_datagram, which drops it, sends it directly, leaves it to the watcher
 * or seals it; a reply runs through on_native_packet. The handlers share their state in Flow
 * without locks, because each runs to its end before the next wait.
 */
#include "sorvel/client/tun/native_relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/asio_net.hpp"
#include "base/target_fmt.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/tun/flow_target.hpp"
#include "sorvel/client/tun/pmtu_signal.hpp"
#include "rt/datagram.hpp"
#include "rt/first_ready.hpp"
#include "rt/loops.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Shared by flows on different threads, hence atomic. It wraps to 0 after 4294967295, a value
// next_native_assoc_id skips.
std::atomic<std::uint32_t> native_assoc_id_counter{1};

// An unknown process name is passed on as nullopt, not as an empty name.
game::AppName app_name(const std::optional<std::string>& app) {
    return app ? game::AppName(*app) : std::nullopt;
}

// How a handler that did not fail tells the loop to go on: Go returns to the wait, EndOk ends the
// flow as a success. Failures travel as the error of the surrounding expected.
enum class Next { Go, EndOk };

// The loop's own state; lives in the loop's coroutine frame.
struct Flow {
    // Declared ahead of cfg and reply_sources, whose initialisers read p and env; members are
    // initialised in declaration order, so moving these two down would read them unconstructed.
    NativeRelayParams p;
    NativeRelayEnv env;
    // Refers to the object behind p.flow.config, which therefore must not be null and must stay
    // held by p as long as the flow lives.
    const config::ResolvedClientConfig& cfg;
    udp::socket sock;
    base::SocketAddr native_socket_local;
    std::uint32_t assoc_id = 0;
    // Maps a relay target back to the address the application wrote to; filled before a datagram
    // is sealed, read for each reply.
    ReplySourceMap reply_sources;
    FlowRouteCache route_cache;
    // last_sent moves on a successful sealed send and drives the keepalive. last_received moves on
    // a reply with this flow's id, last_taken on a datagram taken from the queue, even one that is
    // then dropped; the later of these two drives the idle end.
    base::MonoTime last_sent, last_received, last_taken;
    // Kept between calls of inject_pmtu_signal, so that two oversized datagrams in quick
    // succession give one signal.
    std::optional<base::MonoTime> last_pmtu;
    base::Nanos idle;
    bool is_discord_app = false;
    // The flow holds a sender of its own, so the channel does not end if the watcher lets go of
    // its copy while the loop still waits on it.
    rt::Sender<base::SocketAddr> direct_ok_tx;
    rt::Receiver<base::SocketAddr> direct_ok_rx;
    // Both stay null until relay_loop fills them; the handlers use them unchecked, so no handler
    // may run before that.
    std::unique_ptr<P2pHooks> hooks;
    std::unique_ptr<DirectUdpFlows> direct;

    Flow(NativeRelayParams params, NativeRelayEnv e, const rt::Executor& ex)
        : p(std::move(params)), env(std::move(e)), cfg(*p.flow.config), sock(ex),
          reply_sources(env.reply_source_capacity, p.orig_dst) {}

    static base::MonoTime now() { return base::system_clock().now(); }
    void err(std::string line) const { env.direct.err(line); }
    diag::TransportCounters& counters() const { return *env.direct.counters; }
    diag::Diag& diag() const { return *env.direct.diag; }
    tun_win::PacketSender& tun_tx() { return env.direct.tun_tx; }

    // Wider than p.flow.game_source: the process name can also make a flow a game flow. The
    // backlog cut, duplication and the dead-path warning look at game_source alone.
    bool is_game_flow() const { return p.flow.game_source || game::is_game_app(cfg, app_name(p.app)); }

    // Seals and sends one application datagram; the error ends the loop.
    rt::Task<std::expected<Bytes, base::BoxError>> seal_and_send(const base::TargetAddr& target, std::uint16_t port,
                                                                Bytes payload) {
        // Taken before the payload is moved into the sealing call.
        const std::size_t len = payload.size();
        auto packet = seal_native_udp_packet(*p.cipher, assoc_id, target, port, std::move(payload));
        if (!packet) co_return std::unexpected(std::move(packet.error()));
        auto [ec, n] = co_await sock.async_send(asio::buffer(*packet), rt::kAsTuple);
        if (ec) co_return std::unexpected(base::BoxError(base::IoError::from_error_code(ec)));
        // Counts application bytes, not the larger sealed size, and only once the send succeeded.
        // Sending "one" and then "two" adds 6.
        counters().data_bytes_sent.add(len);
        last_sent = now();
        // The sealed bytes go back to the caller so that a duplicate can repeat them exactly;
        // sealing again would not give the relay a copy it can recognise.
        co_return std::move(*packet);
    }

    bool duplicates(std::size_t len) const {
        // The limit is on the application payload and includes its end: 512 bytes are sent twice,
        // 513 once.
        return p.flow.game_source && cfg.native_udp_duplicate_realtime && len <= kNativeDuplicateMaxPayload;
    }

    // The result is ignored on purpose: the original has already left, so a lost copy neither ends
    // the flow nor touches the byte counter or last_sent.
    rt::Task<void> send_duplicate(const Bytes& packet) {
        co_await sock.async_send(asio::buffer(packet), rt::kAsTuple);
    }

    // Sends one datagram outside the side channel. A failure costs that datagram and a log line,
    // while the flow goes on.
    rt::Task<void> go_direct(const base::TargetAddr& target, std::uint16_t port, const Bytes& payload,
                             const DatagramTarget& dt, std::string_view what) {
        auto r = co_await direct->open_direct_udp_flow(target, port, payload, dt.orig_dst_addr, dt.orig_dst_port,
                                                       p.app_addr);
        if (!r) {
            // A route refused while every install place is taken comes back for each datagram
            // to a new peer: its line is throttled, every other failure written as it comes.
            if (r.error().refused)
                diag().log_throttled("native_direct_route_refused",
                                     "tun-udp: {} egress failed for {} from native flow: {}", what,
                                     base::fmt_target(target, port), r.error().text);
            else
                err(fmt::format("tun-udp: {} egress failed for {} from native flow: {}\n", what,
                                base::fmt_target(target, port), r.error().text));
        }
    }

    rt::Task<std::expected<Next, base::BoxError>> on_datagram(tun_win::TunUdpDatagram d);
    rt::Task<std::expected<Next, base::BoxError>> on_native_packet(kvxtp::AssocDatagram reply);
    rt::Task<void> on_keepalive_tick(base::MonoTime tick);
};

// Handles one queued datagram. Each drop returns Go, so only a failed seal or send ends the loop
// from here.
rt::Task<std::expected<Next, base::BoxError>> Flow::on_datagram(tun_win::TunUdpDatagram d) {
    // Set before any check, so a datagram that is dropped or goes direct still puts off the idle
    // end.
    last_taken = now();
    // A game source that fell behind keeps only the newest datagram.
    if (p.flow.game_source && p.flow.queue.size() >= kNativeBacklogCut) {
        std::size_t dropped = 0;
        // Each datagram taken replaces d, so the last one wins. With 40 waiting, the first is
        // already in d and 39 remain, which is at least 33: all 39 are taken, 39 are counted as
        // dropped (the first and 38 more) and the 40th is kept. An ended queue also stops the
        // drain, and the loop sees that end on its next pass.
        for (auto more = p.flow.queue.try_recv(); more; more = p.flow.queue.try_recv()) {
            d = std::move(*more);
            ++dropped;
        }
        if (dropped > 0)
            diag().log_throttled(
                "native_udp_drop_oldest",
                "tun-udp: relay backlog for assoc src_port={}; dropped {} stale datagram(s), kept newest to cut "
                "rubber-banding",
                p.app_addr.port, dropped);
    }
    auto mapped = target_for_datagram(d, *p.flow.fake_ips, p.app_addr.port);
    // A datagram that maps to no target is dropped without a line.
    if (!mapped) co_return Next::Go;
    const DatagramTarget& dt = *mapped;
    const base::TargetAddr& target = dt.target;
    const std::uint16_t port = dt.port;
    // Refers into d, whose payload is moved away when it is sealed; nothing below that point may
    // read it.
    const Bytes& payload = d.payload;
    const bool game_flow = is_game_flow();
    // Decided per datagram, since one application socket can reach many peers with different
    // routes.
    const auto decision =
        route_target_cached(route_cache, target, port, p.app, game_flow, *p.flow.routing, cfg, *p.flow.pools);

    // Stands before the route switch, so the drop applies whatever the route decision is.
    if (game::is_generic_udp443(cfg.block_udp_443_quic, target, port, payload)) {
        diag().log_throttled("generic_udp443_drop",
                             "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
        co_return Next::Go;
    }
    const auto profile = game::native_udp_profile_for(cfg.playrush_process_names, app_name(p.app), target, port);
    // True by target as well as by source, unlike game_source; it lets a Direct decision stay on
    // the side channel below.
    const bool realtime = p.flow.game_source || game::is_game_realtime_target(cfg, app_name(p.app), target, port);

    // Stands before the switch and so overrides the route decision: in a non-game flow with no
    // process names configured, a game handshake leaves directly even where the rules say Tunnel.
    if (!game_flow && cfg.playrush_process_names.empty() &&
        (game::is_steam_game_target(target, port) || game::is_game_handshake_datagram(payload))) {
        co_await go_direct(target, port, payload, dt, "direct game UDP");
        co_return Next::Go;
    }

    // Leaving the switch by break means the datagram goes on toward sealing; the other ways out
    // return and end its handling here.
    switch (decision.kind) {
        case routing::RouteDecision::Kind::Block:
            co_return Next::Go;
        case routing::RouteDecision::Kind::Tunnel:
            // The socket is connected to the server of p.upstream_id, so a datagram for another
            // upstream cannot use it. In a flow on "x", a name routed to "y" is dropped and later
            // datagrams for "x" still pass.
            if (decision.upstream != p.upstream_id) {
                err(fmt::format("tun-udp: drop native UDP datagram for {} because routing switched upstream from {} "
                                "to {} within one client UDP flow\n",
                                base::fmt_target(target, port), p.upstream_id, decision.upstream));
                co_return Next::Go;
            }
            // Dropped rather than sent directly, because the rules did not ask for a direct path;
            // under a Direct decision the same address would go direct.
            if (game::is_private_or_local_ipv4(target)) {
                log_never_tunnel_udp_drop(target, port, diag());
                co_return Next::Go;
            }
            break;
        case routing::RouteDecision::Kind::Direct: {
            // A LAN peer is never sealed toward the relay, which would send it into the
            // relay's own network: it goes direct whatever the exceptions below say.
            const bool private_target = game::is_private_or_local_ipv4(target);
            // Despite the Direct decision, these public targets stay on the side channel and
            // continue to the watcher.
            if (!private_target && ((realtime && cfg.native_udp_game_realtime_enabled) || is_discord_app)) break;
            // Only private and recognised game traffic leaves directly; other UDP with a Direct
            // decision is dropped with a log line.
            if (private_target || game::is_steam_game_target(target, port) || game::is_game_port_target(target, port) ||
                (target.is_domain() && game::is_marathon_qos_host(target.as_domain(), port)) ||
                game::is_game_handshake_datagram(payload)) {
                co_await go_direct(target, port, payload, dt, "direct UDP");
            } else {
                log_direct_udp_drop(target, port, diag());
            }
            co_return Next::Go;
        }
    }

    // Must precede p2p_decide, which takes the classification made here.
    const auto seen = hooks->p2p_observe_outgoing(target, port, payload, d.destination, d.source);
    const P2pDirectSend direct_send{dt.orig_dst_addr, dt.orig_dst_port, p.app_addr};
    P2pVerdict verdict = co_await hooks->p2p_decide(target, port, payload, seen.classified_as_game_p2p, game_flow,
                                                    is_discord_app, direct_send);
    // The watcher has dealt with the datagram itself; sealing it too would send it twice.
    if (verdict.kind == P2pVerdict::Kind::Consumed) co_return Next::Go;

    // A reply names the relay's target, not the fake IP the application used; without this entry
    // it would appear to come from the flow's first destination address. Consumed datagrams return
    // earlier and take no room in the bounded map.
    reply_sources.remember(target, port, dt.orig_dst_addr, dt.orig_dst_port);

    // Zero means no limit, and the limit itself passes: with 1200 configured, 1200 bytes go on and
    // 1201 are checked. The check's answer then decides between dropping and sending anyway.
    if (cfg.native_udp_max_payload != 0 && payload.size() > cfg.native_udp_max_payload) {
        if (check_native_oversized_payload(cfg, target, port, payload.size(), env.direct.err)) {
            // Built from the addresses the application used, so its network stack can match the
            // signal to its socket. A payload limit of 1200 is announced as an MTU of 1228: 20
            // bytes of IPv4 header and 8 of UDP header are added.
            co_await inject_pmtu_signal(tun_tx(), last_pmtu, cfg.native_udp_max_payload, payload.size(),
                                        dt.orig_dst_addr, dt.orig_dst_port, base::v4_of(p.app_addr), p.app_addr.port,
                                        PmtuSignalEnv{base::system_clock(), counters(), diag()});
            co_return Next::Go;
        }
    }
    if (profile) game::log_game_policy(cfg, app_name(p.app), target, port, *profile);

    // Saved for the duplication test, since the payload is gone after the next step.
    const std::size_t len = payload.size();
    auto sent = co_await seal_and_send(target, port, std::move(d.payload));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (duplicates(len)) co_await send_duplicate(*sent);
    // Runs only after the sealed send succeeded, and uses the verdict's own payload because d's
    // has been moved away.
    if (verdict.kind == P2pVerdict::Kind::NativeCandidate)
        co_await hooks->p2p_after_native_send(verdict.candidate, std::move(verdict.payload), direct_send);
    co_return Next::Go;
}

rt::Task<std::expected<Next, base::BoxError>> Flow::on_native_packet(kvxtp::AssocDatagram reply) {
    // Leaves last_received alone, so replies for another association cannot keep this flow alive.
    if (reply.assoc_id != assoc_id) co_return Next::Go;
    last_received = now();
    // Relaxed order publishes the number alone and orders no other memory; a flow without a shared
    // activity stamp skips it.
    if (p.flow.activity) p.flow.activity->store(last_received.time_since_epoch().count(), std::memory_order_relaxed);
    if (game::is_flow_relay_activity(reply.target, reply.port, reply.payload)) hooks->note_relay_activity();
    hooks->p2p_on_native_reply(reply.target, reply.port);
    // If the target has been pushed out of the map, the address falls back to the flow's own
    // destination while the port remains the reply's.
    const auto [src, src_port] = reply_sources.source_of(reply.target, reply.port);
    tun_win::TunPacket packet(
        tun_win::build_udp_packet(src, src_port, base::v4_of(p.app_addr), p.app_addr.port, reply.payload));
    // Closed means the adapter's channel is gone and no later reply could be written either, so
    // the flow ends, though not as an error. Other results count as sent.
    if (co_await tun_win::send_tun_packet(tun_tx(), std::move(packet)) == rt::SendResult::Closed) {
        counters().tun_udp_replies_dropped.add();
        co_return Next::EndOk;
    }
    counters().tun_udp_replies_sent.add();
    counters().data_bytes_received.add(reply.payload.size());
    co_return Next::Go;
}

rt::Task<void> Flow::on_keepalive_tick(base::MonoTime tick) {
    // Sends only if nothing else went out for a whole period, so the real gap can near two
    // periods. At 15 s, a datagram sent 1 s after a tick is 14 s old at the next tick, which
    // skips, and 29 s old at the one after, which sends.
    if (tick - last_sent >= env.timing.keepalive) {
        auto packet = seal_native_udp_packet(*p.cipher, assoc_id, p.target, p.port, {});
        // A failed seal or send is passed over and last_sent stays as it was, so the next tick
        // tries again.
        if (packet) {
            auto [ec, n] = co_await sock.async_send(asio::buffer(*packet), rt::kAsTuple);
            // Set to the tick, not to the time after the send: the next tick is due exactly one
            // period later, and a slightly later stamp could make it fall short and skip.
            if (!ec) last_sent = tick;
        }
        co_return;
    }
    // Reached only when something was sent within the last period, which is what makes silence
    // from the relay worth a warning.
    if (!p.flow.game_source) co_return;
    // Printed in whole seconds, rounded down: a silence of 200 ms reads as 0s.
    const auto silent = now() - last_received;
    if (silent >= env.timing.dead_path)
        diag().log_throttled("native_udp_dead_path",
                             "tun-udp: native UDP relay assoc_id={} src_port={} silent for {}s despite outgoing "
                             "traffic; outer path may be dropped",
                             assoc_id, p.app_addr.port, std::chrono::duration_cast<std::chrono::seconds>(silent).count());
}

rt::Task<std::expected<void, base::BoxError>> relay_loop(NativeRelayParams params, NativeRelayEnv env);

}  // namespace

// Ids are distinct across threads until the counter wraps. After 4294967295 the fetch yields 0, so
// the loop fetches once more and returns 1.
std::uint32_t next_native_assoc_id() {
    std::uint32_t id = native_assoc_id_counter.fetch_add(1);
    while (id == 0) id = native_assoc_id_counter.fetch_add(1);
    return id;
}

rt::Task<std::expected<void, base::BoxError>> native_udp_relay_loop(NativeRelayParams params, NativeRelayEnv env) {
    // The wait over several sources below completes its parts on the loop's executor: off
    // a strand they would run, and cancel one another, on two threads at once.
    const auto ex = co_await asio::this_coro::executor;
    const rt::Executor strand = rt::detail::strand_for(ex);
    // Already on a strand, the loop is awaited in place without a change of executor.
    if (strand == ex) co_return co_await relay_loop(std::move(params), std::move(env));
    co_return co_await rt::run_on_boxed(ex, relay_loop(std::move(params), std::move(env)));
}

namespace {

rt::Task<std::expected<void, base::BoxError>> relay_loop(NativeRelayParams params, NativeRelayEnv env) {
    // Read again here, because after a move it differs from the caller's; the flow's socket must
    // belong to the executor the loop runs on.
    const auto ex = co_await asio::this_coro::executor;
    auto f = std::make_unique<Flow>(std::move(params), std::move(env), ex);
    // Both references point into what the Flow holds. The parameters themselves have been moved
    // from and must not be used below.
    NativeRelayParams& p = f->p;
    const config::ResolvedClientConfig& cfg = f->cfg;

    // The socket, connected to the upstream, so that it receives nothing but the upstream's
    // packets; non-blocking, since the loop only ever takes what is already there.
    {
        // One error code runs through the steps: after the first failure the rest are skipped, and
        // that first error is returned.
        std::error_code ec;
        f->sock.open(udp::v4(), ec);
        if (!ec) f->sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (!ec) f->sock.connect(base::to_endpoint<udp>(p.upstream_addr), ec);
        udp::endpoint local;
        // Read after connect, which for UDP sends nothing but fixes the local address; before it
        // the address would still be 0.0.0.0.
        if (!ec) local = f->sock.local_endpoint(ec);
        if (!ec) f->sock.non_blocking(true, ec);
        if (ec) co_return std::unexpected(base::BoxError(base::IoError::from_error_code(ec)));
        f->native_socket_local = base::from_endpoint(local);
    }
    // A fresh association id: the upstream tells flows apart by it, and replies carrying
    // another are not this flow's.
    f->assoc_id = next_native_assoc_id();
    // Valid for reading only until the first send below moves the payload out.
    const Bytes& first_payload = p.first.payload;
    f->err(fmt::format("tun-udp: native UDP side-channel active: assoc_id={}, client_local_port={}, target={}:{}, "
                       "payload={} bytes, native_socket_local={}, upstream={}\n",
                       f->assoc_id, p.app_addr.port, p.target.debug(), p.port, first_payload.size(),
                       f->native_socket_local.to_string(), p.upstream_addr.to_string()));
    // The first target's reply source and the peer-to-peer watcher are in place before the
    // first datagram leaves, so that its earliest reply finds them.
    f->reply_sources.remember(p.target, p.port, base::v4_of(p.orig_dst), p.orig_dst.port);
    // The flow's own place taker goes into the direct sockets' environment before the
    // watcher copies it: the fallback socket it opens is one more descriptor of the flow.
    f->env.direct.take_flow_place = std::move(p.take_place);
    {
        auto [tx, rx] = rt::Channel<base::SocketAddr>::bounded(kDirectOkCapacity);
        f->direct_ok_tx = tx;
        f->direct_ok_rx = std::move(rx);
        // The association id and local address must be set by now, as the watcher's flow
        // information is built from them.
        f->hooks = f->env.p2p(P2pFlowInfo{f->assoc_id, p.app_addr.port, f->native_socket_local, std::move(tx), p.flow.config,
                                          std::make_shared<const DirectGameEnv>(f->env.direct)});
    }
    // The first datagram does not pass through on_datagram and its p2p_observe_outgoing call, so
    // its relay activity is noted here.
    if (game::is_flow_relay_activity(p.target, p.port, first_payload)) f->hooks->note_relay_activity();
    f->direct = std::make_unique<DirectUdpFlows>(f->env.direct);
    f->is_discord_app = game::is_discord_process(app_name(p.app));
    // Chosen once for the flow's life; by default 240 s for a game flow and 180 s for others.
    f->idle = f->is_game_flow() ? f->env.timing.game_idle : f->env.timing.idle;
    // An oversized first datagram is answered with the signal, which tells the application
    // to send smaller ones, and ends the flow.
    if (check_native_oversized_payload(cfg, p.target, p.port, first_payload.size(), f->env.direct.err)) {
        co_await inject_pmtu_signal(f->tun_tx(), f->last_pmtu, cfg.native_udp_max_payload, first_payload.size(),
                                    base::v4_of(p.orig_dst), p.orig_dst.port, base::v4_of(p.app_addr), p.app_addr.port,
                                    PmtuSignalEnv{base::system_clock(), f->counters(), f->diag()});
        co_return std::expected<void, base::BoxError>{};
    }
    // The first datagram, with its copy when duplication is on; the copy's line is
    // throttled, since every game flow would write it.
    {
        const std::size_t len = first_payload.size();
        auto sent = co_await f->seal_and_send(p.target, p.port, std::move(p.first.payload));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (f->duplicates(len)) {
            co_await f->send_duplicate(*sent);
            f->diag().log_throttled("native_udp_duplicate_realtime",
                                    "tun-udp: native UDP same-path duplication active for assoc_id={} src_port={}; "
                                    "relay dedups the copy",
                                    f->assoc_id, p.app_addr.port);
        }
    }
    // The idle time and the keepalive count from the first send.
    f->last_sent = f->last_received = f->last_taken = Flow::now();
    // Both timers start out due, so their first ticks come at once and set the next ones a period
    // ahead. The first keepalive tick sends nothing unless a full period has passed since
    // last_sent.
    base::MonoTime next_summary = f->last_sent;
    base::MonoTime next_keepalive = f->last_sent;
    // Five sources, looked at from a different one each pass; the first ready one is
    // handled to its end. Parking waits for readiness only, so a source that loses the
    // race keeps what it holds.
    rt::FirstReady ready(rt::Fairness::Rotate);
    base::MonoTime idle_end{};
    std::optional<std::expected<tun_win::TunUdpDatagram, rt::RecvError>> datagram;
    rt::FnSource datagrams{[&] {
                               // Past the idle end the source reports ready with datagram left
                               // empty, which case 0 reads as idle. The time is checked before the
                               // queue, so a datagram found too late does not revive the flow.
                               if (Flow::now() >= idle_end) return true;
                               auto d = p.flow.queue.try_recv();
                               // Only an empty queue means not ready; an ended one is handed on as
                               // a value, so that case 0 can finish the flow.
                               if (!d && d.error() == rt::RecvError::Empty) return false;
                               datagram.emplace(std::move(d));
                               return true;
                           },
                           [&] { return p.flow.queue.wait_readable(); }};
    // An idle flow holds no receive buffer: a readable socket is received from into the
    // loop's shared one and opened at once, before anything else runs on this loop.
    std::error_code native_ec;
    std::optional<kvxtp::AssocDatagram> native_reply;
    rt::FnSource native{[&] {
                            const auto buf = rt::loop_receive_buffer(f->env.direct.receive_buffer);
                            const std::size_t n = f->sock.receive(asio::buffer(buf.data(), buf.size()), 0, native_ec);
                            if (native_ec == asio::error::would_block || native_ec == asio::error::try_again)
                                return false;
                            // A packet that fails to open is discarded without a word.
                            if (!native_ec) {
                                auto opened = open_native_udp_packet(*f->p.cipher, buf.first(n));
                                // The packet is already consumed, so false just returns to the
                                // wait; last_received does not move, and garbage cannot prolong
                                // the flow.
                                if (!opened) return false;
                                native_reply.emplace(std::move(*opened));
                            }
                            // Any other receive error also counts as ready, with native_ec set,
                            // and case 1 ends the flow with it.
                            return true;
                        },
                        [&]() -> rt::Task<void> {
                            // Its outcome is ignored: a socket error shows itself in the receive
                            // that follows.
                            co_await f->sock.async_wait(udp::socket::wait_read, rt::kAsTuple);
                        }};
    std::optional<base::SocketAddr> direct_ok_peer;
    rt::FnSource direct_ok{[&] {
                               auto peer = f->direct_ok_rx.try_recv();
                               // Empty and ended channels look the same here, and neither wakes
                               // the loop.
                               if (!peer) return false;
                               direct_ok_peer = *peer;
                               return true;
                           },
                           [&] { return f->direct_ok_rx.wait_readable(); }};
    // The loop re-arms a timer simply by assigning a new time to its variable.
    rt::TimerSource summary(next_summary);
    rt::TimerSource keepalive(next_keepalive);

    for (;;) {
        // Keepalives do not count, since last_sent is left out. Taken at 100 s and received at 130
        // s with 180 s of idle time gives an end at 310 s; the saturating sum guards against
        // overflow with very long idle times.
        idle_end = base::saturating_add(std::max(f->last_taken, f->last_received), f->idle);
        // The result is the position in this argument list, so the case numbers below must follow
        // its order. No result means idle_end came first.
        const auto won = co_await ready.next_until(idle_end, datagrams, native, direct_ok, summary, keepalive);
        if (!won) co_return std::expected<void, base::BoxError>{};
        switch (*won) {
            case 0: {
                if (!datagram) co_return std::expected<void, base::BoxError>{};  // idle
                auto d = std::move(*datagram);
                // Emptied before the handler runs; a leftover value would later make an idle end
                // look like a datagram.
                datagram.reset();
                if (!d) co_return std::expected<void, base::BoxError>{};  // the queue has ended
                auto r = co_await f->on_datagram(std::move(*d));
                if (!r) co_return std::unexpected(std::move(r.error()));
                if (*r == Next::EndOk) co_return std::expected<void, base::BoxError>{};
                break;
            }
            case 1: {
                if (native_ec)
                    co_return std::unexpected(base::BoxError::msg(
                        fmt::format("native UDP recv failed: {}", base::IoError::from_error_code(native_ec).display())));
                // Present whenever native_ec is clear, because the source reports success only
                // after storing an opened reply.
                auto reply = std::move(*native_reply);
                native_reply.reset();
                auto r = co_await f->on_native_packet(std::move(reply));
                if (!r) co_return std::unexpected(std::move(r.error()));
                if (*r == Next::EndOk) co_return std::expected<void, base::BoxError>{};
                break;
            }
            case 2:
                f->hooks->p2p_on_direct_ok(*direct_ok_peer);
                break;
            case 3:
                // Counted from now rather than from the missed time, so a late tick is not
                // followed by a burst of catch-up ticks.
                next_summary = Flow::now() + f->env.timing.summary;
                f->hooks->p2p_summary_tick();
                break;
            default: {
                // One reading serves both the next due time and the handler's silence test, which
                // keeps the two exactly a period apart.
                const base::MonoTime tick = Flow::now();
                next_keepalive = tick + f->env.timing.keepalive;
                co_await f->on_keepalive_tick(tick);
                break;
            }
        }
    }
}

}  // namespace

}  // namespace client::tun
