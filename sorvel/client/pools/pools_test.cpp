#include "sorvel/client/pools/pools.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "rt/task_set.hpp"
#include "sorvel/client/pools/testing/fixture.hpp"
#include "sorvel/client/pools/testing/health.hpp"
#include "tests/support/sockets.hpp"

namespace client::pools {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PoolsFixture;
using testing::read_when_free;
using upstream::testing::eventually;

using Clock = std::chrono::steady_clock;

// ASSERT_* for coroutine bodies (a plain `return` is not allowed there).
#define CO_ASSERT_TRUE(cond)                     \
    if (!(cond)) {                                \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                                \
    }

std::size_t queued(UpstreamPool& pool) {
    return read_when_free([&] { return pool.try_queued_connections(); }).value_or(0);
}

std::optional<base::MonoTime> open_until(const UpstreamPool& pool) {
    auto h = read_when_free([&] { return pool.try_lock_health(); });
    return h ? h->open_until() : std::nullopt;
}

double rtt_ms(const UpstreamPool& pool) {
    auto h = read_when_free([&] { return pool.try_lock_health(); });
    return h ? h->rtt_ms() : -1.0;
}

// A Connect request for `port` on 127.0.0.1, encoded.
kvxtp::Bytes loopback_open_payload(std::uint16_t port) {
    kvxtp::OpenRequest req;
    req.target = base::TargetAddr::ipv4(base::Ipv4Addr{{127, 0, 0, 1}});
    req.port = port;
    return kvxtp::encode_open_request(req).value();
}

// A loopback listener whose first client gets `text` after `delay`, then an orderly close.
class LateTalker {
public:
    LateTalker(std::chrono::milliseconds delay, std::string text) {
        const tavo_test::LoopbackListener l = tavo_test::listen_on_loopback(8);
        fd_ = l.fd;
        port_ = l.port;
        thread_ = std::thread([this, delay, text] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::this_thread::sleep_for(delay);
            (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            char buf[64];
            while (::recv(c, buf, sizeof(buf), 0) > 0) {
            }
            ::close(c);
        });
    }
    ~LateTalker() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    kvxtp::Bytes open_payload() const { return loopback_open_payload(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A loopback listener that sends `bytes` to every client it accepts, then closes in order.
// Clients still being written to when it goes away are shut down.
class SendingTarget {
public:
    SendingTarget(std::size_t bytes, std::string text) : bytes_(bytes), text_(std::move(text)) {
        const tavo_test::LoopbackListener l = tavo_test::listen_on_loopback(64);
        fd_ = l.fd;
        port_ = l.port;
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                clients_.push_back(c);
                writers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~SendingTarget() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lk(mu_);
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        for (auto& t : writers_) t.join();
        for (int c : clients_) ::close(c);
    }
    kvxtp::Bytes open_payload() const { return loopback_open_payload(port_); }

private:
    void serve(int c) const {
        std::string chunk;
        while (chunk.size() < 32768) chunk += text_;
        std::size_t left = bytes_;
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            const ssize_t w = ::send(c, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0) return;
            left -= static_cast<std::size_t>(w);
        }
        ::shutdown(c, SHUT_WR);
    }

    std::size_t bytes_;
    std::string text_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> writers_;
};

// Everything a stream receives until Fin, Rst or its end (each event within `limit`),
// data joined; `last` is the event that ended it (none: the end or time ran out).
struct Received {
    std::string data;
    std::optional<sorvel::mux::StreamEvent::Kind> last;
};
rt::Task<Received> receive_all(sorvel::mux::MuxStream& s, base::Nanos limit = 10s) {
    Received r;
    for (;;) {
        auto ev = co_await rt::with_deadline(sorvel::mux::mux_stream_recv(s), rt::deadline_after(limit));
        if (!ev || !*ev) co_return r;
        if (!(*ev)->is_data()) {
            r.last = (*ev)->kind;
            co_return r;
        }
        r.data.append((*ev)->data.begin(), (*ev)->data.end());
    }
}

// ---- reuse and limits ------------------------------------------------------------------

// Openers that arrive together count the connections still being made: 300 at once
// on a pool of at most 4 make at most 4 connections to the upstream.
TEST_F(PoolsFixture, ABurstOfOpenersNeverPassesPoolMaxSize) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 4;
    cfg.pool_max_streams_per_conn = 256;
    // The last connection's Caps waits behind the opens of 300 streams on the others; the
    // shrunk wait can run out on a slow (sanitized, loaded) machine, and the opener that
    // retries then finds a slot, leaving the server one connection more than the pool.
    // Counting is what is tested here, so this wait is the real one.
    connect_timing_.caps_wait = upstream::ConnectTiming{}.caps_wait;
    auto pools = make_pools(cfg);
    auto pool = pools->get("edge");
    std::vector<OpenedStream> streams;
    run([&]() -> rt::Task<void> {
        rt::TaskSet<OpenResult> set(rt_.executor());
        for (int i = 0; i < 300; ++i) set.spawn(pool->open_pooled_stream(open_payload(), "burst"));
        while (auto r = co_await set.join_next()) {
            CO_ASSERT_TRUE(r->has_value());
            auto& opened = **r;
            if (!opened) {
                ADD_FAILURE() << opened.error().display();
                continue;
            }
            streams.push_back(std::move(*opened));
        }
    }());
    EXPECT_EQ(streams.size(), 300u);
    EXPECT_LE(server().connections().size(), 4u);
    EXPECT_EQ(queued(*pool), server().connections().size()) << ::testing::PrintToString(log_->snapshot());
}

// A full pool whose streams never end: a waiting opener fails after its bound with an
// error the inbound handlers report as a failed open; the pool itself stays usable.
TEST_F(PoolsFixture, AWaitingOpenerGivesUpAfterItsBound) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 1;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 300ms;
    auto pools = make_pools(cfg, timing);
    auto pool = pools->get("edge");

    std::optional<OpenResult> first(run(pool->open_pooled_stream(open_payload(), "open")));
    ASSERT_TRUE(first->has_value()) << (*first).error().display();
    const auto t0 = Clock::now();
    auto second = run(rt::with_deadline(pool->open_pooled_stream(open_payload(), "open"), rt::deadline_after(5s)));
    const auto waited = Clock::now() - t0;
    ASSERT_TRUE(second.has_value()) << "the opener still waits";
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().display(), "open: acquire upstream: pool full: no stream slot came free within 300 ms");
    const auto* io = second->error().template downcast<base::IoError>();
    EXPECT_TRUE(io == nullptr || io->kind() == base::IoErrorKind::TimedOut);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);

    first.reset();
    auto third = run(pool->open_pooled_stream(open_payload(), "open"));
    EXPECT_TRUE(third.has_value()) << third.error().display();
    EXPECT_EQ(server().connections().size(), 1u);
}

// ---- datagram flows' share and the line of openers ---------------------------------------

// Datagram flows hold at most half of the pool's stream slots: one more waits (and fails
// after the bound, with the pool-full text) while TCP openers still get the other half at
// once; a datagram place given back goes to a datagram opener.
TEST_F(PoolsFixture, DatagramFlowsHoldAtMostHalfTheSlotsAndTcpOpensUseTheRest) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 4;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 300ms;
    auto pools = make_pools(cfg, timing);
    auto pool = pools->get("edge");
    ASSERT_EQ(pool->slots().datagram_places(), 2u);

    std::vector<OpenedStream> held;
    for (StreamUse use : {StreamUse::Association, StreamUse::CapturedFlow}) {
        auto r = run(pool->open_pooled_stream(open_payload(), "udp", use));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        held.push_back(std::move(*r));
    }
    // Neither is quiet yet: the captured flow keeps its place too.
    for (StreamUse use : {StreamUse::Association, StreamUse::CapturedFlow}) {
        auto r = run(pool->open_pooled_stream(open_payload(), "udp", use));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "udp: acquire upstream: pool full: no stream slot came free within 300 ms");
    }
    EXPECT_EQ(pool->slots().datagram_places_held(), 2u);
    for (int i = 0; i < 2; ++i) {
        auto r = run(pool->open_pooled_stream(open_payload(), "tcp"));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        held.push_back(std::move(*r));
    }
    // The association gives its place and its slot back: the next datagram flow opens.
    held.erase(held.begin());
    auto next = run(pool->open_pooled_stream(open_payload(), "udp", StreamUse::Association));
    EXPECT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(server().connections().size(), 1u);
}

