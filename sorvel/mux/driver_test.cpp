// The connection driver against a fake server: how incoming frames reach streams, what
// is refused, heartbeats, the byte and queue limits (and that writing goes on while
// reading waits), the end of a connection, and resets owed by streams dropped while the
// frame queue was full.

#include "sorvel/mux/driver.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rt/task_set.hpp"
#include "rt/testing/helpers.hpp"

#include "sorvel/mux/testing/fixture.hpp"

namespace sorvel::mux {
namespace {

using namespace std::chrono_literals;
using transport::MuxError;
using transport::MuxFrame;
using transport::kFlagData;
using transport::kFlagFin;
using transport::kFlagRst;
using transport::kFlagSyn;
using transport::kMaxRecordPayload;
using testing::Bytes;
using testing::MuxFixture;
using testing::frame;
using testing::is_heartbeat;
using testing::make_pipe;
using testing::pattern;
using testing::record_of;
using testing::text;

class MuxDriverTest : public MuxFixture {};

StreamEvent data_event(Bytes b) { return StreamEvent::make_data(std::move(b)); }

TEST_F(MuxDriverTest, IncomingFramesBecomeEventsByTheirFlags) {
    struct Case {
        const char* name;
        std::vector<MuxFrame> frames;      // for stream 1
        std::vector<StreamEvent> events;   // what stream 1 then receives before the marker
        bool stays_in_table;
    };
    const std::vector<Case> cases = {
        {"data", {frame(1, kFlagData, text("abc"))}, {data_event(text("abc"))}, true},
        {"data with fin", {frame(1, kFlagData | kFlagFin, text("x"))}, {data_event(text("x")), StreamEvent::fin()}, true},
        {"fin twice", {frame(1, kFlagFin), frame(1, kFlagFin)}, {StreamEvent::fin(), StreamEvent::fin()}, true},
        {"empty data", {frame(1, kFlagData)}, {data_event({})}, true},
        {"no flags", {frame(1, 0, text("ignored"))}, {}, true},
        {"rst with data and fin", {frame(1, kFlagRst | kFlagData | kFlagFin, text("q"))}, {StreamEvent::rst()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        run([&]() -> rt::Task<void> {
            auto s = co_await open();
            auto marker = co_await open();
            for (const auto& f : c.frames) peer().send(f);
            peer().send(frame(3, kFlagData, text("marker")));
            auto m = co_await recv_within(marker);
            MUX_CO_ASSERT_TRUE(m);  // every frame before it has been handled
            for (const auto& want : c.events) {
                auto got = co_await recv_within(s);
                MUX_CO_ASSERT_TRUE(got);
                EXPECT_EQ(*got, want);
            }
            if (c.stays_in_table) {
                EXPECT_FALSE(co_await gets_event_within(s, 50ms));
                EXPECT_EQ(d().live_streams(), 2u);
            } else {
                EXPECT_EQ(co_await recv_within(s), std::nullopt);  // the queue has ended
                EXPECT_EQ(d().live_streams(), 1u);
            }
        }());
        d_.reset();
        peer_.reset();
    }
}

// Padding after a frame means nothing, whatever its length; the frame that follows is read
// from the right place.
TEST_F(MuxDriverTest, PaddingIsSkippedWhateverItsLength) {
    const auto padded = [](const MuxFrame& f, std::size_t pad) {
        Bytes r = record_of(f);
        r[2] = static_cast<std::uint8_t>(pad);
        r[3] = static_cast<std::uint8_t>(pad >> 8);
        r.insert(r.end(), pad, 0xee);
        return r;
    };
    start();
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        peer().send_raw(padded(frame(1, kFlagData, text("one")), 1));
        peer().send_raw(padded(frame(1, kFlagData, pattern(40000, 7)), 65535 - 40009));
        peer().send_raw(padded(frame(1, kFlagFin), 9000));
        peer().send(frame(1, kFlagData, text("after")));
        for (const auto& want : {data_event(text("one")), data_event(pattern(40000, 7)), StreamEvent::fin(),
                                 data_event(text("after"))}) {
            auto got = co_await recv_within(s);
            MUX_CO_ASSERT_TRUE(got);
            EXPECT_EQ(*got, want);
        }
    }());
}

TEST_F(MuxDriverTest, ServerSynsAreRefusedAndUnknownIdsIgnored) {
    start(8);
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        peer().send(frame(7, kFlagData, text("nobody")));    // never opened: no answer
        peer().send(frame(2, kFlagSyn, text("open req")));   // refused with RST
        peer().send(frame(1, kFlagSyn | kFlagData, text("dup")));  // our own id: dropped silently
        peer().send(frame(1, kFlagData, text("marker")));
        auto ev = co_await recv_within(s);
        MUX_CO_ASSERT_TRUE(ev);
        EXPECT_EQ(ev->data, text("marker"));  // the stream is untouched by the SYN on its id
        EXPECT_EQ(d().live_streams(), 1u);     // refused streams are never counted
        auto next = co_await open();
        EXPECT_EQ(next.stream_id(), 3u);
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(2, kFlagRst));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn));
        EXPECT_FALSE(co_await peer().quiet_for(100ms));
    }());
}

