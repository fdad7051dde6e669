#pragma once
// Peer-to-peer game traffic inside a native UDP flow.
//
// A game that talks to other players directly sends those datagrams from the upstream's
// relay when they ride the native side channel, and a peer that only accepts its own
// NAT-punched path never answers. Each native flow watches for TURN/STUN relay activity,
// classifies the peer datagrams that follow it on the same application socket and tracks
// every destination (a candidate) through a small state machine: keep the native channel
// while the peer answers there, try the physical interface when it does not (policy
// low_ping), or drop the candidate's datagrams for a while so that the game gives up on
// the direct path and falls back to its own relay.
//
// Every state and transition lives in this one place. The relay loop calls the hooks in
// order for each datagram; they run on its task only and never lock. Time comes from a
// base::MonotonicClock so that a test moves it by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/log.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/tun/direct_game.hpp"
#include "sorvel/client/tun/lru_map.hpp"
#include "sorvel/client/tun/p2p_hooks.hpp"

namespace client::tun {

enum class CandidateState : std::uint8_t {
    Fresh = 0,                  // native datagrams go out, no answer seen yet
    NativeOk = 1,               // the peer answered on the native channel
    NativeNoReply = 2,          // enough native datagrams went out without an answer
    DirectProbing = 3,          // datagrams go out through the direct fallback socket
    DirectOk = 4,               // the peer answered on the direct fallback socket
    SuppressedToForceTurn = 5,  // datagrams to the peer are dropped until suppress_until
};

// The name as the transition lines write it.
std::string_view candidate_state_name(CandidateState state);

// The policy as the diagnostics line writes it: "balanced", "low_ping", "privacy".
std::string_view game_p2p_policy_name(config::GameP2pFallbackPolicy policy);

// One destination of a flow's classified peer datagrams.
struct GameP2pCandidate {
    // Set at creation and at a reset, and again at the first counted native send after
    // either.
    base::MonoTime first_sent;
    std::optional<base::MonoTime> direct_started;  // the first successful direct send
    std::optional<base::MonoTime> suppress_until;
    std::uint32_t native_packets = 0;  // successful native sends, saturating
    std::uint32_t direct_packets = 0;  // successful direct sends, saturating
    CandidateState state = CandidateState::Fresh;

    static GameP2pCandidate fresh(base::MonoTime now) { return GameP2pCandidate{.first_sent = now}; }
};

// True when the candidate is Fresh, at least `no_reply_packets` native datagrams went out
// and at least `no_reply_timeout` has passed since `first_sent` (a `now` before it counts
// as no time at all).
bool candidate_is_no_reply(const GameP2pCandidate& candidate, std::uint32_t no_reply_packets,
                           base::Nanos no_reply_timeout, base::MonoTime now);

// The flow's counters, each saturating at its maximum; the summary line writes them in
// this order.
struct GameP2pCounters {
    std::uint64_t relay_activity = 0;
    std::uint64_t classified = 0;
    std::uint64_t not_classified = 0;
    std::uint64_t native_ok = 0;
    std::uint64_t native_no_reply = 0;
    std::uint64_t direct_attempted = 0;
    std::uint64_t direct_ok = 0;
    std::uint64_t suppressed = 0;
    std::uint64_t direct_failed = 0;

    // The saturating sum of all nine.
    std::uint64_t total() const;

    friend bool operator==(const GameP2pCounters&, const GameP2pCounters&) = default;
};

// The flow's game direct fallback socket, as the state machine uses it: one send of a
// payload to a peer, creating the socket on first use. The socket's reply task reports
// every peer whose reply it wrote into the adapter on `direct_ok`. A failure is a value;
// its text goes into the failure line.
class P2pDirectFallback {
public:
    virtual ~P2pDirectFallback() = default;
    virtual rt::Task<std::expected<void, base::BoxError>> send(const base::SocketAddr& peer,
                                                               std::span<const std::uint8_t> payload,
                                                               const P2pDirectSend& route,
                                                               rt::Sender<base::SocketAddr> direct_ok) = 0;
};

// The flow's identity as the lines write it.
struct GameP2pFlow {
    std::uint32_t assoc_id = 0;
    std::uint16_t client_local_port = 0;     // the application socket's port
    base::SocketAddr native_socket_local;    // written by the NativeOk line
};

// The settings the machine reads, from the resolved configuration.
struct GameP2pSettings {
    config::GameP2pFallbackPolicy policy = config::GameP2pFallbackPolicy::Balanced;
    std::uint32_t no_reply_packets = 1;  // N
    base::Nanos no_reply_timeout{};      // T
    base::Nanos suppress_ttl{};          // S

    static GameP2pSettings from(const config::ResolvedClientConfig& config);
};

// Where the machine's time and lines come from. `lines` takes the unconditional lines
// (one whole line each, line end included); `diag` the throttled ones.
struct GameP2pEnv {
    const base::MonotonicClock* clock = &base::system_clock();
    diag::LineSink lines = [](std::string_view line) { diag::write_line_to(stderr, line); };
    diag::Diag* diag = &diag::process_diag();
};

// The GameP2P state of one native flow: the candidate table with its counters, the
// flow's relay-activity time and the summary state; it sends the direct-OK channel's
// sender along with every direct send. Owned by the relay loop as the flow's P2pHooks and
// used only on its task.
class GameP2pContext final : public P2pHooks {
public:
    // The table keeps at most this many candidates; past that the least recently used
    // goes, and starts Fresh again if its peer comes back.
    static constexpr std::size_t kMaxCandidates = 4096;
    static constexpr std::chrono::seconds kSummaryInterval{15};