// A captured flow that finds every datagram place taken takes the place of a captured flow
// that never had a reply and has been quiet for 2 s, the longest quiet first; a flow that
// had a reply, or has sent lately, and associations keep theirs.
TEST_F(PoolsFixture, ANewCapturedFlowTakesThePlaceOfTheLongestQuietNeverAnsweredFlow) {
    enum Victim { kA, kB, kNone };
    const struct Case {
        const char* name;
        StreamUse use;
        bool a_replied, b_replied, a_sent_lately;
        base::Nanos quiet_after_b;  // how long after B opened (1 s after A) the new flow comes
        Victim victim;
    } cases[] = {
        {"both never answered: the longer quiet goes", StreamUse::CapturedFlow, false, false, false, 3s, kA},
        {"the longer quiet had a reply", StreamUse::CapturedFlow, true, false, false, 3s, kB},
        {"the longer quiet sent lately", StreamUse::CapturedFlow, false, false, true, 3s, kB},
        {"both had replies", StreamUse::CapturedFlow, true, true, false, 3s, kNone},
        {"neither quiet long enough", StreamUse::CapturedFlow, false, false, false, 900ms, kNone},
        {"associations are never ended", StreamUse::Association, false, false, false, 3s, kNone},
    };
    start_server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_size = 1;
        cfg.pool_max_streams_per_conn = 4;
        auto timing = testing::fast_pool_timing();
        timing.acquire_wait_limit = 300ms;
        auto pools = make_pools(cfg, timing);
        auto pool = pools->get("edge");

        // Each flow's first datagram goes out as soon as its stream stands.
        auto a = run(pool->open_pooled_stream(open_payload(), "a", c.use));
        ASSERT_TRUE(a.has_value()) << a.error().display();
        a->slot.note_sent();
        clock_.advance(1s);
        auto b = run(pool->open_pooled_stream(open_payload(), "b", c.use));
        ASSERT_TRUE(b.has_value()) << b.error().display();
        b->slot.note_sent();
        if (c.a_replied) a->slot.note_reply();
        if (c.b_replied) b->slot.note_reply();
        clock_.advance(c.quiet_after_b);
        if (c.a_sent_lately) a->slot.note_sent();

        auto next = run(pool->open_pooled_stream(open_payload(), "new", StreamUse::CapturedFlow));
        EXPECT_EQ(next.has_value(), c.victim != kNone) << (next ? "" : next.error().display());
        EXPECT_EQ(a->slot.given_up(), c.victim == kA);
        EXPECT_EQ(b->slot.given_up(), c.victim == kB);
        EXPECT_EQ(pool->slots().datagram_places_held(), 2u);
        if (c.victim == kNone) continue;
        // The flow that lost its place learns it; its stream is its own to end.
        OpenResult& lost = c.victim == kA ? a : b;
        EXPECT_TRUE(run(rt::with_deadline(lost->slot.wait_given_up(), rt::deadline_after(2s))).has_value());
        EXPECT_FALSE(next->slot.given_up());
    }
}

// Openers of a full pool get slots in the order they came, each as soon as the one
// before it gives its slot back, with no polling in between.
TEST_F(PoolsFixture, WaitingOpenersAreServedInArrivalOrder) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 1;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 20s;
    timing.full_pool_recheck = 60s;  // only wake-ups can serve them in time
    auto pools = make_pools(cfg, timing);
    auto pool = pools->get("edge");

    std::optional<OpenResult> holder(run(pool->open_pooled_stream(open_payload(), "holder")));
    ASSERT_TRUE(holder->has_value()) << (*holder).error().display();
    std::vector<int> order;
    const auto t0 = Clock::now();
    run([&]() -> rt::Task<void> {
        rt::TaskSet<void> set(rt_.executor());
        const auto opener = [](UpstreamPool& p, kvxtp::Bytes payload, int i, std::vector<int>& served) -> rt::Task<void> {
            auto r = co_await p.open_pooled_stream(std::move(payload), "waiting");
            if (!r) {
                ADD_FAILURE() << r.error().display();
                co_return;
            }
            served.push_back(i);
            co_await rt::sleep(5ms);  // the next one waits meanwhile
        };
        constexpr int kOpeners = 6;
        for (int i = 0; i < kOpeners; ++i) {
            set.spawn(opener(*pool, open_payload(), i, order));
            const auto until = Clock::now() + 5s;
            while (pool->slots().openers_waiting() < static_cast<std::size_t>(i + 1) && Clock::now() < until)
                co_await rt::sleep(1ms);
            CO_ASSERT_TRUE(pool->slots().openers_waiting() == static_cast<std::size_t>(i + 1));
        }
        holder.reset();
        while (co_await set.join_next()) {
        }
    }());
    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_LT(Clock::now() - t0, 15s);
    EXPECT_EQ(server().connections().size(), 1u);
}

// At most 64 captured flows wait for a datagram place of one upstream: a new one that finds
// the line full pushes out the one that has waited longest, which ends at once, with one
// throttled line however many follow; the rest fail after the captured flows' own bound.
TEST_F(PoolsFixture, ANewCapturedFlowPushesTheLongestWaitingOneOutOfAFullLine) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 2;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 10s;
    // Long enough that the line is full before its first flow's wait runs out: under the
    // thread sanitizer filling it one flow at a time takes over a second.
    timing.captured_place_wait = 5s;
    auto pools = make_pools(cfg, timing);
    auto pool = pools->get("edge");
    ASSERT_EQ(pool->slots().datagram_places(), 1u);

    auto holder = run(pool->open_pooled_stream(open_payload(), "assoc", StreamUse::Association));
    ASSERT_TRUE(holder.has_value()) << holder.error().display();
    constexpr std::size_t kNewer = 3;
    run([&]() -> rt::Task<void> {
        using Ended = std::pair<std::size_t, std::string>;  // which flow, and how its open ended
        rt::TaskSet<Ended> set(rt_.executor());
        const auto flow = [](std::shared_ptr<UpstreamPool> p, kvxtp::Bytes request, std::size_t i) -> rt::Task<Ended> {
            auto r = co_await p->open_pooled_stream(std::move(request), "flow", StreamUse::CapturedFlow);
            co_return Ended{i, r ? std::string("opened") : r.error().display()};
        };
        for (std::size_t i = 0; i < kMaxWaitingCapturedFlows + kNewer; ++i) {
            set.spawn(flow(pool, open_payload(), i));
            const std::size_t want = std::min(i + 1, kMaxWaitingCapturedFlows);
            const auto until = Clock::now() + 5s;
            while (pool->slots().captured_flows_waiting() < want && Clock::now() < until) co_await rt::sleep(1ms);
            CO_ASSERT_TRUE(pool->slots().captured_flows_waiting() == want);
        }
        std::vector<std::size_t> pushed_out;
        std::size_t timed_out = 0;
        while (auto r = co_await set.join_next()) {
            CO_ASSERT_TRUE(r->has_value());
            const auto& [i, how] = **r;
            if (how == "flow: acquire upstream: a newer captured UDP flow took its place in the line for a stream slot")
                pushed_out.push_back(i);
            else if (how == "flow: acquire upstream: pool full: no stream slot came free within 5000 ms")
                ++timed_out;
            else
                ADD_FAILURE() << i << ": " << how;
        }
        std::sort(pushed_out.begin(), pushed_out.end());  // they end side by side
        EXPECT_THAT(pushed_out, ElementsAre(0, 1, 2));
        EXPECT_EQ(timed_out, kMaxWaitingCapturedFlows);
    }());
    std::vector<std::string> lines = log_->snapshot();
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("tun-udp:"); });
    EXPECT_THAT(lines, ElementsAre("tun-udp: 64 captured UDP flows already wait for a stream slot of upstream "
                                   "`edge`; dropping the datagrams of the one that waited longest"));
    EXPECT_EQ(pool->slots().captured_flows_waiting(), 0u);
}

