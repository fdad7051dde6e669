// The packet pump over in-memory channels: the test plays the adapter (it puts captured
// packets into the receive channel and reads what the pump forwards), the accept loop and
// the UDP dispatcher.

#include "tun-win/packet_pump.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tun-win/testing/tcp_app.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::SentSegment;
using testing::take_apart;

const base::Ipv4Addr kApp{{10, 7, 0, 2}};
const base::Ipv4Addr kRemote{{203, 0, 113, 9}};

TunPacket tcp_packet(std::uint16_t sport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                     const Bytes& payload = {}, std::optional<std::uint16_t> mss = std::nullopt) {
    return TunPacket(build_tcp_segment(kApp, sport, kRemote, 443, seq, ack, flags, 65535, payload, mss, std::nullopt));
}

TunPacket udp_packet(std::uint16_t sport, const Bytes& payload) {
    return TunPacket(build_udp_packet(kApp, sport, kRemote, 5000, payload));
}

// What the fake route owner saw when the pump tore it down.
struct TeardownLog {
    std::mutex mu;
    bool torn_down = false;
    bool accept_closed = false;
    bool ingress_closed = false;
    bool transmit_closed = false;
};

class FakeRoutes final : public TunRouteOwner {
public:
    FakeRoutes(std::shared_ptr<TeardownLog> log, rt::Receiver<std::unique_ptr<TunTcpStream>> accept,
               rt::Receiver<TunUdpDatagram> ingress, rt::Receiver<TunPacket> transmit)
        : log_(std::move(log)), accept_(std::move(accept)), ingress_(std::move(ingress)),
          transmit_(std::move(transmit)) {}
    rt::Task<void> teardown() override {
        std::lock_guard lk(log_->mu);
        log_->torn_down = true;
        log_->accept_closed = closed(accept_);
        log_->ingress_closed = closed(ingress_);
        log_->transmit_closed = closed(transmit_);
        co_return;
    }

private:
    template <class T>
    static bool closed(rt::Receiver<T>& rx) {
        for (;;) {
            auto r = rx.try_recv();
            if (!r) return r.error() == rt::RecvError::Closed;
        }
    }
    std::shared_ptr<TeardownLog> log_;
    rt::Receiver<std::unique_ptr<TunTcpStream>> accept_;
    rt::Receiver<TunUdpDatagram> ingress_;
    rt::Receiver<TunPacket> transmit_;
};

// A loop of its own that the test can keep busy, holding up every endpoint placed on it.
class HeldLoop {
public:
    ~HeldLoop() { release(); }
    rt::Executor strand() { return rt::detail::new_strand(runtime_.executor()); }
    // Returns once the loop is busy.
    void hold() {
        std::promise<void> busy;
        auto started = busy.get_future();
        asio::post(runtime_.executor(), [busy = std::move(busy), go = go_.get_future().share()]() mutable {
            busy.set_value();
            go.wait();
        });
        started.wait();
    }
    void release() {
        if (!released_) go_.set_value();
        released_ = true;
    }

private:
    rt::Runtime runtime_{1};
    std::promise<void> go_;
    bool released_ = false;
};

