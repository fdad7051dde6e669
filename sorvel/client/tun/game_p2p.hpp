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
#include <list>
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
#include "tun-win/packet_channel.hpp"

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

// A candidate: the peer's IPv4 address and port.
struct CandidateKey {
    base::Ipv4Addr addr;
    std::uint16_t port = 0;

    base::SocketAddr socket_addr() const { return {addr, port}; }
    friend bool operator==(const CandidateKey&, const CandidateKey&) = default;
};

struct CandidateKeyHash {
    std::size_t operator()(const CandidateKey& k) const noexcept;
};

// What the relay loop does with a datagram after p2p_decide.
struct P2pVerdict {
    enum class Kind : std::uint8_t {
        Native,           // not a candidate: send on the native channel
        NativeCandidate,  // send on the native channel, then p2p_after_native_send with `candidate`
        Consumed,         // sent through the direct fallback socket, or dropped
    };
    Kind kind = Kind::Native;
    CandidateKey candidate;  // meaningful for NativeCandidate only

    friend bool operator==(const P2pVerdict&, const P2pVerdict&) = default;
};

// p2p_observe_outgoing's findings for one datagram.
struct P2pObservation {
    bool recent_activity = false;
    bool classified_as_game_p2p = false;
};

// What a direct send of one datagram needs besides the peer and the payload: the
// adapter's transmit handle for the peer's replies, the physical gateway, where the
// application sent the datagram (a fake IP stays a fake IP: replies come back from
// there) and the application's own address.
struct P2pDirectRoute {
    tun_win::PacketSender* tx = nullptr;
    std::optional<base::Ipv4Addr> gateway;
    base::Ipv4Addr orig_dst_addr;
    std::uint16_t orig_dst_port = 0;
    base::SocketAddr app_addr;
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
                                                               const P2pDirectRoute& route,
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
// flow's relay-activity time, the summary state and the direct-OK channel. Owned by the
// relay loop and used only on its task.
class GameP2pContext {
public:
    // The table keeps at most this many candidates; past that the least recently used
    // goes, and starts Fresh again if its peer comes back.
    static constexpr std::size_t kMaxCandidates = 4096;
    static constexpr std::size_t kDirectOkCapacity = 64;
    static constexpr std::chrono::seconds kSummaryInterval{15};

    // `direct` may be empty unless the policy is low_ping.
    GameP2pContext(GameP2pSettings settings, GameP2pFlow flow, std::unique_ptr<P2pDirectFallback> direct,
                   GameP2pEnv env = {});
    GameP2pContext(const GameP2pContext&) = delete;
    GameP2pContext& operator=(const GameP2pContext&) = delete;

    // Notes relay activity without counting it: the flow's first datagram and the
    // relay's replies that look like TURN/STUN.
    void mark_relay_activity();

    // For every outgoing datagram that reaches the hooks: counts relay activity and
    // classifies the datagram as a peer-to-peer game datagram, with their lines.
    P2pObservation p2p_observe_outgoing(const base::TargetAddr& target, std::uint16_t port,
                                        std::span<const std::uint8_t> payload, const base::SocketAddr& dst,
                                        const base::SocketAddr& src);

    // The verdict for a datagram; a candidate datagram may be sent directly or dropped
    // here (Consumed).
    rt::Task<P2pVerdict> p2p_decide(const base::TargetAddr& target, std::uint16_t port,
                                    std::span<const std::uint8_t> payload, bool classified_as_game_p2p,
                                    bool is_game_flow, bool is_discord_app, const P2pDirectRoute& route);

    // After a successful native send of a NativeCandidate datagram.
    rt::Task<void> p2p_after_native_send(const CandidateKey& candidate, std::span<const std::uint8_t> payload,
                                         const P2pDirectRoute& route);

    // A reply from the relay that the loop accepted, by its target.
    void p2p_on_native_reply(const base::TargetAddr& target, std::uint16_t port);

    // A peer reported on the direct-OK channel.
    void p2p_on_direct_ok(const base::SocketAddr& peer);

    // Every tick of the flow's 15-second summary timer.
    void p2p_summary_tick();

    // The loop waits on this for direct-OK reports.
    rt::Receiver<base::SocketAddr>& direct_ok_receiver() { return direct_ok_rx_; }
    // A sender of the direct-OK channel, as the fallback socket's reply task gets one.
    rt::Sender<base::SocketAddr> direct_ok_sender() const { return direct_ok_tx_; }

    // The counters and candidates as they stand; tests also preset them.
    GameP2pCounters& counters() { return counters_; }
    GameP2pCandidate* find_candidate(const CandidateKey& key);
    std::size_t candidate_count() const { return index_.size(); }

private:
    using Entry = std::pair<CandidateKey, GameP2pCandidate>;
    using Lru = std::list<Entry>;

    // The candidate, moved to the most recently used end; created Fresh when absent.
    GameP2pCandidate& candidate_for(const CandidateKey& key, base::MonoTime now);
    // The direct send of p2p_decide and of the low_ping path after a native send.
    // `probe_limit`: after a success, suppress a probing candidate that has had its N
    // sends over T without an answer.
    rt::Task<void> direct_send(const CandidateKey& key, std::span<const std::uint8_t> payload,
                               const P2pDirectRoute& route, bool probe_limit);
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
    GameP2pEnv env_;

    Lru lru_;  // most recently used first
    std::unordered_map<CandidateKey, Lru::iterator, CandidateKeyHash> index_;
    GameP2pCounters counters_;
    std::optional<base::MonoTime> last_relay_activity_;
    base::MonoTime flow_started_;
    base::MonoTime last_summary_at_;
    std::uint64_t last_summary_total_ = 0;
    bool diagnostics_written_ = false;
    rt::Sender<base::SocketAddr> direct_ok_tx_;
    rt::Receiver<base::SocketAddr> direct_ok_rx_;
};

}  // namespace client::tun