// ---- datagram places on every road out, and wake-ups for every kind of room ------------

// Opens `n` datagram flows at once, associations and captured flows in turn, each given up
// at `cancel_after` if it has not ended by then; how many opened.
rt::Task<std::size_t> open_datagram_flows(std::shared_ptr<UpstreamPool> pool, std::size_t n, kvxtp::Bytes payload,
                                          base::Nanos cancel_after, rt::Executor ex) {
    rt::TaskSet<std::optional<bool>> set(ex);
    for (std::size_t i = 0; i < n; ++i) {
        const StreamUse use = i % 2 == 0 ? StreamUse::Association : StreamUse::CapturedFlow;
        set.spawn([](std::shared_ptr<UpstreamPool> p, kvxtp::Bytes request, StreamUse kind,
                     base::Nanos limit) -> rt::Task<std::optional<bool>> {
            auto r = co_await rt::with_deadline(p->open_pooled_stream(std::move(request), "udp", kind),
                                                rt::deadline_after(limit));
            if (!r) co_return std::nullopt;  // cancelled
            co_return r->has_value();
        }(pool, payload, use, cancel_after));
    }
    std::size_t opened = 0;
    while (auto r = co_await set.join_next())
        if (r->has_value() && **r == std::optional<bool>(true)) ++opened;
    co_return opened;
}

// A datagram place comes back however the open that took it ends: connects refused while
// the upstream is down, the wait for a slot running out, the open refused, the opener
// cancelled while it connects, while it waits for a slot or while it waits for a place.
// Afterwards nothing is held or waiting, and as many flows as there are places open at once.
TEST_F(PoolsFixture, ADatagramPlaceComesBackOnEveryRoadOutOfAnOpen) {
    enum class Road { ConnectsRefused, SlotWaitRunsOut, OpenRefused, CancelledConnecting, CancelledWaitingForSlot,
                      CancelledWaitingForPlace };
    const struct Case {
        const char* name;
        Road road;
    } cases[] = {
        {"connects refused while the upstream is down", Road::ConnectsRefused},
        {"the wait for a slot runs out", Road::SlotWaitRunsOut},
        {"the open refused", Road::OpenRefused},
        {"cancelled while connecting", Road::CancelledConnecting},
        {"cancelled while waiting for a slot", Road::CancelledWaitingForSlot},
        {"cancelled while waiting for a place", Road::CancelledWaitingForPlace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ref_upstream::Options options = server_options();
        if (c.road == Road::CancelledConnecting) options.faults.handshake_delay = 1s;
        start_server(options);
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_size = 2;
        cfg.pool_max_streams_per_conn = 4;
        auto timing = testing::fast_pool_timing();
        timing.acquire_wait_limit = 2s;
        auto pools = make_pools(cfg, timing);
        auto pool = pools->get("edge");
        const std::size_t places = pool->slots().datagram_places();
        ASSERT_EQ(places, 4u);
        const auto flows = [&](std::size_t n, base::Nanos cancel_after, kvxtp::Bytes payload) {
            return run(open_datagram_flows(pool, n, std::move(payload), cancel_after, rt_.executor()));
        };
        // Every slot taken by TCP streams: datagram flows get places, then wait for a slot.
        std::vector<OpenedStream> tcp;
        const auto fill_with_tcp = [&] {
            for (int i = 0; i < 8; ++i) {
                auto r = run(pool->open_pooled_stream(open_payload(), "tcp"));
                ASSERT_TRUE(r.has_value()) << r.error().display();
                tcp.push_back(std::move(*r));
            }
        };

        switch (c.road) {
            case Road::ConnectsRefused: {
                const base::SocketAddr addr = server().local_addr();
                server_.reset();
                EXPECT_EQ(flows(places + 2, 10s, open_payload()), 0u);
                options.listen = addr;
                start_server(options);
                break;
            }
            case Road::SlotWaitRunsOut:
                fill_with_tcp();
                EXPECT_EQ(flows(places, 10s, open_payload()), 0u);
                tcp.clear();
                break;
            case Road::OpenRefused:
                EXPECT_EQ(flows(places + 2, 10s, kvxtp::Bytes(sorvel::transport::kMaxRecordPayload + 1, 0)), 0u);
                break;
            case Road::CancelledConnecting:
                EXPECT_EQ(flows(places, 300ms, open_payload()), 0u);
                break;
            case Road::CancelledWaitingForSlot:
                fill_with_tcp();
                EXPECT_EQ(flows(places, 300ms, open_payload()), 0u);
                tcp.clear();
                break;
            case Road::CancelledWaitingForPlace: {
                std::vector<OpenedStream> holders;
                for (StreamUse use : {StreamUse::Association, StreamUse::CapturedFlow, StreamUse::Association,
                                      StreamUse::CapturedFlow}) {
                    auto r = run(pool->open_pooled_stream(open_payload(), "holder", use));
                    ASSERT_TRUE(r.has_value()) << r.error().display();
                    holders.push_back(std::move(*r));
                }
                EXPECT_EQ(flows(places, 300ms, open_payload()), 0u);
                break;
            }
        }
        EXPECT_EQ(pool->slots().datagram_places_held(), 0u);
        EXPECT_EQ(pool->slots().captured_flows_waiting(), 0u);
        EXPECT_EQ(pool->slots().openers_waiting(), 0u);
        const auto t0 = Clock::now();
        EXPECT_EQ(flows(places, 10s, open_payload()), places);
        EXPECT_LT(Clock::now() - t0, 1900ms);  // none waited for the bound
    }
}

// A captured flow whose open failed leaves no trace among the flows a new one may take a
// place from: once the upstream is back, a new flow that finds every place taken takes
// the place of the one gone quiet.
TEST_F(PoolsFixture, AFailedCapturedFlowLeavesNoTraceAmongThePlaceHolders) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 4;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 2s;
    auto pools = make_pools(cfg, timing);
    auto pool = pools->get("edge");
    ASSERT_EQ(pool->slots().datagram_places(), 2u);

    ref_upstream::Options options = server_options();
    options.listen = server().local_addr();
    server_.reset();
    EXPECT_FALSE(run(pool->open_pooled_stream(open_payload(), "flow", StreamUse::CapturedFlow)).has_value());
    start_server(options);
    EXPECT_EQ(pool->slots().datagram_places_held(), 0u);

    auto a = run(pool->open_pooled_stream(open_payload(), "a", StreamUse::CapturedFlow));
    ASSERT_TRUE(a.has_value()) << a.error().display();
    a->slot.note_sent();
    clock_.advance(1s);
    auto b = run(pool->open_pooled_stream(open_payload(), "b", StreamUse::CapturedFlow));
    ASSERT_TRUE(b.has_value()) << b.error().display();
    b->slot.note_sent();
    clock_.advance(2s);
    auto next = run(pool->open_pooled_stream(open_payload(), "new", StreamUse::CapturedFlow));
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_TRUE(a->slot.given_up());
    EXPECT_FALSE(b->slot.given_up());
    EXPECT_EQ(pool->slots().datagram_places_held(), 2u);
}