// The pump running on its own runtime, with the test on the far side of every channel.
// The endpoints of connections opened while `place_held` is set run on `held`.
struct PumpRig {
    explicit PumpRig(TunPumpTiming timing = {}, bool fake_routes = false, SegmentQueueLimits limits = {})
        : budget(std::make_shared<SegmentBudget>(limits)) {
        auto [ttx, trx] = rt::Channel<TunPacket>::bounded(kTunChannelCapacity);
        auto [ctx, crx] = rt::Channel<TunPacket>::bounded(kTunChannelCapacity);
        auto [atx, arx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(kAcceptChannelCapacity);
        auto [utx, urx] = rt::Channel<TunUdpDatagram>::bounded(kUdpIngressCapacity);
        captured = std::move(ctx);
        TunPumpInputs in;
        in.io = std::make_shared<TunIo>(std::move(ttx), std::move(crx));
        in.accept = std::move(atx);
        in.udp_ingress = std::move(utx);
        if (fake_routes) {
            log = std::make_shared<TeardownLog>();
            in.routes = std::make_unique<FakeRoutes>(log, std::move(arx), std::move(urx), std::move(trx));
        } else {
            adapter = std::move(trx);
            accepted = std::move(arx);
            ingress = std::move(urx);
        }
        TunPumpEnv env{.executor = runtime.executor(), .clock = base::system_clock(), .counters = counters,
                       .err = [this](std::string_view line) {
                           std::lock_guard lk(lines_mu);
                           lines.emplace_back(line);
                       },
                       .timing = timing, .segment_budget = budget,
                       .endpoint_executor = [this](const rt::Executor& pump) {
                           return place_held.load() ? held.strand() : tcp_endpoint_executor(pump);
                       }};
        done = std::async(std::launch::async, [this, in = std::move(in), env = std::move(env)]() mutable {
            runtime.block_on(tun_packet_pump(std::move(in), std::move(env)));
        });
    }
    ~PumpRig() {
        captured.reset();
        if (done.valid()) done.wait();
    }

    void capture(TunPacket p) { ASSERT_EQ(captured.try_send(std::move(p)), rt::SendResult::Ok); }

    // The next TCP packet the pump forwarded to the adapter, within `limit`.
    std::optional<SentSegment> forwarded(std::chrono::milliseconds limit = 5000ms) {
        return runtime.block_on([](rt::Receiver<TunPacket>& rx, std::chrono::milliseconds lim)
                                    -> rt::Task<std::optional<SentSegment>> {
            auto r = co_await rx.recv_until(rt::deadline_after(lim));
            if (!r) co_return std::nullopt;
            co_return take_apart(*r);
        }(adapter, limit));
    }

    std::unique_ptr<TunTcpStream> accept_one(std::chrono::milliseconds limit = 5000ms) {
        return runtime.block_on([](rt::Receiver<std::unique_ptr<TunTcpStream>>& rx, std::chrono::milliseconds lim)
                                    -> rt::Task<std::unique_ptr<TunTcpStream>> {
            auto r = co_await rx.recv_until(rt::deadline_after(lim));
            if (!r) co_return nullptr;
            co_return std::move(*r);
        }(accepted, limit));
    }

    // Opens a connection from `sport` and completes the handshake; our initial sequence number.
    std::uint32_t establish(std::uint16_t sport, std::uint32_t syn_seq = 1000) {
        capture(tcp_packet(sport, syn_seq, 0, kTcpSyn, {}, 1400));
        auto syn_ack = forwarded();
        EXPECT_TRUE(syn_ack);
        if (!syn_ack) return 0;
        EXPECT_EQ(syn_ack->flags, kTcpSyn | kTcpAck);
        capture(tcp_packet(sport, syn_seq + 1, syn_ack->seq + 1, kTcpAck));
        return syn_ack->seq;
    }

    // Waits until `done` holds, polling; whether it did within `limit`.
    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit = 10000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return done();
    }

    // Forwarded packets until one to `sport` acknowledges `ack`; whether one came, each
    // within `limit` of the one before.
    bool acked(std::uint16_t sport, std::uint32_t ack, std::chrono::milliseconds limit = 5000ms) {
        while (auto p = forwarded(limit)) {
            if (p->dst_port == sport && p->ack == ack) return true;
        }
        return false;
    }

    // Sends `data` as the application's bytes from `seq` on, in packets of `payload`
    // bytes, without waiting for anything.
    void flood(std::uint16_t sport, std::uint32_t seq, std::uint32_t ack, std::span<const std::uint8_t> data,
               std::size_t payload) {
        for (std::size_t at = 0; at < data.size(); at += payload) {
            const auto part = data.subspan(at, std::min(payload, data.size() - at));
            capture(tcp_packet(sport, seq + static_cast<std::uint32_t>(at), ack, kTcpAck | kTcpPsh,
                               Bytes(part.begin(), part.end())));
        }
    }