TEST_F(MuxDriverTest, HeartbeatRecordsComeOnTheirPeriodAndNotBefore) {
    MuxTiming timing;
    timing.heartbeat_every = 300ms;
    pipe_ = make_pipe();
    const auto t0 = base::MonoClock::now();
    d_.emplace(new_mux_dispatcher(rt_.executor(), pipe_.client_end(), 8, timing));
    const Bytes heartbeat_record = {0x09, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0};
    const auto until = t0 + 10s;
    while (pipe_.to_server->buffered() < 2 * heartbeat_record.size() && base::MonoClock::now() < until)
        std::this_thread::sleep_for(5ms);
    std::lock_guard lk(pipe_.to_server->mu);
    Bytes twice = heartbeat_record;
    twice.insert(twice.end(), heartbeat_record.begin(), heartbeat_record.end());
    EXPECT_EQ(Bytes(pipe_.to_server->data.begin(), pipe_.to_server->data.end()), twice);
    const auto& at = pipe_.to_server->write_times;
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[0] - t0, 300ms);
    EXPECT_GE(at[1] - at[0], 250ms);
}

TEST_F(MuxDriverTest, HeartbeatsGoOnWhileFramesFlow) {
    MuxTiming timing;
    timing.heartbeat_every = 50ms;
    start(8, timing);
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        std::size_t beats = 0;
        const auto t0 = base::MonoClock::now();
        while (beats < 5 && base::MonoClock::now() - t0 < 10s) {
            EXPECT_TRUE(co_await mux_stream_send(s, text("tick")));
            auto g = co_await peer().next_got(2s, true);
            if (!g) break;
            if (is_heartbeat(g->frame)) ++beats;
            co_await rt::sleep(5ms);
        }
        EXPECT_EQ(beats, 5u);
        // Five beats take at least four periods: late ticks never come in a burst.
        EXPECT_GE(base::MonoClock::now() - t0, 4 * 50ms);
    }());
}