// A captured flow may lose its place only once its first datagram went out: one that waited
// in the place line past the quiet limit keeps the place it is handed, the flow behind it
// does not take it, and the datagram streams never pass their share.
TEST_F(PoolsFixture, AFlowThatWaitedForItsPlaceKeepsIt) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 2;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 1500ms;
    auto pools = make_pools(cfg, timing);
    auto pool = pools->get("edge");
    ASSERT_EQ(pool->slots().datagram_places(), 1u);

    std::optional<OpenResult> holder(run(pool->open_pooled_stream(open_payload(), "assoc", StreamUse::Association)));
    ASSERT_TRUE(holder->has_value()) << (*holder).error().display();
    std::vector<OpenResult> flows;
    run([&]() -> rt::Task<void> {
        rt::TaskSet<OpenResult> set(rt_.executor());
        for (int i = 0; i < 2; ++i) {
            set.spawn(pool->open_pooled_stream(open_payload(), "flow", StreamUse::CapturedFlow));
            const auto until = Clock::now() + 5s;
            while (pool->slots().captured_flows_waiting() < static_cast<std::size_t>(i + 1) && Clock::now() < until)
                co_await rt::sleep(1ms);
        }
        CO_ASSERT_TRUE(pool->slots().captured_flows_waiting() == 2);
        clock_.advance(3s);  // both have waited past the quiet limit
        holder.reset();
        while (auto r = co_await set.join_next()) {
            CO_ASSERT_TRUE(r->has_value());
            flows.push_back(std::move(**r));
        }
    }());
    ASSERT_EQ(flows.size(), 2u);
    const auto opened = std::count_if(flows.begin(), flows.end(), [](const OpenResult& r) { return r.has_value(); });
    EXPECT_EQ(opened, 1);
    for (const OpenResult& r : flows) {
        if (r) {
            EXPECT_FALSE(r->slot.given_up());
        } else {
            EXPECT_THAT(r.error().display(), HasSubstr("no stream slot came free"));
        }
    }
    EXPECT_EQ(pool->slots().datagram_places_held(), 1u);
}

// Connect places coming back wake one waiting opener each, and openers that need new
// connections connect side by side: places given back together, connections dropped from
// the queue as stale, and a connect cancelled halfway. Only wake-ups can serve them in
// time: the first in line looks on its own only every minute here.
TEST_F(PoolsFixture, ConnectPlacesComingBackWakeOpenersThatConnectSideBySide) {
    ref_upstream::Options options = server_options();
    options.faults.handshake_delay = 600ms;  // connects take that long, and overlap or not
    start_server(options);
    auto timing = testing::fast_pool_timing();
    timing.full_pool_recheck = 60s;
    timing.acquire_wait_limit = 5s;
    // `n` openers wait in the full pool; once `make_room` has run, all of them connect at
    // once: the server sees their connections well within one connect's time.
    const auto connect_side_by_side = [&](UpstreamPool& pool, std::size_t n, const std::function<void()>& make_room) {
        const std::size_t before = server().connections().size();
        run([&]() -> rt::Task<void> {
            rt::TaskSet<OpenResult> set(rt_.executor());
            for (std::size_t i = 0; i < n; ++i) set.spawn(pool.open_pooled_stream(open_payload(), "open"));
            auto until = Clock::now() + 5s;
            while (pool.slots().openers_waiting() < n && Clock::now() < until) co_await rt::sleep(1ms);
            CO_ASSERT_TRUE(pool.slots().openers_waiting() == n);
            make_room();
            const auto t0 = Clock::now();
            until = t0 + 5s;
            while (server().connections().size() - before < n && Clock::now() < until) co_await rt::sleep(5ms);
            EXPECT_LT(Clock::now() - t0, 450ms) << "the connects ran one after another";
            while (auto r = co_await set.join_next()) {
                CO_ASSERT_TRUE(r->has_value());
                EXPECT_TRUE(r->value().has_value()) << r->value().error().display();
            }
        }());
    };
    {
        SCOPED_TRACE("places given back together");
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_size = 3;
        cfg.pool_max_streams_per_conn = 1;
        auto pools = make_pools(cfg, timing);
        auto pool = pools->get("edge");
        ASSERT_EQ(run(pool->reserve_connects(3)), 3u);
        connect_side_by_side(*pool, 3, [&] { pool->release_connects(3); });
    }
    {
        SCOPED_TRACE("connections dropped as stale");
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_size = 2;
        cfg.pool_max_streams_per_conn = 1;
        cfg.pool_idle_timeout_secs = 5;
        auto pools = make_pools(cfg, timing);
        auto pool = pools->get("edge");
        std::vector<OpenedStream> held;
        for (int i = 0; i < 2; ++i) {
            auto r = run(pool->open_pooled_stream(open_payload(), "open"));
            ASSERT_TRUE(r.has_value()) << r.error().display();
            held.push_back(std::move(*r));
        }
        // Both connections idle past the timeout: the opener woken by the stream that ends
        // drops them from the queue, which leaves room for two connects.
        connect_side_by_side(*pool, 2, [&] {
            clock_.advance(6s);
            held.erase(held.begin());
        });
    }
    {
        SCOPED_TRACE("a connect cancelled halfway");
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_size = 1;
        cfg.pool_max_streams_per_conn = 1;
        auto pools = make_pools(cfg, timing);
        auto pool = pools->get("edge");
        const std::size_t before = server().connections().size();
        run([&]() -> rt::Task<void> {
            rt::TaskSet<std::optional<OpenResult>> set(rt_.executor());
            set.spawn([](std::shared_ptr<UpstreamPool> p, kvxtp::Bytes payload) -> rt::Task<std::optional<OpenResult>> {
                auto r = co_await rt::with_deadline(p->open_pooled_stream(std::move(payload), "cancelled"),
                                                    rt::deadline_after(200ms));
                if (r) co_return std::move(*r);
                co_return std::nullopt;
            }(pool, open_payload()));
            auto until = Clock::now() + 5s;
            while (server().connections().size() == before && Clock::now() < until) co_await rt::sleep(1ms);
            auto waiting = co_await pool->open_pooled_stream(open_payload(), "waiting");
            EXPECT_TRUE(waiting.has_value()) << waiting.error().display();
            while (auto r = co_await set.join_next()) {
                CO_ASSERT_TRUE(r->has_value());
                EXPECT_FALSE(r->value().has_value()) << "the connect was not cancelled";
            }
        }());
    }
}

// Clients that closed their side while the far side never finishes: their half-closed
// streams go quiet and are reset, so a pool they had filled takes new streams again.
TEST_F(PoolsFixture, ClosedClientsGiveTheirSlotsBack) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 4;
    auto timing = testing::fast_pool_timing();
    timing.acquire_wait_limit = 5s;
    auto connect_timing = fast_timing();
    connect_timing.mux.half_closed_idle = 300ms;
    auto pools = make_pools(cfg, timing, connect_timing);
    auto pool = pools->get("edge");

    std::vector<OpenedStream> closed;
    for (int i = 0; i < 4; ++i) {
        auto r = run(pool->open_pooled_stream(open_payload(), "open"));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(run(sorvel::mux::mux_stream_shutdown(r->stream)).has_value());
        closed.push_back(std::move(*r));
    }
    const auto t0 = Clock::now();
    auto next = run(rt::with_deadline(pool->open_pooled_stream(open_payload(), "open"), rt::deadline_after(4s)));
    ASSERT_TRUE(next.has_value()) << "the opener still waits";
    ASSERT_TRUE(next->has_value()) << (*next).error().display();
    EXPECT_GE(Clock::now() - t0, 250ms);
    for (auto& c : closed) {
        const auto got = run(receive_all(c.stream));
        EXPECT_EQ(got.last, sorvel::mux::StreamEvent::Kind::Rst);
    }
    EXPECT_EQ(server().connections().size(), 1u);
    ASSERT_TRUE(server().wait_until(
        [](const auto& conns) {
            const auto& ev = conns.front().events;
            return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
                       return e.ends_with(": reset by the client");
                   }) == 4;
        },
        3000ms));
}