    // The same as the application's TCP would send it again: `window` packets at most,
    // then a wait for their ACK, and the window once more when none came (the segments
    // can still meet a full queue: another connection's resent ones may be in it on a
    // slow machine); whether every one came.
    bool resend(std::uint16_t sport, std::uint32_t seq, std::uint32_t ack, std::span<const std::uint8_t> data,
                std::size_t payload, std::size_t window) {
        for (std::size_t at = 0; at < data.size(); at += payload * window) {
            const auto part = data.subspan(at, std::min(payload * window, data.size() - at));
            const auto end = seq + static_cast<std::uint32_t>(at + part.size());
            bool taken = false;
            for (int attempt = 0; attempt < 4 && !taken; ++attempt) {
                flood(sport, seq + static_cast<std::uint32_t>(at), ack, part, payload);
                taken = acked(sport, end, 2000ms);
            }
            if (!taken) return false;
        }
        return true;
    }

    // Reads `n` bytes from `stream`.
    Bytes read_all(TunTcpStream& stream, std::size_t n) {
        Bytes got;
        Bytes buf(65536);
        while (got.size() < n) {
            auto r = runtime.block_on(stream.poll_read(buf));
            if (!r || *r == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
        return got;
    }

    std::vector<std::string> written() {
        std::lock_guard lk(lines_mu);
        return lines;
    }

    HeldLoop held;
    std::atomic<bool> place_held{false};
    std::shared_ptr<SegmentBudget> budget;
    std::mutex lines_mu;
    std::vector<std::string> lines;
    rt::Runtime runtime{2};
    diag::TransportCounters counters;
    rt::Sender<TunPacket> captured;
    rt::Receiver<TunPacket> adapter;
    rt::Receiver<std::unique_ptr<TunTcpStream>> accepted;
    rt::Receiver<TunUdpDatagram> ingress;
    std::shared_ptr<TeardownLog> log;
    std::future<void> done;
};

TEST(TunPacketPump, LocalMssFollowsTheMtuWithAFloorOf536) {
    struct Case {
        std::uint16_t mtu;
        std::uint16_t mss;
    };
    for (const Case c : {Case{1420, 1380}, Case{1500, 1460}, Case{576, 536}, Case{500, 536}, Case{40, 536},
                         Case{30, 536}, Case{0, 536}}) {
        EXPECT_EQ(local_mss_for(c.mtu), c.mss) << c.mtu;
    }
}

// Captured connections must not share the pump's thread: each endpoint gets a strand of
// its own, on the runtime's loops in turn, never the pump's strand.
TEST(TunPacketPump, EndpointsGetStrandsOfTheirOwnSpreadOverTheLoops) {
    rt::Runtime runtime{4};
    runtime.block_on([]() -> rt::Task<void> {
        const rt::Executor pump = co_await asio::this_coro::executor;
        std::vector<rt::Executor> placed;
        for (int i = 0; i < 4; ++i) placed.push_back(tcp_endpoint_executor(pump));
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_FALSE(placed[i] == pump) << i;
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_FALSE(rt::same_context(placed[i], placed[j])) << i << " shares a loop with " << j;
            }
        }
    }());
    // Off a runtime's thread: a new strand of the given executor's loop.
    rt::Runtime single{1};
    const rt::Executor strand = rt::detail::new_strand(single.executor());
    const rt::Executor a = tcp_endpoint_executor(strand);
    const rt::Executor b = tcp_endpoint_executor(strand);
    EXPECT_TRUE(rt::same_context(a, strand));
    EXPECT_FALSE(a == strand);
    EXPECT_FALSE(a == b);
}

