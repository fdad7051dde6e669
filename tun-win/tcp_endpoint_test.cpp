// The endpoint task and its stream on the runtime, with a scripted application on the
// far side of the segment and packet channels.

#include "tun-win/tcp_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "rt/testing/helpers.hpp"
#include "tun-win/testing/tcp_app.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeTcpApp;
using testing::pattern;

using ReadResult = std::expected<std::size_t, base::IoError>;
using WriteResult = std::expected<void, base::IoError>;

class TcpEndpointTest : public ::testing::Test {
protected:
    ReadResult read(TunTcpStream& s, std::size_t n, Bytes* into = nullptr) {
        Bytes buf(n);
        auto r = rt.block_on(s.poll_read(buf));
        if (r && into) into->insert(into->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        return r;
    }
    WriteResult write(TunTcpStream& s, const Bytes& b) {
        auto r = rt.block_on(rt::with_deadline(s.write(b), rt::deadline_after(5s)));
        EXPECT_TRUE(r.has_value()) << "the write was held";
        return r ? *r : WriteResult{};
    }

    rt::Runtime rt{2};
};

TEST_F(TcpEndpointTest, CarriesBytesBothWaysAndClosesWithFins) {
    FakeTcpApp app(rt);
    EXPECT_EQ(app.stream().source(), testing::kTestApp);
    EXPECT_EQ(app.stream().destination(), testing::kTestRemote);
    // Written before the handshake completes: sent once it does.
    ASSERT_TRUE(write(app.stream(), pattern(2000, 1)));
    auto syn_ack = app.handshake();
    ASSERT_TRUE(syn_ack);
    EXPECT_EQ(syn_ack->flags, kTcpSyn | kTcpAck);
    auto a = app.next();
    auto b = app.next();
    ASSERT_TRUE(a && b);
    Bytes sent = a->payload;
    sent.insert(sent.end(), b->payload.begin(), b->payload.end());
    EXPECT_EQ(sent, pattern(2000, 1));
    app.our_next += 2000;
    app.ack();

    // The application's bytes, read in small pieces across chunk boundaries.
    app.data(pattern(300, 2));
    app.data(pattern(200, 3), 65535, kTcpFin);
    Bytes got;
    while (got.size() < 500) {
        auto r = read(app.stream(), 64, &got);
        ASSERT_TRUE(r && *r > 0);
    }
    Bytes want = pattern(300, 2);
    const Bytes second = pattern(200, 3);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
    auto end = read(app.stream(), 64);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);  // the application's FIN

    app.stream().shutdown();
    std::optional<testing::SentSegment> fin;
    while (auto s = app.next()) {
        if (s->flags & kTcpFin) {
            fin = s;
            break;
        }
    }
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->seq, app.our_next);
    EXPECT_EQ(fin->ack, app.app_seq + 1);
    app.app_seq += 1;
    app.our_next += 1;
    app.ack();
    ASSERT_TRUE(app.ended_within(5s));  // after the linger
    auto late = rt.block_on(app.stream().write(pattern(1)));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), base::IoErrorKind::BrokenPipe);
}

// Bytes given away to the stream go out as they are, in order with copied writes, and
// count toward the write queue like them.
TEST_F(TcpEndpointTest, OwnedWritesAreSentInOrderWithCopiedOnes) {
    FakeTcpApp app(rt);
    app.handshake();
    ASSERT_TRUE(write(app.stream(), pattern(700, 1)));
    auto owned = rt.block_on(rt::with_deadline(app.stream().write_owned(pattern(900, 2)), rt::deadline_after(5s)));
    ASSERT_TRUE(owned);
    Bytes expected = pattern(700, 1);
    const Bytes second = pattern(900, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    Bytes got;
    while (got.size() < expected.size()) {
        auto s = app.next();
        ASSERT_TRUE(s);
        got.insert(got.end(), s->payload.begin(), s->payload.end());
    }
    EXPECT_EQ(got, expected);
}

TEST_F(TcpEndpointTest, AnAbortedConnectionResetsReadsAndBreaksWrites) {
    enum class How { Rst, ChannelClosed, HandshakeTimedOut };
    struct Case {
        const char* name;
        How how;
        bool read_reset;  // else a plain end of data
    };
    const Case cases[] = {
        {"RST", How::Rst, true},
        {"closed segment channel", How::ChannelClosed, true},
        {"handshake timed out", How::HandshakeTimedOut, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpTiming t;
        t.handshake_wait = 100ms;
        FakeTcpApp app(rt, testing::test_params(), t);
        if (c.how != How::HandshakeTimedOut) {
            app.handshake();
            app.data(pattern(10));  // delivered but never read: the read fails all the same
            ASSERT_TRUE(app.next());
        }
        if (c.how == How::Rst) app.send(kTcpRst, app.app_seq, 0, 0);
        if (c.how == How::ChannelClosed) app.close_segments();
        ASSERT_TRUE(app.ended_within(5s));
        auto r = read(app.stream(), 64);
        if (c.read_reset) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), base::IoErrorKind::ConnectionReset);
            EXPECT_TRUE(base::is_quiet_disconnect(r.error().kind()));
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, 0u);
        }
        auto w = rt.block_on(app.stream().write(pattern(10)));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind(), base::IoErrorKind::BrokenPipe);
    }
}