    // `direct` may be empty unless the policy is low_ping; `direct_ok` is the sending end
    // of the loop's direct-OK channel.
    GameP2pContext(GameP2pSettings settings, GameP2pFlow flow, std::unique_ptr<P2pDirectFallback> direct,
                   rt::Sender<base::SocketAddr> direct_ok, GameP2pEnv env = {});
    GameP2pContext(const GameP2pContext&) = delete;
    GameP2pContext& operator=(const GameP2pContext&) = delete;

    // Notes relay activity without counting it: the flow's first datagram and the
    // relay's replies that look like TURN/STUN.
    void note_relay_activity() override;

    // For every outgoing datagram that reaches the hooks: counts relay activity and
    // classifies the datagram as a peer-to-peer game datagram, with their lines.
    P2pObservation p2p_observe_outgoing(const base::TargetAddr& target, std::uint16_t port,
                                        std::span<const std::uint8_t> payload, const base::SocketAddr& dst,
                                        const base::SocketAddr& src) override;

    // The verdict for a datagram; a candidate datagram may be sent directly or dropped
    // here (Consumed).
    rt::Task<P2pVerdict> p2p_decide(const base::TargetAddr& target, std::uint16_t port,
                                    std::span<const std::uint8_t> payload, bool classified_as_game_p2p,
                                    bool is_game_flow, bool is_discord_app, P2pDirectSend route) override;

    // After a successful native send of a NativeCandidate datagram.
    rt::Task<void> p2p_after_native_send(CandidateKey candidate, std::vector<std::uint8_t> payload,
                                         P2pDirectSend route) override;

    // A reply from the relay that the loop accepted, by its target.
    void p2p_on_native_reply(const base::TargetAddr& target, std::uint16_t port) override;

    // A peer reported on the direct-OK channel.
    void p2p_on_direct_ok(const base::SocketAddr& peer) override;

    // Every tick of the flow's 15-second summary timer.
    void p2p_summary_tick() override;

    // The counters and candidates as they stand; tests also preset them.
    GameP2pCounters& counters() { return counters_; }
    GameP2pCandidate* find_candidate(const CandidateKey& key);
    std::size_t candidate_count() const { return candidates_.size(); }

private:
    // The candidate, moved to the most recently used end; created Fresh when absent.
    GameP2pCandidate& candidate_for(const CandidateKey& key, base::MonoTime now);
    // The direct send of p2p_decide and of the low_ping path after a native send.
    // `probe_limit`: after a success, suppress a probing candidate that has had its N
    // sends over T without an answer.
    rt::Task<void> direct_send(const CandidateKey& key, std::span<const std::uint8_t> payload,
                               const P2pDirectSend& route, bool probe_limit);
    void suppress(GameP2pCandidate& c, base::MonoTime now);
    // Fresh -> NativeNoReply, with its count and line.
    void enter_no_reply(const CandidateKey& key, GameP2pCandidate& c, base::MonoTime now);
    // NativeNoReply -> SuppressedToForceTurn under balanced and privacy, with its line.
    void suppress_native_side(const CandidateKey& key, GameP2pCandidate& c, base::MonoTime now);
    void write_diagnostics_once();
    void write_line(std::string line) const;
    void write_transition(const CandidateKey& key, CandidateState state, std::string_view tail) const;

    GameP2pSettings settings_;
    GameP2pFlow flow_;
    std::unique_ptr<P2pDirectFallback> direct_;
    rt::Sender<base::SocketAddr> direct_ok_tx_;
    GameP2pEnv env_;

    LruMap<CandidateKey, GameP2pCandidate, CandidateKeyHash> candidates_{kMaxCandidates};
    GameP2pCounters counters_;
    std::optional<base::MonoTime> last_relay_activity_;
    base::MonoTime flow_started_;
    base::MonoTime last_summary_at_;
    std::uint64_t last_summary_total_ = 0;
    bool diagnostics_written_ = false;
};

// The fallback path over the flow's real game direct fallback socket: made on the first
// send, shared by every peer of the flow, and closed (with its reply task) when this
// goes. A refused or failed send comes back as its text.
class GameDirectFallbackPath final : public P2pDirectFallback {
public:
    explicit GameDirectFallbackPath(std::shared_ptr<const DirectGameEnv> env) : env_(std::move(env)) {}
    rt::Task<std::expected<void, base::BoxError>> send(const base::SocketAddr& peer,
                                                       std::span<const std::uint8_t> payload,
                                                       const P2pDirectSend& route,
                                                       rt::Sender<base::SocketAddr> direct_ok) override;

private:
    std::shared_ptr<const DirectGameEnv> env_;
    std::unique_ptr<GameDirectFallback> slot_;
};

// The relay loop's factory for a flow's watcher: a GameP2pContext with the flow's
// settings from its configuration, its lines and clock from the loop's direct-socket
// environment, and a GameDirectFallbackPath over that environment.
std::unique_ptr<P2pHooks> game_p2p_hooks(P2pFlowInfo info);

}  // namespace client::tun
