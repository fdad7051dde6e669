// The stream relays against the multiplexer's fake server over an in-memory pipe, with a
// real loopback TCP connection (or an in-memory TUN stream) as the local side.

#include "sorvel/client/relay/relay.hpp"

#include <future>
#include <memory>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/asio_net.hpp"
#include "rt/channel.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/inbound/testing/support.hpp"
#include "sorvel/mux/testing/fixture.hpp"
#include "tun-win/testing/tcp_app.hpp"

namespace client::relay {
namespace {

using namespace std::chrono_literals;
using sorvel::transport::MuxFrame;
using sorvel::mux::MuxStream;
using sorvel::mux::StreamEvent;
using sorvel::transport::kFlagData;
using sorvel::transport::kFlagFin;
using sorvel::transport::kFlagRst;
using sorvel::mux::testing::frame;
using sorvel::mux::testing::text;
using inbound::testing::AppConn;
using inbound::testing::to_string;
using tcp = asio::ip::tcp;

using Counters = std::shared_ptr<diag::TransportCounters>;
using Outcome = std::future<RelayResult>;

rt::Task<void> run_tcp_relay(std::shared_ptr<std::promise<RelayResult>> done, tcp::socket sock, MuxStream stream,
                             std::optional<StreamEvent> first, Counters counters) {
    done->set_value(co_await relay_tcp_stream(std::move(sock), std::move(stream), std::move(first), *counters));
}

// A TUN connection as the TUN side would hand it over: chunks in from one channel,
// chunks out on another.
class ChannelTun final : public TunTcpStream {
public:
    ChannelTun(rt::Receiver<inbound::testing::Bytes> in, rt::Sender<inbound::testing::Bytes> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    rt::Task<std::expected<std::size_t, base::IoError>> poll_read(std::span<std::uint8_t> buf) override {
        if (left_.empty()) {
            auto chunk = co_await in_.recv();
            if (!chunk) co_return std::size_t{0};
            left_ = std::move(*chunk);
        }
        const std::size_t n = std::min(buf.size(), left_.size());
        std::copy_n(left_.begin(), n, buf.begin());
        left_.erase(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    rt::Task<std::expected<void, base::IoError>> write(std::span<const std::uint8_t> data) override {
        if (!out_ || out_.try_send(inbound::testing::Bytes(data.begin(), data.end())) != rt::SendResult::Ok)
            co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::BrokenPipe));
        co_return std::expected<void, base::IoError>{};
    }
    void shutdown() override { out_.reset(); }
    void abort() override { out_.reset(); }
    rt::Task<bool> handshake() override { co_return true; }
    base::SocketAddr source() const override { return {}; }
    base::SocketAddr destination() const override { return {}; }

private:
    rt::Receiver<inbound::testing::Bytes> in_;
    rt::Sender<inbound::testing::Bytes> out_;
    inbound::testing::Bytes left_;
};

rt::Task<void> run_tun_relay(std::shared_ptr<std::promise<RelayResult>> done, std::unique_ptr<TunTcpStream> tun,
                             MuxStream stream, Counters counters) {
    done->set_value(co_await relay_tun_stream(std::move(tun), std::move(stream), *counters));
}

class RelayTest : public sorvel::mux::testing::MuxFixture {
protected:
    // A stream opened on the fake server (its SYN already read).
    MuxStream open_stream() {
        start();
        MuxStream s = run(open());
        auto syn = run(peer().next());
        EXPECT_TRUE(syn && syn->stream_id == s.stream_id());
        id_ = s.stream_id();
        return s;
    }

    // Starts relay_tcp_stream with a loopback connection whose far end is `app_`; the
    // socket is made on `sock_ex` and the relay called on `caller` (by default both are
    // loops of the runtime, taken in turn).
    Outcome start_tcp(MuxStream stream, std::optional<StreamEvent> first = std::nullopt,
                      std::optional<rt::Executor> sock_ex = std::nullopt,
                      std::optional<rt::Executor> caller = std::nullopt) {
        tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        app_ = AppConn::connect_to(base::from_endpoint(acceptor.local_endpoint()));
        tcp::socket sock(sock_ex ? *sock_ex : rt_.make_strand());
        acceptor.accept(sock);
        auto done = std::make_shared<std::promise<RelayResult>>();
        rt::spawn(caller ? *caller : rt_.executor(),
                  run_tcp_relay(done, std::move(sock), std::move(stream), std::move(first), counters_));
        return done->get_future();
    }