TEST(TunPacketPump, InitialSequenceNumbersDifferPerConnectionAndInstant) {
    const std::uint32_t base = tcp_initial_sequence(123456, kApp, 40000, kRemote, 443);
    EXPECT_NE(base, tcp_initial_sequence(123457, kApp, 40000, kRemote, 443));
    EXPECT_NE(base, tcp_initial_sequence(123456, kApp, 40001, kRemote, 443));
    EXPECT_NE(base, tcp_initial_sequence(123456, kApp, 40000, kRemote, 444));
    EXPECT_NE(base, tcp_initial_sequence(123456, kApp, 40000, base::Ipv4Addr{{203, 0, 113, 10}}, 443));
}

// Which captured segments of a key without a connection open one, and that nothing is
// ever answered for the others.
TEST(TunPacketPump, SegmentsOfUnknownKeysOpenAConnectionOnlyOnSynWithoutAck) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        bool opens;
    };
    const Case cases[] = {
        {"syn", kTcpSyn, true},
        {"syn+rst", kTcpSyn | kTcpRst, true},
        {"syn+fin+psh", kTcpSyn | kTcpFin | kTcpPsh, true},
        {"syn+ack", kTcpSyn | kTcpAck, false},
        {"ack", kTcpAck, false},
        {"ack+data", kTcpAck | kTcpPsh, false},
        {"fin+ack", kTcpFin | kTcpAck, false},
        {"rst", kTcpRst, false},
    };
    PumpRig rig;
    std::uint16_t port = 41000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.capture(tcp_packet(++port, 5000, 77, c.flags, Bytes{1, 2, 3}));
        if (c.opens) {
            auto stream = rig.accept_one();
            ASSERT_TRUE(stream);
            EXPECT_EQ(stream->source(), (base::SocketAddr{kApp, port}));
            EXPECT_EQ(stream->destination(), (base::SocketAddr{kRemote, 443}));
            auto reply = rig.forwarded();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->flags, kTcpSyn | kTcpAck);
            EXPECT_EQ(reply->dst_port, port);
            EXPECT_EQ(reply->ack, 5001u) << "data carried by the SYN is not taken";
        } else {
            EXPECT_FALSE(rig.forwarded(300ms));
            EXPECT_FALSE(rig.accept_one(10ms));
        }
    }
}

// RSTs and SYNs with a live connection's addresses and ports, as another local process
// could send them: the pump hands them to the endpoint, and only an RST at exactly the
// next expected sequence number ends the connection.
TEST(TunPacketPump, RstsAndSynsOfALiveConnectionAreCheckedByItsEndpoint) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::uint32_t offset;  // from the next expected sequence number
        bool ends;
        bool challenge;
    };
    const Case cases[] = {
        {"RST at the next expected number", kTcpRst, 0, true, false},
        {"RST elsewhere in the window", kTcpRst, 40000, false, true},
        {"RST far outside the window", kTcpRst, 0x7654321, false, false},
        {"SYN with a new number", kTcpSyn, 0x5555, false, true},
        {"SYN with the first SYN's number", kTcpSyn, static_cast<std::uint32_t>(-3), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpRig rig;
        const std::uint32_t isn = rig.establish(42000);
        auto stream = rig.accept_one();
        ASSERT_TRUE(stream);
        rig.capture(tcp_packet(42000, 1001, isn + 1, kTcpAck | kTcpPsh, Bytes{9, 9}));
        auto ack = rig.forwarded();
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->ack, 1003u);
        Bytes buf(16);
        ASSERT_EQ(rig.runtime.block_on(stream->poll_read(buf)).value_or(0), 2u);

        rig.capture(tcp_packet(42000, 1003 + c.offset, isn + 1, c.flags, {}, (c.flags & kTcpSyn) ? std::optional<std::uint16_t>(1400) : std::nullopt));
        auto answer = rig.forwarded(c.challenge ? 5000ms : 300ms);
        if (c.challenge) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->flags, kTcpAck);
            EXPECT_EQ(answer->seq, isn + 1);
            EXPECT_EQ(answer->ack, 1003u);
        } else {
            EXPECT_FALSE(answer);
        }
        EXPECT_FALSE(rig.accept_one(10ms)) << "no new connection";

        rig.capture(tcp_packet(42000, 1003, isn + 1, kTcpAck | kTcpPsh, Bytes{7}));
        auto later = rig.forwarded(c.ends ? 300ms : 5000ms);
        if (c.ends) {
            EXPECT_FALSE(later) << "an ended connection answers nothing";
            auto r = rig.runtime.block_on(stream->poll_read(buf));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), base::IoErrorKind::ConnectionReset);
        } else {
            ASSERT_TRUE(later);
            EXPECT_EQ(later->ack, 1004u) << "the connection lives on";
        }
    }
}