// A connection whose reading is held up by a stream that does not read gets no new
// streams while another connection may be made; when none may, the new streams still get
// through once the stuck stream has held them up for the limit and is reset.
TEST_F(PoolsFixture, NewStreamsAvoidAConnectionWhoseReadingIsHeldUp) {
    struct Case {
        const char* name;
        std::uint64_t max_size;
        std::size_t want_connections;
        bool stuck_reset;
    };
    const std::vector<Case> cases = {
        {"room for another connection", 2, 2, false},
        {"pool full", 1, 1, true},
    };
    start_server();
    SendingTarget flood(64u << 20, "flood");
    SendingTarget small(4, "pong");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_size = c.max_size;
        cfg.pool_max_streams_per_conn = 16;
        auto connect_timing = fast_timing();
        connect_timing.mux.stalled_reader_limit = 300ms;
        auto pools = make_pools(cfg, testing::fast_pool_timing(), connect_timing);
        auto pool = pools->get("edge");
        const std::size_t before = server().connections().size();

        auto stuck = run(pool->open_pooled_stream(flood.open_payload(), "open"));
        ASSERT_TRUE(stuck.has_value()) << stuck.error().display();
        // Its reader waits once the stuck stream's count stops growing.
        ASSERT_TRUE(eventually([&] { return stuck->stream.buffered() >= 900000; }, 10000ms));
        for (std::uint64_t seen = 0; seen != stuck->stream.buffered();) {
            seen = stuck->stream.buffered();
            std::this_thread::sleep_for(200ms);
        }

        run([&]() -> rt::Task<void> {
            rt::TaskSet<std::string> set(rt_.executor());
            for (int i = 0; i < 8; ++i) {
                set.spawn([](std::shared_ptr<UpstreamPool> p, kvxtp::Bytes payload) -> rt::Task<std::string> {
                    auto r = co_await p->open_pooled_stream(std::move(payload), "fetch");
                    if (!r) co_return r.error().display();
                    auto got = co_await receive_all(r->stream);
                    co_return got.data;
                }(pool, small.open_payload()));
            }
            while (auto r = co_await set.join_next()) {
                CO_ASSERT_TRUE(r->has_value());
                EXPECT_EQ(**r, "pong");
            }
        }());
        EXPECT_EQ(server().connections().size() - before, c.want_connections);
        const auto rest = run(receive_all(stuck->stream, 2s));
        if (c.stuck_reset) {
            EXPECT_EQ(rest.last, sorvel::mux::StreamEvent::Kind::Rst);
        } else {
            EXPECT_NE(rest.last, sorvel::mux::StreamEvent::Kind::Rst);  // its data all comes
            EXPECT_FALSE(rest.data.empty());
        }
    }
}

// When the driver of each connection read its socket's TCP progress. A path counts as silent
// from the first reading that finds bytes waiting; the reading after the one past a bound
// starts only once the driver has taken that one in.
struct ProgressReads {
    std::mutex mu;
    std::map<std::uintptr_t, std::vector<Clock::time_point>> by_socket;

    void note(std::uintptr_t socket) {
        std::lock_guard lk(mu);
        by_socket[socket].push_back(Clock::now());
    }
    // Whether `connections` sockets have each been read silent for longer than `bound`, as
    // the driver now knows.
    bool past(std::size_t connections, base::Nanos bound) {
        std::lock_guard lk(mu);
        return by_socket.size() == connections && std::all_of(by_socket.begin(), by_socket.end(), [&](const auto& e) {
                   const auto& at = e.second;
                   const auto later = std::count_if(at.begin(), at.end(), [&](Clock::time_point t) {
                       return t - at.front() > bound;
                   });
                   return later >= 2;
               });
    }
};

// A path going quiet shows first as bytes that wait for an ACK: new streams go to another
// connection once they have waited past path_stale_after, while the connection itself
// stays (only the dead-path bound retires it). What a peer's closed window holds back, or
// data whose ACKs keep coming, is no sign of that.
TEST_F(PoolsFixture, NewStreamsKeepOffAConnectionWhoseBytesWaitForAnAck) {
    struct Case {
        const char* name;
        std::uint64_t unacked;
        std::uint64_t unsent;
        bool window_closed;
        std::chrono::seconds since_last_ack;
        bool avoided;
    };
    const Case cases[] = {
        {"data in flight, no ACK", 2, 0, false, 60s, true},
        {"bytes unsent with no route, no ACK", 0, 315, false, 60s, true},
        {"bytes held back by the peer's closed window", 0, 8192, true, 60s, false},
        {"data in flight, ACKs arriving", 2, 0, false, 0s, false},
    };
    start_server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first socket read is the first connection's; it gets the case's reading.
        auto marked = std::make_shared<std::atomic<std::uintptr_t>>(UINTPTR_MAX);
        auto reads = std::make_shared<ProgressReads>();
        read_progress_ = [marked, reads, c](std::uintptr_t socket) -> std::optional<platform::TcpProgress> {
            std::uintptr_t none = UINTPTR_MAX;
            marked->compare_exchange_strong(none, socket);
            platform::TcpProgress p;
            p.since_last_ack = 0ms;
            if (socket != marked->load()) return p;
            reads->note(socket);
            p.unacked = c.unacked;
            p.unsent = c.unsent;
            p.window_closed = c.window_closed;
            p.since_last_ack = c.since_last_ack;
            return p;
        };
        pool_timing_.path_stale_after = 200ms;
        connect_timing_.mux.progress_every = 20ms;
        connect_timing_.mux.dead_path_after = 60s;
        auto cfg = pools_config({good("edge")});
        cfg.pool_max_streams_per_conn = 8;
        auto pools = make_pools(cfg);
        auto pool = pools->get("edge");
        const std::size_t before = server().connections().size();

        auto first = run(pool->open_pooled_stream(open_payload(), "open"));
        ASSERT_TRUE(first.has_value()) << first.error().display();
        ASSERT_TRUE(eventually([&] { return reads->past(1, pool_timing_.path_stale_after); }));
        auto second = run(pool->open_pooled_stream(open_payload(), "open"));
        ASSERT_TRUE(second.has_value()) << second.error().display();
        EXPECT_EQ(server().connections().size() - before, c.avoided ? 2u : 1u);
        EXPECT_EQ(queued(*pool), c.avoided ? 2u : 1u);  // the quiet one is not retired for it
    }
}

