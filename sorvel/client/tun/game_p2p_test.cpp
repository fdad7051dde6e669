/*
 * Tests how a native UDP flow tells peer-to-peer game datagrams from relay traffic and moves a
 * peer between native sending, direct fallback and suppression. The fixture pushes datagrams
 * through the context in the order observe, decide, after-native-send, on a fake clock, and
 * reduces what happened to one letter per datagram. A fake direct socket records its calls, and
 * two string lists collect the unconditional and the throttled log lines, so outcomes, state,
 * counters and text can be checked together. start() must run before the other helpers, since it
 * builds the context and fixes the moment that their millisecond arguments count from.
 */
#include "sorvel/client/tun/game_p2p.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "rt/runtime.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using base::TargetAddr;
using config::GameP2pFallbackPolicy;
using Bytes = std::vector<std::uint8_t>;

// The expected log lines further down spell these addresses and ports and the id 17 out as literal
// text, so a change to a constant here needs the same change in those strings. The peer must also
// stay outside the private and fake ranges, or it would not become a candidate.
constexpr Ipv4Addr kPeer{{198, 51, 100, 7}};
constexpr std::uint16_t kPeerPort = 40000;
constexpr Ipv4Addr kRelay{{203, 0, 113, 9}};
const SocketAddr kApp{Ipv4Addr{{10, 7, 0, 2}}, 50123};
const SocketAddr kNativeLocal{Ipv4Addr{{192, 0, 2, 10}}, 41000};
constexpr std::uint32_t kAssoc = 17;