// Writes 32 KiB chunks from a task of its own until one fails; counts what went in.
struct Writer {
    std::atomic<std::size_t> written{0};
    std::atomic<bool> failed{false};
    std::atomic<int> error_kind{-1};

    static rt::Task<void> run(std::shared_ptr<Writer> w, TunTcpStream& s) {
        const Bytes chunk = pattern(32768);
        for (;;) {
            auto r = co_await s.write(chunk);
            if (!r) {
                w->error_kind = static_cast<int>(r.error().kind());
                w->failed = true;
                co_return;
            }
            w->written += chunk.size();
        }
    }

    // Waits until the count has stood still for `still`.
    std::size_t settle(base::Nanos still = 300ms) {
        std::size_t last = written.load();
        auto since = base::MonoClock::now();
        while (base::MonoClock::now() - since < still) {
            std::this_thread::sleep_for(10ms);
            if (written.load() != last) {
                last = written.load();
                since = base::MonoClock::now();
            }
        }
        return last;
    }
};

TEST_F(TcpEndpointTest, AWriterHeldAtTheQueueLimitResumesWhenTheWindowOpens) {
    FakeTcpApp app(rt);
    app.handshake(0);
    app.ack(0);  // the application's window is shut
    auto w = std::make_shared<Writer>();
    rt::spawn(rt.executor(), Writer::run(w, app.stream()));
    const std::size_t held = w->settle();
    EXPECT_GE(held, kTcpWriteQueueLimit);
    EXPECT_LE(held, kTcpWriteQueueLimit + 32768 + 1380);
    EXPECT_FALSE(w->failed);

    // Reads go on meanwhile.
    app.data(pattern(10, 9), 0);
    Bytes got;
    ASSERT_TRUE(read(app.stream(), 64, &got));
    EXPECT_EQ(got, pattern(10, 9));

    // The window opens and the application acknowledges what arrives: the writer goes on.
    app.ack(65535);
    std::uint32_t acked = app.our_next;
    const auto until = base::MonoClock::now() + 20s;
    while (w->written.load() < held + 1024 * 1024 && base::MonoClock::now() < until) {
        auto s = app.next(1s);
        if (!s) continue;
        if (s->payload.empty()) continue;
        acked = s->seq + static_cast<std::uint32_t>(s->payload.size());
        app.send(kTcpAck, app.app_seq, acked, 65535);
    }
    EXPECT_GE(w->written.load(), held + 1024 * 1024);
    app.send(kTcpRst, app.app_seq, 0, 0);
    EXPECT_TRUE(rt.block_on(rt::testing::eventually([&] { return w->failed.load(); })));
}