    // The DATA payloads of the next frames until `n` bytes arrived.
    inbound::testing::Bytes peer_data(std::size_t n, std::size_t* largest = nullptr) {
        inbound::testing::Bytes got;
        while (got.size() < n) {
            auto f = run(peer().next());
            if (!f || f->flags != kFlagData) break;
            if (largest) *largest = std::max(*largest, f->payload.size());
            got.insert(got.end(), f->payload.begin(), f->payload.end());
        }
        return got;
    }

    // Starts relay_tun_stream over the real endpoint behind `app`.
    Outcome start_tun(tun_win::testing::FakeTcpApp& app, MuxStream stream) {
        auto done = std::make_shared<std::promise<RelayResult>>();
        rt::spawn(rt_.executor(), run_tun_relay(done, app.take_stream(), std::move(stream), counters_));
        return done->get_future();
    }

    // An application that completed its handshake and then shut its window: whatever
    // the relay writes toward it piles up at the endpoint.
    std::unique_ptr<tun_win::testing::FakeTcpApp> shut_app() {
        auto app = std::make_unique<tun_win::testing::FakeTcpApp>(rt_);
        app->handshake();
        app->ack(0);
        return app;
    }

    // Sends more than a captured connection takes before its writes wait, then waits
    // until the relay stops writing; gives how much it wrote.
    std::size_t fill_until_held() {
        const std::size_t chunk = 32768;
        const std::size_t total = tun_win::kTcpWriteQueueLimit + 4 * chunk;
        const std::uint64_t before = counters_->data_bytes_received.load();
        for (std::size_t sent = 0; sent < total; sent += chunk) peer().send(frame(id_, kFlagData, sorvel::mux::testing::pattern(chunk, 3)));
        EXPECT_TRUE(inbound::testing::eventually([&] {
            return counters_->data_bytes_received.load() - before >= tun_win::kTcpWriteQueueLimit - chunk;
        }));
        std::uint64_t last = counters_->data_bytes_received.load();
        auto since = base::MonoClock::now();
        while (base::MonoClock::now() - since < 300ms) {
            std::this_thread::sleep_for(10ms);
            if (counters_->data_bytes_received.load() != last) {
                last = counters_->data_bytes_received.load();
                since = base::MonoClock::now();
            }
        }
        EXPECT_LT(last - before, total);
        EXPECT_GE(last - before, tun_win::kTcpWriteQueueLimit - chunk);
        return last - before;
    }

    // Whether an RST reaches the application within a few seconds (other packets pass).
    static bool app_gets_rst(tun_win::testing::FakeTcpApp& app) {
        while (auto s = app.next(3s))
            if (s->flags & tun_win::kTcpRst) return true;
        return false;
    }

    static bool ended(Outcome& o, std::chrono::milliseconds limit = 5000ms) {
        return o.wait_for(limit) == std::future_status::ready;
    }

    std::uint32_t id_ = 0;
    AppConn app_{-1};
    Counters counters_ = std::make_shared<diag::TransportCounters>();
};

TEST_F(RelayTest, LocalHalfCloseSendsFinAndTheStreamKeepsDeliveringUntilItsFin) {
    auto done = start_tcp(open_stream());
    ASSERT_TRUE(app_.write("hello"));
    app_.shutdown_write();
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("hello")));
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagFin));
    EXPECT_FALSE(ended(done, 100ms));

    peer().send(frame(id_, kFlagData, text("world")));
    peer().send(frame(id_, kFlagFin));
    EXPECT_EQ(to_string(app_.read_to_end()), "world");
    ASSERT_TRUE(ended(done));
    EXPECT_TRUE(done.get().has_value());
    // Both sides finished: the drop sends no RST.
    EXPECT_FALSE(run(peer().quiet_for(200ms)).has_value());
    EXPECT_EQ(counters_->data_bytes_sent.load(), 5u);
    EXPECT_EQ(counters_->data_bytes_received.load(), 5u);
}