// A STUN binding request: type 1, no attributes, the magic cookie, a transaction id.
Bytes stun_request() {
    Bytes b{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // A STUN header is 20 bytes long: the 8 above plus 12 bytes of transaction id, filled here
    // with 0x07.
    b.resize(20, 0x07);
    return b;
}

// What the direct fallback socket was asked to send; fails with a fixed text on demand.
struct DirectCall {
    SocketAddr peer;
    Bytes payload;
    Ipv4Addr orig_dst_addr;
    std::uint16_t orig_dst_port = 0;
};

// The context owns this object, but the three pointers lead into the fixture and are not owned.
// They let a test read the calls and switch failure on or off after the context has been built, as
// the row that fails only the third direct send does.
struct FakeDirect final : P2pDirectFallback {
    std::vector<DirectCall>* calls;
    const bool* fail;
    rt::Sender<SocketAddr>* report;  // the direct-OK sender of the last send
    FakeDirect(std::vector<DirectCall>* c, const bool* f, rt::Sender<SocketAddr>* r) : calls(c), fail(f), report(r) {}

    rt::Task<std::expected<void, base::BoxError>> send(const SocketAddr& peer, std::span<const std::uint8_t> payload,
                                                       const P2pDirectSend& route,
                                                       rt::Sender<SocketAddr> direct_ok) override {
        // The call is recorded before the failure check, so a failed attempt also lengthens the
        // list; datagram() needs that to tell 'f' from 'x'. The payload is copied because the span
        // only borrows the caller's bytes.
        calls->push_back({peer, Bytes(payload.begin(), payload.end()), route.orig_dst_addr, route.orig_dst_port});
        *report = direct_ok;
        if (*fail) co_return std::unexpected(base::BoxError::msg("network unreachable"));
        co_return std::expected<void, base::BoxError>{};
    }
};

// One native flow's GameP2P context driven as the relay loop drives it, with time in
// milliseconds from the flow's start. N = 3, T = 2500 ms, S = 60 s.
class GameP2p : public ::testing::Test {
public:
    // May be called several times in one test: each call replaces the context, so candidates and
    // counters start from nothing and later times count from the new start_. The collected lines
    // and direct calls are kept, as are the throttle times in the shared diag_, so tests that
    // compare whole lists clear them first.
    void start(GameP2pFallbackPolicy policy, std::uint32_t n = 3, base::Nanos t = 2500ms, base::Nanos s = 60s) {
        clock_.advance(1min);  // past every throttle window of an earlier flow in the same test
        start_ = clock_.now();
        auto [direct_ok_tx, direct_ok_rx] = rt::Channel<SocketAddr>::bounded(kDirectOkCapacity);
        direct_ok_rx_ = std::move(direct_ok_rx);
        ctx_ = std::make_unique<GameP2pContext>(
            GameP2pSettings{.policy = policy, .no_reply_packets = n, .no_reply_timeout = t, .suppress_ttl = s},
            GameP2pFlow{.assoc_id = kAssoc, .client_local_port = kApp.port, .native_socket_local = kNativeLocal},
            std::make_unique<FakeDirect>(&direct_calls_, &direct_fails_, &report_), std::move(direct_ok_tx),
            GameP2pEnv{.clock = &clock_, .lines = [this](std::string_view l) { lines_.emplace_back(l); },
                       .diag = &diag_});
    }

    void at(std::int64_t ms) {
        const auto target = start_ + std::chrono::milliseconds(ms);
        // Time cannot run backwards, so the times in a script must not decrease. Repeating a time
        // is allowed and advances the clock by zero, as in at(5000) followed by peer(5000).
        ASSERT_GE(target, clock_.now());
        clock_.advance(target - clock_.now());
    }

    // One outgoing datagram through the hooks in the loop's order. Returns what became
    // of it: 'n' native (no candidate), 'c' native for a candidate, 'C' native and then
    // a direct copy, 'd' sent directly, 'f' a failed direct attempt, 'x' dropped.
    char datagram(Ipv4Addr addr, std::uint16_t port, const Bytes& payload, bool game_flow = false,
                  bool discord = false) {
        const TargetAddr target = TargetAddr::ipv4(addr);
        const SocketAddr dst{addr, port};
        // Target and dst are the same address here. A test in which the application sees another
        // destination than the real peer has to call the hooks itself.
        const P2pObservation seen = ctx_->p2p_observe_outgoing(target, port, payload, dst, kApp);
        const P2pDirectSend route{.orig_dst_addr = addr, .orig_dst_port = port, .app_addr = kApp};
        // Both values are taken before the decision because a Consumed verdict covers sent, failed
        // and dropped datagrams alike; only the change in the call list and in the failure counter
        // tells them apart.
        const std::size_t calls = direct_calls_.size();
        const std::size_t failed = ctx_->counters().direct_failed;
        const P2pVerdict verdict =
            rt_.block_on(ctx_->p2p_decide(target, port, payload, seen.classified_as_game_p2p, game_flow, discord, route));
        switch (verdict.kind) {
            case P2pVerdict::Kind::Native: return 'n';
            case P2pVerdict::Kind::NativeCandidate:
                EXPECT_EQ(verdict.candidate, (CandidateKey{addr, port}));
                EXPECT_EQ(verdict.payload, payload) << "the copy p2p_after_native_send gets back";
                // The context runs its no-reply test again once the native send is done. If that
                // test fires under low_ping, the same payload also goes out directly, and the
                // longer call list turns 'c' into 'C'.
                rt_.block_on(ctx_->p2p_after_native_send(verdict.candidate, payload, route));
                return direct_calls_.size() > calls ? 'C' : 'c';
            case P2pVerdict::Kind::Consumed:
                // The missing call has to be checked first: a drop reaches neither the socket nor
                // the failure counter, so the next line would report it as 'd'.
                if (direct_calls_.size() == calls) return 'x';
                return ctx_->counters().direct_failed > failed ? 'f' : 'd';
        }
        return '?';
    }
    // 100 bytes lie within the 48 to 256 that are accepted on an ordinary port, so whether this
    // datagram is classified depends only on how recent the relay activity is.
    char peer(std::int64_t ms) {
        at(ms);
        return datagram(kPeer, kPeerPort, Bytes(100, 0x55));
    }
    // Makes the flow's relay activity recent, which a peer datagram needs in order to be
    // classified. The outcome letter is dropped, so a script's result string covers peer datagrams
    // only.
    void relay(std::int64_t ms) {
        at(ms);
        datagram(kRelay, 3478, stun_request());
    }

    CandidateState state() {
        // The candidate must already exist, so at least one classified datagram to the peer has to
        // come first. On a missing one the test fails but goes on with Fresh instead of reading
        // through null.
        const GameP2pCandidate* c = ctx_->find_candidate({kPeer, kPeerPort});
        EXPECT_NE(c, nullptr);
        return c ? c->state : CandidateState::Fresh;
    }

    // The unconditional lines about the peer, from "state=" on (or the failure's tail).
    std::vector<std::string> peer_lines() const {
        const std::string transition = "tun-udp: game P2P candidate transition: assoc_id=17, client_local_port=50123, "
                                       "target=198.51.100.7:40000, ";
        const std::string failed = "tun-udp: game P2P direct fallback failed; suppressing to force TURN: assoc_id=17, "
                                   "client_local_port=50123, target=198.51.100.7:40000 ";
        std::vector<std::string> out;
        for (const std::string& l : lines_) {
            // The extra 1 cuts off the newline that ends each line, so the expected strings in the
            // table are written without it. Lines about the flow as a whole, such as the
            // diagnostics line, match neither prefix and are left out.
            if (l.starts_with(transition)) out.push_back(l.substr(transition.size(), l.size() - transition.size() - 1));
            if (l.starts_with(failed)) out.push_back("failed " + l.substr(failed.size(), l.size() - failed.size() - 1));
        }
        return out;
    }
    std::size_t throttled_count(std::string_view prefix) const {
        return std::ranges::count_if(throttled_, [&](const std::string& l) { return l.starts_with(prefix); });
    }

    rt::LocalRuntime rt_;
    base::FakeClock clock_;
    base::FakeEnv env_;
    // Declared ahead of diag_, whose callback appends to it, so that the list is built before the
    // callback can run and destroyed after it.
    std::vector<std::string> throttled_;
    diag::Diag diag_{env_, clock_, [this](std::string_view l) { throttled_.emplace_back(l); }};
    std::vector<std::string> lines_;
    std::vector<DirectCall> direct_calls_;
    bool direct_fails_ = false;
    rt::Sender<SocketAddr> report_;
    rt::Receiver<SocketAddr> direct_ok_rx_;  // the loop's end of the direct-OK channel
    base::MonoTime start_;
    // Declared last and so destroyed first, while the clock, diag_, the call list and the other
    // members it points to are still alive.
    std::unique_ptr<GameP2pContext> ctx_;
};

// The transition table: each row a policy and a script of events, checked for what became
// of every datagram, the candidate's final state, its lines and the flow's counters.
TEST_F(GameP2p, TransitionTable) {
    using P = GameP2pFallbackPolicy;
    using S = CandidateState;
    // Shared opening of most rows. The sends at 0, 1000 and 2000 ms make N = 3, but only 2000 ms
    // have passed, so the candidate stays Fresh. At 3000 ms both conditions hold before the fourth
    // datagram is sent, and the policy decides what becomes of that one.
    const auto no_reply = [](GameP2p& h) {
        h.relay(0);
        std::string o;
        for (std::int64_t ms : {0, 1000, 2000, 3000}) o += h.peer(ms);
        return o;
    };
    const auto native_reply = [](GameP2p& h) { h.ctx_->p2p_on_native_reply(TargetAddr::ipv4(kPeer), kPeerPort); };
    const auto direct_ok = [](GameP2p& h) { h.ctx_->p2p_on_direct_ok({kPeer, kPeerPort}); };
    const struct Row {
        const char* name;
        P policy;
        std::function<std::string(GameP2p&)> script;
        std::string outcomes;
        S final_state;
        std::vector<std::string> lines;
        // Counters not named in a row are zero and are compared too, so a counter that moves
        // without being expected fails the row.
        GameP2pCounters counters;
    } rows[] = {
        {"balanced: the fourth datagram 3 s after the first finds no reply and is dropped", P::Balanced, no_reply,
         "cccx", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=SuppressedToForceTurn, native_packets=3, elapsed_ms=3000"},
         {.relay_activity = 1, .classified = 4, .native_no_reply = 1, .suppressed = 1}},
        {"privacy acts like balanced", P::Privacy, no_reply, "cccx", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=SuppressedToForceTurn, native_packets=3, elapsed_ms=3000"},
         {.relay_activity = 1, .classified = 4, .native_no_reply = 1, .suppressed = 1}},
        {"low_ping: the fourth datagram goes out directly", P::LowPing, no_reply, "cccd", S::DirectProbing,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=DirectProbing, native_packets=3, direct_packets=1"},
         {.relay_activity = 1, .classified = 4, .native_no_reply = 1, .direct_attempted = 1}},
        {"balanced: the no-reply test after a native send suppresses at once", P::Balanced,
         [&](GameP2p& h) {
             h.relay(0);
             std::string o;
             // The third send at 2600 ms itself completes N = 3 with T already passed. It has gone
             // out natively by then, hence the third 'c', and the candidate is suppressed right
             // after it, so 2700 is dropped.
             for (std::int64_t ms : {0, 1000, 2600, 2700}) o += h.peer(ms);
             return o;
         },
         "cccx", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=2600",
          "state=SuppressedToForceTurn, native_packets=3, elapsed_ms=2600"},
         {.relay_activity = 1, .classified = 4, .native_no_reply = 1, .suppressed = 1}},
        {"low_ping: after a native send the same datagram goes once more, directly, with no no-reply test",
         P::LowPing,
         [&](GameP2p& h) {
             h.relay(0);
             std::string o;
             // Same timing as the row above, but low_ping follows the third native send with a
             // direct copy. NativeNoReply and DirectProbing are therefore both reached within one
             // datagram, and classified stays at 3.
             for (std::int64_t ms : {0, 1000, 2600}) o += h.peer(ms);
             return o;
         },
         "ccC", S::DirectProbing,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=2600",
          "state=DirectProbing, native_packets=3, direct_packets=1"},
         {.relay_activity = 1, .classified = 3, .native_no_reply = 1, .direct_attempted = 1}},
        {"a native reply while Fresh is final: later silence never moves it", P::LowPing,
         [&](GameP2p& h) {
             h.relay(0);
             std::string o;
             o += h.peer(0);
             native_reply(h);
             // Without the reply, the datagram at 5000 ms would find more than N sends and T
             // passed, and would leave the native path. The late direct-OK report below finds a
             // candidate that is not probing and is not counted.
             for (std::int64_t ms : {1000, 2000, 5000, 30000}) o += h.peer(ms);
             direct_ok(h);
             return o;
         },
         "ccccc", S::NativeOk, {"state=NativeOk, native_socket_local=192.0.2.10:41000"},
         {.relay_activity = 1, .classified = 5, .native_ok = 1}},
        {"a native reply to a suppressed candidate changes nothing", P::Balanced,
         [&](GameP2p& h) {
             std::string o = no_reply(h);
             // The reply arrives while suppression still runs until 63000 ms. It neither lifts it
             // nor raises native_ok, so the datagram at 4000 is dropped.
             native_reply(h);
             return o + h.peer(4000);
         },
         "cccxx", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=SuppressedToForceTurn, native_packets=3, elapsed_ms=3000"},
         {.relay_activity = 1, .classified = 5, .native_no_reply = 1, .suppressed = 1}},
        {"DirectProbing with a direct reply is DirectOk and never suppressed by the no-reply test", P::LowPing,
         [&](GameP2p& h) {
             std::string o = no_reply(h);
             direct_ok(h);
             // The report came right after the first direct send at 3000 ms. The next four sends
             // go on far past T, where a candidate still probing would have been suppressed, and
             // they write no more DirectProbing lines.
             for (std::int64_t ms : {4000, 6000, 9000, 20000}) o += h.peer(ms);
             return o;
         },
         "cccddddd", S::DirectOk,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=DirectProbing, native_packets=3, direct_packets=1", "state=DirectOk"},
         {.relay_activity = 1, .classified = 8, .native_no_reply = 1, .direct_attempted = 5, .direct_ok = 1}},
        {"DirectProbing without replies is suppressed at the first direct send with N sends and T passed",
         P::LowPing,
         [&](GameP2p& h) {
             std::string o = no_reply(h);
             // T counts here from the first direct send at 3000 ms, so it has passed at 5500. The
             // send at 5499 is already the third but comes 1 ms too early; the one at 5500 still
             // goes out as the fourth, then the candidate is suppressed and 5600 is dropped.
             for (std::int64_t ms : {4000, 5499, 5500, 5600}) o += h.peer(ms);
             return o;
         },
         "cccddddx", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=DirectProbing, native_packets=3, direct_packets=1",
          "state=DirectProbing, native_packets=3, direct_packets=2",
          "state=DirectProbing, native_packets=3, direct_packets=3",
          "state=DirectProbing, native_packets=3, direct_packets=4",
          "state=SuppressedToForceTurn, direct_packets=4"},
         {.relay_activity = 1, .classified = 8, .native_no_reply = 1, .direct_attempted = 4, .suppressed = 1}},
        {"a failed direct send suppresses", P::LowPing,
         [&](GameP2p& h) {
             // The attempt at 3000 ms fails and leads straight to suppression: no DirectProbing
             // line is written, and it counts in direct_failed but not in direct_attempted. The
             // datagram at 4000 is dropped without another attempt.
             h.direct_fails_ = true;
             std::string o = no_reply(h);
             return o + h.peer(4000);
         },
         "cccfx", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000", "failed (network unreachable)"},
         {.relay_activity = 1, .classified = 5, .native_no_reply = 1, .suppressed = 1, .direct_failed = 1}},
        {"DirectOk is left through a failed direct send", P::LowPing,
         [&](GameP2p& h) {
             std::string o = no_reply(h);
             direct_ok(h);
             o += h.peer(4000);
             // Failure is switched on only now, after two successful direct sends, so
             // direct_attempted stays at 2 while the third send adds to direct_failed.
             h.direct_fails_ = true;
             return o + h.peer(5000);
         },
         "cccddf", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=DirectProbing, native_packets=3, direct_packets=1", "state=DirectOk",
          "failed (network unreachable)"},
         {.relay_activity = 1, .classified = 6, .native_no_reply = 1, .direct_attempted = 2, .direct_ok = 1,
          .suppressed = 1, .direct_failed = 1}},
        {"suppression holds until t + S, then the candidate is Fresh and goes native", P::Balanced,
         [&](GameP2p& h) {
             std::string o = no_reply(h);  // suppressed at 3000 until 63000
             for (std::int64_t ms : {10000, 40000}) o += h.peer(ms);
             h.relay(50000);  // keeps the flow's relay activity recent
             // Suppression began at 3000 ms and lasts 60 s: 62999 is still dropped, and 63000 goes
             // native again. The return to Fresh writes no transition line, and two new native
             // sends are too few for another no-reply result.
             for (std::int64_t ms : {62999, 63000, 64000}) o += h.peer(ms);
             return o;
         },
         "cccxxxxcc", S::Fresh,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=SuppressedToForceTurn, native_packets=3, elapsed_ms=3000"},
         {.relay_activity = 2, .classified = 9, .native_no_reply = 1, .suppressed = 1}},
        {"an unclassified datagram goes native whatever its candidate's state and changes nothing", P::Balanced,
         [&](GameP2p& h) {
             std::string o = no_reply(h);
             // The candidate is suppressed until 63000 ms, yet this datagram goes out: the last
             // relay activity is 60001 ms old, so it is not classified and the candidate's state
             // is not consulted.
             return o + h.peer(60001);  // the last relay activity lies more than S back
         },
         "cccxn", S::SuppressedToForceTurn,
         {"state=NativeNoReply, native_packets=3, elapsed_ms=3000",
          "state=SuppressedToForceTurn, native_packets=3, elapsed_ms=3000"},
         {.relay_activity = 1, .classified = 4, .not_classified = 1, .native_no_reply = 1, .suppressed = 1}},
        {"a direct-OK report for a candidate that is not probing is ignored", P::LowPing,
         [&](GameP2p& h) {
             h.relay(0);
             std::string o;
             o += h.peer(0);
             // The candidate is still Fresh, so the report changes no state, writes no transition
             // line and leaves direct_ok at zero.
             direct_ok(h);
             return o;
         },
         "c", S::Fresh, {}, {.relay_activity = 1, .classified = 1}},
    };
    // The rows share one fixture, so what an earlier row left behind is reset before start()
    // builds a new context.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lines_.clear();
        direct_calls_.clear();
        direct_fails_ = false;
        start(row.policy);
        EXPECT_EQ(row.script(*this), row.outcomes);
        EXPECT_EQ(state(), row.final_state);
        EXPECT_EQ(peer_lines(), row.lines);
        EXPECT_EQ(ctx_->counters(), row.counters);
        // Stops at the first failed row, so its output is not buried under failures from later
        // ones.
        if (::testing::Test::HasFailure()) break;
    }
}