// A SYN for a key whose connection is closing or has ended starts a new connection at
// once, so that an application may reuse its port.
TEST(TunPacketPump, ASynReplacesAConnectionThatIsNoLongerOpen) {
    enum class How { Lingering, Reset, Aborted };
    for (const How how : {How::Lingering, How::Reset, How::Aborted}) {
        SCOPED_TRACE(static_cast<int>(how));
        TunPumpTiming timing;
        timing.tcp.linger = 10s;  // long enough to be met while it lasts
        PumpRig rig(timing);
        const std::uint32_t isn = rig.establish(46000);
        auto stream = rig.accept_one();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(rig.runtime.block_on(stream->handshake()));
        if (how == How::Lingering) {
            rig.capture(tcp_packet(46000, 1001, isn + 1, kTcpFin | kTcpAck));
            ASSERT_TRUE(rig.forwarded());  // its ACK
            stream->shutdown();
            auto fin = rig.forwarded();
            ASSERT_TRUE(fin);
            ASSERT_EQ(fin->flags, kTcpFin | kTcpAck);
            rig.capture(tcp_packet(46000, 1002, isn + 2, kTcpAck));
        } else if (how == How::Reset) {
            rig.capture(tcp_packet(46000, 1001, isn + 1, kTcpRst));
        } else {
            stream->abort();
            auto rst = rig.forwarded();
            ASSERT_TRUE(rst);
            ASSERT_EQ(rst->flags, kTcpRst | kTcpAck);
        }
        // The endpoint has taken what it was sent before the SYN comes.
        std::this_thread::sleep_for(100ms);
        rig.capture(tcp_packet(46000, 7000, 0, kTcpSyn, {}, 1400));
        auto syn_ack = rig.forwarded();
        ASSERT_TRUE(syn_ack);
        EXPECT_EQ(syn_ack->flags, kTcpSyn | kTcpAck);
        EXPECT_EQ(syn_ack->ack, 7001u);
        EXPECT_TRUE(rig.accept_one());
    }
}

// A second SYN of a key replaces its connection; one with the first SYN's sequence number
// is a retransmission and is answered with the same initial sequence number.
TEST(TunPacketPump, ASecondSynReplacesTheConnection) {
    struct Case {
        const char* name;
        std::uint32_t second_seq;
        bool same_isn;
    };
    for (const Case c : {Case{"retransmitted", 1000, true}, Case{"new", 9000, false}}) {
        SCOPED_TRACE(c.name);
        PumpRig rig;
        rig.capture(tcp_packet(43000, 1000, 0, kTcpSyn, {}, 1400));
        auto first = rig.forwarded();
        ASSERT_TRUE(first);
        auto first_stream = rig.accept_one();
        ASSERT_TRUE(first_stream);
        std::this_thread::sleep_for(2ms);  // another microsecond for a fresh number
        rig.capture(tcp_packet(43000, c.second_seq, 0, kTcpSyn, {}, 1400));
        auto second = rig.forwarded();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->flags, kTcpSyn | kTcpAck);
        EXPECT_EQ(second->ack, c.second_seq + 1);
        EXPECT_EQ(second->seq == first->seq, c.same_isn);
        auto second_stream = rig.accept_one();  // kept: a dropped stream sends FIN
        ASSERT_TRUE(second_stream);

        // The replaced endpoint has lost its segment channel: its stream ends.
        Bytes buf(16);
        auto read = rig.runtime.block_on(first_stream->poll_read(buf));
        EXPECT_TRUE(!read || *read == 0);

        // The new connection takes the handshake and data.
        rig.capture(tcp_packet(43000, c.second_seq + 1, second->seq + 1, kTcpAck));
        rig.capture(tcp_packet(43000, c.second_seq + 1, second->seq + 1, kTcpAck | kTcpPsh, Bytes{1, 2, 3}));
        auto ack = rig.forwarded();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->ack, c.second_seq + 4);
    }
}

