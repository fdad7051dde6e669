/*
 * Checks the counters on fresh local blocks first, for names, order and values, and then on the
 * process-wide block under several threads. The expected names are written out a second time here,
 * so a reordered or misspelled row in the report table fails instead of agreeing with itself.
 */
#include "diag/counters.hpp"

#include <array>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace diag {
namespace {

// The order of the keys in the status reply.
constexpr std::array<std::string_view, kTransportCounterCount> kNames = {
    "reality_handshakes_ok",    "reality_handshakes_failed", "reality_replays_rejected", "pq_handshakes_ok",
    "pq_handshakes_failed",     "ech_handshakes_ok",         "ech_fallbacks_to_reality", "fastpath_triggered",
    "fastpath_skipped_non_tls", "shaping_reprofiles",        "quic_handshakes_ok",       "quic_handshakes_failed",
    "rekey_events",             "cover_traffic_bytes",       "key_rotations",            "pmtu_blackholes_detected",
    "pmtu_mss_clamp_applied",   "reconnect_attempts",        "reconnect_success",        "reconnect_failed",
    "resume_attempts",          "resume_success",            "resume_failed",            "tun_udp_flows_opened",
    "tun_udp_replies_sent",     "tun_udp_replies_dropped",   "tun_udp_ingress_dropped",  "data_bytes_sent",
    "data_bytes_received",
};

TEST(TransportCounters, FreshBlockReportsEveryNameInOrderAtZero) {
    // A local block starts at zero whatever other tests have added to the shared one.
    const TransportCounters c;
    const auto snap = c.snapshot();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        EXPECT_EQ(snap[i].first, kNames[i]) << i;
        EXPECT_EQ(snap[i].second, 0u) << kNames[i];
    }
}

// Each bumped counter ends with a different value, so two rows pointing at each other's members
// would show up.
TEST(TransportCounters, EachBumpedCounterReportsUnderItsOwnName) {
    TransportCounters c;
    c.reality_handshakes_ok.add();
    c.reality_handshakes_failed.add(2);
    c.pmtu_blackholes_detected.add(3);
    c.reconnect_attempts.add(4);
    c.reconnect_success.add(5);
    c.reconnect_failed.add(6);
    c.tun_udp_flows_opened.add(7);
    c.tun_udp_replies_sent.add(8);
    c.tun_udp_replies_dropped.add(9);
    c.tun_udp_ingress_dropped.add(10);
    c.data_bytes_sent.add(100);
    // With the next add the sum is 300 + 2^64 - 1, which wraps to 299.
    c.data_bytes_received.add(300);
    c.data_bytes_received.add(std::numeric_limits<std::uint64_t>::max());  // wraps without notice

    // In field order, as the vectors are compared element by element.
    const std::vector<std::pair<std::string_view, std::uint64_t>> expected_nonzero = {
        {"reality_handshakes_ok", 1},   {"reality_handshakes_failed", 2}, {"pmtu_blackholes_detected", 3},
        {"reconnect_attempts", 4},      {"reconnect_success", 5},         {"reconnect_failed", 6},
        {"tun_udp_flows_opened", 7},    {"tun_udp_replies_sent", 8},      {"tun_udp_replies_dropped", 9},
        {"tun_udp_ingress_dropped", 10}, {"data_bytes_sent", 100},        {"data_bytes_received", 299},
    };
    std::vector<std::pair<std::string_view, std::uint64_t>> nonzero;
    // Keeps only what is not zero, so a counter bumped by mistake appears as an extra entry.
    for (const auto& [name, value] : c.snapshot()) {
        if (value != 0) nonzero.emplace_back(name, value);
    }
    EXPECT_EQ(nonzero, expected_nonzero);
}

TEST(TransportCounters, ProcessBlockIsSharedAndLosesNoConcurrentAdd) {
    constexpr int kThreads = 8;
    constexpr int kAdds = 50000;
    // Holds the threads back until all are created and the starting values are read.
    std::atomic<bool> go{false};
    std::array<TransportCounters*, kThreads> seen{};
    std::array<std::uint64_t, 2> before{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is copied because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            TransportCounters& c = transport_counters();  // first use may race here
            // Each thread writes its own slot, so no lock is needed, and the slots are read only
            // after the joins.
            seen[static_cast<std::size_t>(t)] = &c;
            for (int i = 0; i < kAdds; ++i) {
                c.reconnect_attempts.add();
                c.data_bytes_sent.add(1460);
            }
        });
    }
    // Other tests in this process may have touched the block; compare deltas.
    before = {transport_counters().reconnect_attempts.load(), transport_counters().data_bytes_sent.load()};
    // Set after the baseline is read, so none of this test's adds can be part of it.
    go = true;
    // Joining makes every relaxed add visible to the loads that follow.
    for (auto& th : threads) th.join();
    for (auto* p : seen) EXPECT_EQ(p, &transport_counters());
    // 8 threads with 50000 adds each make 400000; the byte counter below grows by 1460 times that,
    // 584000000. A single lost add would break the equality.
    EXPECT_EQ(transport_counters().reconnect_attempts.load() - before[0], std::uint64_t{kThreads} * kAdds);
    EXPECT_EQ(transport_counters().data_bytes_sent.load() - before[1], std::uint64_t{kThreads} * kAdds * 1460);
}

}  // namespace
}  // namespace diag
