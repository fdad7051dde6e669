// The endpoint's state machine one event at a time, on a clock moved by hand.

#include "tun-win/tcp_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tun-win/testing/tcp_app.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::SentSegment;
using testing::pattern;
using testing::take_apart;
using testing::test_params;

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// One core and everything it asked for so far.
struct Harness {
    explicit Harness(TcpConnParams p = test_params(), TcpTiming t = {})
        : params(p), core(p, t), app_seq(p.rcv_nxt), our_next(p.isn + 1) {}

    void take(TcpOutput out) {
        delivered.insert(delivered.end(), out.deliver.begin(), out.deliver.end());
        data_ended = data_ended || out.data_ended;
        sent_bytes += out.sent_bytes;
        for (const auto& p : out.packets) sent.push_back(take_apart(p));
    }
    std::vector<SentSegment> drain() { return std::exchange(sent, {}); }

    void start() { take(core.start(clock.now())); }
    void segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window, Bytes payload = {}) {
        take(core.on_segment(testing::segment_of(flags, seq, ack, window, std::move(payload)), clock.now()));
    }
    void ack(std::uint32_t ack_no, std::uint16_t window = 65535) { segment(kTcpAck, app_seq, ack_no, window); }
    void data(const Bytes& b, std::uint8_t extra = 0) {
        segment(kTcpAck | extra, app_seq, our_next, 65535, b);
        app_seq += static_cast<std::uint32_t>(b.size());
    }
    // SYN-ACK sent and acknowledged with a full window; the output so far is dropped.
    void establish() {
        start();
        ack(our_next);
        drain();
    }
    void write(const Bytes& b) { take(core.on_write(b, clock.now())); }
    void tick(base::Nanos d) {
        clock.advance(d);
        take(core.on_timer(clock.now()));
    }

    TcpConnParams params;
    base::FakeClock clock;
    TcpCore core;
    std::uint32_t app_seq;
    std::uint32_t our_next;
    std::vector<SentSegment> sent;
    Bytes delivered;
    bool data_ended = false;
    std::size_t sent_bytes = 0;
};

