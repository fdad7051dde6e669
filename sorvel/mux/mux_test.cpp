// The handles: opening, limits, sending, half-close, the drop, control payloads and the
// connection's lifetime, seen from a fake server at the other end of the connection.

#include "sorvel/mux/mux.hpp"

#include <gtest/gtest.h>

#include "rt/testing/helpers.hpp"
#include "sorvel/mux/testing/fixture.hpp"

namespace sorvel::mux {
namespace {

using namespace std::chrono_literals;
using transport::MuxError;
using transport::kFlagData;
using transport::kFlagFin;
using transport::kFlagRst;
using transport::kFlagSyn;
using transport::kMaxRecordPayload;
using testing::Bytes;
using testing::MuxFixture;
using testing::frame;
using testing::pattern;
using testing::text;

// Runs one coroutine per scenario that plays both sides: it works the stream and dispatcher
// handles, then reads with the peer what came out of the far end of the pipe. Frames are compared
// whole and in order, so a frame that is missing, extra or misplaced shows up as a mismatch in the
// next comparison. start() has to come first, since d(), peer() and open() use what it creates.
// The lifetime tests reset d_ midway to let go of the test's own dispatcher handle; from then on
// d() and open() must not be called, and those tests go on with a stream or a weak handle taken
// earlier.
class MuxStreamTest : public MuxFixture {};

TEST_F(MuxStreamTest, OpensTakeOddIncreasingIdsAndSynCarriesPayloadUnchanged) {
    start();
    run([&]() -> rt::Task<void> {
        auto a = co_await open(text("first"));
        auto b = co_await open(text("second"));
        auto c = co_await open({});
        EXPECT_EQ(a.stream_id(), 1u);
        EXPECT_EQ(b.stream_id(), 3u);
        EXPECT_EQ(c.stream_id(), 5u);
        EXPECT_TRUE(a.open_payload().empty());
        // A stream counts as live from the open itself, before the server has answered or even
        // read the SYN.
        EXPECT_EQ(d().live_streams(), 3u);
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn, text("first")));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn, text("second")));
        EXPECT_EQ(co_await peer().next(), frame(5, kFlagSyn));
        // Data sent on a stream queues behind its SYN.
        EXPECT_TRUE(co_await mux_stream_send(a, text("hello")));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, text("hello")));
    }());
}

// A stream the server resets was ended for its target while the connection stays; only
// the connection's own end says the connection has ended, to every stream it carried.
TEST_F(MuxStreamTest, ConnectionEndedOnlyOnceTheConnectionItselfEnds) {
    start();
    run([&]() -> rt::Task<void> {
        // This open takes id 1, the id the peer resets below; the other stream takes 3 and must
        // not notice.
        auto reset = co_await open();
        auto other = co_await open();
        peer().send(frame(1, kFlagRst));
        EXPECT_EQ(co_await recv_within(reset), StreamEvent::rst());
        // The reset is delivered as one event, after which the stream's queue has ended and yields
        // nothing more.
        EXPECT_EQ(co_await recv_within(reset), std::nullopt);
        EXPECT_FALSE(reset.connection_ended());
        EXPECT_FALSE(other.connection_ended());
        peer().close();
        EXPECT_EQ(co_await recv_within(other), StreamEvent::rst());
        EXPECT_TRUE(other.connection_ended());
        // The flag follows the connection, not the stream's own history: it turns true even for
        // the stream that was reset earlier and has no events left to receive.
        EXPECT_TRUE(reset.connection_ended());
    }());
}

TEST_F(MuxStreamTest, StreamLimitRefusesWithoutTraceUntilAStreamIsDropped) {
    start(8);
    run([&]() -> rt::Task<void> {
        std::vector<MuxStream> streams;
        // Ids advance by two from 1, so these eight opens take 1, 3, 5 and so on up to 15, which
        // fills the limit of 8.
        for (int i = 0; i < 8; ++i) streams.push_back(co_await open());
        auto ninth = co_await mux_open_stream(d(), text("x"));
        // Leaves the coroutine if the open succeeded, because the lines below read the error,
        // which exists only on failure.
        MUX_CO_ASSERT_FALSE(ninth.has_value());
        EXPECT_EQ(ninth.error(), MuxError(MuxError::TooManyStreams{}));
        EXPECT_EQ(ninth.error().display(), "per-connection stream limit reached");
        EXPECT_EQ(d().live_streams(), 8u);
        // Erasing the front element moves the other seven handles down by one. Only stream 1 is
        // let go; the moved-from handle destroyed at the end of the vector must not send a reset
        // or lower the count a second time.
        streams.erase(streams.begin());
        EXPECT_EQ(d().live_streams(), 7u);
        auto again = co_await open(text("y"));
        EXPECT_EQ(again.stream_id(), 17u);  // the refused open took no id
        // The refused open left nothing on the wire: exactly eight SYNs come before the reset of
        // stream 1, and the SYN that follows it is for 17, without the payload "x" in between.
        for (int i = 0; i < 8; ++i) EXPECT_EQ((co_await peer().next())->flags, kFlagSyn);
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagRst));
        EXPECT_EQ(co_await peer().next(), frame(17, kFlagSyn, text("y")));
    }());
}