TEST(TunPacketPump, WithTheAcceptLoopGoneSynsAreDroppedAndTheRestGoesOn) {
    PumpRig rig;
    const std::uint32_t isn = rig.establish(44000);
    auto stream = rig.accept_one();  // kept: a dropped stream sends FIN
    ASSERT_TRUE(stream);
    rig.accepted.close();

    rig.capture(tcp_packet(44001, 1, 0, kTcpSyn));
    EXPECT_FALSE(rig.forwarded(300ms));

    rig.capture(udp_packet(44002, Bytes{4, 5}));
    auto datagram = rig.runtime.block_on(rig.ingress.recv_until(rt::deadline_after(5s)));
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->payload, (Bytes{4, 5}));

    rig.capture(tcp_packet(44000, 1001, isn + 1, kTcpAck | kTcpPsh, Bytes{1}));
    auto ack = rig.forwarded();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack, 1002u);
}

// An endpoint held up (its loop busy) while its application keeps sending: its queue stops
// at the connection's bound, the rest is dropped and counted, the pump keeps serving
// another connection, and once the endpoint goes on, what the application sends again
// arrives whole.
TEST(TunPacketPump, AHeldUpConnectionsSegmentsStopAtItsBound) {
    struct Case {
        const char* name;
        SegmentQueueLimits limits;
        std::size_t payload;
        std::size_t fits;  // segments queued before the first drop
    };
    const Case cases[] = {
        {"by segments", {8, 1 << 20, 1 << 20}, 100, 8},
        // A packet holds 40 bytes of headers besides its payload.
        {"by bytes", {1000, 4 * (1000 + 40 + kQueuedSegmentCost), 1 << 20}, 1000, 4},
    };
    constexpr std::size_t kSent = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpRig rig({}, false, c.limits);
        rig.place_held = true;
        const std::uint32_t isn = rig.establish(47000);
        auto stream = rig.accept_one();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(rig.runtime.block_on(stream->handshake()));
        rig.place_held = false;
        const std::uint32_t other_isn = rig.establish(47001);
        auto other = rig.accept_one();
        ASSERT_TRUE(other);
        ASSERT_TRUE(rig.runtime.block_on(other->handshake()));
        // The budget is shared: no handshake segment of either connection may still be
        // queued when the flood's are counted.
        ASSERT_TRUE(PumpRig::eventually([&] { return rig.budget->queued_segments() == 0; }));

        rig.held.hold();
        const Bytes data = testing::pattern(kSent * c.payload);
        rig.flood(47000, 1001, isn + 1, data, c.payload);
        const std::uint64_t excess = kSent - c.fits;
        ASSERT_TRUE(PumpRig::eventually([&] { return rig.budget->dropped() == excess; }))
            << rig.budget->dropped();
        EXPECT_EQ(rig.budget->queued_segments(), c.fits);
        EXPECT_LE(rig.budget->queued_bytes(), c.limits.bytes);
        // A SYN meant to replace the connection is queued or dropped like any segment.
        rig.capture(tcp_packet(47000, 90000, 0, kTcpSyn, {}, 1400));
        EXPECT_FALSE(rig.accept_one(300ms)) << "the connection stays";

        rig.capture(tcp_packet(47001, 1001, other_isn + 1, kTcpAck | kTcpPsh, Bytes{1, 2, 3}));
        EXPECT_TRUE(rig.acked(47001, 1004));
        EXPECT_EQ(rig.read_all(*other, 3), (Bytes{1, 2, 3}));

        rig.held.release();
        const std::size_t queued = c.fits * c.payload;
        ASSERT_TRUE(rig.acked(47000, 1001 + static_cast<std::uint32_t>(queued)));
        const auto rest = std::span(data).subspan(queued);
        ASSERT_TRUE(rig.resend(47000, 1001 + static_cast<std::uint32_t>(queued), isn + 1, rest, c.payload, c.fits));
        EXPECT_EQ(rig.read_all(*stream, data.size()), data);
        EXPECT_TRUE(PumpRig::eventually([&] { return rig.budget->queued_segments() == 0; }));
        EXPECT_EQ(rig.budget->queued_bytes(), 0u);
        const auto lines = rig.written();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "tun-tcp: segment queue full, segment dropped: connection at its bound\n"),
                  1)
            << "one line for the flood, not one per segment";
    }
}