// A connection that new streams keep off holds no place in pool_max_size: a full pool whose
// path has gone quiet tries a new connect (whose failure, on a dead path, is what trips the
// breaker) rather than waiting for the dead-path bound. Twice pool_max_size still bounds it.
TEST_F(PoolsFixture, AConnectionGoneQuietLeavesItsPlaceInAFullPoolToANewConnect) {
    start_server();
    auto reads = std::make_shared<ProgressReads>();
    read_progress_ = [reads](std::uintptr_t socket) -> std::optional<platform::TcpProgress> {
        reads->note(socket);
        platform::TcpProgress p;
        p.unacked = 2;
        p.since_last_ack = 60s;
        return p;
    };
    pool_timing_.path_stale_after = 200ms;
    pool_timing_.acquire_wait_limit = 500ms;
    connect_timing_.mux.progress_every = 20ms;
    connect_timing_.mux.dead_path_after = 60s;
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    auto pools = make_pools(cfg);
    auto pool = pools->get("edge");
    const std::size_t before = server().connections().size();

    auto first = run(pool->open_pooled_stream(open_payload(), "open"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(eventually([&] { return reads->past(1, pool_timing_.path_stale_after); }));
    auto second = run(pool->open_pooled_stream(open_payload(), "open"));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(server().connections().size() - before, 2u);
    EXPECT_EQ(queued(*pool), 2u);
    ASSERT_TRUE(eventually([&] { return reads->past(2, pool_timing_.path_stale_after); }));
    auto third = run(pool->open_pooled_stream(open_payload(), "open"));
    ASSERT_FALSE(third.has_value());
    EXPECT_NE(third.error().display().find("pool full"), std::string::npos) << third.error().display();
    EXPECT_EQ(server().connections().size() - before, 2u);
}

// Once a connection is found dead, every other connection to the same server sends its
// heartbeat at once: one that carries nothing, or whose streams wait for answers, has
// nothing in flight and would otherwise be judged only after its next heartbeat. That holds
// for queued connections, for one the queue has let go of while a stream still uses it, and
// for a dedicated one.
TEST_F(PoolsFixture, ADeadPathHasTheOtherConnectionsToItsServerSendTheirHeartbeatAtOnce) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_streams_per_conn = 1;
    cfg.pool_idle_timeout_secs = 5;
    auto pools = make_pools(cfg);
    auto pool = pools->get("edge");
    auto off_queue = run(pool->open_pooled_stream(open_payload(), "open"));
    ASSERT_TRUE(off_queue.has_value()) << off_queue.error().display();
    clock_.advance(6s);  // idle past the timeout: the next open drops it from the queue
    auto a = run(pool->open_pooled_stream(open_payload(), "open"));
    auto b = run(pool->open_pooled_stream(open_payload(), "open"));
    auto dedicated = run(pool->open_dedicated_stream(open_payload(), "open"));
    ASSERT_TRUE(a.has_value() && b.has_value() && dedicated.has_value());
    ASSERT_EQ(queued(*pool), 2u);
    ASSERT_EQ(server().connections().size(), 4u);
    const auto heartbeats = [&] {
        std::size_t n = 0;
        for (const auto& conn : server().connections())
            for (const auto& f : conn.frames)
                if (f.dir == ref_upstream::FrameLogEntry::Dir::In && f.stream_id == 0 && f.flags == 0x01 &&
                    f.length == 0)
                    ++n;
        return n;
    };
    // Another server's dead path leaves these alone.
    run(pools->env().connect.dead_path("edge", base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 1}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heartbeats(), 0u);
    // Production's first heartbeat is 15 s away: these come from the dead path.
    run(pools->env().connect.dead_path("edge", server().local_addr()));
    EXPECT_TRUE(eventually([&] { return heartbeats() == 4; }, 2000ms)) << heartbeats();
    EXPECT_EQ(open_until(*pool), std::nullopt);  // two failures counted: not yet a trip
}

// The registry of connections holds only those that may still be alive: a connection
// that died is forgotten at the next connection noted, and at the next heartbeat nudge.
TEST_F(PoolsFixture, TheConnectionRegistryForgetsDeadConnections) {
    start_server();
    auto pools = make_pools(pools_config({good("edge")}));
    auto pool = pools->get("edge");
    ConnectionRegistry& registry = *pools->env().connections;
    for (const bool by_nudge : {false, true}) {
        SCOPED_TRACE(by_nudge ? "at the next nudge" : "at the next connection noted");
        std::vector<OpenResult> streams;
        for (int i = 0; i < 3; ++i) {
            streams.push_back(run(pool->open_dedicated_stream(open_payload(), "udp: open stream")));
            ASSERT_TRUE(streams.back().has_value()) << streams.back().error().display();
        }
        const std::size_t before = registry.noted();
        ASSERT_GE(before, 3u);
        const std::size_t servers_before = server().connections().size();
        // Each dedicated connection closes with its stream.
        streams.clear();
        ASSERT_TRUE(eventually([&] {
            const auto conns = server().connections();
            return std::all_of(conns.end() - 3, conns.end(), [](const auto& c) { return c.closed; });
        }));
        EXPECT_EQ(server().connections().size(), servers_before);
        if (by_nudge) {
            registry.send_heartbeats_to(server().local_addr());
            EXPECT_EQ(registry.noted(), before - 3);
        } else {
            auto kept = run(pool->open_dedicated_stream(open_payload(), "udp: open stream"));
            ASSERT_TRUE(kept.has_value()) << kept.error().display();
            EXPECT_EQ(registry.noted(), before - 3 + 1);
        }
    }
}

TEST_F(PoolsFixture, StreamsShareConnectionsUpToTheStreamLimit) {
    start_server();
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_streams_per_conn = 2;
    cfg.pool_max_size = 2;
    auto pools = make_pools(cfg);
    auto pool = pools->get("edge");

    std::vector<OpenedStream> streams;
    for (int i = 0; i < 4; ++i) {
        auto r = run(pool->open_pooled_stream(open_payload(), "open test stream"));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_FALSE(r->connection.has_value());
        EXPECT_EQ(r->caps.flags & 0x01u, 0x01u);
        streams.push_back(std::move(*r));
    }
    // Two streams per connection: four streams on two connections, both queued.
    EXPECT_EQ(server().connections().size(), 2u);
    EXPECT_EQ(queued(*pool), 2u);
    EXPECT_GT(rtt_ms(*pool), 0.0);

    // Full and busy: the next opener waits until a stream closes, then gets that slot.
    auto waiting = std::async(std::launch::async, [&] {
        return run(pool->open_pooled_stream(open_payload(), "open test stream"));
    });
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    streams.erase(streams.begin());
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
    auto late = waiting.get();
    ASSERT_TRUE(late.has_value()) << late.error().display();
    EXPECT_EQ(server().connections().size(), 2u);
    EXPECT_EQ(queued(*pool), 2u);
    EXPECT_THAT(log_->snapshot(), ::testing::Not(::testing::Contains(HasSubstr("acquire failed"))));
}

// Connections the queue forgets at the next acquire: idle too long, older than their
// rotation age (even while they carry a stream, which goes on), or dead.
TEST_F(PoolsFixture, StaleConnectionsAreDroppedAtTheNextAcquire) {
    struct Case {
        const char* name;
        std::uint64_t idle_secs;
        std::optional<std::uint64_t> rotation_secs;
        base::Nanos advance;
        bool keep_first_stream;
        bool want_new_connection;
    };
    const Case cases[] = {
        {"idle within timeout", 5, std::nullopt, 5s, false, false},
        {"idle past timeout", 5, std::nullopt, 6s, false, true},
        {"younger than rotation age", 300, 40, 30s, true, false},  // S = 40 gives 30 s
        {"older than rotation age", 300, 40, 31s, true, true},
    };
    start_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = pools_config({good("edge")});
        cfg.pool_idle_timeout_secs = c.idle_secs;
        cfg.session_rotation = c.rotation_secs;
        auto pools = make_pools(cfg);
        auto pool = pools->get("edge");
        const std::size_t before = server().connections().size();

        auto first = run(pool->open_pooled_stream(open_payload(), "open"));
        ASSERT_TRUE(first.has_value()) << first.error().display();
        std::optional<OpenedStream> kept;
        if (c.keep_first_stream) kept.emplace(std::move(*first));
        first = std::unexpected(base::BoxError::msg("dropped"));
        clock_.advance(c.advance);

        auto second = run(pool->open_pooled_stream(open_payload(), "open"));
        ASSERT_TRUE(second.has_value()) << second.error().display();
        EXPECT_EQ(server().connections().size() - before, c.want_new_connection ? 2u : 1u);
        EXPECT_EQ(queued(*pool), 1u);
        if (kept) {
            // The rotated connection still carries its stream.
            auto sent = run(sorvel::mux::mux_stream_send(kept->stream, kvxtp::Bytes{'h', 'i'}));
            EXPECT_TRUE(sent.has_value());
        }
    }
}