TEST(TcpCore, ASynSettlesTheConnection) {
    struct Case {
        const char* name;
        Bytes options;
        std::uint16_t mss;
        std::uint8_t shift;
    };
    const Case cases[] = {
        // MSS 1460, SACK permitted, timestamps, NOP, window scale 7.
        {"a kernel's SYN",
         {0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0x03, 0x03, 0x07},
         1380,
         7},
        // A segment size of 0 would never advance: the local one is used.
        {"MSS 0", {0x02, 0x04, 0x00, 0x00}, 1380, 0},
        {"MSS 536", {0x02, 0x04, 0x02, 0x18}, 536, 0},
    };
    const base::Ipv4Addr app{{10, 7, 0, 2}};
    const base::Ipv4Addr remote{{203, 0, 113, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder writes only our own options: the SYN's are spliced in by hand.
        const auto packet = build_tcp_segment(app, 40000, remote, 443, 0xFFFFFFFFu, 0, kTcpSyn, 64240, {},
                                              std::nullopt, std::nullopt);
        auto ip = parse_ipv4_packet(packet);
        ASSERT_TRUE(ip);
        Bytes seg(ip->payload.begin(), ip->payload.begin() + kTcpHeaderLen);
        seg[12] = static_cast<std::uint8_t>((kTcpHeaderLen + c.options.size()) / 4 << 4);
        seg.insert(seg.end(), c.options.begin(), c.options.end());
        const Bytes data = pattern(5);
        seg.insert(seg.end(), data.begin(), data.end());
        const auto syn = parse_tcp_segment(seg);
        ASSERT_TRUE(syn);
        const TcpConnParams p = params_from_syn(app, remote, *syn, seg, 1380, 77);
        EXPECT_EQ(p.app, (base::SocketAddr{app, 40000}));
        EXPECT_EQ(p.remote, (base::SocketAddr{remote, 443}));
        EXPECT_EQ(p.isn, 77u);
        EXPECT_EQ(p.rcv_nxt, 0u);  // the SYN's number + 1, wrapped; its data is not counted
        EXPECT_EQ(p.mss, c.mss);
        EXPECT_EQ(p.peer_shift, c.shift);
    }
}

TEST(TcpCore, SynAckCarriesTheSettledOptions) {
    struct Case {
        const char* name;
        std::uint16_t mss;
        std::uint8_t shift;
        const char* options;
    };
    const Case cases[] = {
        {"MSS and shift 7", 1380, 7, "0204056403030701"},
        {"no window scale without a shift", 1380, 0, "02040564"},
        {"shift capped at 8 is echoed", 536, 8, "0204021803030801"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(test_params(c.mss, c.shift));
        h.start();
        const auto out = h.drain();
        ASSERT_EQ(out.size(), 1u);
        const auto& s = out[0];
        EXPECT_EQ(s.flags, kTcpSyn | kTcpAck);
        EXPECT_EQ(s.seq, h.params.isn);
        EXPECT_EQ(s.ack, h.params.rcv_nxt);
        EXPECT_EQ(s.window, 65535);  // a SYN's window is never scaled
        EXPECT_EQ(hex(s.options), c.options);
        EXPECT_TRUE(s.payload.empty());
        EXPECT_EQ(s.src_ip, testing::kTestRemote.ip.v4());
        EXPECT_EQ(s.src_port, testing::kTestRemote.port);
        EXPECT_EQ(s.dst_ip, testing::kTestApp.ip.v4());
        EXPECT_EQ(s.dst_port, testing::kTestApp.port);
        // The SYN-ACK is never resent.
        h.tick(9s);
        EXPECT_TRUE(h.drain().empty());
    }
}

TEST(TcpCore, HandshakeOutcomes) {
    enum class Step { Ack, AckWithData, Rst, SynAgain, SynAck, Closed, Nothing };
    struct Case {
        const char* name;
        Step step;
        TcpState state;
        TcpEnd end;
    };
    const Case cases[] = {
        {"ACK establishes", Step::Ack, TcpState::Established, TcpEnd::None},
        {"data on the ACK is dropped", Step::AckWithData, TcpState::Established, TcpEnd::None},
        {"RST ends with a reset", Step::Rst, TcpState::Ended, TcpEnd::Reset},
        {"a repeated SYN keeps waiting", Step::SynAgain, TcpState::SynReceived, TcpEnd::None},
        {"SYN with ACK keeps waiting", Step::SynAck, TcpState::SynReceived, TcpEnd::None},
        {"closed segment channel is a reset", Step::Closed, TcpState::Ended, TcpEnd::Reset},
        {"nothing yet", Step::Nothing, TcpState::SynReceived, TcpEnd::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.drain();
        switch (c.step) {
            case Step::Ack: h.ack(h.our_next); break;
            case Step::AckWithData: h.segment(kTcpAck, h.app_seq, h.our_next, 65535, pattern(10)); break;
            case Step::Rst: h.segment(kTcpRst, h.app_seq, 0, 0); break;
            case Step::SynAgain: h.segment(kTcpSyn, h.app_seq - 1, 0, 65535); break;
            case Step::SynAck: h.segment(kTcpSyn | kTcpAck, h.app_seq - 1, h.our_next, 65535); break;
            case Step::Closed: h.take(h.core.on_segments_closed()); break;
            case Step::Nothing: break;
        }
        EXPECT_EQ(h.core.state(), c.state);
        EXPECT_EQ(h.core.end(), c.end);
        EXPECT_TRUE(h.delivered.empty());
        EXPECT_TRUE(h.drain().empty());  // nothing is answered during the handshake
    }
}

TEST(TcpCore, HandshakeWaitRestartsOnEveryOtherSegment) {
    TcpTiming t;
    t.handshake_wait = 10s;
    Harness h(test_params(), t);
    h.start();
    h.tick(9s);
    EXPECT_EQ(h.core.state(), TcpState::SynReceived);
    h.segment(kTcpSyn, h.app_seq - 1, 0, 65535);  // restarts the 10 s
    h.tick(9s);
    EXPECT_EQ(h.core.state(), TcpState::SynReceived);
    EXPECT_EQ(h.core.next_timer(), h.clock.now() + 1s);
    h.tick(1s);
    EXPECT_EQ(h.core.state(), TcpState::Ended);
    EXPECT_EQ(h.core.end(), TcpEnd::TimedOut);
}

TEST(TcpCore, ReceiveCases) {
    // Each segment is (offset from the next expected byte, length, FIN); the application's
    // bytes are pattern(3000).
    struct Seg {
        int offset;
        std::size_t len;
        bool fin = false;
    };
    struct Case {
        const char* name;
        std::vector<Seg> segs;
        std::size_t delivered;              // a prefix of the pattern
        std::vector<std::uint32_t> acks;    // relative to the first expected byte
        bool ended;
    };
    const Case cases[] = {
        {"in order", {{0, 100}, {100, 50}}, 150, {100, 150}, false},
        {"a gap is dropped and acknowledged with the old number", {{100, 50}}, 0, {0}, false},
        {"a gap filled later in order", {{100, 50}, {0, 100}, {100, 50}}, 150, {0, 100, 150}, false},
        {"an overlap delivers only its new bytes", {{0, 100}, {50, 100}}, 150, {100, 150}, false},
        {"old data is acknowledged and dropped", {{0, 100}, {0, 100}}, 100, {100, 100}, false},
        {"data with FIN: two ACKs", {{0, 100, true}}, 100, {100, 101}, true},
        {"a FIN before missing data is not accepted", {{100, 0, true}}, 0, {0}, false},
        {"a bare FIN in order", {{0, 0, true}}, 0, {1}, true},
        {"data after the FIN is dropped", {{0, 10, true}, {11, 10}}, 10, {10, 11, 11}, true},
    };
    const Bytes all = pattern(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.establish();
        const std::uint32_t base = h.app_seq;
        for (const auto& s : c.segs) {
            const Bytes payload(all.begin() + s.offset, all.begin() + s.offset + static_cast<std::ptrdiff_t>(s.len));
            h.segment(kTcpAck | (s.fin ? kTcpFin : 0), base + static_cast<std::uint32_t>(s.offset), h.our_next, 65535,
                      payload);
        }
        EXPECT_EQ(h.delivered, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.delivered)));
        std::vector<std::uint32_t> acks;
        for (const auto& s : h.drain()) {
            EXPECT_EQ(s.flags, kTcpAck);
            EXPECT_TRUE(s.payload.empty());
            acks.push_back(s.ack - base);
        }
        EXPECT_EQ(acks, c.acks);
        EXPECT_EQ(h.data_ended, c.ended);
        EXPECT_EQ(h.core.state(), c.ended ? TcpState::CloseWait : TcpState::Established);
    }
}

// The application's bytes reach the reader without a copy: what is delivered is a view of
// the captured packet. A small piece of a larger packet is copied instead, so that the
// bytes the receive buffer counts are about all the memory they keep alive.
TEST(TcpCore, DeliveredBytesAreAViewOfTheirPacketUnlessTheyAreASmallPieceOfIt) {
    Harness h;
    h.establish();
    const auto app_packet = [&](std::uint32_t seq, const Bytes& payload) {
        return TunPacket(build_tcp_segment(testing::kTestApp.ip.v4(), testing::kTestApp.port,
                                           testing::kTestRemote.ip.v4(), testing::kTestRemote.port, seq, h.our_next,
                                           kTcpAck, 65535, payload, std::nullopt, std::nullopt));
    };
    const auto segment_in = [](const TunPacket& p) {
        const auto ip = parse_ipv4_packet(p.bytes());
        const auto seg = parse_tcp_segment(ip->payload);
        return std::pair{TcpSegment::of(p, *seg), seg->payload};
    };
    const Bytes all = pattern(1200);

    const TunPacket whole = app_packet(h.app_seq, Bytes(all.begin(), all.begin() + 1000));
    const auto [seg, in_packet] = segment_in(whole);
    const TcpOutput out = h.core.on_segment(seg, h.clock.now());
    EXPECT_EQ(out.deliver.size(), 1000u);
    EXPECT_EQ(out.deliver.data(), in_packet.data());

    // 990 bytes again and 10 new ones: the 10 are copied out of the packet.
    const TunPacket overlap = app_packet(h.app_seq + 10, Bytes(all.begin() + 10, all.begin() + 1010));
    const auto [seg2, in_packet2] = segment_in(overlap);
    const TcpOutput out2 = h.core.on_segment(seg2, h.clock.now());
    ASSERT_EQ(out2.deliver.size(), 10u);
    EXPECT_TRUE(std::equal(out2.deliver.begin(), out2.deliver.end(), all.begin() + 1000));
    EXPECT_EQ(out2.deliver.held(), 10u);
    EXPECT_EQ(h.core.buffered(), 1010u);
}

// Every event hands out the same output, cleared, with the room of its packet list kept:
// a busy connection allocates no lists per event.
TEST(TcpCore, OneOutputIsReusedAcrossEvents) {
    Harness h;
    h.establish();
    TcpOutput& first = h.core.on_write(pattern(3 * 1380), h.clock.now());
    ASSERT_EQ(first.packets.size(), 3u);
    const TunPacket* room = first.packets.data();
    TcpOutput& second = h.core.on_segment(testing::segment_of(kTcpAck, h.app_seq, h.our_next, 65535, pattern(10)),
                                          h.clock.now());
    EXPECT_EQ(&second, &first);
    ASSERT_EQ(second.packets.size(), 1u);  // the ACK of the 10 bytes, and nothing left of before
    EXPECT_EQ(second.packets.data(), room);
    EXPECT_EQ(second.deliver.size(), 10u);
    EXPECT_EQ(second.sent_bytes, 0u);
    TcpOutput& third = h.core.on_read(0);
    EXPECT_EQ(&third, &first);
    EXPECT_TRUE(third.packets.empty() && third.deliver.empty());
}

TEST(TcpCore, AWriteIsCutAtTheMssWithPshOnTheLastPiece) {
    Harness h;
    h.establish();
    const Bytes sent = pattern(10000);
    h.write(sent);
    const auto out = h.drain();
    ASSERT_EQ(out.size(), 8u);
    Bytes joined;
    std::uint32_t seq = h.our_next;
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].payload.size(), i < 7 ? 1380u : 340u);
        EXPECT_EQ(out[i].flags, i < 7 ? kTcpAck : (kTcpAck | kTcpPsh));
        EXPECT_EQ(out[i].seq, seq);  // across the wrap of the sequence space
        EXPECT_EQ(out[i].ack, h.app_seq);
        EXPECT_TRUE(out[i].options.empty());
        seq += static_cast<std::uint32_t>(out[i].payload.size());
        joined.insert(joined.end(), out[i].payload.begin(), out[i].payload.end());
    }
    EXPECT_EQ(joined, sent);
    EXPECT_EQ(h.core.in_flight(), 10000u);
    EXPECT_EQ(h.sent_bytes, 10000u);
    EXPECT_EQ(h.core.unsent(), 0u);
    // A cumulative ACK of the first three pieces frees them.
    h.ack(h.our_next + 3 * 1380);
    EXPECT_EQ(h.core.in_flight(), 10000u - 3 * 1380);
    EXPECT_EQ(h.core.snd_una(), h.our_next + 3 * 1380);
}