// A relay called on its stream's own loop with a socket made on another loop (as a
// listener's accept makes it) takes the socket to the stream's loop: that other loop
// then runs nothing for it, rather than every wait of the relay and a wake-up back.
TEST_F(RelayTest, ASocketFromAnotherLoopMovesToTheStreamsLoopEvenWhenTheCallerIsThere) {
#if defined(_WIN32)
    GTEST_SKIP() << "a socket bound to a completion port cannot leave it; the relay runs where it is";
#endif
    MuxStream stream = open_stream();
    const rt::Executor home = stream.executor();
    asio::io_context elsewhere;
    auto keep = asio::make_work_guard(elsewhere);
    std::size_t ran_elsewhere = 0;
    std::thread other([&] { ran_elsewhere = elsewhere.run(); });
    auto done = start_tcp(std::move(stream), std::nullopt, elsewhere.get_executor(), home);

    // Each exchange makes the relay wait for the socket both ways.
    for (const std::string n : {"1", "2", "3", "4", "5", "6"}) {
        ASSERT_TRUE(app_.write("ping " + n));
        EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("ping " + n)));
        peer().send(frame(id_, kFlagData, text("pong " + n)));
        EXPECT_EQ(to_string(app_.read_n(6)), "pong " + n);
    }
    peer().send(frame(id_, kFlagFin));
    app_.shutdown_write();
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagFin));
    ASSERT_TRUE(ended(done));
    EXPECT_TRUE(done.get().has_value());
    keep.reset();
    other.join();
    // At most the readiness event the socket's first registration there may have raised
    // before it left; a socket that stayed would have run a dozen waits there.
    EXPECT_LE(ran_elsewhere, 1u);
}

TEST_F(RelayTest, StreamFinHalfClosesTheLocalSideWhoseDataStillGoesUp) {
    auto done = start_tcp(open_stream());
    peer().send(frame(id_, kFlagData, text("abc")));
    peer().send(frame(id_, kFlagFin));
    EXPECT_EQ(to_string(app_.read_to_end()), "abc");  // then the local end of input

    ASSERT_TRUE(app_.write("xyz"));
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("xyz")));
    app_.shutdown_write();
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagFin));
    ASSERT_TRUE(ended(done));
    EXPECT_TRUE(done.get().has_value());
}

TEST_F(RelayTest, DataQueuedAheadIsWrittenInOrderWithItsFinAfterIt) {
    // Frames that wait in the stream's queue when the relay starts are written to the
    // application together; more than one write's worth, of uneven sizes, then more data
    // than the stream's byte limit once it runs, so what it took must have been released.
    MuxStream stream = open_stream();
    inbound::testing::Bytes sent;
    for (std::size_t i = 0; i < 40; ++i) {
        const auto chunk = sorvel::mux::testing::pattern(1 + i * 523 % 20000, static_cast<std::uint8_t>(i));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        peer().send(frame(id_, kFlagData, chunk));
    }
    std::this_thread::sleep_for(100ms);
    auto done = start_tcp(std::move(stream));
    for (std::size_t i = 0; i < 40; ++i) {
        const auto chunk = sorvel::mux::testing::pattern(32768, static_cast<std::uint8_t>(100 + i));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        peer().send(frame(id_, kFlagData, chunk));
    }
    peer().send(frame(id_, kFlagFin));
    EXPECT_EQ(app_.read_to_end(), sent);
    EXPECT_EQ(counters_->data_bytes_received.load(), sent.size());
    app_.shutdown_write();
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagFin));
    ASSERT_TRUE(ended(done));
    EXPECT_TRUE(done.get().has_value());
}

// A reset stream ends the relay with success; a stream whose connection went away ends
// it with the multiplexer's closed error (a quiet one), also when the local side had
// nothing to send. Either way the local connection is closed.
void expect_end(RelayResult r, bool reset) {
    if (reset) {
        EXPECT_TRUE(r.has_value()) << r.error().debug();
        return;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "dispatcher closed");
    EXPECT_TRUE(is_quiet_disconnect_error(r.error()));
}

TEST_F(RelayTest, ResetOrClosedStreamEndsTheRelayAndClosesTheLocalConnection) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "RST" : "connection gone");
        auto done = start_tcp(open_stream());
        if (reset) {
            peer().send(frame(id_, kFlagRst));
        } else {
            peer().close();
        }
        ASSERT_TRUE(ended(done));
        expect_end(done.get(), reset);
        EXPECT_TRUE(app_.closed_within(2s));
    }
    EXPECT_EQ(counters_->data_bytes_sent.load(), 0u);
}