TEST_F(TcpEndpointTest, AHeldWriteEndsOnResetOrCancellation) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "application reset" : "cancelled");
        FakeTcpApp app(rt);
        app.handshake(0);
        app.ack(0);
        auto w = std::make_shared<Writer>();
        rt::spawn(rt.executor(), Writer::run(w, app.stream()));
        w->settle();
        if (reset) {
            app.send(kTcpRst, app.app_seq, 0, 0);
            ASSERT_TRUE(rt.block_on(rt::testing::eventually([&] { return w->failed.load(); })));
            EXPECT_EQ(w->error_kind.load(), static_cast<int>(base::IoErrorKind::BrokenPipe));
        } else {
            const Bytes chunk = pattern(32768);  // no more room than the held writer found
            auto r = rt.block_on(rt::with_deadline(app.stream().write(chunk), rt::deadline_after(50ms)));
            EXPECT_FALSE(r.has_value());  // held, then cancelled at its deadline
            EXPECT_FALSE(w->failed);
            app.send(kTcpRst, app.app_seq, 0, 0);
            ASSERT_TRUE(rt.block_on(rt::testing::eventually([&] { return w->failed.load(); })));
        }
    }
}

TEST_F(TcpEndpointTest, DrainingAFullReceiveBufferSendsTheWindowUpdate) {
    FakeTcpApp app(rt);
    app.handshake();
    for (std::size_t i = 0; i < kTcpReceiveBuffer / 65536; ++i) app.data(pattern(65536));
    std::optional<testing::SentSegment> last;
    for (std::size_t i = 0; i < kTcpReceiveBuffer / 65536; ++i) last = app.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->window, 0);
    Bytes got;
    while (got.size() < kTcpReceiveBuffer) ASSERT_TRUE(read(app.stream(), 32768, &got));
    auto update = app.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->flags, kTcpAck);
    EXPECT_EQ(update->ack, app.app_seq);
    EXPECT_GE(update->window, 1380);
}

TEST_F(TcpEndpointTest, DroppingTheStreamSendsFinAndLaterDataIsStillAcknowledged) {
    FakeTcpApp app(rt);
    app.handshake();
    app.take_stream().reset();
    auto fin = app.next();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->flags, kTcpFin | kTcpAck);
    app.our_next += 1;
    app.data(pattern(100));
    auto ack = app.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->flags, kTcpAck);
    EXPECT_EQ(ack->ack, app.app_seq);
    EXPECT_FALSE(app.ended());
}

TEST_F(TcpEndpointTest, TheHandshakeIsAwaitedAndItsOutcomeTold) {
    enum class How { Ack, Rst, ChannelClosed, TimedOut };
    struct Case {
        const char* name;
        How how;
        bool completed;
    };
    const Case cases[] = {
        {"acknowledged", How::Ack, true},
        {"reset", How::Rst, false},
        {"replaced by a new SYN (channel closed)", How::ChannelClosed, false},
        {"never acknowledged", How::TimedOut, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpTiming t;
        t.handshake_wait = 300ms;
        FakeTcpApp app(rt, testing::test_params(), t);
        auto outcome = std::make_shared<std::atomic<int>>(-1);
        rt::spawn(rt.executor(), [](TunTcpStream& s, std::shared_ptr<std::atomic<int>> o) -> rt::Task<void> {
            *o = (co_await s.handshake()) ? 1 : 0;
        }(app.stream(), outcome));
        ASSERT_TRUE(app.next());  // the SYN-ACK
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(outcome->load(), -1) << "told before the application answered";
        if (c.how == How::Ack) app.ack();
        if (c.how == How::Rst) app.send(kTcpRst, app.app_seq, 0, 0);
        if (c.how == How::ChannelClosed) app.close_segments();
        ASSERT_TRUE(rt.block_on(rt::testing::eventually([&] { return outcome->load() != -1; })));
        EXPECT_EQ(outcome->load(), c.completed ? 1 : 0);
        // Asked again, the same answer at once.
        EXPECT_EQ(rt.block_on(app.stream().handshake()), c.completed);
    }
}

// The relay's abort of a download: RST to the application at once (not after what waits
// in the queue), the held writer fails, the endpoint ends and sends nothing more.
TEST_F(TcpEndpointTest, AnAbortResetsTheApplicationAndEndsTheEndpoint) {
    for (const bool after_fin : {false, true}) {
        SCOPED_TRACE(after_fin ? "after our FIN" : "with a held writer");
        FakeTcpApp app(rt);
        app.handshake(0);
        app.ack(0);
        auto w = std::make_shared<Writer>();
        if (after_fin) {
            app.stream().shutdown();
            auto fin = app.next();
            ASSERT_TRUE(fin);
            EXPECT_EQ(fin->flags, kTcpFin | kTcpAck);
        } else {
            rt::spawn(rt.executor(), Writer::run(w, app.stream()));
            w->settle();
            while (app.next(100ms)) {
            }
        }
        app.stream().abort();
        auto rst = app.next();
        ASSERT_TRUE(rst);
        EXPECT_EQ(rst->flags, kTcpRst | kTcpAck);
        EXPECT_EQ(rst->ack, app.app_seq);
        ASSERT_TRUE(app.ended_within(5s));
        EXPECT_TRUE(app.quiet_for(300ms));
        if (!after_fin) {
            ASSERT_TRUE(rt.block_on(rt::testing::eventually([&] { return w->failed.load(); })));
        }
        auto r = read(app.stream(), 64);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), base::IoErrorKind::ConnectionReset);
    }
}