// A consumer that stops reading stops all reading on its connection once its queue or
// its byte limit is full; the client's own frames and heartbeats keep going out; reading
// resumes when the consumer reads, or drops the stream (its waiting payload is dropped).
TEST_F(MuxDriverTest, FullStreamPausesReadingButNotWriting) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t frame_size;
        bool drop_instead_of_read;
        std::uint64_t held;  // bytes counted while the driver waits
    };
    // Waiting for room in the queue, the last payload is already counted; over the byte
    // limit it is not.
    const std::vector<Case> cases = {
        {"queue full, read", kMuxStreamQueue + 1, 1, false, kMuxStreamQueue + 1},
        {"queue full, drop", kMuxStreamQueue + 1, 1, true, kMuxStreamQueue + 1},
        {"1 MiB full, read", 17, kMaxRecordPayload, false, 16 * kMaxRecordPayload},
        {"1 MiB full, drop", 17, kMaxRecordPayload, true, 16 * kMaxRecordPayload},
    };
    MuxTiming timing;
    timing.heartbeat_every = 20ms;
    // A delivery held by the byte limit goes on as soon as its consumer reads or drops the
    // stream, not when a timer says so.
    timing.reserve_retry = 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(8, timing);
        run([&]() -> rt::Task<void> {
            std::optional<MuxStream> slow(co_await open());
            auto other = co_await open();
            for (std::size_t i = 0; i < c.frames; ++i)
                peer().send(frame(1, kFlagData, pattern(c.frame_size, static_cast<std::uint8_t>(i))));
            peer().send(frame(3, kFlagData, text("behind")));

            EXPECT_TRUE(co_await rt::testing::eventually([&] { return slow->buffered() == c.held; }, 20s));
            EXPECT_FALSE(co_await gets_event_within(other, 100ms));
            EXPECT_EQ(slow->buffered(), c.held);
            EXPECT_EQ(d().buffered_bytes(), c.held);
            // Writing goes on while reading waits.
            EXPECT_TRUE(co_await mux_stream_send(other, text("up")));
            EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
            EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn));
            EXPECT_EQ(co_await peer().next(), frame(3, kFlagData, text("up")));
            const auto beats = peer().heartbeats();
            EXPECT_TRUE(co_await rt::testing::eventually([&] { return peer().heartbeats() > beats + 2; }));

            if (c.drop_instead_of_read) {
                slow.reset();
                auto ev = co_await recv_within(other);
                MUX_CO_ASSERT_TRUE(ev);
                EXPECT_EQ(ev->data, text("behind"));
                EXPECT_EQ(d().buffered_bytes(), 0u);
            } else {
                auto first = co_await recv_within(*slow);
                MUX_CO_ASSERT_TRUE(first);
                auto ev = co_await recv_within(other);
                MUX_CO_ASSERT_TRUE(ev);
                EXPECT_EQ(ev->data, text("behind"));
                for (std::size_t i = 1; i < c.frames; ++i) {
                    auto got = co_await recv_within(*slow);
                    MUX_CO_ASSERT_TRUE(got);
                    EXPECT_EQ(got->data, pattern(c.frame_size, static_cast<std::uint8_t>(i)));
                }
                EXPECT_EQ(d().buffered_bytes(), 0u);
            }
        }());
        d_.reset();
        peer_.reset();
    }
}

TEST_F(MuxDriverTest, ConnectionByteLimitHoldsDeliveryUntilAnyConsumerReads) {
    // The held delivery goes on when a consumer reads, not when a timer says so.
    MuxTiming timing;
    timing.reserve_retry = 1h;
    start(32, timing);
    run([&]() -> rt::Task<void> {
        std::vector<MuxStream> full;
        for (int i = 0; i < 16; ++i) full.push_back(co_await open());
        auto last = co_await open();
        for (std::uint32_t id = 1; id <= 31; id += 2)
            for (int k = 0; k < 16; ++k) peer().send(frame(id, kFlagData, Bytes(kMaxRecordPayload, 1)));
        peer().send(frame(33, kFlagData, pattern(kMaxRecordPayload, 4)));

        // 16 * 16 * 65526 bytes are held; one more frame would pass 16 MiB.
        EXPECT_TRUE(co_await rt::testing::eventually(
            [&] { return d().buffered_bytes() == 16u * 16u * kMaxRecordPayload; }, 30s));
        EXPECT_FALSE(co_await gets_event_within(last, 200ms));
        EXPECT_EQ(d().buffered_bytes(), 16u * 16u * kMaxRecordPayload);
        auto taken = co_await recv_within(full[5]);
        MUX_CO_ASSERT_TRUE(taken);
        auto ev = co_await recv_within(last);
        MUX_CO_ASSERT_TRUE(ev);
        EXPECT_EQ(ev->data, pattern(kMaxRecordPayload, 4));
    }());
}

// ---- no stream stops the others ----------------------------------------------------

// Resets the driver reported through its hook.
struct StallLog {
    std::mutex mu;
    std::vector<std::uint32_t> ids;
    MuxHooks hooks() {
        MuxHooks h;
        h.stalled_reset = [this](std::uint32_t id, base::Nanos) {
            std::lock_guard lk(mu);
            ids.push_back(id);
        };
        return h;
    }
    std::vector<std::uint32_t> snapshot() {
        std::lock_guard lk(mu);
        return ids;
    }
};

// Everything a stream receives until its queue ends (within `limit` per event).
rt::Task<std::vector<StreamEvent>> drain(MuxStream& s, base::Nanos limit = 5s) {
    std::vector<StreamEvent> out;
    for (;;) {
        auto r = co_await rt::with_deadline(mux_stream_recv(s), rt::deadline_after(limit));
        if (!r || !*r) co_return out;
        out.push_back(std::move(**r));
    }
}