TEST(TcpCore, ZeroWindowLetsOneSegmentFly) {
    Harness h;
    h.establish();
    h.ack(h.our_next, 0);
    h.write(pattern(5000));
    auto out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 1380u);
    EXPECT_EQ(h.core.unsent(), 5000u - 1380);
    // Acknowledged with the window still 0: the next piece goes.
    h.ack(h.our_next + 1380, 0);
    out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, h.our_next + 1380);
    // A window update alone, without a new acknowledgment, lets the rest go.
    h.ack(h.our_next + 1380, 65535);
    out = h.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].payload.size(), 5000u - 3 * 1380);
    EXPECT_EQ(out[1].flags, kTcpAck | kTcpPsh);
}

TEST(TcpCore, WindowScaleAndInFlightCap) {
    struct Case {
        const char* name;
        std::uint8_t shift;
        std::uint16_t window;
        std::size_t write;
        std::size_t pieces;  // sent at once
        bool on_handshake = false;  // the window comes with the ACK that completes it
    };
    const Case cases[] = {
        // limit 4000: in_flight + 1380 <= 4000 lets two full pieces go.
        {"unscaled window", 0, 4000, 20000, 2},
        // 4000 << 2 = 16000: eleven pieces.
        {"scaled window", 2, 4000, 20000, 11},
        // 65535 << 8 is above the 16 MiB cap: 16777216 / 1380 pieces.
        {"capped at 16 MiB", 8, 65535, 20u << 20, 16777216 / 1380},
        // A small window on the handshake's ACK holds from the first write on: what goes
        // beyond it is dropped by the application and would have to be resent.
        {"the handshake's window", 0, 4000, 20000, 2, true},
        {"the handshake's scaled window", 2, 4000, 20000, 11, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(test_params(1380, c.shift));
        h.start();
        h.ack(h.our_next, c.on_handshake ? c.window : 65535);
        h.drain();
        if (!c.on_handshake) h.ack(h.our_next, c.window);
        h.write(pattern(c.write));
        EXPECT_EQ(h.drain().size(), c.pieces);
    }
}

TEST(TcpCore, DuplicateAcksResendOnTheThirdAndSixth) {
    Harness h;
    h.establish();
    h.write(pattern(3000));
    const auto first = h.drain();
    ASSERT_EQ(first.size(), 3u);
    std::vector<int> resent_on;
    for (int i = 1; i <= 6; ++i) {
        if (i == 2) {
            // One carrying data counts too.
            h.data(pattern(5));
            auto out = h.drain();
            ASSERT_FALSE(out.empty());
            if (out.size() == 2) resent_on.push_back(i);
            continue;
        }
        h.ack(h.our_next);
        const auto out = h.drain();
        if (!out.empty()) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].seq, first[0].seq);
            EXPECT_EQ(out[0].payload, first[0].payload);
            resent_on.push_back(i);
        }
    }
    EXPECT_EQ(resent_on, (std::vector<int>{3, 6}));
    // An acknowledgment beyond what was sent changes the window only.
    h.ack(h.our_next + 100000, 0);
    EXPECT_EQ(h.core.snd_una(), h.our_next);
    EXPECT_EQ(h.core.peer_window(), 0u);
    EXPECT_EQ(h.core.in_flight(), 3000u);
}

