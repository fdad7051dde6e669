/*
 * Checks the status report without a server: a test sets fake pools, config, clock and counters,
 * builds a report in the same thread and compares its fields. Because building a report may clear
 * an expired breaker, several tests also look at the pool afterwards to see what was changed or
 * left alone. Time moves only through the fake clock, which makes the expiry cases exact.
 */
#include "sorvel/client/control/status.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "sorvel/client/control/testing/doubles.hpp"

namespace client::control {
namespace {

using namespace std::chrono_literals;
using testing::FakePool;

struct StatusTest : ::testing::Test, testing::HandlesFixture {
    ::control::StatusReport status(std::uint64_t refusals = 0) {
        // Built anew on each call, so a test can change the config, the flag or a pool between two
        // reports and compare them.
        return build_status_report(handles(), clock, counters, refusals);
    }
    base::FakeClock clock;
    diag::TransportCounters counters;
};

TEST_F(StatusTest, OneRowPerConfiguredUpstreamInOrder) {
    main_pool->set_queued(3);
    main_pool->set_health({std::nullopt, 41.6, 0});
    spare_pool->set_queued(5);
    // An open breaker affects the error text alone: the five queued connections are still counted,
    // and the round trip of 12.0 is not shown.
    spare_pool->set_health({clock.now() + 30s, 12.0, 3});

    const auto report = status();
    ASSERT_EQ(report.upstreams.size(), 3u);
    const auto& main = report.upstreams[0];
    EXPECT_EQ(main.id, "main");
    EXPECT_EQ(main.server, "relay.example:443");
    EXPECT_EQ(main.warm_connections, 3u);
    EXPECT_EQ(main.last_error, "rtt 42 ms");
    EXPECT_EQ(main.tls_mode, "reality");

    const auto& spare = report.upstreams[1];
    EXPECT_EQ(spare.id, "spare");
    EXPECT_EQ(spare.server, "[2001:db8::1]:8443");
    EXPECT_EQ(spare.warm_connections, 5u);
    EXPECT_EQ(spare.last_error, "circuit breaker open");
    EXPECT_EQ(spare.tls_mode, "standard");

    // No pool for the id: nothing to read. The mode must be exactly "reality".
    const auto& nopool = report.upstreams[2];
    EXPECT_EQ(nopool.id, "nopool");
    EXPECT_EQ(nopool.warm_connections, 0u);
    EXPECT_EQ(nopool.last_error, std::nullopt);
    EXPECT_EQ(nopool.tls_mode, "standard");

    // Reading an open breaker changes nothing.
    EXPECT_EQ(spare_pool->health().consecutive_failures, 3u);
    // No lock may outlive the report, or the pool's other users would be shut out.
    EXPECT_FALSE(main_pool->health_held());
    EXPECT_FALSE(spare_pool->health_held());
}

TEST_F(StatusTest, RoundTripText) {
    // Rounded to whole milliseconds, so 41.6 and 41.4 differ. 0.3 prints as "rtt 0 ms" while
    // exactly 0.0 gives no text, and a huge value is written out in full without an exponent.
    const std::vector<std::pair<double, std::optional<std::string>>> cases = {
        {0.0, std::nullopt},        {41.6, "rtt 42 ms"}, {41.4, "rtt 41 ms"}, {0.3, "rtt 0 ms"},
        {1234.9, "rtt 1235 ms"},    {1e20, "rtt 100000000000000000000 ms"},
    };
    for (const auto& [rtt, text] : cases) {
        main_pool->set_health({std::nullopt, rtt, 0});
        EXPECT_EQ(status().upstreams[0].last_error, text) << rtt;
    }
}

TEST_F(StatusTest, ExpiredBreakerIsClearedAndReportsTheRoundTrip) {
    // The two pools differ in their round trip, so that after the clearing one has nothing to
    // report and the other shows its text.
    main_pool->set_health({clock.now() + 30s, 0.0, 4});
    spare_pool->set_health({clock.now() + 30s, 12.4, 3});
    EXPECT_EQ(status().upstreams[0].last_error, "circuit breaker open");

    clock.advance(30s);  // exactly at the end of the open time counts as passed
    const auto report = status();
    EXPECT_EQ(report.upstreams[0].last_error, std::nullopt);
    EXPECT_EQ(report.upstreams[1].last_error, "rtt 12 ms");
    for (const FakePool* pool : {main_pool, spare_pool}) {
        EXPECT_EQ(pool->health().open_until, std::nullopt);
        EXPECT_EQ(pool->health().consecutive_failures, 0u);
    }
    // Clearing the breaker keeps the measured round trip.
    EXPECT_EQ(spare_pool->health().rtt_ms, 12.4);
}

TEST_F(StatusTest, BusyLocksAreNotWaitedFor) {
    main_pool->set_queued(2);
    main_pool->set_health({clock.now() + 1s, 0.0, 3});
    // Four seconds past the end of the open time, so the next report that gets the health lock
    // clears the breaker.
    clock.advance(5s);

    main_pool->hold_queue(true);
    // Copies the row, as the report it comes from is a temporary. The two locks are independent: a
    // busy queue reads as 0 connections, yet the health record is still handled.
    auto row = status().upstreams[0];
    EXPECT_EQ(row.warm_connections, 0u);
    EXPECT_EQ(row.last_error, std::nullopt);  // the health lock was free: breaker cleared
    EXPECT_EQ(main_pool->health().open_until, std::nullopt);

    main_pool->hold_queue(false);
    // Already expired when set, with a round trip to show. Both the clearing and the text are then
    // missing for one reason, the held lock.
    main_pool->set_health({clock.now() - 1s, 7.0, 3});
    main_pool->hold_health(true);
    row = status().upstreams[0];
    EXPECT_EQ(row.warm_connections, 2u);
    EXPECT_EQ(row.last_error, std::nullopt);
    EXPECT_EQ(main_pool->health().consecutive_failures, 3u) << "a busy health record must stay untouched";
}

TEST_F(StatusTest, ModeActiveAndDefaultAction) {
    auto report = status();
    EXPECT_TRUE(report.active);
    EXPECT_EQ(report.mode, ::control::ControlMode::Proxy);
    EXPECT_EQ(report.default_action, "proxy(main)");

    active->store(false);
    // Three states are covered: no TUN section, one that is present but disabled, and an enabled
    // one. Only the last reports Tun.
    config->tun = config::TunConfig{};
    config->tun->enabled = false;
    report = status();
    EXPECT_FALSE(report.active);
    EXPECT_EQ(report.mode, ::control::ControlMode::Proxy);

    config->tun->enabled = true;
    EXPECT_EQ(status().mode, ::control::ControlMode::Tun);
}

TEST(UpstreamUserDigest, FirstEightBytesOfSha256OverTheTextAsWritten) {
    // The SHA-256 of "abc" is a published test value, which ties the digest to the standard and
    // not just to itself.
    EXPECT_EQ(upstream_user_digest("abc"), "ba7816bf8f01cfea");
    const std::string id = upstream_user_digest("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    EXPECT_EQ(id.size(), 16u);
    // The text is hashed without being normalised: the same uuid in upper case or without hyphens
    // gives a different id, so both sides of a comparison must use the same spelling.
    EXPECT_NE(id, upstream_user_digest("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    EXPECT_NE(id, upstream_user_digest("3f2504e04f8911d39a0c0305e82c3301"));
    EXPECT_EQ(id, upstream_user_digest("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
}

TEST_F(StatusTest, ActiveUpstreamIdIsTheDefaultUpstreamsDigest) {
    EXPECT_EQ(status().active_upstream_id, upstream_user_digest("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    config->default_upstream = "spare";
    EXPECT_EQ(status().active_upstream_id, upstream_user_digest("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    // An id that matches no upstream gives no digest at all, rather than that of another upstream.
    config->default_upstream = "gone";
    EXPECT_EQ(status().active_upstream_id, std::nullopt);
}

TEST_F(StatusTest, CountersAndPlayrushWarning) {
    counters.reality_handshakes_ok.add(2);
    counters.data_bytes_sent.add(100);
    auto report = status(0);
    EXPECT_EQ(report.transport_counters, counters.snapshot());
    // The snapshot is an ordered list of pairs, and its first entry is the counter raised by 2
    // above.
    EXPECT_EQ(report.transport_counters[0].second, 2u);
    EXPECT_EQ(report.playrush_warning, std::nullopt);

    // A single refusal is enough for the warning; the count itself does not appear in the text.
    report = status(1);
    EXPECT_EQ(report.playrush_warning,
              "Playrush UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.");
}

}  // namespace
}  // namespace client::control