// One stream whose consumer never reads, and eight small fetches on the same connection
// whose answers the server sends after the big one: the fetches complete once the stuck
// stream has held them up for the limit; it is reset (RST to the server), and its consumer
// still gets every event queued before the reset, then Rst.
TEST_F(MuxDriverTest, AStreamThatStopsReadingIsResetWhenOthersWaitBehindIt) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t frame_size;
        std::size_t queued;  // events the stuck stream holds when it is reset
    };
    const std::vector<Case> cases = {
        {"queue full", 3 * kMuxStreamQueue, 1, kMuxStreamQueue},
        {"1 MiB full", 40, kMaxRecordPayload, 16},
    };
    MuxTiming timing;
    timing.stalled_reader_limit = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallLog log;
        start(16, timing, 256 * 1024, log.hooks());
        run([&]() -> rt::Task<void> {
            auto stuck = co_await open();
            std::vector<MuxStream> fetches;
            for (int i = 0; i < 8; ++i) fetches.push_back(co_await open());
            // The hold cannot begin before the first frame is sent; the driver may already
            // be held while the rest are still being sent.
            const auto t0 = base::MonoClock::now();
            for (std::size_t i = 0; i < c.frames; ++i)
                peer().send(frame(1, kFlagData, pattern(c.frame_size, static_cast<std::uint8_t>(i))));
            for (std::uint32_t i = 0; i < 8; ++i)
                peer().send(frame(3 + 2 * i, kFlagData | kFlagFin, text("answer " + std::to_string(i))));

            for (std::uint32_t i = 0; i < 8; ++i) {
                EXPECT_EQ(co_await recv_within(fetches[i], 10s), data_event(text("answer " + std::to_string(i))));
                EXPECT_EQ(co_await recv_within(fetches[i]), StreamEvent::fin());
            }
            EXPECT_GE(base::MonoClock::now() - t0, 250ms);  // not before the limit
            EXPECT_EQ(log.snapshot(), std::vector<std::uint32_t>{1});
            EXPECT_EQ(d().live_streams(), 8u);  // the stuck stream's slot is free

            auto got = co_await drain(stuck);
            MUX_CO_ASSERT_TRUE(got.size() == c.queued + 1);
            for (std::size_t i = 0; i < c.queued; ++i)
                EXPECT_EQ(got[i], data_event(pattern(c.frame_size, static_cast<std::uint8_t>(i))));
            EXPECT_EQ(got.back(), StreamEvent::rst());
            EXPECT_EQ(d().buffered_bytes(), 0u);
            // Its handle sends nothing more: the server has its reset.
            EXPECT_EQ(co_await mux_stream_send(stuck, text("late")), std::unexpected(MuxError(MuxError::Closed{})));

            for (int i = 0; i < 9; ++i) EXPECT_EQ((co_await peer().next())->flags, kFlagSyn);
            EXPECT_EQ(co_await peer().next(), frame(1, kFlagRst));
            fetches.clear();
            for (int i = 0; i < 8; ++i) EXPECT_EQ((co_await peer().next())->flags, kFlagRst);  // the drops
            {
                MuxStream gone = std::move(stuck);  // no second reset
            }
            EXPECT_FALSE(co_await peer().quiet_for(100ms));
        }());
        d_.reset();
        peer_.reset();
    }
}

// A consumer that stops reading while no other stream waits (the only other one has been
// finished by the server) holds the reader as long as it likes: nothing is reset, the
// connection shows its reader waiting, and everything arrives in order once it reads.
TEST_F(MuxDriverTest, AReaderThatPausesWithNoOneBehindItIsLeftAlone) {
    MuxTiming timing;
    timing.stalled_reader_limit = 100ms;
    StallLog log;
    start(8, timing, 256 * 1024, log.hooks());
    run([&]() -> rt::Task<void> {
        auto slow = co_await open();
        auto finished = co_await open();
        peer().send(frame(3, kFlagData | kFlagFin, text("done")));
        const std::size_t frames = kMuxStreamQueue + 10;
        for (std::size_t i = 0; i < frames; ++i)
            peer().send(frame(1, kFlagData, Bytes(1, static_cast<std::uint8_t>(i))));

        EXPECT_TRUE(co_await rt::testing::eventually([&] { return d().reader_waiting(); }));
        co_await rt::sleep(600ms);  // six times the limit
        EXPECT_TRUE(d().reader_waiting());
        EXPECT_TRUE(log.snapshot().empty());
        for (std::size_t i = 0; i < frames; ++i) {
            auto ev = co_await recv_within(slow);
            MUX_CO_ASSERT_TRUE(ev);
            EXPECT_EQ(*ev, data_event(Bytes(1, static_cast<std::uint8_t>(i))));
        }
        EXPECT_FALSE(d().reader_waiting());
        EXPECT_EQ(co_await recv_within(finished), data_event(text("done")));
        EXPECT_EQ(d().live_streams(), 2u);
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn));
        EXPECT_FALSE(co_await peer().quiet_for(100ms));
    }());
}