TEST(TcpCore, TimerResendsTheOldestSegmentEvery300Ms) {
    Harness h;
    h.establish();
    h.write(pattern(2000));
    ASSERT_EQ(h.drain().size(), 2u);
    h.tick(299ms);
    EXPECT_TRUE(h.drain().empty());
    h.tick(1ms);
    auto out = h.drain();
    ASSERT_EQ(out.size(), 1u);  // only the front entry
    EXPECT_EQ(out[0].seq, h.our_next);
    h.ack(h.our_next + 1380);
    out = h.drain();
    ASSERT_EQ(out.size(), 1u);  // the partial acknowledgment resends the next at once
    EXPECT_EQ(out[0].seq, h.our_next + 1380);
    h.tick(299ms);
    EXPECT_TRUE(h.drain().empty());
    h.tick(1ms);
    out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, h.our_next + 1380);
}

// A whole flight was lost (the application drops what lies beyond its window, and with
// nothing kept out of order one hole costs everything after it). Once a resend is taken,
// every acknowledgment short of what was out then resends the next segment at once, not
// one segment per timer interval; new data sent meanwhile waits for its own loss signs.
TEST(TcpCore, ALostFlightIsResentOnEachPartialAck) {
    enum class Trigger { Timer, DuplicateAcks };
    struct Case {
        const char* name;
        Trigger trigger;
    };
    const Case cases[] = {
        {"after the timer's resend", Trigger::Timer},
        {"after a fast retransmit", Trigger::DuplicateAcks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.establish();
        h.write(pattern(5 * 1380));
        const auto flight = h.drain();
        ASSERT_EQ(flight.size(), 5u);
        if (c.trigger == Trigger::Timer) {
            h.tick(300ms);
        } else {
            for (int i = 0; i < 3; ++i) h.ack(h.our_next);
        }
        auto out = h.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, flight[0].seq);
        // Written during the repair: it goes out, but lies beyond the flight.
        h.write(pattern(100, 1));
        ASSERT_EQ(h.drain().size(), 1u);
        for (std::size_t i = 1; i < flight.size(); ++i) {
            h.ack(flight[i].seq);
            out = h.drain();
            ASSERT_EQ(out.size(), 1u) << i;
            EXPECT_EQ(out[0].seq, flight[i].seq);
            EXPECT_EQ(out[0].payload, flight[i].payload);
        }
        // The flight is repaired: acknowledging it resends nothing, nor does a later
        // acknowledgment of part of the new data.
        h.ack(flight.back().seq + 1380);
        EXPECT_TRUE(h.drain().empty());
        h.ack(flight.back().seq + 1380 + 50);
        EXPECT_TRUE(h.drain().empty());
        EXPECT_EQ(h.core.in_flight(), 100u);  // a segment leaves the count only whole
    }
}