// Which outgoing datagrams count as relay activity and which as peer-to-peer game
// datagrams, and the decision line each writes.
TEST_F(GameP2p, ObservationClassifiesPeerDatagramsAfterRecentRelayActivity) {
    // The payload sizes sit on the edges: 48 and 256 bytes on an ordinary port still get a
    // decision, 47 and 257 do not. A STUN message of 20 bytes and one of 10 bytes to port 3074 are
    // classified in spite of their size.
    const struct Row {
        const char* name;
        std::optional<std::int64_t> relay_at;  // an outgoing STUN datagram to a relay port
        std::int64_t at;
        Ipv4Addr addr;
        std::uint16_t port;
        Bytes payload;
        bool recent, classified;
        // Also marks which datagrams are counted: a row with a tail moves either classified or
        // not_classified, while a row with nullptr was ruled out earlier and moves neither.
        const char* decision_line_tail;  // from "payload_len=" on; nullptr: no decision line
    } rows[] = {
        {"a peer datagram after relay activity", 0, 1000, kPeer, kPeerPort, Bytes(100, 0x55), true, true,
         "payload_len=100, recent_activity=true, classified_as_game_p2p=true"},
        {"relay activity exactly S back is recent", 0, 60000, kPeer, kPeerPort, Bytes(48, 0x55), true, true,
         "payload_len=48, recent_activity=true, classified_as_game_p2p=true"},
        {"relay activity more than S back is not", 0, 60001, kPeer, kPeerPort, Bytes(100, 0x55), false, false,
         "payload_len=100, recent_activity=false, classified_as_game_p2p=false"},
        {"no relay activity at all", std::nullopt, 1000, kPeer, kPeerPort, Bytes(256, 0x55), false, false,
         "payload_len=256, recent_activity=false, classified_as_game_p2p=false"},
        {"relay activity itself is never a peer datagram", 0, 1000, kRelay, 3478, stun_request(), true, false,
         nullptr},
        {"a private peer", 0, 1000, Ipv4Addr{{192, 168, 1, 5}}, kPeerPort, Bytes(100, 0x55), true, false, nullptr},
        {"the unspecified address", 0, 1000, Ipv4Addr{}, kPeerPort, Bytes(100, 0x55), true, false, nullptr},
        {"a fake IP", 0, 1000, Ipv4Addr{{198, 19, 0, 5}}, kPeerPort, Bytes(100, 0x55), true, false, nullptr},
        {"47 bytes on an ordinary port", 0, 1000, kPeer, kPeerPort, Bytes(47, 0x55), true, false, nullptr},
        {"257 bytes on an ordinary port", 0, 1000, kPeer, kPeerPort, Bytes(257, 0x55), true, false, nullptr},
        {"a STUN message to a peer", 0, 1000, kPeer, kPeerPort, stun_request(), true, true,
         "payload_len=20, recent_activity=true, classified_as_game_p2p=true"},
        {"a small datagram to a game server port", 0, 1000, kPeer, 3074, Bytes(10, 0x55), true, true,
         "payload_len=10, recent_activity=true, classified_as_game_p2p=true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        throttled_.clear();
        start(GameP2pFallbackPolicy::Balanced);
        if (row.relay_at) relay(*row.relay_at);
        // Taken after the relay datagram, so the differences below belong to the observed datagram
        // alone.
        const GameP2pCounters before = ctx_->counters();
        at(row.at);
        const SocketAddr dst{row.addr, row.port};
        const P2pObservation seen =
            ctx_->p2p_observe_outgoing(TargetAddr::ipv4(row.addr), row.port, row.payload, dst, kApp);
        EXPECT_EQ(seen.recent_activity, row.recent);
        EXPECT_EQ(seen.classified_as_game_p2p, row.classified);
        EXPECT_EQ(ctx_->counters().classified - before.classified, row.classified ? 1u : 0u);
        EXPECT_EQ(ctx_->counters().not_classified - before.not_classified,
                  !row.classified && row.decision_line_tail ? 1u : 0u);
        const std::string head = "tun-udp: game P2P candidate decision: assoc_id=17, src_addr=10.7.0.2:50123, target=" +
                                 dst.to_string() + ", ";
        if (row.decision_line_tail) {
            // Must stop the test when the list is empty, because back() on an empty vector is
            // undefined.
            ASSERT_FALSE(throttled_.empty());
            EXPECT_EQ(throttled_.back(), head + row.decision_line_tail + "\n");
        } else {
            EXPECT_EQ(throttled_count("tun-udp: game P2P candidate decision"), 0u);
        }
        // What is not classified goes native and creates no candidate.
        const P2pVerdict verdict = rt_.block_on(ctx_->p2p_decide(
            TargetAddr::ipv4(row.addr), row.port, row.payload, seen.classified_as_game_p2p, false, false, {}));
        // Even a classified datagram starts out natively: its new candidate is Fresh, with no
        // sends behind it that could count as unanswered.
        EXPECT_EQ(verdict.kind, row.classified ? P2pVerdict::Kind::NativeCandidate : P2pVerdict::Kind::Native);
        EXPECT_EQ(ctx_->candidate_count(), row.classified ? 1u : 0u);
    }
}

TEST_F(GameP2p, RelayActivityNotedByTheLoopClassifiesWithoutCounting) {
    start(GameP2pFallbackPolicy::Balanced);
    // Unlike a relay datagram seen by the observe hook, this call refreshes only the time. The
    // relay_activity counter therefore stays at zero in the comparison below.
    ctx_->note_relay_activity();  // the flow's first datagram, or a TURN/STUN reply
    at(5000);
    EXPECT_EQ(peer(5000), 'c');
    EXPECT_EQ(ctx_->counters(), (GameP2pCounters{.classified = 1}));
}

// Game flows and Discord keep the native channel for every datagram: no candidate, though
// their relay activity and decisions are still counted and written.
TEST_F(GameP2p, GameFlowsAndDiscordCreateNoCandidates) {
    for (const bool discord : {false, true}) {
        SCOPED_TRACE(discord ? "discord" : "game flow");
        lines_.clear();
        throttled_.clear();
        // With N = 1 and T = 1 ms, a candidate would leave the native path at the second datagram,
        // so three 'n' outcomes show that none was ever made.
        start(GameP2pFallbackPolicy::LowPing, 1, 1ms);
        at(0);
        datagram(kRelay, 3478, stun_request(), !discord, discord);
        std::string outcomes;
        for (std::int64_t ms : {0, 3000, 6000}) {
            at(ms);
            outcomes += datagram(kPeer, kPeerPort, Bytes(100, 0x55), !discord, discord);
        }
        EXPECT_EQ(outcomes, "nnn");
        EXPECT_EQ(ctx_->candidate_count(), 0u);
        EXPECT_TRUE(direct_calls_.empty());
        EXPECT_EQ(ctx_->counters(), (GameP2pCounters{.relay_activity = 1, .classified = 3}));
        // One line although start() ran for the flow and four datagrams passed; with no candidate
        // there is no transition to write.
        EXPECT_EQ(lines_.size(), 1u);  // the diagnostics line
        EXPECT_EQ(throttled_count("tun-udp: game P2P TURN/STUN activity:"), 1u);
        EXPECT_EQ(throttled_count("tun-udp: game P2P candidate decision:"), 1u);
    }
    // A domain target is never a candidate either.
    const P2pVerdict verdict = rt_.block_on(ctx_->p2p_decide(TargetAddr::domain("peer.example"), kPeerPort,
                                                             Bytes(100, 0x55), true, false, false, {}));
    // The call passes classified as true and both exemptions as false, so the domain target alone
    // leads to Native.
    EXPECT_EQ(verdict.kind, P2pVerdict::Kind::Native);
}

// The full text of every line, byte for byte.
TEST_F(GameP2p, LinesReadAsWritten) {
    start(GameP2pFallbackPolicy::LowPing);
    relay(0);
    // The activity line is throttled, so this second relay datagram adds nothing to the throttled
    // list either; the next entry there is the decision about the peer.
    relay(1000);  // the diagnostics line only once per flow
    peer(1000);
    // Comes after a single native send, while the candidate is Fresh, and so causes the transition
    // to NativeOk whose line is checked below.
    ctx_->p2p_on_native_reply(TargetAddr::ipv4(kPeer), kPeerPort);
    const std::vector<std::string> expected_lines = {
        "tun-udp: GameP2P flow diagnostics enabled: assoc_id=17, client_local_port=50123, "
        "game_p2p_fallback_policy=low_ping, recent_activity_scope=same_src_addr\n",
        "tun-udp: game P2P candidate transition: assoc_id=17, client_local_port=50123, target=198.51.100.7:40000, "
        "state=NativeOk, native_socket_local=192.0.2.10:41000\n",
    };
    EXPECT_EQ(lines_, expected_lines);
    const std::vector<std::string> expected_throttled = {
        "tun-udp: game P2P TURN/STUN activity: assoc_id=17, src_addr=10.7.0.2:50123, target=203.0.113.9:3478, "
        "payload_len=20, recent_activity_scope=same_src_addr\n",
        "tun-udp: game P2P candidate decision: assoc_id=17, src_addr=10.7.0.2:50123, target=198.51.100.7:40000, "
        "payload_len=100, recent_activity=true, classified_as_game_p2p=true\n",
    };
    EXPECT_EQ(throttled_, expected_throttled);

    for (const auto policy : {GameP2pFallbackPolicy::Balanced, GameP2pFallbackPolicy::Privacy}) {
        lines_.clear();
        start(policy);
        // The diagnostics line appears with the flow's first relay activity, not when the context
        // is built, so this is needed before lines_.front() may be read.
        relay(100000);
        EXPECT_TRUE(lines_.front().find(fmt::format("game_p2p_fallback_policy={},", game_p2p_policy_name(policy))) !=
                    std::string::npos)
            << lines_.front();
    }
    EXPECT_EQ(game_p2p_policy_name(GameP2pFallbackPolicy::Privacy), "privacy");
    EXPECT_EQ(game_p2p_policy_name(GameP2pFallbackPolicy::Balanced), "balanced");

    // A failed direct send names the failure.
    lines_.clear();
    direct_fails_ = true;
    start(GameP2pFallbackPolicy::LowPing, 1, 1ms);
    relay(200000);
    peer(200000);
    // N = 1 and T = 1 ms: the datagram at 200000 goes native, and 1 ms later the no-reply test
    // holds, so this one is tried directly and fails.
    peer(200001);
    EXPECT_EQ(lines_.back(),
              "tun-udp: game P2P direct fallback failed; suppressing to force TURN: assoc_id=17, "
              "client_local_port=50123, target=198.51.100.7:40000 (network unreachable)\n");
}

// A suppressed candidate drops every datagram with one throttled line per 10 s.
TEST_F(GameP2p, SuppressedDropsWriteOneLinePerTenSeconds) {
    start(GameP2pFallbackPolicy::Balanced);
    relay(0);
    std::string outcomes;
    // The drop at 3000 ms is the change of state itself and writes only the transition lines. The
    // throttled line comes at 4000, is held back at 5000 and 13999, and comes again at 14000 and
    // 24000, which makes three.
    for (std::int64_t ms : {0, 1000, 2000, 3000, 4000, 5000, 13999, 14000, 24000}) outcomes += peer(ms);
    EXPECT_EQ(outcomes, "cccxxxxxx");
    const std::string prefix = "tun-udp: game P2P candidate suppressed to force TURN:";
    EXPECT_EQ(throttled_count(prefix), 3u);
    const auto first = std::ranges::find_if(throttled_, [&](const std::string& l) { return l.starts_with(prefix); });
    // Elapsed time counts from the first native send at 0. The packet count stays at 3 because
    // dropped datagrams do not add to it.
    EXPECT_EQ(*first,
              "tun-udp: game P2P candidate suppressed to force TURN: assoc_id=17, client_local_port=50123, "
              "target=198.51.100.7:40000, packets=3, elapsed_ms=4000\n");
}

// The summary comes only after 15 s since the last one and only when a counter moved.
TEST_F(GameP2p, SummaryOnlyAfterFifteenSecondsAndOnlyWhenCountersMoved) {
    const auto summaries = [this] {
        return std::ranges::count_if(lines_, [](const std::string& l) { return l.starts_with("tun-udp: GameP2P summary"); });
    };
    start(GameP2pFallbackPolicy::Balanced);
    // Writes nothing at time zero: no counter has moved, and the 15 s are counted from the start
    // of the flow until a first summary exists.
    ctx_->p2p_summary_tick();  // the timer's first tick is immediate
    relay(1000);
    at(14999);
    ctx_->p2p_summary_tick();
    EXPECT_EQ(summaries(), 0);
    at(15000);
    ctx_->p2p_summary_tick();
    EXPECT_EQ(lines_.back(),
              "tun-udp: GameP2P summary: assoc_id=17, client_local_port=50123, age_secs=15, relay_activity=1, "
              "classified=0, not_classified=0, native_ok=0, native_no_reply=0, direct_attempted=0, direct_ok=0, "
              "suppressed=0, direct_failed=0\n");
    at(30000);
    // A tick with nothing to report does not restart the interval. If it did, the tick at 31000
    // would come only 1 s later and stay silent, but it writes a summary because 16 s have passed
    // since the one at 15000.
    ctx_->p2p_summary_tick();  // nothing moved
    EXPECT_EQ(summaries(), 1);
    // Still classified, because the relay activity at 1000 ms is only 30 s old; this is the
    // counter change that the next summary reports.
    peer(31000);
    ctx_->p2p_summary_tick();  // 16 s after the last summary
    EXPECT_EQ(summaries(), 2);
    EXPECT_TRUE(lines_.back().find("age_secs=31, relay_activity=1, classified=1,") != std::string::npos) << lines_.back();
    at(40000);
    peer(40000);
    ctx_->p2p_summary_tick();  // moved, but only 9 s after the last summary
    EXPECT_EQ(summaries(), 2);

    lines_.clear();
    start(GameP2pFallbackPolicy::Balanced);
    for (std::int64_t ms : {15000, 30000, 300000}) {
        at(ms);
        ctx_->p2p_summary_tick();
    }
    // Also shows that building a context writes no line by itself.
    EXPECT_TRUE(lines_.empty());  // a flow whose counters never move
}

// Counters and candidate counts stop at their maximum; durations far ahead saturate too.
TEST_F(GameP2p, CountersAndTimesSaturate) {
    constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
    // The longest possible suppression time makes the end of suppression overflow unless the
    // addition saturates.
    start(GameP2pFallbackPolicy::Balanced, 3, 2500ms, base::Nanos::max());
    ctx_->counters().relay_activity = kMax64;
    // One below the maximum: the first peer datagram brings it to the limit, and the second would
    // wrap it to zero without saturation.
    ctx_->counters().classified = kMax64 - 1;
    relay(0);
    EXPECT_EQ(peer(0), 'c');
    EXPECT_EQ(peer(1), 'c');
    EXPECT_EQ(ctx_->counters().relay_activity, kMax64);
    EXPECT_EQ(ctx_->counters().classified, kMax64);
    // Two counters already stand at the maximum, so a plain sum would wrap around.
    EXPECT_EQ(ctx_->counters().total(), kMax64);
    at(20000);
    ctx_->p2p_summary_tick();
    EXPECT_TRUE(lines_.back().find(fmt::format("relay_activity={}, classified={},", kMax64, kMax64)) !=
                std::string::npos)
        << lines_.back();

    GameP2pCandidate* c = ctx_->find_candidate({kPeer, kPeerPort});
    ASSERT_NE(c, nullptr);
    // Set by hand, since reaching this count with real sends would take billions of datagrams.
    c->native_packets = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(peer(20000), 'x');  // no reply after N sends over T: suppressed, until "never"
    EXPECT_EQ(state(), CandidateState::SuppressedToForceTurn);
    EXPECT_EQ(ctx_->find_candidate({kPeer, kPeerPort})->native_packets, std::numeric_limits<std::uint32_t>::max());
    clock_.advance(std::chrono::hours(24 * 365 * 10));
    // Makes the next datagram classified after the ten-year jump, so that its outcome depends on
    // the suppression. A wrapped end time would lie in the past, and the result would be 'c'
    // instead of 'x'.
    ctx_->note_relay_activity();
    EXPECT_EQ(datagram(kPeer, kPeerPort, Bytes(100, 0x55)), 'x');
}

// Checks the no-reply rule alone, without a context: the state must be Fresh, sends must be at
// least N, and the time since the first send at least T. Exactly 2500 ms counts as passed, and 1
// ns less does not. A clock behind the first send must not turn into a huge elapsed time, and the
// largest timeout must not overflow into a match.
TEST(CandidateIsNoReply, NeedsFreshNSendsAndTPassed) {
    const base::MonoTime t0 = base::FakeClock().now();
    const struct Row {
        const char* name;
        CandidateState state;
        std::uint32_t packets;
        base::Nanos since_first;
        base::Nanos timeout;
        bool no_reply;
    } rows[] = {
        {"N sends, T passed", CandidateState::Fresh, 3, 2500ms, 2500ms, true},
        {"more than N, long after", CandidateState::Fresh, 9, 60s, 2500ms, true},
        {"one send short", CandidateState::Fresh, 2, 60s, 2500ms, false},
        {"T not quite passed", CandidateState::Fresh, 3, 2500ms - 1ns, 2500ms, false},
        {"now before first_sent", CandidateState::Fresh, 3, -5s, 1ms, false},
        {"a timeout beyond the clock's range", CandidateState::Fresh, 3, 3650 * 24h, base::Nanos::max(), false},
        {"not Fresh", CandidateState::NativeOk, 3, 60s, 2500ms, false},
        {"not Fresh", CandidateState::DirectProbing, 3, 60s, 2500ms, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GameP2pCandidate c = GameP2pCandidate::fresh(t0);
        c.state = row.state;
        c.native_packets = row.packets;
        EXPECT_EQ(candidate_is_no_reply(c, 3, row.timeout, t0 + row.since_first), row.no_reply);
    }
}

// The table is bounded: past 4096 candidates the least recently used goes, and a peer
// that comes back starts Fresh.
TEST_F(GameP2p, TableDropsTheLeastRecentlyUsedCandidate) {
    // N = 1 and T = 1 ms let peer a be suppressed at its second datagram, which gives it a state
    // that visibly disappears with its entry.
    start(GameP2pFallbackPolicy::Balanced, 1, 1ms);
    relay(0);
    const Bytes payload(100, 0x55);
    const Ipv4Addr a = kPeer;
    const Ipv4Addr b{{198, 51, 100, 8}};
    EXPECT_EQ(datagram(a, kPeerPort, payload), 'c');
    at(2);
    EXPECT_EQ(datagram(a, kPeerPort, payload), 'x');  // suppressed
    EXPECT_EQ(datagram(b, kPeerPort, payload), 'c');
    // Peers a and b already hold two entries, so 4094 more fill the table exactly. The clock stays
    // at 2 ms for the rest of the test, so no peer but a ever reaches T, and the order of use
    // comes from the calls, not from timestamps.
    for (std::uint16_t i = 0; i < GameP2pContext::kMaxCandidates - 2; ++i) {
        ASSERT_EQ(datagram(Ipv4Addr{{203, 0, 113, 50}}, static_cast<std::uint16_t>(41000 + i), payload), 'c');
    }
    EXPECT_EQ(ctx_->candidate_count(), GameP2pContext::kMaxCandidates);
    EXPECT_EQ(datagram(b, kPeerPort, payload), 'c');  // b is now the most recently used
    // The table is full, so this new peer pushes out a, which was last used before b and before
    // all the peers of the loop.
    EXPECT_EQ(datagram(Ipv4Addr{{203, 0, 113, 51}}, kPeerPort, payload), 'c');
    EXPECT_EQ(ctx_->candidate_count(), GameP2pContext::kMaxCandidates);
    EXPECT_EQ(ctx_->find_candidate({a, kPeerPort}), nullptr);
    EXPECT_NE(ctx_->find_candidate({b, kPeerPort}), nullptr);
    // Suppression would have lasted about 60 s, but it was stored in the dropped entry. The new
    // entry for a pushes out another peer, so the count stays at the maximum.
    EXPECT_EQ(datagram(a, kPeerPort, payload), 'c');  // Fresh again, no longer dropped
    EXPECT_EQ(ctx_->candidate_count(), GameP2pContext::kMaxCandidates);
}

// The direct send gets the peer, the payload and where the application sent it (a fake IP
// here), and its reply task's reports reach the loop's end of the direct-OK channel.
TEST_F(GameP2p, DirectSendCarriesTheAppVisibleDestinationAndReportsReachTheLoop) {
    start(GameP2pFallbackPolicy::LowPing, 1, 1ms);
    relay(0);
    EXPECT_EQ(peer(0), 'c');
    // 5 ms after the only native send, N = 1 and T = 1 ms are both met, so the next datagram is
    // sent directly instead of natively.
    at(5);
    const Bytes payload(60, 0x21);
    const Ipv4Addr fake{{198, 18, 0, 9}};
    const P2pDirectSend route{.orig_dst_addr = fake, .orig_dst_port = 7000, .app_addr = kApp};
    // The destination given here is the fake address while the target is the real peer. It is
    // still classified, although a fake target would not be, so the target is what counts.
    const P2pObservation seen =
        ctx_->p2p_observe_outgoing(TargetAddr::ipv4(kPeer), kPeerPort, payload, {fake, 7000}, kApp);
    ASSERT_TRUE(seen.classified_as_game_p2p);
    const P2pVerdict verdict =
        rt_.block_on(ctx_->p2p_decide(TargetAddr::ipv4(kPeer), kPeerPort, payload, true, false, false, route));
    EXPECT_EQ(verdict.kind, P2pVerdict::Kind::Consumed);
    ASSERT_EQ(direct_calls_.size(), 1u);
    EXPECT_EQ(direct_calls_[0].peer, (SocketAddr{kPeer, kPeerPort}));
    EXPECT_EQ(direct_calls_[0].payload, payload);
    EXPECT_EQ(direct_calls_[0].orig_dst_addr, fake);
    EXPECT_EQ(direct_calls_[0].orig_dst_port, 7000);

    // Plays the part of the reply task, through the sender that the context handed to the fake
    // with the last send.
    ASSERT_EQ(report_.try_send(SocketAddr{kPeer, kPeerPort}), rt::SendResult::Ok);
    auto reported = direct_ok_rx_.try_recv();
    ASSERT_TRUE(reported.has_value());
    // The report takes effect only here, when the receiving side passes it on. The candidate is
    // still probing at this point: no time has passed since its one direct send, so T is not
    // reached.
    ctx_->p2p_on_direct_ok(*reported);
    EXPECT_EQ(state(), CandidateState::DirectOk);
}

}  // namespace
}  // namespace client::tun