// A stream that has ended in one direction and then carries no byte for the limit is
// reset (RST to the server, Rst to its consumer, its slot free); one that stays open both
// ways, or keeps carrying bytes, is not.
TEST_F(MuxDriverTest, HalfClosedStreamsThatGoQuietAreReset) {
    enum class Half { None, Sent, Received };
    struct Case {
        const char* name;
        Half half;
        bool keeps_sending;  // the client sends a byte every 50 ms
        bool reset;
    };
    const std::vector<Case> cases = {
        {"client sent FIN", Half::Sent, false, true},
        {"server sent FIN", Half::Received, false, true},
        {"open both ways", Half::None, false, false},
        {"server sent FIN, client still sending", Half::Received, true, false},
    };
    MuxTiming timing;
    timing.half_closed_idle = 200ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(8, timing);
        run([&]() -> rt::Task<void> {
            auto s = co_await open();
            EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
            if (c.half == Half::Sent) {
                EXPECT_TRUE(co_await mux_stream_shutdown(s));
                EXPECT_EQ(co_await peer().next(), frame(1, kFlagFin));
            }
            if (c.half == Half::Received) {
                peer().send(frame(1, kFlagFin));
                EXPECT_EQ(co_await recv_within(s), StreamEvent::fin());
            }
            const auto until = base::MonoClock::now() + 800ms;
            std::size_t sent = 0;
            while (base::MonoClock::now() < until) {
                if (c.keeps_sending && (co_await mux_stream_send(s, text("k"))).has_value()) ++sent;
                co_await rt::sleep(50ms);
            }
            if (c.reset) {
                EXPECT_EQ(co_await peer().next(), frame(1, kFlagRst));
                EXPECT_EQ(co_await recv_within(s), StreamEvent::rst());
                EXPECT_EQ(co_await recv_within(s), std::nullopt);
                EXPECT_EQ(d().live_streams(), 0u);
            } else {
                for (std::size_t i = 0; i < sent; ++i) EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, text("k")));
                EXPECT_FALSE(co_await gets_event_within(s, 50ms));
                EXPECT_EQ(d().live_streams(), 1u);
                EXPECT_FALSE(co_await peer().quiet_for(50ms));
            }
        }());
        d_.reset();
        peer_.reset();
    }
}

// ---- a dead path ----------------------------------------------------------------------

// The driver ends a connection on TCP's own progress only: data unacknowledged with no
// ACK at all for the bound. Readings come from a script here (the socket's readings are
// the platform test's), moved by the test as its time passes.
TEST_F(MuxDriverTest, AConnectionWhosePathDiesIsRetiredAndItsStreamsReset) {
    struct Case {
        const char* name;
        std::uint64_t unacked;
        bool acks_keep_coming;
        bool dead;
    };
    const std::vector<Case> cases = {
        {"data in flight, no ACK", 5, false, true},
        {"data in flight, ACKs coming (a busy path)", 5, true, false},
        {"nothing in flight (a zero window, a held reader)", 0, false, false},
    };
    MuxTiming timing;
    timing.dead_path_after = 300ms;
    timing.progress_every = 20ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const base::MonoTime started = base::MonoClock::now();
        auto hook_calls = std::make_shared<std::atomic<int>>(0);
        auto hook_streams = std::make_shared<std::atomic<std::size_t>>(0);
        MuxHooks hooks;
        hooks.tcp_progress = [c, started]() -> std::optional<platform::TcpProgress> {
            platform::TcpProgress p;
            p.unacked = c.unacked;
            const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - started);
            p.since_last_ack = c.acks_keep_coming ? 5ms : since_start;
            return p;
        };
        hooks.dead_path = [hook_calls, hook_streams, this](std::size_t streams) -> rt::Task<void> {
            // The connection is already retired when the hook runs, and its streams not yet reset.
            EXPECT_FALSE(d().is_alive());
            hook_streams->store(streams);
            hook_calls->fetch_add(1);
            co_return;
        };
        start(8, timing, 256 * 1024, std::move(hooks));
        run([&]() -> rt::Task<void> {
            auto a = co_await open();
            auto b = co_await open();
            const auto until = base::MonoClock::now() + 900ms;
            while (base::MonoClock::now() < until && hook_calls->load() == 0) co_await rt::sleep(20ms);
            if (c.dead) {
                EXPECT_EQ(hook_calls->load(), 1);
                EXPECT_EQ(hook_streams->load(), 2u);
                EXPECT_EQ(co_await recv_within(a), StreamEvent::rst());
                EXPECT_EQ(co_await recv_within(b), StreamEvent::rst());
                EXPECT_FALSE(d().is_alive());
                auto late = co_await mux_open_stream(d(), text("late"));
                MUX_CO_ASSERT_TRUE(!late);
                EXPECT_TRUE(late.error().get_if<MuxError::Closed>() != nullptr);
            } else {
                EXPECT_EQ(hook_calls->load(), 0);
                EXPECT_TRUE(d().is_alive());
                EXPECT_FALSE(co_await gets_event_within(a, 50ms));
                EXPECT_TRUE(co_await mux_open_stream(d(), text("later")));
            }
        }());
        d_.reset();
        peer_.reset();
    }
}