TEST_F(RelayTest, ALargeLocalWriteGoesOutInFramesOfAtMost32KiB) {
    auto done = start_tcp(open_stream());
    const auto sent = sorvel::mux::testing::pattern(40000, 7);
    ASSERT_TRUE(app_.write(sent));
    std::size_t largest = 0;
    EXPECT_EQ(peer_data(sent.size(), &largest), sent);
    EXPECT_LE(largest, kStreamRelayBuffer);
    EXPECT_TRUE(inbound::testing::eventually([&] { return counters_->data_bytes_sent.load() == 40000u; }));
    app_.reset();
    ASSERT_TRUE(ended(done));
}

TEST_F(RelayTest, FirstEventIsDeliveredBeforeAnythingElse) {
    {
        SCOPED_TRACE("Data");
        auto done = start_tcp(open_stream(), StreamEvent::make_data(text("0123456789")));
        peer().send(frame(id_, kFlagData, text("more")));
        EXPECT_EQ(to_string(app_.read_n(14)), "0123456789more");
        EXPECT_TRUE(inbound::testing::eventually([&] { return counters_->data_bytes_received.load() == 14u; }));
        app_.reset();
        ASSERT_TRUE(ended(done));
    }
    {
        SCOPED_TRACE("Fin");
        auto done = start_tcp(open_stream(), StreamEvent::fin());
        EXPECT_TRUE(app_.read_to_end(2s).empty());  // end of input at once
        ASSERT_TRUE(app_.write("up"));
        EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("up")));
        app_.shutdown_write();
        EXPECT_EQ(run(peer().next()), frame(id_, kFlagFin));
        ASSERT_TRUE(ended(done));
        EXPECT_TRUE(done.get().has_value());
    }
    {
        SCOPED_TRACE("Rst");
        auto done = start_tcp(open_stream(), StreamEvent::rst());
        ASSERT_TRUE(ended(done));
        EXPECT_TRUE(done.get().has_value());
        EXPECT_TRUE(app_.closed_within(2s));
    }
}

TEST_F(RelayTest, LocalResetEndsWithAQuietErrorAndResetsTheStream) {
    auto done = start_tcp(open_stream());
    ASSERT_TRUE(app_.write("x"));
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("x")));
    peer().send(frame(id_, kFlagData, text("reply")));
    EXPECT_EQ(to_string(app_.read_n(5)), "reply");
    app_.reset();
    ASSERT_TRUE(ended(done));
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_quiet_disconnect_error(r.error())) << r.error().debug();
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagRst));
}

TEST_F(RelayTest, TunStreamCarriesChunksBothWaysAndHalfClosesItsWriteSide) {
    MuxStream stream = open_stream();
    auto [to_tun_tx, to_tun_rx] = rt::Channel<inbound::testing::Bytes>::unbounded();      // from the app
    auto [from_tun_tx, from_tun_rx] = rt::Channel<inbound::testing::Bytes>::unbounded();  // toward the app
    auto done = std::make_shared<std::promise<RelayResult>>();
    auto outcome = done->get_future();
    rt::spawn(rt_.executor(), run_tun_relay(done, std::make_unique<ChannelTun>(std::move(to_tun_rx), std::move(from_tun_tx)),
                                            std::move(stream), counters_));

    EXPECT_EQ(to_tun_tx.try_send(text("ping")), rt::SendResult::Ok);
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("ping")));
    peer().send(frame(id_, kFlagData, text("pong")));
    peer().send(frame(id_, kFlagFin));
    EXPECT_EQ(run(from_tun_rx.recv()), std::optional<inbound::testing::Bytes>(text("pong")));
    EXPECT_EQ(run(from_tun_rx.recv()), std::nullopt);  // the write side was shut down
    to_tun_tx.reset();                                   // the application's end of data
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagFin));
    ASSERT_TRUE(ended(outcome));
    EXPECT_TRUE(outcome.get().has_value());
    EXPECT_EQ(counters_->data_bytes_sent.load(), 4u);
    EXPECT_EQ(counters_->data_bytes_received.load(), 4u);
}

TEST_F(RelayTest, WritingToAGoneTunSideEndsWithBrokenPipe) {
    MuxStream stream = open_stream();
    auto [to_tun_tx, to_tun_rx] = rt::Channel<inbound::testing::Bytes>::unbounded();
    auto [from_tun_tx, from_tun_rx] = rt::Channel<inbound::testing::Bytes>::unbounded();
    from_tun_rx.close();
    auto done = std::make_shared<std::promise<RelayResult>>();
    auto outcome = done->get_future();
    rt::spawn(rt_.executor(), run_tun_relay(done, std::make_unique<ChannelTun>(std::move(to_tun_rx), std::move(from_tun_tx)),
                                            std::move(stream), counters_));
    peer().send(frame(id_, kFlagData, text("late")));
    ASSERT_TRUE(ended(outcome));
    auto r = outcome.get();
    ASSERT_FALSE(r.has_value());
    const auto* io = r.error().downcast<base::IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), base::IoErrorKind::BrokenPipe);
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagRst));
}

