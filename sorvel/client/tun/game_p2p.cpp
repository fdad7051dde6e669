/*
 * Tracks the peer destinations of one UDP flow and decides for each classified datagram whether it
 * goes out natively, through the direct socket or not at all. p2p_observe_outgoing classifies a
 * datagram from the time of the last relay activity, and p2p_decide turns that result into a
 * verdict and creates the candidate on first use. After a native send, p2p_after_native_send
 * counts it and may declare the peer silent; the two reply hooks move a candidate to an answered
 * state. The candidate table, the counters and the relay-activity time are shared by these hooks
 * without a lock, so they must stay on one task. Candidate pointers must be looked up again after
 * an await.
 */
#include "sorvel/client/tun/game_p2p.hpp"

#include <limits>
#include <utility>

#include <fmt/core.h>

#include "base/check.hpp"
#include "base/target_fmt.hpp"
#include "dns/fake_ip_pool.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/tables.hpp"

namespace client::tun {

namespace {

using Payload = std::span<const std::uint8_t>;

// Both bounds are inclusive: 48 and 256 bytes pass on size alone, while 47 or 257 bytes need a
// STUN message or a game server port.
constexpr std::size_t kMinPeerPayload = 48;
constexpr std::size_t kMaxPeerPayload = 256;

// Stops at the maximum instead of wrapping. A wrapped native_packets would read 0 again, which
// would restart first_sent and drop the candidate below its packet threshold.
template <class T>
void saturating_inc(T& v) {
    if (v != std::numeric_limits<T>::max()) ++v;
}

// Whole units from `from` to `now`; 0 when `now` lies before `from`.
template <class Unit>
std::uint64_t whole_since(base::MonoTime from, base::MonoTime now) {
    // Without this, a negative difference cast to unsigned would show up as an enormous age in the
    // log lines.
    if (now <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(now - from).count());
}

std::uint64_t elapsed_ms(base::MonoTime from, base::MonoTime now) {
    return whole_since<std::chrono::milliseconds>(from, now);
}

// At least `d` has passed from `from` to `now`, without overflowing near the clock's end.
bool passed(base::MonoTime from, base::Nanos d, base::MonoTime now) { return now >= base::saturating_add(from, d); }

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Sent natively, with the copy of the payload that p2p_after_native_send gets back.
P2pVerdict native_candidate(const CandidateKey& key, Payload payload) {
    // The payload argument is only a view, so the verdict carries its own bytes and does not
    // depend on the caller's buffer lasting until the native send is done.
    return P2pVerdict{P2pVerdict::Kind::NativeCandidate, key,
                      std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

// A peer-to-peer datagram after relay activity: to a public IPv4 address outside the
// fake-IP range, with a payload of the size game peers exchange, a STUN message, or a
// game server port.
bool looks_like_peer_datagram(const base::TargetAddr& target, std::uint16_t port, Payload payload) {
    if (!target.is_ipv4()) return false;
    const base::Ipv4Addr addr = target.as_ipv4();
    // This exclusion comes before the three alternatives below, so even a STUN message to a
    // private or fake-range address is not a peer datagram.
    if (game::is_private_or_local_ipv4(addr) || dns::FakeIpPool::in_fake_range(addr)) return false;
    return (payload.size() >= kMinPeerPayload && payload.size() <= kMaxPeerPayload) ||
           game::is_stun_message(payload) || game::GAME_SERVER_PORTS.contains(port);
}

}  // namespace

std::string_view candidate_state_name(CandidateState state) {
    switch (state) {
        case CandidateState::Fresh: return "Fresh";
        case CandidateState::NativeOk: return "NativeOk";
        case CandidateState::NativeNoReply: return "NativeNoReply";
        case CandidateState::DirectProbing: return "DirectProbing";
        case CandidateState::DirectOk: return "DirectOk";
        case CandidateState::SuppressedToForceTurn: return "SuppressedToForceTurn";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can still warn when a new state has no name.
    return "Fresh";
}

std::string_view game_p2p_policy_name(config::GameP2pFallbackPolicy policy) {
    switch (policy) {
        case config::GameP2pFallbackPolicy::Balanced: return "balanced";
        case config::GameP2pFallbackPolicy::LowPing: return "low_ping";
        case config::GameP2pFallbackPolicy::Privacy: return "privacy";
    }
    return "balanced";
}

bool candidate_is_no_reply(const GameP2pCandidate& candidate, std::uint32_t no_reply_packets,
                           base::Nanos no_reply_timeout, base::MonoTime now) {
    // With N = 3 and T = 2 s, three sends starting at 10 s make the candidate silent from exactly
    // 12 s on; two sends never do, however long the wait. Requiring Fresh keeps an answered
    // candidate from being declared silent later.
    return candidate.state == CandidateState::Fresh && candidate.native_packets >= no_reply_packets &&
           passed(candidate.first_sent, no_reply_timeout, now);
}

// p2p_summary_tick uses this sum to tell whether anything was counted since the last summary.
std::uint64_t GameP2pCounters::total() const {
    std::uint64_t sum = 0;
    for (std::uint64_t v : {relay_activity, classified, not_classified, native_ok, native_no_reply, direct_attempted,
                            direct_ok, suppressed, direct_failed}) {
        // Compares against the room left, because sum + v could itself wrap. With the sum 2 below
        // the maximum and v = 5, 5 exceeds 2 and the result is the maximum.
        sum = v > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                    : sum + v;
    }
    return sum;
}

GameP2pSettings GameP2pSettings::from(const config::ResolvedClientConfig& config) {
    return GameP2pSettings{
        .policy = config.game_p2p_fallback_policy,
        .no_reply_packets = config.game_p2p_no_reply_packets,
        .no_reply_timeout = config.game_p2p_no_reply_timeout,
        .suppress_ttl = config.game_p2p_suppress_ttl,
    };
}

GameP2pContext::GameP2pContext(GameP2pSettings settings, GameP2pFlow flow, std::unique_ptr<P2pDirectFallback> direct,
                               rt::Sender<base::SocketAddr> direct_ok, GameP2pEnv env)
    : settings_(settings), flow_(flow), direct_(std::move(direct)), direct_ok_tx_(std::move(direct_ok)),
      env_(std::move(env)) {
    // direct_ is dereferenced only in direct_send. Under the other policies a silent candidate is
    // suppressed before it can enter a direct state, so the pointer may be null there.
    TAVO_CHECK(settings_.policy != config::GameP2pFallbackPolicy::LowPing || direct_ != nullptr,
               "low_ping needs a direct fallback path");
    flow_started_ = env_.clock->now();
    last_summary_at_ = flow_started_;
}

// Opens the time window in which later datagrams can be classified. As no counter changes, this
// alone does not cause a summary line.
void GameP2pContext::note_relay_activity() { last_relay_activity_ = env_.clock->now(); }

P2pObservation GameP2pContext::p2p_observe_outgoing(const base::TargetAddr& target, std::uint16_t port,
                                                    Payload payload, const base::SocketAddr& dst,
                                                    const base::SocketAddr& src) {
    const base::MonoTime now = env_.clock->now();
    // The activity time is stored before recent_activity is computed, so a relay datagram sees its
    // own activity as recent.
    const bool relay_activity = game::is_flow_relay_activity(target, port, payload);
    if (relay_activity) {
        last_relay_activity_ = now;
        saturating_inc(counters_.relay_activity);
        write_diagnostics_once();
        env_.diag->log_throttled(
            "game_p2p_flow_relay_activity",
            "tun-udp: game P2P TURN/STUN activity: assoc_id={}, src_addr={}, target={}, payload_len={}, "
            "recent_activity_scope=same_src_addr",
            flow_.assoc_id, src.to_string(), base::fmt_target(target, port), payload.size());
    }

    // suppress_ttl serves two purposes: it is the length of this window and the length of a
    // suppression. With S = 30 s, activity at 100 s covers datagrams up to and including 130 s.
    P2pObservation seen;
    // At most S since the last relay activity; an activity time ahead of the clock counts
    // as just now.
    seen.recent_activity = last_relay_activity_.has_value() &&
                           now <= base::saturating_add(*last_relay_activity_, settings_.suppress_ttl);
    // Relay traffic itself must stay out: as a candidate it could be suppressed, and the game
    // would lose the very path it is meant to fall back to.
    seen.classified_as_game_p2p = seen.recent_activity && !relay_activity && looks_like_peer_datagram(target, port, payload);

    if (seen.classified_as_game_p2p) {
        saturating_inc(counters_.classified);
        write_diagnostics_once();
    } else if (game::is_game_p2p_candidate(dst, payload)) {
        // Counts datagrams that look like game peer traffic by their socket address but fail the
        // classification above. Everything else leaves below without a count or a line.
        saturating_inc(counters_.not_classified);
    } else {
        return seen;
    }
    env_.diag->log_throttled(
        "game_p2p_flow_candidate_decision",
        "tun-udp: game P2P candidate decision: assoc_id={}, src_addr={}, target={}, payload_len={}, "
        "recent_activity={}, classified_as_game_p2p={}",
        flow_.assoc_id, src.to_string(), base::fmt_target(target, port), payload.size(),
        bool_text(seen.recent_activity), bool_text(seen.classified_as_game_p2p));
    return seen;
}

rt::Task<P2pVerdict> GameP2pContext::p2p_decide(const base::TargetAddr& target, std::uint16_t port, Payload payload,
                                                bool classified_as_game_p2p, bool is_game_flow, bool is_discord_app,
                                                P2pDirectSend route) {
    // These datagrams go out natively without a table entry, so no silence is ever measured for
    // them. The IPv4 test must also precede as_ipv4 below.
    if (!classified_as_game_p2p || is_game_flow || is_discord_app || !target.is_ipv4()) {
        co_return P2pVerdict::native();
    }
    const CandidateKey key{target.as_ipv4(), port};
    const base::MonoTime now = env_.clock->now();
    // This reference is used only up to the direct send; direct_send finds the entry again after
    // its await.
    GameP2pCandidate& c = candidate_for(key, now);

    if (c.state == CandidateState::SuppressedToForceTurn) {
        // The deadline is exclusive. Suppressed at 100 s with S = 30 s, a datagram at 129 s is
        // dropped, and one at 130 s starts the candidate over.
        if (c.suppress_until.has_value() && now < *c.suppress_until) {
            env_.diag->log_throttled("game_p2p_candidate_suppressed",
                                     "tun-udp: game P2P candidate suppressed to force TURN: assoc_id={}, "
                                     "client_local_port={}, target={}:{}, packets={}, elapsed_ms={}",
                                     flow_.assoc_id, flow_.client_local_port, key.addr.to_string(), key.port,
                                     c.native_packets, elapsed_ms(c.first_sent, now));
            co_return P2pVerdict{P2pVerdict::Kind::Consumed, key, {}};
        }
        // Clears the packet counts and the direct start time too, so the peer gets a full new
        // trial. With N at least 1, this datagram then goes out natively through the Fresh branch.
        c = GameP2pCandidate::fresh(now);
    }
    if (c.state == CandidateState::Fresh) {
        // p2p_after_native_send makes the same test, but time may run out between sends. With N =
        // 3 and T = 2 s, three sends within 0.5 s pass unnoticed there; the next datagram at 2.1 s
        // is caught here and is not sent natively.
        if (!candidate_is_no_reply(c, settings_.no_reply_packets, settings_.no_reply_timeout, now)) {
            co_return native_candidate(key, payload);
        }
        enter_no_reply(key, c, now);
    }

    // Reads the state again, since the block above may just have changed Fresh to NativeNoReply.
    switch (c.state) {
        // An answered peer stays native: its sends are still counted, but later silence does not
        // move it to another state.
        case CandidateState::NativeOk: co_return native_candidate(key, payload);
        case CandidateState::NativeNoReply:
            // Without low_ping there is no direct attempt, so the datagram that reveals the
            // silence is already the first one dropped.
            if (settings_.policy != config::GameP2pFallbackPolicy::LowPing) {
                suppress_native_side(key, c, now);
                co_return P2pVerdict{P2pVerdict::Kind::Consumed, key, {}};
            }
            break;
        case CandidateState::DirectProbing:
        case CandidateState::DirectOk: break;
        case CandidateState::Fresh:
        case CandidateState::SuppressedToForceTurn:
            TAVO_CHECK(false, "a candidate left Fresh or was reset above");
    }
    // The verdict is Consumed even if the direct send fails; the datagram is not retried natively.
    co_await direct_send(key, payload, route, true);
    co_return P2pVerdict{P2pVerdict::Kind::Consumed, key, {}};
}

// Key and payload are taken by value so that they live in the coroutine's frame while direct_send,
// which holds only a reference and a view, is awaited.
rt::Task<void> GameP2pContext::p2p_after_native_send(CandidateKey key, std::vector<std::uint8_t> payload,
                                                     P2pDirectSend route) {
    GameP2pCandidate* c = find_candidate(key);
    // The entry may have been pushed out of the table since the verdict. It is not recreated here;
    // the next classified datagram does that.
    if (c == nullptr) co_return;
    const base::MonoTime now = env_.clock->now();
    // The timeout runs from the first datagram that really went out, so time spent before it does
    // not count as the peer's silence.
    if (c->native_packets == 0) c->first_sent = now;
    saturating_inc(c->native_packets);
    if (!candidate_is_no_reply(*c, settings_.no_reply_packets, settings_.no_reply_timeout, now)) co_return;

    enter_no_reply(key, *c, now);
    // Passing false for the probe limit gives the first direct datagram a chance to be answered:
    // with N = 1 and T = 0 the limit would otherwise suppress the candidate right after it.
    if (settings_.policy == config::GameP2pFallbackPolicy::LowPing) {
        // The datagram that just went out natively goes a second time, directly.
        co_await direct_send(key, payload, route, false);
    } else {
        suppress_native_side(key, *c, now);
    }
}

void GameP2pContext::p2p_on_native_reply(const base::TargetAddr& target, std::uint16_t port) {
    if (!target.is_ipv4()) return;
    const CandidateKey key{target.as_ipv4(), port};
    GameP2pCandidate* c = find_candidate(key);
    // Late native replies do not pull a candidate back from a direct or suppressed state. Further
    // replies in NativeOk also stop here, so the count and line come once per trial.
    if (c == nullptr || (c->state != CandidateState::Fresh && c->state != CandidateState::NativeNoReply)) return;
    c->state = CandidateState::NativeOk;
    saturating_inc(counters_.native_ok);
    write_transition(key, c->state, fmt::format(", native_socket_local={}", flow_.native_socket_local.to_string()));
}

void GameP2pContext::p2p_on_direct_ok(const base::SocketAddr& peer) {
    if (!peer.ip.is_v4()) return;
    const CandidateKey key{peer.ip.v4(), peer.port};
    GameP2pCandidate* c = find_candidate(key);
    // Repeated reports for one peer are ignored, as is a report that arrives after the candidate
    // was suppressed.
    if (c == nullptr || c->state != CandidateState::DirectProbing) return;
    c->state = CandidateState::DirectOk;
    saturating_inc(counters_.direct_ok);
    write_transition(key, c->state, "");
}

void GameP2pContext::p2p_summary_tick() {
    const base::MonoTime now = env_.clock->now();
    if (!passed(last_summary_at_, kSummaryInterval, now)) return;
    const std::uint64_t total = counters_.total();
    // An idle tick leaves last_summary_at_ alone, so the first tick after a change can write at
    // once. A flow that has counted nothing writes no summary, since both totals start at 0.
    if (total == last_summary_total_) return;
    const GameP2pCounters& k = counters_;
    write_line(fmt::format(
        "tun-udp: GameP2P summary: assoc_id={}, client_local_port={}, age_secs={}, relay_activity={}, classified={}, "
        "not_classified={}, native_ok={}, native_no_reply={}, direct_attempted={}, direct_ok={}, suppressed={}, "
        "direct_failed={}",
        flow_.assoc_id, flow_.client_local_port, whole_since<std::chrono::seconds>(flow_started_, now),
        k.relay_activity, k.classified, k.not_classified, k.native_ok, k.native_no_reply, k.direct_attempted,
        k.direct_ok, k.suppressed, k.direct_failed));
    last_summary_at_ = now;
    last_summary_total_ = total;
}

// Null means the destination is not tracked. The reply hooks then do nothing, so a reply cannot
// add an entry.
GameP2pCandidate* GameP2pContext::find_candidate(const CandidateKey& key) { return candidates_.get(key); }

GameP2pCandidate& GameP2pContext::candidate_for(const CandidateKey& key, base::MonoTime now) {
    if (GameP2pCandidate* c = find_candidate(key)) return *c;
    return candidates_.put(key, GameP2pCandidate::fresh(now));
}

// Sends one datagram directly, then updates the candidate from the outcome: a failure suppresses
// it at once, while a success starts or continues probing.
rt::Task<void> GameP2pContext::direct_send(const CandidateKey& key, Payload payload, const P2pDirectSend& route,
                                           bool probe_limit) {
    // The sender is passed as a copy, so direct_ok_tx_ stays usable for the next send.
    auto sent = co_await direct_->send(key.socket_addr(), payload, route, direct_ok_tx_);
    const base::MonoTime now = env_.clock->now();
    // Nothing else runs on the loop's task while the send is awaited; look again all the same.
    GameP2pCandidate* c = find_candidate(key);
    if (c == nullptr) co_return;
    // One failure is enough, without waiting for N or T. It raises both direct_failed and
    // suppressed, and its own line replaces the usual transition line.
    if (!sent) {
        saturating_inc(counters_.direct_failed);
        suppress(*c, now);
        write_line(fmt::format(
            "tun-udp: game P2P direct fallback failed; suppressing to force TURN: assoc_id={}, client_local_port={}, "
            "target={}:{} ({})",
            flow_.assoc_id, flow_.client_local_port, key.addr.to_string(), key.port, sent.error().display()));
        co_return;
    }
    if (!c->direct_started.has_value()) c->direct_started = now;
    saturating_inc(c->direct_packets);
    saturating_inc(counters_.direct_attempted);
    // Once the peer has answered directly, sends are still counted, but they write no line and the
    // probe limit no longer applies.
    if (c->state == CandidateState::DirectOk) co_return;

    c->state = CandidateState::DirectProbing;
    write_transition(key, c->state,
                     fmt::format(", native_packets={}, direct_packets={}", c->native_packets, c->direct_packets));
    // Checked only after a send, so a probe does not expire by itself. With N = 3 and T = 2 s,
    // sends at 0, 0.1 and 0.2 s keep probing; a fourth at 5 s still goes out and then suppresses
    // the candidate.
    if (probe_limit && c->direct_packets >= settings_.no_reply_packets &&
        passed(*c->direct_started, settings_.no_reply_timeout, now)) {
        suppress(*c, now);
        write_transition(key, c->state, fmt::format(", direct_packets={}", c->direct_packets));
    }
}

// Writes no line, leaving that to the callers, whose texts differ. The packet counts and
// first_sent are kept because the suppressed log line still reports them.
void GameP2pContext::suppress(GameP2pCandidate& c, base::MonoTime now) {
    c.state = CandidateState::SuppressedToForceTurn;
    c.suppress_until = base::saturating_add(now, settings_.suppress_ttl);
    saturating_inc(counters_.suppressed);
}

// NativeNoReply is a passing state: both callers go on at once to a direct send or to suppression.
void GameP2pContext::enter_no_reply(const CandidateKey& key, GameP2pCandidate& c, base::MonoTime now) {
    c.state = CandidateState::NativeNoReply;
    saturating_inc(counters_.native_no_reply);
    write_transition(key, c.state,
                     fmt::format(", native_packets={}, elapsed_ms={}", c.native_packets, elapsed_ms(c.first_sent, now)));
}

void GameP2pContext::suppress_native_side(const CandidateKey& key, GameP2pCandidate& c, base::MonoTime now) {
    suppress(c, now);
    write_transition(key, c.state,
                     fmt::format(", native_packets={}, elapsed_ms={}", c.native_packets, elapsed_ms(c.first_sent, now)));
}

// Called on the first counted relay activity or classification, so flows without game traffic stay
// silent.
void GameP2pContext::write_diagnostics_once() {
    if (diagnostics_written_) return;
    diagnostics_written_ = true;
    write_line(fmt::format(
        "tun-udp: GameP2P flow diagnostics enabled: assoc_id={}, client_local_port={}, game_p2p_fallback_policy={}, "
        "recent_activity_scope=same_src_addr",
        flow_.assoc_id, flow_.client_local_port, game_p2p_policy_name(settings_.policy)));
}

void GameP2pContext::write_line(std::string line) const {
    // The line end is added before the single sink call, so the sink gets text and line end
    // together.
    line.push_back('\n');
    env_.lines(line);
}

// Callers change the state first, so the line shows the new one. A non-empty tail must bring its
// own leading comma, as the format puts nothing between state and tail.
void GameP2pContext::write_transition(const CandidateKey& key, CandidateState state, std::string_view tail) const {
    write_line(fmt::format(
        "tun-udp: game P2P candidate transition: assoc_id={}, client_local_port={}, target={}:{}, state={}{}",
        flow_.assoc_id, flow_.client_local_port, key.addr.to_string(), key.port, candidate_state_name(state), tail));
}

rt::Task<std::expected<void, base::BoxError>> GameDirectFallbackPath::send(const base::SocketAddr& peer,
                                                                           Payload payload, const P2pDirectSend& route,
                                                                           rt::Sender<base::SocketAddr> direct_ok) {
    auto sent = co_await open_game_direct_fallback_socket(slot_, peer, payload, route.orig_dst_addr,
                                                          route.orig_dst_port, route.app_addr, env_,
                                                          std::move(direct_ok));
    // Wraps the error text as a BoxError, whose display text direct_send puts into the failure
    // line.
    if (!sent) co_return std::unexpected(base::BoxError::msg(std::move(sent.error())));
    co_return std::expected<void, base::BoxError>{};
}

// Builds the fallback path under every policy; balanced and privacy never call its send, so they
// open no direct socket.
std::unique_ptr<P2pHooks> game_p2p_hooks(P2pFlowInfo info) {
    // Must come first, as both pointers are dereferenced below.
    TAVO_CHECK(info.config != nullptr && info.direct != nullptr,
               "a flow's watcher needs its configuration and direct-socket environment");
    const DirectGameEnv& direct = *info.direct;
    return std::make_unique<GameP2pContext>(
        GameP2pSettings::from(*info.config),
        GameP2pFlow{.assoc_id = info.assoc_id, .client_local_port = info.app_port,
                    .native_socket_local = info.native_socket_local},
        std::make_unique<GameDirectFallbackPath>(info.direct), std::move(info.direct_ok),
        GameP2pEnv{.clock = direct.clock, .lines = direct.err, .diag = direct.diag});
}

}  // namespace client::tun
