/*
 * Tests the heartbeat watchdog in two settings. WatchdogTest runs it over an in-memory pipe, where
 * the test itself reads each ping and decides which pong, if any, goes back; WatchdogUpstreamTest
 * runs it on real connections to the reference server, told not to answer, and counts pings in the
 * server's frame log. Both judge the outcome by whether the dispatcher is still alive and which
 * lines reached the log. The checks depend on real time, so their bounds are derived from the
 * watchdog's timings with some slack.
 */
#include "sorvel/client/upstream/watchdog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>

#include "base/target_addr.hpp"
#include "kvxtp/kvxtp.hpp"
#include "sorvel/client/upstream/testing/fixture.hpp"
#include "sorvel/mux/driver.hpp"
#include "sorvel/mux/testing/peer.hpp"

namespace client::upstream {
namespace {

using namespace std::chrono_literals;
using sorvel::mux::testing::FakePeer;
using sorvel::mux::testing::PipeEnd;
using Ping = std::array<std::uint8_t, 4>;

// The pong wait outlasts two ping periods, so ticks fall due during it. If a ping at 0 ms goes
// unanswered but a stream keeps the connection, the wait ends at 400 ms, the tick due at 150 runs
// at once, 250 ms late, and the next is set for 400 + 150 - 250 % 150 = 450 ms.
constexpr WatchdogTiming kFast{.ping_every = 150ms, .pong_wait = 400ms};
const std::string kRetired = "upstream `edge` heartbeat timed out; retiring pooled dispatcher";

// The watchdog on a connection over an in-memory pipe, with a hand-driven server.
class WatchdogTest : public ::testing::Test {
protected:
    // The peer is attached before the watchdog starts, because the first ping goes out at once.
    // The log is captured by shared pointer rather than through `this`, so the sink does not
    // depend on the fixture's lifetime.
    void start(WatchdogTiming timing = kFast) {
        pipe_ = sorvel::mux::testing::make_pipe();
        d_.emplace(sorvel::mux::new_mux_dispatcher(rt_.executor(), pipe_.client_end(), 64));
        peer_ = std::make_unique<FakePeer<PipeEnd>>(rt_.make_strand(), pipe_.server_end());
        auto log = log_;
        start_heartbeat_watchdog(
            rt_.executor(), "edge", *d_, timing,
            [log](std::string_view line) {
                std::lock_guard lk(log->mu);
                log->lines.emplace_back(line);
            },
            &windows_.diag);
    }

    // The next control payload the client wrote, as a ping; nothing within `limit`.
    std::optional<Ping> next_ping(base::Nanos limit = 1s) {
        // The limit applies to each read, so a skipped stream frame starts it afresh and the whole
        // call can take longer than `limit`.
        for (;;) {
            auto f = rt_.block_on(peer_->next(limit));
            if (!f) return std::nullopt;
            if (f->stream_id != 0) continue;  // stream frames are not ours to look at
            auto c = kvxtp::decode_control_frame(f->payload);
            EXPECT_TRUE(c.has_value());
            if (!c) return std::nullopt;
            const auto* ping = c->get_if<kvxtp::ControlFrame::HeartbeatPing>();
            EXPECT_NE(ping, nullptr) << c->debug();
            if (ping == nullptr) return std::nullopt;
            return ping->bytes;
        }
    }
    void pong(Ping bytes) {
        kvxtp::ControlFrame f = kvxtp::ControlFrame::HeartbeatPong{bytes};
        peer_->send(
            sorvel::mux::testing::frame(0, sorvel::transport::kFlagData, kvxtp::encode_control_frame(f).value()));
    }
    sorvel::mux::MuxDispatcher& d() { return *d_; }

    // Declared before the runtime and so destroyed after it: the detached watchdog holds a bare
    // pointer to this diag. The dispatcher and peer, declared later, go before the runtime they
    // run on.
    testing::LineWindows windows_;
    rt::Runtime rt_{4};
    std::shared_ptr<testing::LineLog> log_ = std::make_shared<testing::LineLog>();
    sorvel::mux::testing::Pipe pipe_ = sorvel::mux::testing::make_pipe();
    std::unique_ptr<FakePeer<PipeEnd>> peer_;
    std::optional<sorvel::mux::MuxDispatcher> d_;
};

TEST_F(WatchdogTest, PingsCountUpOnTheirPeriodAndOnlyTheMatchingPongCounts) {
    const WatchdogTiming timing{.ping_every = 400ms, .pong_wait = 1s};
    start(timing);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 1}));  // at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, timing.ping_every / 2);
    // Both pongs are queued during one wait. The first must neither end it nor count as a failure,
    // so that the second can still answer the ping.
    pong({0, 0, 0, 9});  // not ours: ignored
    pong({0, 0, 0, 1});
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 2}));
    // The first tick may come slightly before t0 is read, which makes the measured gap a little
    // shorter than the period; the 20 ms allow for that.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, timing.ping_every - 20ms);
    pong({0, 0, 0, 2});
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 3}));
    pong({0, 0, 0, 3});
    EXPECT_TRUE(d().is_alive());
    EXPECT_TRUE(log_->snapshot().empty());
}

TEST_F(WatchdogTest, WrongPongOnlyRetiresTheIdleConnection) {
    start();
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 1}));
    const auto sent = std::chrono::steady_clock::now();
    // Well formed but echoing the wrong bytes, so the wait runs to its deadline as if nothing had
    // come.
    pong({0, 0, 0, 2});
    ASSERT_TRUE(testing::eventually([&] { return !d().is_alive(); }, 2000ms));
    // The wait is counted from the completed send, which happens before this test has read the
    // ping and taken `sent`, hence the 50 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kFast.pong_wait - 50ms);
    EXPECT_EQ(log_->snapshot(), std::vector<std::string>{kRetired});
    // The watchdog has ended: no more pings.
    EXPECT_EQ(next_ping(3 * kFast.ping_every), std::nullopt);
}