TEST_F(PoolsFixture, DeadConnectionIsReplaced) {
    auto options = server_options();
    options.faults.close_after_bytes = 1;  // the first byte toward the client ends it
    start_server(options);
    auto pools = make_pools(pools_config({good("edge")}));
    auto pool = pools->get("edge");
    LateTalker talker(0ms, "x");

    auto first = run(pool->open_pooled_stream(talker.open_payload(), "open"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The server closes the connection after the first byte: the stream ends.
    for (;;) {
        auto ev = run(sorvel::mux::mux_stream_recv(first->stream));
        if (!ev || !ev->is_data()) break;
    }
    ASSERT_TRUE(eventually([&] { return server().connections().front().closed; }));

    auto second = run(pool->open_pooled_stream(open_payload(), "open"));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(server().connections().size(), 2u);
    EXPECT_EQ(queued(*pool), 1u);
}

TEST_F(PoolsFixture, StreamLimitRefusalsAreRetriedFourTimesWithoutTouchingTheBreaker) {
    start_server();
    // The pool believes in 4 streams per connection, the connection allows 1: every open
    // after the first is refused by the multiplexer.
    auto cfg = pools_config({good("edge")});
    cfg.pool_max_size = 1;
    cfg.pool_max_streams_per_conn = 4;
    auto narrow_cfg = cfg;
    narrow_cfg.pool_max_streams_per_conn = 1;
    auto pools = make_pools(cfg);
    auto pool = pools->get("edge");
    auto narrow = connect(good("edge"), narrow_cfg, env());
    ASSERT_TRUE(narrow.has_value()) << narrow.error().display();
    run(pool->push_connection(*narrow));

    auto first = run(pool->open_pooled_stream(open_payload(), "open"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    const auto started = Clock::now();
    auto second = run(pool->open_pooled_stream(open_payload(), "open test stream"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "open test stream: per-connection stream limit reached after 4 attempts");
    EXPECT_GE(Clock::now() - started, 90ms);  // 15 + 30 + 45 ms between the attempts
    EXPECT_EQ(open_until(*pool), std::nullopt);
    fail(*pool, 2);  // had the refusals counted, these two would open the breaker
    EXPECT_FALSE(pool->breaker_open());
}

// ---- circuit breaker -------------------------------------------------------------------

TEST_F(PoolsFixture, BreakerOpensAtTheThirdFailureAndEachFurtherOneRearmsIt) {
    auto pools = make_pools(pools_config({refused("edge")}));
    auto pool = pools->get("edge");
    const base::MonoTime t0 = clock_.now();

    fail(*pool, 2);
    EXPECT_FALSE(pool->breaker_open());
    EXPECT_THAT(log_->snapshot(), IsEmpty());
    fail(*pool, 1);
    EXPECT_TRUE(pool->breaker_open());
    EXPECT_EQ(open_until(*pool), t0 + 30s);

    clock_.advance(10s);
    fail(*pool, 1);
    EXPECT_EQ(open_until(*pool), t0 + 40s);
    EXPECT_THAT(log_->snapshot(),
                ElementsAre("upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s",
                            "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s"));

    clock_.advance(29s);
    EXPECT_TRUE(pool->breaker_open());
    clock_.advance(1s);
    // Expired: cleared by the check, and the count starts again from 0.
    EXPECT_FALSE(pool->breaker_open());
    EXPECT_EQ(open_until(*pool), std::nullopt);
    fail(*pool, 2);
    EXPECT_FALSE(pool->breaker_open());
}

// A busy health lock reads as a closed breaker, except from a trip until the trial connect
// that a usable fallback calls for: the route decision then says what the openers do.
TEST_F(PoolsFixture, BusyHealthLockReadsAsClosedBreakerUnlessATrialIsOwed) {
    for (const bool with_fallback : {false, true}) {
        SCOPED_TRACE(with_fallback ? "trial owed" : "no fallback");
        auto cfg = pools_config({refused("edge"), refused("other")});
        if (with_fallback) cfg.fallback_upstream = "other";
        auto pools = make_pools(cfg);
        auto pool = pools->get("edge");
        fail(*pool, 3);
        {
            auto held = pool->try_lock_health();
            ASSERT_TRUE(held);
            EXPECT_EQ(pool->breaker_open(), with_fallback);
            EXPECT_TRUE(pool->try_lock_health() == nullptr);
        }
        EXPECT_TRUE(pool->breaker_open());
    }
}

TEST_F(PoolsFixture, SuccessClosesTheBreakerAndAveragesTheRoundTrip) {
    auto pools = make_pools(pools_config({refused("edge")}));
    auto pool = pools->get("edge");
    fail(*pool, 3);
    run(pool->record_success(100.0));
    EXPECT_FALSE(pool->breaker_open());
    EXPECT_EQ(open_until(*pool), std::nullopt);
    EXPECT_DOUBLE_EQ(rtt_ms(*pool), 100.0);  // the first sample is taken as it is
    run(pool->record_success(200.0));
    EXPECT_DOUBLE_EQ(rtt_ms(*pool), 110.0);
    fail(*pool, 2);  // the count was reset
    EXPECT_FALSE(pool->breaker_open());
}

TEST_F(PoolsFixture, FailedAcquireRetriesOnceThenCountsTwoFailures) {
    const auto up = refused("edge");
    const std::string e = connect_error(up);
    auto pools = make_pools(pools_config({up}));
    auto pool = pools->get("edge");

    const auto started = Clock::now();
    auto r = run(pool->open_pooled_stream(open_payload(), "open SOCKS TCP stream"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "open SOCKS TCP stream: acquire upstream: " + e);
    EXPECT_GE(Clock::now() - started, 50ms);
    EXPECT_TRUE(log_->contains(
        fmt::format("upstream `edge`: acquire failed (attempt 1/2), retrying in 50ms: {}", e)));
    EXPECT_FALSE(pool->breaker_open());
    // Two failures counted: one more opens the breaker.
    fail(*pool, 1);
    EXPECT_TRUE(pool->breaker_open());
}

// ---- fallback --------------------------------------------------------------------------

TEST_F(PoolsFixture, FallbackOperationsTryAtMostTwoUpstreamsAndNameBoth) {
    start_server();
    const auto bad_a = refused("a");
    const auto bad_b = refused("b");
    const std::string ea = connect_error(bad_a);
    const std::string eb = connect_error(bad_b);
    const std::string L = "tun: open stream";

    struct Case {
        const char* name;
        bool dedicated;
        bool a_works, b_works;
        std::optional<std::string> fallback;
        bool a_breaker_open;
        std::string request;
        // Either the upstream that carries the stream or the error.
        std::optional<std::string> want_id;
        std::string want_error;
        std::vector<std::string> want_warns;
    };
    const std::string acq_a = L + ": acquire upstream: " + ea;
    const std::string acq_b = L + ": acquire upstream: " + eb;
    const std::string ded_a = L + ": acquire dedicated upstream: " + ea;
    const std::string ded_b = L + ": acquire dedicated upstream: " + eb;
    const Case cases[] = {
        {"healthy first choice", false, true, true, "b", false, "a", "a", "", {}},
        {"first fails, fallback serves", false, false, true, "b", false, "a", "b", "",
         {fmt::format("warn: {}: tunnel(a) failed ({}); trying fallback tunnel(b)", L, acq_a)}},
        {"open breaker goes to fallback first", false, true, true, "b", true, "a", "b", "",
         {fmt::format("warn: {}: tunnel(a) degraded; opening on fallback tunnel(b)", L)}},
        {"open breaker, fallback fails, original probed once", false, false, false, "b", true, "a", std::nullopt,
         fmt::format("{}: fallback tunnel(b) failed: {}; original tunnel(a) failed: {}", L, acq_b, acq_a),
         {fmt::format("warn: {}: tunnel(a) degraded; opening on fallback tunnel(b)", L),
          fmt::format("warn: {}: fallback tunnel(b) failed ({}); probing original tunnel(a) once", L, acq_b)}},
        {"both fail", false, false, false, "b", false, "a", std::nullopt,
         fmt::format("{}: tunnel(a) failed: {}; fallback tunnel(b) failed: {}", L, acq_a, acq_b),
         {fmt::format("warn: {}: tunnel(a) failed ({}); trying fallback tunnel(b)", L, acq_a)}},
        {"open breaker without fallback uses the degraded upstream", false, true, true, std::nullopt, true, "a", "a",
         "", {}},
        {"fallback equal to the request never switches", false, false, true, "a", true, "a", std::nullopt,
         fmt::format("{}: tunnel(a) failed: {}", L, acq_a), {}},
        {"unknown upstream", false, true, true, "b", false, "ghost", std::nullopt,
         fmt::format("{}: no pool for upstream `ghost`", L), {}},
        {"dedicated: first fails, fallback serves", true, false, true, "b", false, "a", "b", "",
         {fmt::format("warn: {}: dedicated tunnel(a) failed ({}); trying fallback tunnel(b)", L, ded_a)}},
        {"dedicated: open breaker goes to fallback first", true, true, true, "b", true, "a", "b", "",
         {fmt::format("warn: {}: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)", L)}},
        {"dedicated: open breaker, both fail", true, false, false, "b", true, "a", std::nullopt,
         fmt::format("{}: dedicated fallback tunnel(b) failed: {}; original tunnel(a) failed: {}", L, ded_b, ded_a),
         {fmt::format("warn: {}: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)", L),
          fmt::format("warn: {}: dedicated fallback tunnel(b) failed ({}); probing original tunnel(a) once", L,
                      ded_b)}},
        {"dedicated: both fail", true, false, false, "b", false, "a", std::nullopt,
         fmt::format("{}: dedicated tunnel(a) failed: {}; fallback tunnel(b) failed: {}", L, ded_a, ded_b),
         {fmt::format("warn: {}: dedicated tunnel(a) failed ({}); trying fallback tunnel(b)", L, ded_a)}},
        {"dedicated: no fallback", true, false, true, std::nullopt, false, "a", std::nullopt,
         fmt::format("{}: dedicated tunnel(a) failed: {}", L, ded_a), {}},
        {"dedicated: unknown upstream", true, true, true, "b", false, "ghost", std::nullopt,
         fmt::format("{}: no pool for upstream `ghost`", L), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's warn lines in windows of their own.
        clock_.advance(10s);
        auto cfg = pools_config({c.a_works ? good("a") : bad_a, c.b_works ? good("b") : bad_b});
        cfg.fallback_upstream = c.fallback;
        auto pools = make_pools(cfg);
        if (c.a_breaker_open) fail(*pools->get("a"), 3);
        {
            std::lock_guard lk(diag_log_->mu);
            diag_log_->lines.clear();
        }

        auto r = c.dedicated ? run(open_dedicated_with_fallback(*pools, *cfg_, c.request, open_payload(), L))
                             : run(open_with_fallback(*pools, *cfg_, c.request, open_payload(), L));
        if (c.want_id) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->upstream_id, *c.want_id);
            EXPECT_EQ(r->opened.connection.has_value(), c.dedicated);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.want_error);
        }
        // "warn:" lines pass whatever the verbosity.
        EXPECT_EQ(diag_log_->snapshot(), c.want_warns);
    }
}

// With a fallback, an expired breaker is not a user's problem: openers keep going to the
// fallback at once while one connect in the background, carrying no request, tries the
// upstream; only its success brings openers back.
TEST_F(PoolsFixture, AfterTheOpenTimeABackgroundTrialDecidesWhileOpenersUseTheFallback) {
    start_server();
    upstream::testing::SilentPort silent;
    auto unreachable = refused("a");
    unreachable.server = silent.addr().to_string();  // a connect there hangs to its timeout
    const std::string L = "open SOCKS TCP stream";

    for (const bool reachable : {false, true}) {
        SCOPED_TRACE(reachable ? "the trial succeeds" : "the trial fails");
        clock_.advance(10s);
        auto cfg = pools_config({reachable ? good("a") : unreachable, good("b")});
        cfg.fallback_upstream = "b";
        auto pools = make_pools(cfg);
        auto a = pools->get("a");
        // Connections found dead by their driver count like failed connects.
        for (int i = 0; i < 3; ++i) run(pools->env().connect.dead_path("a", base::SocketAddr{}));
        EXPECT_TRUE(a->breaker_open());
        clock_.advance(31s);
        {
            std::lock_guard lk(log_->mu);
            log_->lines.clear();
        }

        // Every opener goes to the fallback at once, also the first after the open time
        // (which starts the trial), for as long as the trial has not succeeded.
        for (int i = 0; i < (reachable ? 1 : 4); ++i) {
            const auto started = Clock::now();
            auto r = run(open_with_fallback(*pools, *cfg_, "a", open_payload(), L));
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->upstream_id, "b");
            EXPECT_LT(Clock::now() - started, 1s) << "opener " << i;
        }
        if (!reachable) {
            // The trial failed: the breaker is open again for its full time, from the trial's end.
            ASSERT_TRUE(eventually([&] { return open_until(*a) == clock_.now() + 30s; }));
            EXPECT_TRUE(log_->contains(
                "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s"));
            auto r = run(open_with_fallback(*pools, *cfg_, "a", open_payload(), L));
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->upstream_id, "b");
        } else {
            // The trial's connection joins the queue and closes the breaker; openers come back.
            ASSERT_TRUE(eventually([&] { return a->try_queued_connections() == std::optional<std::size_t>(1); }));
            ASSERT_TRUE(eventually([&] {
                auto r = run(open_with_fallback(*pools, *cfg_, "a", open_payload(), L));
                return r.has_value() && r->upstream_id == "a";
            }));
            EXPECT_EQ(open_until(*a), std::nullopt);
            EXPECT_EQ(queued(*a), 1u);  // the trial's connection carries the stream
        }
    }
}

// An outage repeats the same lines once per failure and per opener: each upstream and
// reason writes one line per 10 s, and the next one says how many it stands for.
TEST_F(PoolsFixture, ABurstOfBreakerTripsAndFallbacksWritesABoundedNumberOfLines) {
    start_server();
    auto cfg = pools_config({refused("a"), good("b"), refused("c")});
    cfg.fallback_upstream = "b";
    auto pools = make_pools(cfg);
    const std::string L = "tun: open stream";
    const auto trip_lines = [&] {
        std::vector<std::string> out;
        for (auto& l : log_->snapshot())
            if (l.find("circuit breaker tripped") != std::string::npos) out.push_back(std::move(l));
        return out;
    };

    fail(*pools->get("a"), 200);
    for (int i = 0; i < 100; ++i) {
        auto r = run(open_with_fallback(*pools, *cfg_, "a", open_payload(), L));
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    fail(*pools->get("c"), 3);  // another upstream has windows of its own
    EXPECT_THAT(trip_lines(),
                ElementsAre("upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s",
                            "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s"));
    EXPECT_THAT(diag_log_->snapshot(),
                ElementsAre(fmt::format("warn: {}: tunnel(a) degraded; opening on fallback tunnel(b)", L)));

    clock_.advance(10s);
    fail(*pools->get("a"), 1);
    auto r = run(open_with_fallback(*pools, *cfg_, "a", open_payload(), L));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto trips = trip_lines();
    EXPECT_EQ(trips.size(), 3u);
    EXPECT_EQ(trips.back(), "upstream health: circuit breaker tripped after 201 consecutive failures; retrying in "
                                "30 s (197 more like it not shown)");
    EXPECT_EQ(diag_log_->snapshot().back(),
              fmt::format("warn: {}: tunnel(a) degraded; opening on fallback tunnel(b) (99 more like it not shown)", L));
}

// ---- dedicated connections -------------------------------------------------------------

TEST_F(PoolsFixture, DedicatedStreamsGetFreshConnectionsThatCloseWithTheirStream) {
    start_server();
    auto pools = make_pools(pools_config({good("edge")}));
    auto pool = pools->get("edge");

    auto first = run(pool->open_dedicated_stream(open_payload(), "udp: open stream"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(first->connection.has_value());
    auto second = run(pool->open_dedicated_stream(open_payload(), "udp: open stream"));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(server().connections().size(), 2u);
    EXPECT_EQ(queued(*pool), 0u);  // never queued, never reused
    EXPECT_GT(rtt_ms(*pool), 0.0);

    first = std::unexpected(base::BoxError::msg("dropped"));
    ASSERT_TRUE(eventually([&] { return server().connections()[0].closed; }));
    EXPECT_FALSE(server().connections()[1].closed);
}

TEST_F(PoolsFixture, FailedDedicatedConnectCountsTowardTheBreaker) {
    const auto up = refused("edge");
    const std::string e = connect_error(up);
    auto pools = make_pools(pools_config({up}));
    auto pool = pools->get("edge");
    for (int i = 0; i < 3; ++i) {
        auto r = run(pool->open_dedicated_stream(open_payload(), "udp"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "udp: acquire dedicated upstream: " + e);
    }
    EXPECT_TRUE(pool->breaker_open());
}

// ---- first-event wait ------------------------------------------------------------------

TEST_F(PoolsFixture, TimedOutFirstEventWaitLosesNothing) {
    // The target's late bytes must be the stream's first event.
    auto options = server_options();
    options.faults.no_connect_confirm = true;
    start_server(options);
    auto pools = make_pools(pools_config({good("edge")}));
    LateTalker talker(400ms, "late");
    auto opened = run(pools->get("edge")->open_pooled_stream(talker.open_payload(), "open"));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();

    const auto started = Clock::now();
    auto first = run(recv_with_timeout(opened->stream, false));
    EXPECT_FALSE(first.has_value());  // 250 ms passed first
    EXPECT_GE(Clock::now() - started, 240ms);

    auto second = run(recv_with_timeout(opened->stream, true));  // 1 s in tests
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->data, (kvxtp::Bytes{'l', 'a', 't', 'e'}));
}

}  // namespace
}  // namespace client::pools
