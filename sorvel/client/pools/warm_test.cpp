/*
 * Runs the pool warm-up against a local test server and checks what it leaves behind: queued
 * connections, log lines about upstreams it could not fill, and one summary line in a separate
 * log. Each test sets up its upstreams and builds the pools, then either runs the warm-up to its
 * end or spawns it and waits for the summary. Queue counts and breaker health are read through
 * read_when_free, since a pool's lock may be busy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/pools/testing/fixture.hpp"
#include "sorvel/client/pools/testing/health.hpp"

namespace client::pools {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::PoolsFixture;
using testing::read_when_free;
using upstream::testing::SilentPort;

using Clock = std::chrono::steady_clock;

class WarmPool : public PoolsFixture {
protected:
    std::size_t queued(UpstreamPools& pools, const std::string& id) {
        const auto pool = pools.get(id);
        // A result holding 0 still counts as an answer, so an empty queue returns at once; only a
        // busy lock is retried. After 10 s of that the 0 comes with a failure already added, so it
        // cannot pass for an empty queue.
        return read_when_free([&] { return pool->try_queued_connections(); }).value_or(0);
    }
    // The pool lines only, without the connect code's own lines.
    std::vector<std::string> warm_lines() {
        std::vector<std::string> out;
        // Matches both wordings, "pool warmup skipped" and "pool warm-up timed out".
        for (auto& l : log_->snapshot())
            if (l.find("warm") != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(WarmPool, FillsEveryUpstreamAndCountsWhatIsQueued) {
    start_server();
    const auto bad = refused("a");
    const std::string e = connect_error(bad);
    auto cfg = pools_config({bad, good("b"), good("c")});
    cfg.pool_min_size = 2;
    auto pools = make_pools(cfg);

    run(warm_pool_task(pools));
    EXPECT_EQ(queued(*pools, "a"), 0u);
    EXPECT_EQ(queued(*pools, "b"), 2u);
    EXPECT_EQ(queued(*pools, "c"), 2u);
    // Two for each of `b` and `c`, none for `a`: 4. The summary below still says 3 upstreams, as
    // it counts the refused one too.
    EXPECT_EQ(server().connections().size(), 4u);
    const std::string skipped = "upstream `a`: pool warmup skipped (will retry on demand): " + e;
    // With a minimum of 2 the refused upstream is reported twice, unlike a timeout, which gives
    // one line per upstream.
    EXPECT_THAT(warm_lines(), ElementsAre(skipped, skipped));
    EXPECT_THAT(out_log_->snapshot(),
                ElementsAre("tavo-client warm pool: 4 pre-handshaked Quorlin connection(s) across 3 upstream(s)"));
    // The warm-up touches no breaker: no failure counted, no round-trip sample.
    for (const char* id : {"a", "b", "c"}) {
        const auto pool = pools->get(id);
        auto h = read_when_free([&] { return pool->try_lock_health(); });
        ASSERT_TRUE(h);
        EXPECT_EQ(h->open_until(), std::nullopt);
        EXPECT_EQ(h->rtt_ms(), 0.0);
    }
    // Failures counted by the warm-up would come on top of these two.
    run(pools->get("a")->record_failure());
    run(pools->get("a")->record_failure());
    EXPECT_FALSE(pools->get("a")->breaker_open());

    // Warm connections are ordinary pooled ones: the next streams use them.
    auto opened = run(pools->get("b")->open_pooled_stream(open_payload(), "open"));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // A stream that dialled afresh would make this 5.
    EXPECT_EQ(server().connections().size(), 4u);
}

TEST_F(WarmPool, MinimumSizeZeroMakesNoConnection) {
    start_server();
    auto pools = make_pools(pools_config({good("a"), good("b")}));
    run(warm_pool_task(pools));
    EXPECT_TRUE(server().connections().empty());
    EXPECT_TRUE(warm_lines().empty());
    EXPECT_THAT(out_log_->snapshot(),
                ElementsAre("tavo-client warm pool: 0 pre-handshaked Quorlin connection(s) across 2 upstream(s)"));
}

// Upstreams are warmed one after another, each cut off at its own limit.
TEST_F(WarmPool, UnreachableUpstreamsTimeOutOneAfterAnother) {
    SilentPort silent;
    auto a = refused("a");
    a.server = silent.addr().to_string();
    auto b = a;
    b.id = "b";
    auto cfg = pools_config({a, b});
    cfg.pool_min_size = 2;
    auto timing = testing::fast_pool_timing();
    timing.warm_limit = 1s;
    auto pools = make_pools(cfg, timing);

    const auto started = Clock::now();
    run(warm_pool_task(pools));
    const auto took = Clock::now() - started;
    // Two upstreams at 1 s each take at least 2 s in turn; side by side they would end near 1 s. A
    // limit on each of the two connections, in turn, would take 4 s and break the upper bound.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3500ms);
    EXPECT_THAT(warm_lines(), ElementsAre("upstream `a`: pool warm-up timed out after 1 s; will retry on demand",
                                          "upstream `b`: pool warm-up timed out after 1 s; will retry on demand"));
    EXPECT_THAT(out_log_->snapshot(),
                ElementsAre("tavo-client warm pool: 0 pre-handshaked Quorlin connection(s) across 2 upstream(s)"));
}

TEST_F(WarmPool, SpawnedTaskRunsInTheBackground) {
    start_server();
    auto cfg = pools_config({good("a")});
    cfg.pool_min_size = 3;
    auto pools = make_pools(cfg);
    spawn_warm_pool(rt_.executor(), pools);
    // The summary line is the sign that the background fill is over; a count read earlier could
    // catch it half done.
    ASSERT_TRUE(upstream::testing::eventually([&] { return !out_log_->snapshot().empty(); }));
    EXPECT_EQ(queued(*pools, "a"), 3u);
    EXPECT_THAT(out_log_->snapshot(),
                ElementsAre("tavo-client warm pool: 3 pre-handshaked Quorlin connection(s) across 1 upstream(s)"));
}

}  // namespace
}  // namespace client::pools