TEST_F(WatchdogTest, AStreamOpenedDuringTheWaitKeepsTheConnectionAndStopsThePings) {
    start();
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 1}));
    // Opened after the ping is out, so the watchdog is already waiting and meets the stream only
    // in its check after the wait. The frames this puts on the pipe are skipped by next_ping.
    auto stream = rt_.block_on(sorvel::mux::mux_open_stream(d(), {}));
    ASSERT_TRUE(stream.has_value());
    // Unanswered, but the connection is in use when the wait ends; no ping while it is.
    EXPECT_EQ(next_ping(kFast.pong_wait + 3 * kFast.ping_every), std::nullopt);
    EXPECT_TRUE(d().is_alive());
    EXPECT_TRUE(log_->snapshot().empty());

    // Idle again: the pings resume where the count stood, and silence retires it.
    stream = std::unexpected(sorvel::transport::MuxError::Closed{});
    // Replacing the stream with an error has dropped it. Ticks that found it live were passed over
    // before the counter was touched, so the count goes on at 2.
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 2}));
    ASSERT_TRUE(testing::eventually([&] { return !d().is_alive(); }, 2000ms));
    EXPECT_EQ(log_->snapshot(), std::vector<std::string>{kRetired});
}

TEST_F(WatchdogTest, EndsQuietlyWhenTheConnectionEndsBetweenTicks) {
    start();
    EXPECT_EQ(next_ping(), (Ping{0, 0, 0, 1}));
    // The answer matters here: closing during an open wait would end that wait as a failure and
    // write the retirement line. With the pong read first, the watchdog is asleep and finds the
    // dead connection at its next tick.
    pong({0, 0, 0, 1});
    peer_->close();
    ASSERT_TRUE(testing::eventually([&] { return !d().is_alive(); }, 2000ms));
    // Leaves time for several ticks, so a line written after the close would show up below.
    std::this_thread::sleep_for(3 * kFast.ping_every);
    EXPECT_TRUE(log_->snapshot().empty());
}

// ---- on real connections to the reference upstream ---------------------------------------

class WatchdogUpstreamTest : public testing::UpstreamFixture {
protected:
    static ConnectTiming timing() {
        ConnectTiming t = fast_timing();
        t.watchdog = kFast;
        return t;
    }
    // Sums over every connection the server has logged, so a ping on a second connection would
    // raise the count too.
    std::size_t pings_seen() const {
        std::size_t n = 0;
        for (const auto& c : server_->connections())
            for (const auto& f : c.frames)
                if (f.dir == ref_upstream::FrameLogEntry::Dir::In && f.stream_id == 0 && f.length == 5) ++n;
        return n;
    }
};

TEST_F(WatchdogUpstreamTest, SilentServerGetsItsIdleConnectionRetired) {
    auto options = server_options();
    options.faults.no_pong = true;
    start_server(options);
    const auto up = standard_upstream();
    const auto cfg = client_config();
    const auto e = env(timing());
    // Kept in scope to the end, since the watchdog's own handle does not hold the connection open.
    auto conn = connect(up, cfg, e);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::eventually([&] { return !conn->dispatcher.is_alive(); }, 2000ms));
    // The ping may go out before connect returns, so retirement can come sooner than a full wait
    // after `connected`; only the upper bound, 400 + 300 = 700 ms, is checked.
    EXPECT_LT(std::chrono::steady_clock::now() - connected, kFast.pong_wait + 300ms);
    EXPECT_TRUE(log_->contains(kRetired));
    // One coroutine both sends and waits, so the ticks due at 150 and 300 ms send nothing while
    // the first ping is pending.
    EXPECT_EQ(pings_seen(), 1u);
}

TEST_F(WatchdogUpstreamTest, ConnectionCarryingAStreamIsNotPinged) {
    auto options = server_options();
    options.faults.no_pong = true;
    start_server(options);
    testing::IdleTarget target;
    const auto up = standard_upstream();
    const auto cfg = client_config();
    const auto e = env(timing());
    auto conn = connect(up, cfg, e);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();

    // The ping sent at connect time is left unanswered; a stream opened within its wait
    // keeps the connection from retirement, and no other ping follows while it is open.
    ASSERT_TRUE(testing::eventually([&] { return pings_seen() == 1; }, 2000ms));
    kvxtp::OpenRequest req;
    req.target = base::TargetAddr::ipv4(base::Ipv4Addr{{127, 0, 0, 1}});
    // The target accepts nothing, but the kernel completes the relay's connect, which is enough to
    // keep the stream open.
    req.port = target.addr().port;
    auto stream = run(sorvel::mux::mux_open_stream(conn->dispatcher, kvxtp::encode_open_request(req).value()));
    ASSERT_TRUE(stream.has_value());
    const std::size_t at_open = pings_seen();
    // 400 + 5 * 150 = 1150 ms: past the end of the first wait and over several later ticks, at
    // which a ping would be due were the connection idle.
    std::this_thread::sleep_for(kFast.pong_wait + 5 * kFast.ping_every);
    EXPECT_EQ(pings_seen(), at_open);
    EXPECT_TRUE(conn->dispatcher.is_alive());
    EXPECT_FALSE(log_->contains(kRetired));
}

}  // namespace
}  // namespace client::upstream