TEST_F(MuxStreamTest, ShutdownSendsOneFinAndSuppressesTheDropReset) {
    start();
    run([&]() -> rt::Task<void> {
        {
            auto s = co_await open();
            EXPECT_TRUE(co_await mux_stream_send(s, {}));  // nothing goes out
            EXPECT_TRUE(co_await mux_stream_shutdown(s));
            // Repeating the shutdown succeeds but adds nothing: the frame read after the one FIN
            // is already the SYN of stream 3.
            EXPECT_TRUE(co_await mux_stream_shutdown(s));
        }
        {
            auto s = co_await open();  // dropped without shutdown: RST
        }
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagFin));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagRst));
        EXPECT_FALSE(co_await peer().quiet_for(100ms));
        EXPECT_EQ(d().live_streams(), 0u);
    }());
}

TEST_F(MuxStreamTest, SendAboveRecordLimitFailsAloneAndQueuesNothing) {
    start();
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        auto other = co_await open();
        // One byte over the limit: the message below reports 65527 bytes, so the largest payload a
        // record takes is 65526. An oversized payload is refused whole, not split over several
        // records.
        auto too_big = co_await mux_stream_send(s, Bytes(kMaxRecordPayload + 1, 7));
        MUX_CO_ASSERT_FALSE(too_big.has_value());
        EXPECT_EQ(too_big.error().display(), "mux encode/decode: mux payload too large: 65527 bytes");
        auto ctl = co_await mux_send_control(d(), Bytes(70000, 1));
        EXPECT_FALSE(ctl.has_value());
        // The refused open must leave no stream behind either; the count of 2 at the end of the
        // test covers only the two streams opened first.
        auto big_open = co_await mux_open_stream(d(), Bytes(kMaxRecordPayload + 1, 1));
        EXPECT_FALSE(big_open.has_value());

        // The largest payload a record carries still goes, and the connection is untouched.
        EXPECT_TRUE(co_await mux_stream_send(s, pattern(kMaxRecordPayload, 3)));
        EXPECT_TRUE(co_await mux_stream_send(other, text("after")));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, pattern(kMaxRecordPayload, 3)));
        EXPECT_EQ(co_await peer().next(), frame(3, kFlagData, text("after")));
        EXPECT_TRUE(d().is_alive());
        EXPECT_EQ(d().live_streams(), 2u);
    }());
}

TEST_F(MuxStreamTest, OpenOnARetiredConnectionIsClosedAndQueuesNothing) {
    start();
    run([&]() -> rt::Task<void> {
        // Retiring stops new opens only. The refused one is turned away before it takes a place in
        // the table or queues a SYN.
        d().mark_dead();
        auto s = co_await mux_open_stream(d(), text("x"));
        MUX_CO_ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().display(), "dispatcher closed");
        EXPECT_EQ(d().live_streams(), 0u);
        EXPECT_FALSE(co_await peer().quiet_for(100ms));
        // The driver still runs: control payloads still travel.
        EXPECT_TRUE(co_await mux_send_control(d(), text("ctl")));
        // Control payloads travel as DATA frames on stream id 0, which no opened stream has, since
        // ids start at 1.
        EXPECT_EQ(co_await peer().next(), frame(0, kFlagData, text("ctl")));
    }());
}

TEST_F(MuxStreamTest, ExhaustedIdSpaceRefusesOpensAndMarksTheConnectionDead) {
    start();
    {
        auto& conn = detail::MuxAccess::conn(d());
        // The driver is already running on the runtime's threads, so the table is changed only
        // under its lock, which the block releases before any open needs it.
        std::lock_guard lk(conn.table_mu);
        // Jumps the counter to the end of the id space: the next open gets the last id, and the
        // one after it finds none left.
        conn.next_stream_id = kMuxLastStreamId;
    }
    run([&]() -> rt::Task<void> {
        auto last = co_await open();
        EXPECT_EQ(last.stream_id(), kMuxLastStreamId);
        auto next = co_await mux_open_stream(d(), {});
        MUX_CO_ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error(), MuxError(MuxError::Closed{}));
        EXPECT_FALSE(d().is_alive());
        // Dead here means closed to new streams. The stream holding the last id stays in the
        // table.
        EXPECT_EQ(d().live_streams(), 1u);
    }());
}

