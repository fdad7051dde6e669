#include "sorvel/client/tun/game_p2p.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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

constexpr Ipv4Addr kPeer{{198, 51, 100, 7}};
constexpr std::uint16_t kPeerPort = 40000;
constexpr Ipv4Addr kRelay{{203, 0, 113, 9}};
const SocketAddr kApp{Ipv4Addr{{10, 7, 0, 2}}, 50123};
const SocketAddr kNativeLocal{Ipv4Addr{{192, 0, 2, 10}}, 41000};
constexpr std::uint32_t kAssoc = 17;

// A STUN binding request: type 1, no attributes, the magic cookie, a transaction id.
Bytes stun_request() {
    Bytes b{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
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

struct FakeDirect final : P2pDirectFallback {
    std::vector<DirectCall>* calls;
    const bool* fail;
    FakeDirect(std::vector<DirectCall>* c, const bool* f) : calls(c), fail(f) {}

    rt::Task<std::expected<void, base::BoxError>> send(const SocketAddr& peer, std::span<const std::uint8_t> payload,
                                                       const P2pDirectRoute& route,
                                                       rt::Sender<SocketAddr> direct_ok) override {
        calls->push_back({peer, Bytes(payload.begin(), payload.end()), route.orig_dst_addr, route.orig_dst_port});
        if (*fail) co_return std::unexpected(base::BoxError::msg("network unreachable"));
        (void)direct_ok;
        co_return std::expected<void, base::BoxError>{};
    }
};

// One native flow's GameP2P context driven as the relay loop drives it, with time in
// milliseconds from the flow's start. N = 3, T = 2500 ms, S = 60 s.
class GameP2p : public ::testing::Test {
public:
    void start(GameP2pFallbackPolicy policy, std::uint32_t n = 3, base::Nanos t = 2500ms, base::Nanos s = 60s) {
        start_ = clock_.now();
        ctx_ = std::make_unique<GameP2pContext>(
            GameP2pSettings{.policy = policy, .no_reply_packets = n, .no_reply_timeout = t, .suppress_ttl = s},
            GameP2pFlow{.assoc_id = kAssoc, .client_local_port = kApp.port, .native_socket_local = kNativeLocal},
            std::make_unique<FakeDirect>(&direct_calls_, &direct_fails_),
            GameP2pEnv{.clock = &clock_, .lines = [this](std::string_view l) { lines_.emplace_back(l); },
                       .diag = &diag_});
    }

    void at(std::int64_t ms) {
        const auto target = start_ + std::chrono::milliseconds(ms);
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
        const P2pObservation seen = ctx_->p2p_observe_outgoing(target, port, payload, dst, kApp);
        const P2pDirectRoute route{.tx = nullptr, .gateway = std::nullopt, .orig_dst_addr = addr,
                                   .orig_dst_port = port, .app_addr = kApp};
        const std::size_t calls = direct_calls_.size();
        const std::size_t failed = ctx_->counters().direct_failed;
        const P2pVerdict verdict =
            rt_.block_on(ctx_->p2p_decide(target, port, payload, seen.classified_as_game_p2p, game_flow, discord, route));
        switch (verdict.kind) {
            case P2pVerdict::Kind::Native: return 'n';
            case P2pVerdict::Kind::NativeCandidate:
                EXPECT_EQ(verdict.candidate, (CandidateKey{addr, port}));
                rt_.block_on(ctx_->p2p_after_native_send(verdict.candidate, payload, route));
                return direct_calls_.size() > calls ? 'C' : 'c';
            case P2pVerdict::Kind::Consumed:
                if (direct_calls_.size() == calls) return 'x';
                return ctx_->counters().direct_failed > failed ? 'f' : 'd';
        }
        return '?';
    }
    char peer(std::int64_t ms) {
        at(ms);
        return datagram(kPeer, kPeerPort, Bytes(100, 0x55));
    }
    void relay(std::int64_t ms) {
        at(ms);
        datagram(kRelay, 3478, stun_request());
    }

    CandidateState state() {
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
    std::vector<std::string> throttled_;
    diag::Diag diag_{env_, clock_, [this](std::string_view l) { throttled_.emplace_back(l); }};
    std::vector<std::string> lines_;
    std::vector<DirectCall> direct_calls_;
    bool direct_fails_ = false;
    base::MonoTime start_;
    std::unique_ptr<GameP2pContext> ctx_;
};

// The transition table: each row a policy and a script of events, checked for what became
// of every datagram, the candidate's final state, its lines and the flow's counters.
TEST_F(GameP2p, TransitionTable) {
    using P = GameP2pFallbackPolicy;
    using S = CandidateState;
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
             for (std::int64_t ms : {1000, 2000, 5000, 30000}) o += h.peer(ms);
             direct_ok(h);
             return o;
         },
         "ccccc", S::NativeOk, {"state=NativeOk, native_socket_local=192.0.2.10:41000"},
         {.relay_activity = 1, .classified = 5, .native_ok = 1}},
        {"a native reply to a suppressed candidate changes nothing", P::Balanced,
         [&](GameP2p& h) {
             std::string o = no_reply(h);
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
             direct_ok(h);
             return o;
         },
         "c", S::Fresh, {}, {.relay_activity = 1, .classified = 1}},
    };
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
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace client::tun