TEST(TcpCore, ALostFinIsResentUntilAcknowledged) {
    Harness h;
    h.establish();
    h.take(h.core.on_write_shutdown(h.clock.now()));
    auto out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kTcpFin | kTcpAck);
    EXPECT_EQ(h.core.state(), TcpState::FinWait);
    for (const auto wait : {300ms, 600ms, 1200ms}) {
        h.tick(wait);
        out = h.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, kTcpFin | kTcpAck);
        EXPECT_EQ(out[0].seq, h.our_next);
    }
    h.ack(h.our_next + 1);
    h.tick(300ms);
    EXPECT_TRUE(h.drain().empty());
    // The application's own FIN then closes both ways: a short linger, then the end.
    h.segment(kTcpFin | kTcpAck, h.app_seq, h.our_next + 1, 65535);
    EXPECT_EQ(h.core.state(), TcpState::Lingering);
    h.tick(199ms);
    EXPECT_EQ(h.core.state(), TcpState::Lingering);
    h.tick(1ms);
    EXPECT_EQ(h.core.end(), TcpEnd::Closed);
}

TEST(TcpCore, AfterTheApplicationsFinAcksAndResendsGoOn) {
    Harness h;
    h.establish();
    h.ack(h.our_next, 2760);  // two segments' worth
    h.segment(kTcpFin | kTcpAck, h.app_seq, h.our_next, 2760);
    ASSERT_EQ(h.core.state(), TcpState::CloseWait);
    h.drain();
    // The answer is larger than one window: it keeps flowing on acknowledgments.
    const Bytes answer = pattern(10000);
    h.write(answer);
    h.take(h.core.on_write_shutdown(h.clock.now()));
    Bytes got;
    std::uint32_t acked = h.our_next;
    bool lost_once = false;
    for (int round = 0; round < 50 && h.core.state() != TcpState::Lingering; ++round) {
        auto out = h.drain();
        if (!lost_once && !out.empty()) {
            // The first flight is lost: the timer resends it.
            lost_once = true;
            h.tick(300ms);
            out = h.drain();
            ASSERT_EQ(out.size(), 1u);
        }
        for (const auto& s : out) {
            if (s.seq != acked) continue;
            got.insert(got.end(), s.payload.begin(), s.payload.end());
            acked += static_cast<std::uint32_t>(s.payload.size()) + ((s.flags & kTcpFin) ? 1 : 0);
        }
        h.segment(kTcpAck, h.app_seq + 1, acked, 2760);
    }
    EXPECT_EQ(got, answer);
    EXPECT_EQ(h.core.state(), TcpState::Lingering);
    h.tick(200ms);
    EXPECT_EQ(h.core.end(), TcpEnd::Closed);
}