TEST_F(MuxStreamTest, DroppedStreamReleasesItsUnreceivedBytes) {
    start();
    run([&]() -> rt::Task<void> {
        auto keep = co_await open();
        {
            auto s = co_await open();
            // Frames are handled in arrival order, so these three are counted before the frame for
            // stream 1 that follows them can wake its receiver.
            for (int i = 0; i < 3; ++i) peer().send(frame(3, kFlagData, Bytes(1000, 1)));
            peer().send(frame(1, kFlagData, Bytes(10, 2)));
            auto first = co_await recv_within(keep);  // everything before it has been delivered
            MUX_CO_ASSERT_TRUE(first);
            EXPECT_EQ(s.buffered(), 3000u);
            // The connection's total is the sum over its streams: 3 times 1000 for stream 3, and
            // nothing for stream 1, whose 10 bytes were taken by the receive above.
            EXPECT_EQ(d().buffered_bytes(), 3000u);
        }
        EXPECT_EQ(d().buffered_bytes(), 0u);
        EXPECT_EQ(d().live_streams(), 1u);
    }());
}

TEST_F(MuxStreamTest, ControlQueueKeepsSixteenAndDropsTheRestWithoutStalling) {
    start();
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        peer().send(frame(0, kFlagData));          // an empty control frame is nothing
        peer().send(frame(0, kFlagFin, text("z")));  // nor is one without DATA
        // Each payload is a single byte holding its own number, so the reads below can tell which
        // one was dropped: 1 to 16 are kept and 17, the newest, is lost.
        for (std::uint8_t i = 1; i <= 17; ++i) peer().send(frame(0, kFlagData, Bytes(1, i)));
        // Sent behind all the control frames and received before any control payload is taken. Its
        // arrival shows that the driver got past the full queue, and that all 17 were handled
        // before the queue is emptied below.
        peer().send(frame(1, kFlagData, text("still flowing")));
        auto ev = co_await recv_within(s);
        MUX_CO_ASSERT_TRUE(ev);
        EXPECT_EQ(ev->data, text("still flowing"));
        for (std::uint8_t i = 1; i <= 16; ++i) {
            auto p = co_await rt::with_deadline(mux_next_control(d()), rt::deadline_after(2s));
            // There are two layers to check: the outer value is missing when the deadline passes,
            // the inner one when the control queue has ended.
            MUX_CO_ASSERT_TRUE(p && *p);
            EXPECT_EQ(**p, Bytes(1, i));
        }
        // Running into the deadline is the expected result. It means the queue is empty but still
        // open, since an ended queue would return at once with an empty inner value.
        auto none = co_await rt::with_deadline(mux_next_control(d()), rt::deadline_after(100ms));
        EXPECT_FALSE(none.has_value());
    }());
}

// ---- lifetime ----------------------------------------------------------------------

TEST_F(MuxStreamTest, ConnectionClosesWhenTheLastHandleAndStreamAreGone) {
    start();
    auto watchdog = d().weak_handle();
    EXPECT_FALSE(watchdog.keeps_open());
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        // Lets go of the only dispatcher handle that keeps the connection open. The watchdog does
        // not count, so the stream is now all that holds it.
        d_.reset();
        // The open stream keeps the connection: data still flows both ways.
        peer().send(frame(1, kFlagData, text("down")));
        auto ev = co_await recv_within(s);
        MUX_CO_ASSERT_TRUE(ev);
        EXPECT_EQ(ev->data, text("down"));
        EXPECT_TRUE(co_await mux_stream_send(s, text("up")));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
        EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, text("up")));
        EXPECT_TRUE(watchdog.is_alive());
        // The watchdog's handle opens nothing once only it is left.
        {
            // Moves the stream into a local of this block, so that it is dropped at the closing
            // brace and not at the end of the coroutine. The moved-from s lives on and must not
            // hold the connection.
            MuxStream last = std::move(s);
        }
        EXPECT_TRUE(co_await peer().wait_closed());
        EXPECT_FALSE(watchdog.is_alive());
        auto late = co_await mux_open_stream(watchdog, {});
        EXPECT_FALSE(late.has_value());
    }());
}