// ---- the end of a connection -------------------------------------------------------

TEST_F(MuxDriverTest, EveryEndReleasesEveryStream) {
    struct Case {
        const char* name;
        Bytes raw;  // what the server sends last
        bool server_closes;
    };
    const std::vector<Case> cases = {
        {"server closes", {}, true},
        {"record longer than 65535", {0xff, 0xff, 0x01, 0x00}, false},
        {"empty frame", {0, 0, 0, 0}, false},
        {"length field disagrees", [] {
             Bytes r = record_of(frame(1, kFlagData, Bytes(9, 0)));
             r[4 + 8] = 10;
             return r;
         }(), false},
        {"record cut short", {0x20, 0x00, 0x00, 0x00, 1, 2, 3}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        run([&]() -> rt::Task<void> {
            auto s = co_await open();
            auto quiet = co_await open();
            EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
            peer().send(frame(1, kFlagData, text("before")));
            if (!c.raw.empty()) peer().send_raw(c.raw);
            if (c.server_closes) peer().close();

            // The client closes its end last, when everything else has been released.
            EXPECT_TRUE(co_await rt::testing::eventually([&] {
                std::lock_guard lk(pipe_.to_server->mu);
                return pipe_.to_server->write_closed;
            }));
            EXPECT_FALSE(d().is_alive());
            EXPECT_EQ(d().live_streams(), 0u);
            auto a = co_await recv_within(s);
            MUX_CO_ASSERT_TRUE(a);
            EXPECT_EQ(a->data, text("before"));
            EXPECT_EQ(co_await recv_within(s), StreamEvent::rst());
            EXPECT_EQ(co_await recv_within(s), std::nullopt);
            EXPECT_EQ(co_await recv_within(quiet), StreamEvent::rst());

            auto reopen = co_await mux_open_stream(d(), {});
            MUX_CO_ASSERT_FALSE(reopen.has_value());
            EXPECT_EQ(reopen.error(), MuxError(MuxError::Closed{}));
            EXPECT_EQ(co_await mux_stream_send(s, text("late")), std::unexpected(MuxError(MuxError::Closed{})));
            EXPECT_FALSE(co_await mux_next_control(d()));
        }());
        d_.reset();
        peer_.reset();
    }
}

TEST_F(MuxDriverTest, OpensRacingTheEndFailOrEndNeverHang) {
    start(1000);
    run([&]() -> rt::Task<void> {
        std::atomic<int> opened{0}, refused{0}, finished{0};
        rt::TaskSet<void> openers(rt_.executor());
        for (int t = 0; t < 8; ++t) {
            openers.spawn([](MuxDispatcher d, std::atomic<int>& ok, std::atomic<int>& no,
                             std::atomic<int>& done) -> rt::Task<void> {
                std::vector<MuxStream> mine;
                for (int i = 0; i < 40; ++i) {
                    auto s = co_await mux_open_stream(d, {});
                    if (!s) {
                        ++no;
                        break;
                    }
                    ++ok;
                    mine.push_back(std::move(*s));
                    co_await rt::sleep(std::chrono::microseconds(200));
                }
                for (auto& s : mine) {
                    // Each stream sees Rst and the end of its queue; none waits for ever.
                    for (;;) {
                        auto ev = co_await rt::with_deadline(mux_stream_recv(s), rt::deadline_after(5s));
                        if (!ev) co_return;  // a hang: `done` stays short
                        if (!*ev) break;
                    }
                }
                ++done;
            }(d(), opened, refused, finished));
        }
        co_await rt::sleep(3ms);
        peer().close();
        while (co_await openers.join_next()) {
        }
        EXPECT_EQ(finished.load(), 8);
        EXPECT_GT(refused.load(), 0);
        EXPECT_EQ(d().live_streams(), 0u);
    }());
}

// ---- resets owed by streams dropped under a full frame queue -----------------------

TEST_F(MuxDriverTest, ResetOfAStreamDroppedUnderAFullQueueFollowsItsFrames) {
    start(8, {}, 4096);  // the server's side of the connection holds 4 KiB
    run([&]() -> rt::Task<void> {
        peer().pause_reading();
        auto blocker = co_await open();
        // The driver takes this frame and stays inside its write while the server does
        // not read.
        EXPECT_TRUE(co_await mux_stream_send(blocker, Bytes(8192, 9)));
        EXPECT_TRUE(co_await rt::testing::eventually([&] { return pipe_.to_server->buffered() == 4096; }));

        auto victim = co_await open();  // its SYN is queued
        for (std::size_t i = 0; i + 1 < kMuxFrameQueue; ++i)
            EXPECT_TRUE(co_await mux_stream_send(victim, Bytes(1, static_cast<std::uint8_t>(i))));
        // The queue is full now: an open waiting for room, when abandoned, leaves nothing.
        auto waiting = co_await rt::with_deadline(mux_open_stream(d(), text("never")), rt::deadline_after(50ms));
        EXPECT_FALSE(waiting.has_value());
        EXPECT_EQ(d().live_streams(), 2u);
        {
            MuxStream dropped = std::move(victim);  // its reset cannot be queued; the drop does not wait
        }
        EXPECT_EQ(d().live_streams(), 1u);

        peer().resume_reading();
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, Bytes(8192, 9)));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn));
        for (std::size_t i = 0; i + 1 < kMuxFrameQueue; ++i)
            EXPECT_EQ(co_await peer().next(), frame(3, kFlagData, Bytes(1, static_cast<std::uint8_t>(i))));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagRst));
        EXPECT_FALSE(co_await peer().quiet_for(100ms));
    }());
}