TEST(TcpCore, ResetAndClosedChannelEndTheConnection) {
    struct Case {
        const char* name;
        bool app_fin_first;
        bool rst;  // else the segment channel closes
        TcpEnd end;
    };
    const Case cases[] = {
        {"RST cuts the application's data off", false, true, TcpEnd::Reset},
        {"closed channel cuts it off", false, false, TcpEnd::Reset},
        {"RST after the application's FIN loses nothing", true, true, TcpEnd::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.establish();
        h.write(pattern(100));
        if (c.app_fin_first) h.segment(kTcpFin | kTcpAck, h.app_seq, h.our_next, 65535);
        h.drain();
        if (c.rst) {
            h.segment(kTcpRst, h.app_seq + (c.app_fin_first ? 1 : 0), 0, 0);  // the next expected number
        } else {
            h.take(h.core.on_segments_closed());
        }
        EXPECT_EQ(h.core.state(), TcpState::Ended);
        EXPECT_EQ(h.core.end(), c.end);
        h.tick(1s);
        h.write(pattern(10));
        EXPECT_TRUE(h.drain().empty());  // no RST back, nothing after the end
    }
}

// Resets and SYNs that another process could send with the connection's addresses and
// ports: only the exact next sequence number ends the connection.
TEST(TcpCore, ResetsAndSynsAreCheckedAgainstTheConnection) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::int64_t offset;  // from the next expected sequence number
        bool ends;
        bool challenge;  // a bare ACK of the next expected number goes back
    };
    const Case cases[] = {
        {"RST at the next expected number", kTcpRst, 0, true, false},
        {"RST with ACK at the next expected number", kTcpRst | kTcpAck, 0, true, false},
        {"RST elsewhere in the window", kTcpRst, 5000, false, true},
        {"RST at the window's last byte", kTcpRst, kTcpReceiveBuffer - 1, false, true},
        {"RST just past the window", kTcpRst, kTcpReceiveBuffer, false, false},
        {"RST far outside the window", kTcpRst, 0x40000000, false, false},
        {"RST just before the window", kTcpRst, -1, false, false},
        {"SYN with another number", kTcpSyn, 0x12345, false, true},
        {"SYN with the first SYN's number", kTcpSyn, -11, false, true},
        {"SYN with ACK", kTcpSyn | kTcpAck, 0, false, true},
        {"SYN with RST", kTcpSyn | kTcpRst, 5000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.establish();
        h.data(pattern(10));
        h.take(h.core.on_read(10));
        h.drain();
        const std::uint32_t next = h.app_seq;
        h.segment(c.flags, next + static_cast<std::uint32_t>(c.offset), h.our_next, 65535, {});
        auto out = h.drain();
        EXPECT_EQ(h.core.ended(), c.ends);
        EXPECT_EQ(h.core.end(), c.ends ? TcpEnd::Reset : TcpEnd::None);
        if (c.challenge) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, kTcpAck);
            EXPECT_EQ(out[0].seq, h.our_next);
            EXPECT_EQ(out[0].ack, next);
        } else {
            EXPECT_TRUE(out.empty());
        }
        if (c.ends) continue;
        // The connection goes on as before.
        h.data(pattern(5));
        EXPECT_EQ(h.delivered.size(), 15u);
    }
}