// The final stream's last data and FIN are still queued when the last handle goes: they
// are written before the connection closes, unless the server stops reading for longer
// than the flush limit. What the connection was given to keep until its stream is closed
// (a descriptor's place) stays while it flushes and goes once it has closed.
TEST_F(MuxStreamTest, ClosingAfterTheLastHandleWritesWhatIsQueuedFirst) {
    for (const bool server_reads : {true, false}) {
        SCOPED_TRACE(server_reads ? "server reads" : "server stalls");
        MuxTiming timing;
        // The reading case gets a limit far longer than the flush takes, so that the limit plays
        // no part; the stalled case gets a short one, so that only the limit can end it.
        timing.final_flush_limit = server_reads ? 10s : 300ms;
        // The pipe holds 4096 bytes, less than one 8192-byte payload. With the peer paused, most
        // of the 81920 bytes sent below have to wait in the connection's queue.
        start(8, timing, 4096);
        std::weak_ptr<int> kept;
        run([&]() -> rt::Task<void> {
            peer().pause_reading();
            {
                auto s = co_await open();
                for (std::uint8_t i = 0; i < 10; ++i) EXPECT_TRUE(co_await mux_stream_send(s, Bytes(8192, i)));
                EXPECT_TRUE(co_await mux_stream_shutdown(s));
                auto place = std::make_shared<int>(1);
                kept = place;
                // Hands over the only strong reference. The weak pointer left behind then shows
                // when the connection lets go of it.
                d().hold_until_closed(std::move(place));
                // The dispatcher handle goes while the stream is still in scope, so the stream's
                // end at the closing brace is what starts the final flush.
                d_.reset();
            }
            const auto since = base::MonoClock::now();  // the last handle went just now
            // Long enough for the close to be under way, yet well short of either flush limit.
            co_await rt::sleep(50ms);
            EXPECT_FALSE(kept.expired()) << "kept while the connection flushes";
            if (server_reads) {
                peer().resume_reading();
                EXPECT_EQ(co_await peer().next(), frame(1, kFlagSyn));
                for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(co_await peer().next(), frame(1, kFlagData, Bytes(8192, i)));
                EXPECT_EQ(co_await peer().next(), frame(1, kFlagFin));
                EXPECT_TRUE(co_await peer().wait_closed());
            } else {
                // Closed by the limit: the pipe's far end sees it without reading.
                EXPECT_TRUE(co_await rt::testing::eventually(
                    [&] {
                        // The driver writes to the pipe from other threads, so its state is read
                        // under the pipe's own lock.
                        std::lock_guard lk(pipe_.to_server->mu);
                        return pipe_.to_server->write_closed;
                    },
                    2s));
                // A little under the 300ms limit, because the clock is read just after the handle
                // went, when the limit may already be running.
                EXPECT_GE(base::MonoClock::now() - since, 250ms);
            }
            // Polled, because the connection may release what it holds slightly after the far end
            // sees the close.
            EXPECT_TRUE(co_await rt::testing::eventually([&] { return kept.expired(); }));
        }());
        // Drops this round's peer before start() replaces the pipe for the next one.
        peer_.reset();
    }
}

TEST_F(MuxStreamTest, ControlPayloadWithNoDispatcherLeftEndsTheConnection) {
    start();
    run([&]() -> rt::Task<void> {
        auto s = co_await open();
        d_.reset();  // the stream alone keeps the connection; nothing can take control payloads
        // With no dispatcher handle left, a control payload could not be taken by anyone. It ends
        // the whole connection, even though a stream is still open, and that stream then sees a
        // reset like after any other connection end.
        peer().send(frame(0, kFlagData, text("pong")));
        EXPECT_TRUE(co_await peer().wait_closed());
        EXPECT_EQ(co_await recv_within(s), StreamEvent::rst());
        EXPECT_EQ(co_await recv_within(s), std::nullopt);
    }());
}

TEST_F(MuxStreamTest, WeakHandleAloneDoesNotKeepAnIdleConnection) {
    start();
    auto watchdog = d().weak_handle();
    d_.reset();
    run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await peer().wait_closed());
        // These calls have no deadline, so both must return promptly on a closed connection: the
        // send with an error, the wait for a control payload with nothing. A call that kept
        // waiting would hang the test.
        auto r = co_await mux_send_control(watchdog, text("ping"));
        EXPECT_FALSE(r.has_value());
        EXPECT_FALSE(co_await mux_next_control(watchdog));
    }());
}

}  // namespace
}  // namespace sorvel::mux