// ---- moving data -------------------------------------------------------------------

TEST_F(MuxDriverTest, RecordArrivingInPiecesWhileFramesGoOutIsDeliveredWhole) {
    start();
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        const Bytes payload = pattern(30000, 5);
        const Bytes rec = record_of(frame(1, kFlagData, payload));
        const std::array<std::size_t, 5> cuts{0, 3, 11, 20000, rec.size()};
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            peer().send_raw(Bytes(rec.begin() + cuts[i], rec.begin() + cuts[i + 1]));
            for (int k = 0; k < 5; ++k) EXPECT_TRUE(co_await mux_stream_send(s, text("w")));
            co_await rt::sleep(10ms);
        }
        auto ev = co_await recv_within(s);
        MUX_CO_ASSERT_TRUE(ev);
        EXPECT_EQ(ev->data, payload);
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        for (int k = 0; k < 20; ++k) EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, text("w")));
    }());
}

// An owner (a pool, a test's fixture) may keep a connection's handles after the runtime
// that drove it is gone: the handles then let go of nothing that belonged to its loops.
TEST(MuxDriverLifetime, HandlesKeptPastTheirRuntimeAreReleasedWithoutIt) {
    auto pipe = make_pipe();
    std::optional<MuxDispatcher> kept;
    std::optional<MuxStream> stream;
    {
        rt::Runtime runtime(2);
        kept.emplace(new_mux_dispatcher(runtime.executor(), pipe.client_end(), 8));
        auto opened = runtime.block_on(mux_open_stream(*kept, {}));
        ASSERT_TRUE(opened.has_value());
        stream.emplace(std::move(*opened));
        // The handles name the driver's loop, on which a relay can follow the driver.
        ASSERT_TRUE(stream->executor());
        EXPECT_TRUE(rt::same_context(stream->executor(), kept->executor()));
    }
    stream.reset();
    kept.reset();
}

}  // namespace
}  // namespace sorvel::mux