// Held-up connections each below their own bound fill the total together; past it every
// connection's segments are dropped until the endpoints catch up, and each connection's
// data then arrives whole.
TEST(TunPacketPump, TheTotalBoundHoldsOverAllConnections) {
    constexpr std::size_t kConnections = 4;
    constexpr std::size_t kEach = 5;
    constexpr std::size_t kPayload = 1000;
    constexpr std::size_t kFits = 7;
    constexpr std::size_t kHeld = kPayload + 40 + kQueuedSegmentCost;
    PumpRig rig({}, false, SegmentQueueLimits{64, 1 << 20, kFits * kHeld});
    rig.place_held = true;
    std::vector<std::uint32_t> isns;
    std::vector<std::unique_ptr<TunTcpStream>> streams;
    for (std::uint16_t i = 0; i < kConnections; ++i) {
        isns.push_back(rig.establish(48000 + i));
        streams.push_back(rig.accept_one());
        ASSERT_TRUE(streams.back());
        ASSERT_TRUE(rig.runtime.block_on(streams.back()->handshake()));
    }
    ASSERT_TRUE(PumpRig::eventually([&] { return rig.budget->queued_segments() == 0; }));

    rig.held.hold();
    const Bytes data = testing::pattern(kEach * kPayload);
    for (std::uint16_t i = 0; i < kConnections; ++i) rig.flood(48000 + i, 1001, isns[i] + 1, data, kPayload);
    const std::uint64_t excess = kConnections * kEach - kFits;
    ASSERT_TRUE(PumpRig::eventually([&] { return rig.budget->dropped() == excess; })) << rig.budget->dropped();
    EXPECT_EQ(rig.budget->queued_segments(), kFits);
    EXPECT_EQ(rig.budget->queued_bytes(), kFits * kHeld);

    rig.held.release();
    ASSERT_TRUE(PumpRig::eventually([&] { return rig.budget->queued_segments() == 0; }));
    for (std::uint16_t i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        // Everything again, as the application cannot tell which of its segments were taken.
        ASSERT_TRUE(rig.resend(48000 + i, 1001, isns[i] + 1, data, kPayload, kEach));
        EXPECT_EQ(rig.read_all(*streams[i], data.size()), data);
    }
    const auto lines = rig.written();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "tun-tcp: segment queue full, segment dropped: all connections at their bound\n"),
              1);
}