TEST(TcpCore, DuringTheHandshakeOnlyTheExactResetEndsIt) {
    for (const std::uint32_t offset : {1u, 4096u, 0x40000000u}) {
        SCOPED_TRACE(offset);
        Harness h;
        h.start();
        h.drain();
        h.segment(kTcpRst, h.app_seq + offset, 0, 0);
        EXPECT_EQ(h.core.state(), TcpState::SynReceived);
        h.segment(kTcpRst, h.app_seq, 0, 0);
        EXPECT_EQ(h.core.end(), TcpEnd::Reset);
    }
}

// Runs the clock from one timer to the next up to `limit` later; the time of each packet
// sent (from the start) with the packet.
std::vector<std::pair<base::Nanos, SentSegment>> run_timers(Harness& h, base::Nanos limit) {
    std::vector<std::pair<base::Nanos, SentSegment>> got;
    const auto began = h.clock.now();
    while (h.clock.now() - began < limit && h.core.next_timer() < base::far_future()) {
        h.tick(std::max<base::Nanos>(h.core.next_timer() - h.clock.now(), base::Nanos::zero()));
        for (auto& p : h.drain()) got.emplace_back(h.clock.now() - began, std::move(p));
    }
    return got;
}

// An application that acknowledges nothing: resends back off from 300 ms to 30 s, and
// 60 s after its last segment the connection is given up with an RST it would take.
TEST(TcpCore, ASilentApplicationIsGivenUpAfterBackingOff) {
    Harness h;
    h.establish();
    h.clock.advance(std::chrono::minutes(5));  // idle for long: the wait starts with the data
    h.write(pattern(2000));
    ASSERT_EQ(h.drain().size(), 2u);
    const auto sent = run_timers(h, std::chrono::minutes(3));
    std::vector<base::Nanos> resends;
    for (const auto& [at, seg] : sent)
        if (seg.flags == kTcpAck) resends.push_back(at);
    const std::vector<base::Nanos> expected = {300ms, 900ms, 2100ms, 4500ms, 9300ms, 18900ms, 38100ms};
    EXPECT_EQ(resends, expected);
    ASSERT_FALSE(sent.empty());
    const auto& [reset_at, reset] = sent.back();
    EXPECT_EQ(reset_at, 60s);
    EXPECT_EQ(reset.flags, kTcpRst | kTcpAck);
    EXPECT_EQ(reset.seq, h.our_next + 2000);
    EXPECT_EQ(h.core.end(), TcpEnd::GaveUp);
    EXPECT_EQ(h.core.in_flight(), 0u);
    EXPECT_EQ(h.core.unsent(), 0u);
    // A short wait for a challenge ACK, then the end; nothing else is sent.
    EXPECT_EQ(h.core.state(), TcpState::Ended);
    h.write(pattern(10));
    h.ack(h.our_next);
    h.tick(10s);
    EXPECT_TRUE(h.drain().empty());
}

// A reader that stops reading shuts its window but answers every resend: it is kept for
// as long as it answers, and the resends never wait more than 30 s. Any segment, a
// duplicate ACK too, restarts the 60 s.
TEST(TcpCore, APausedReaderThatAnswersIsKept) {
    Harness h;
    h.establish();
    h.write(pattern(4000));
    h.drain();
    h.ack(h.our_next + 1380, 0);  // one segment taken, then the window shuts
    h.drain();
    base::Nanos longest{};
    auto last = h.clock.now();
    for (int i = 0; i < 40; ++i) {
        h.tick(std::max<base::Nanos>(h.core.next_timer() - h.clock.now(), base::Nanos::zero()));
        const auto out = h.drain();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, kTcpAck);  // a resend, not an RST
        longest = std::max<base::Nanos>(longest, h.clock.now() - last);
        last = h.clock.now();
        h.ack(h.our_next + 1380, 0);  // the same, with no room
        h.drain();
    }
    EXPECT_GT(h.clock.now() - base::FakeClock().now(), std::chrono::minutes(10));
    EXPECT_EQ(longest, 30s);
    EXPECT_EQ(h.core.end(), TcpEnd::None);
    // The reader goes on and takes the rest.
    h.ack(h.our_next + 4000, 65535);
    EXPECT_EQ(h.core.in_flight(), 0u);
    EXPECT_EQ(h.core.end(), TcpEnd::None);

    // Silent from a duplicate ACK at 50 s on: given up 60 s after it, not 60 s after the data.
    Harness g;
    g.establish();
    g.write(pattern(100));
    g.drain();
    g.clock.advance(50s);
    g.ack(g.our_next);
    g.drain();
    const auto sent = run_timers(g, std::chrono::minutes(3));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().second.flags, kTcpRst | kTcpAck);
    EXPECT_EQ(sent.back().first, 60s);
}