// Short bounds: resends from 50 ms doubling to 200 ms, given up after `give_up` of silence.
TcpTiming short_bounds(base::Nanos give_up) {
    TcpTiming t;
    t.resend_after = 50ms;
    t.resend_cap = 200ms;
    t.give_up_after = give_up;
    t.tick = 50ms;
    return t;
}

// An application that takes a download and acknowledges nothing more: within the bound
// the connection is given up with an RST, the writer and the reader see a time-out, what
// waited is freed with the endpoint, and nothing is sent after the RST.
TEST_F(TcpEndpointTest, ASilentApplicationIsGivenUpWithinTheBound) {
    FakeTcpApp app(rt, testing::test_params(), short_bounds(1s));
    app.handshake();
    const auto silent_from = base::MonoClock::now();
    auto w = std::make_shared<Writer>();
    rt::spawn(rt.executor(), Writer::run(w, app.stream()));
    std::optional<testing::SentSegment> rst;
    int resends = 0;
    std::set<std::uint32_t> seqs;
    while (auto s = app.next(5s)) {
        if (s->flags & kTcpRst) {
            rst = s;
            break;
        }
        if (!seqs.insert(s->seq).second) ++resends;
    }
    const auto took = base::MonoClock::now() - silent_from;
    ASSERT_TRUE(rst);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);  // about 1 s
    EXPECT_GE(resends, 3);
    EXPECT_LE(resends, 9);  // 50, 100, 200, 200, 200 ms...: backed off, not every tick
    ASSERT_TRUE(app.ended_within(5s));
    ASSERT_TRUE(rt.block_on(rt::testing::eventually([&] { return w->failed.load(); })));
    EXPECT_EQ(w->error_kind.load(), static_cast<int>(base::IoErrorKind::TimedOut));
    auto r = read(app.stream(), 64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::TimedOut);
    EXPECT_TRUE(app.quiet_for(1500ms));
}

// A reader that shuts its window but answers each resend is kept well past the bound, and
// goes on once it reads again.
TEST_F(TcpEndpointTest, APausedReaderThatAnswersIsKept) {
    // A bound the answers beat even on a loaded machine; kept for twice its length.
    FakeTcpApp app(rt, testing::test_params(), short_bounds(2500ms));
    app.handshake(0);
    app.ack(0);
    auto w = std::make_shared<Writer>();
    rt::spawn(rt.executor(), Writer::run(w, app.stream()));
    const auto until = base::MonoClock::now() + 5s;
    while (base::MonoClock::now() < until) {
        auto s = app.next(500ms);
        if (!s) continue;
        ASSERT_FALSE(s->flags & kTcpRst) << "a reader that answers was given up";
        app.ack(0);
    }
    EXPECT_FALSE(app.ended());
    EXPECT_FALSE(w->failed);
    const std::size_t before = w->written.load();
    app.ack(65535);
    const auto deadline = base::MonoClock::now() + 20s;
    while (w->written.load() < before + 1024 * 1024 && base::MonoClock::now() < deadline) {
        auto s = app.next(1s);
        if (!s || s->payload.empty()) continue;
        app.send(kTcpAck, app.app_seq, s->seq + static_cast<std::uint32_t>(s->payload.size()), 65535);
    }
    EXPECT_GE(w->written.load(), before + 1024 * 1024);
    app.send(kTcpRst, app.app_seq, 0, 0);
    ASSERT_TRUE(app.ended_within(5s));
}

}  // namespace
}  // namespace tun_win