TEST_F(RelayTest, ReadsGoOnWhileAWriteToTheApplicationIsHeld) {
    MuxStream stream = open_stream();
    auto app = shut_app();
    auto done = start_tun(*app, std::move(stream));
    fill_until_held();
    app->data(text("still reading"), 0);
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagData, text("still reading")));
    EXPECT_FALSE(ended(done, 50ms));
    app->send(tun_win::kTcpRst, app->app_seq, 0, 0);
    ASSERT_TRUE(ended(done));
}

TEST_F(RelayTest, AnApplicationResetEndsARelayWhoseWriteIsHeld) {
    MuxStream stream = open_stream();
    auto app = shut_app();
    auto done = start_tun(*app, std::move(stream));
    fill_until_held();
    app->send(tun_win::kTcpRst, app->app_seq, 0, 0);
    ASSERT_TRUE(ended(done));
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    const auto* io = r.error().downcast<base::IoError>();
    ASSERT_NE(io, nullptr) << r.error().debug();
    // The held write breaks, the read is reset: whichever is seen first, it is quiet, and
    // the tunnel stream is reset rather than finished.
    EXPECT_TRUE(io->kind() == base::IoErrorKind::BrokenPipe || io->kind() == base::IoErrorKind::ConnectionReset)
        << io->debug();
    EXPECT_TRUE(is_quiet_disconnect_error(r.error()));
    EXPECT_EQ(run(peer().next()), frame(id_, kFlagRst));
}

TEST_F(RelayTest, ATunnelResetEndsARelayWhoseWriteIsHeld) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "RST" : "connection gone");
        MuxStream stream = open_stream();
        auto app = shut_app();
        auto done = start_tun(*app, std::move(stream));
        fill_until_held();
        if (reset) {
            peer().send(frame(id_, kFlagRst));
        } else {
            peer().close();
        }
        ASSERT_TRUE(ended(done));
        expect_end(done.get(), reset);
        // The application is told with RST: a cut-off download never ends like a whole one.
        EXPECT_TRUE(app_gets_rst(*app));
    }
}

// A relay whose tunnel stream is reset or whose connection goes while the download runs
// (nothing held): the application gets RST, not FIN; a normal end stays FIN.
TEST_F(RelayTest, ACapturedDownloadCutOffEndsWithRstAndAWholeOneWithFin) {
    enum class How { Rst, ConnectionGone, Fin };
    for (const How how : {How::Rst, How::ConnectionGone, How::Fin}) {
        SCOPED_TRACE(static_cast<int>(how));
        MuxStream stream = open_stream();
        auto app = std::make_unique<tun_win::testing::FakeTcpApp>(rt_);
        app->handshake();
        auto done = start_tun(*app, std::move(stream));
        peer().send(frame(id_, kFlagData, sorvel::mux::testing::pattern(3000, 1)));
        if (how == How::Rst) peer().send(frame(id_, kFlagRst));
        if (how == How::ConnectionGone) peer().close();
        if (how == How::Fin) peer().send(frame(id_, kFlagFin));
        std::optional<std::uint8_t> last;
        std::size_t data = 0;
        while (auto s = app->next(2s)) {
            data += s->payload.size();
            if (s->flags & (tun_win::kTcpRst | tun_win::kTcpFin)) {
                last = s->flags;
                break;
            }
        }
        ASSERT_TRUE(last);
        if (how == How::Fin) {
            EXPECT_EQ(*last, tun_win::kTcpFin | tun_win::kTcpAck);
            EXPECT_EQ(data, 3000u);
            // The application closes its side too: the relay ends cleanly.
            app->send(tun_win::kTcpFin | tun_win::kTcpAck, app->app_seq, app->our_next + 3001, 65535);
        } else {
            EXPECT_EQ(*last, tun_win::kTcpRst | tun_win::kTcpAck);
        }
        ASSERT_TRUE(ended(done));
    }
}

}  // namespace
}  // namespace client::relay