// The relay's abort: RST at once, what waits is dropped; an application whose next
// expected number differs (it missed a segment) challenges it and gets the RST it names.
TEST(TcpCore, AnAbortSendsRstAndAnswersAChallenge) {
    Harness h;
    h.establish();
    h.write(pattern(3000));
    ASSERT_EQ(h.drain().size(), 3u);
    h.take(h.core.on_abort(h.clock.now()));
    auto out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kTcpRst | kTcpAck);
    EXPECT_EQ(out[0].seq, h.our_next + 3000);
    EXPECT_EQ(h.core.end(), TcpEnd::Reset);
    EXPECT_EQ(h.core.in_flight(), 0u);
    EXPECT_FALSE(h.core.open());
    h.ack(h.our_next + 1380);  // the challenge: it has only the first segment
    out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kTcpRst | kTcpAck);
    EXPECT_EQ(out[0].seq, h.our_next + 1380);
    h.take(h.core.on_abort(h.clock.now()));  // a second abort changes nothing
    h.write(pattern(10));
    EXPECT_TRUE(h.drain().empty());
    h.tick(200ms);
    EXPECT_TRUE(h.core.ended());
    h.ack(h.our_next + 1380);
    EXPECT_TRUE(h.drain().empty());
}

TEST(TcpCore, AFullReceiveBufferAdvertisesZeroAndReadingReopensIt) {
    for (const std::uint8_t shift : {0, 4}) {
        SCOPED_TRACE(int{shift});
        Harness h(test_params(1380, shift));
        h.establish();
        const std::size_t seg = 65536;
        for (std::size_t i = 0; i < kTcpReceiveBuffer / seg; ++i) h.data(pattern(seg));
        EXPECT_EQ(h.delivered.size(), kTcpReceiveBuffer);
        auto out = h.drain();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().window, 0);
        EXPECT_EQ(out.back().ack, h.app_seq);
        // A probe beyond the window is not taken: the same ACK, window 0.
        h.segment(kTcpAck, h.app_seq, h.our_next, 65535, pattern(10));
        out = h.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, h.app_seq);
        EXPECT_EQ(out[0].window, 0);
        // Reading less than a segment's worth says nothing; reading more sends the update
        // with no segment from the application.
        h.take(h.core.on_read(1000));
        EXPECT_TRUE(h.drain().empty());
        h.take(h.core.on_read(100000));
        out = h.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, kTcpAck);
        EXPECT_EQ(out[0].ack, h.app_seq);
        EXPECT_EQ(out[0].window, std::min<std::size_t>(101000u >> shift, 65535));
        // Once a full window was advertised, reads say nothing more.
        h.take(h.core.on_read(100000));
        EXPECT_TRUE(h.drain().empty());
    }
}

TEST(TcpCore, AGoneReaderStillGetsItsBytesAcknowledged) {
    Harness h;
    h.establish();
    h.take(h.core.on_reader_gone());
    for (int i = 0; i < 20; ++i) h.data(pattern(65536));
    const auto out = h.drain();
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out.back().ack, h.app_seq);
    EXPECT_EQ(out.back().window, 65535);
    EXPECT_TRUE(h.delivered.empty());
}

TEST(TcpCore, WritesBeforeTheHandshakeGoOutOnceEstablished) {
    Harness h;
    h.start();
    h.drain();
    h.write(pattern(100));
    h.take(h.core.on_write_shutdown(h.clock.now()));
    EXPECT_TRUE(h.drain().empty());
    h.ack(h.our_next);
    const auto out = h.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload, pattern(100));
    EXPECT_EQ(out[1].flags, kTcpFin | kTcpAck);
    EXPECT_EQ(out[1].seq, h.our_next + 100);
    // An empty write sends nothing.
    Harness e;
    e.establish();
    e.write({});
    EXPECT_TRUE(e.drain().empty());
}

}  // namespace
}  // namespace tun_win