TEST(TunPacketPump, AnIdleUdpFlowGoesAtTheFirstSweepAfterItsIdleTime) {
    const TunPumpTiming timing{.sweep_every = 100ms, .udp_idle = 600ms};
    PumpRig rig(timing);
    // Read before the packet goes in: the flow's idle time starts when the pump takes it,
    // which a loaded machine can put well before this thread sees the datagram.
    const auto sent = std::chrono::steady_clock::now();
    rig.capture(udp_packet(45000, Bytes{1}));
    auto datagram = rig.runtime.block_on(rig.ingress.recv_until(rt::deadline_after(5s)));
    ASSERT_TRUE(datagram);
    // The flow's reply channel closes when the sweep removes the flow and aborts its task.
    while (!datagram->reply.is_closed() && std::chrono::steady_clock::now() - sent < 10s)
        std::this_thread::sleep_for(5ms);
    const auto gone_after = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(datagram->reply.is_closed());
    EXPECT_GE(gone_after, 600ms);
    EXPECT_LT(gone_after, 2000ms);  // 700 ms on an idle machine
}

TEST(TunPacketPump, SweepDropsEndedTcpEntriesAndIdleUdpFlowsOnly) {
    rt::Runtime runtime{1};
    base::FakeClock clock;
    diag::TransportCounters counters;
    UdpFlowTable udp;
    TunTcpTable tcp;
    auto [out_tx, out_rx] = rt::Channel<TunPacket>::bounded(64);
    auto [in_tx, in_rx] = rt::Channel<TunUdpDatagram>::bounded(8);
    UdpIngressEnv env{runtime.executor(), clock, counters, [](std::string_view) {}};
    const Bytes dgram = {0x9c, 0x40, 0x13, 0x88, 0, 9, 0, 0, 1};
    dispatch_udp_ingress(kApp, kRemote, dgram, udp, out_tx, in_tx, env);
    clock.advance(30s);
    const Bytes other = {0x9c, 0x41, 0x13, 0x88, 0, 9, 0, 0, 1};
    dispatch_udp_ingress(kApp, kRemote, other, udp, out_tx, in_tx, env);
    ASSERT_EQ(udp.size(), 2u);

    const auto budget = std::make_shared<SegmentBudget>();
    auto [ended_tx, ended_rx] = make_segment_queue(budget);
    auto [live_tx, live_rx] = make_segment_queue(budget);
    ended_rx.close();
    const FlowKey ended{kApp, 1, kRemote, 443};
    const FlowKey live{kApp, 2, kRemote, 443};
    tcp.emplace(ended, TunTcpEntry{ended_tx, 1, 1});
    tcp.emplace(live, TunTcpEntry{live_tx, 1, 1});

    clock.advance(29s);  // 59 s and 29 s idle
    sweep_tun_tables(udp, tcp, clock.now(), 60s);
    EXPECT_EQ(udp.size(), 2u);
    EXPECT_EQ(tcp.size(), 1u);
    EXPECT_TRUE(tcp.contains(live));

    clock.advance(1s);  // 60 s: the first goes
    sweep_tun_tables(udp, tcp, clock.now(), 60s);
    EXPECT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp.count(FlowKey{kApp, 0x9c41, kRemote, 0x1388}), 1u);
    EXPECT_TRUE(tcp.contains(live));
}

TEST(TunPacketPump, AtTheEndRoutesAreTornDownAfterEveryChannelClosed) {
    PumpRig rig({}, /*fake_routes=*/true);
    rig.capture(udp_packet(46000, Bytes{1}));
    rig.captured.reset();
    ASSERT_EQ(rig.done.wait_for(10s), std::future_status::ready);
    std::lock_guard lk(rig.log->mu);
    EXPECT_TRUE(rig.log->torn_down);
    EXPECT_TRUE(rig.log->accept_closed);
    EXPECT_TRUE(rig.log->ingress_closed);
    EXPECT_TRUE(rig.log->transmit_closed);
}

}  // namespace
}  // namespace tun_win
