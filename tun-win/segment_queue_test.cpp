// One connection's segment queue on its own: which bound refuses a segment, and that every
// charge comes back however its segment leaves the queue.

#include "tun-win/segment_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tun_win {
namespace {

// A segment whose payload keeps a buffer of `held` bytes alive.
TcpSegment holding(std::size_t held) {
    TcpSegment s;
    if (held > 0) s.payload = PacketBytes(std::vector<std::uint8_t>(held, 0x5a));
    return s;
}

// What such a segment costs while it is queued.
constexpr std::size_t cost(std::size_t held) { return held + kQueuedSegmentCost; }

TEST(TcpSegmentQueue, EachBoundRefusesWhatWouldPassIt) {
    struct Case {
        const char* name;
        SegmentQueueLimits limits;
        std::size_t held;       // per segment
        std::size_t fits;       // segments queued before the first refusal
        SegmentOffer refusal;
    };
    const Case cases[] = {
        {"segments", {4, 1 << 20, 1 << 20}, 100, 4, SegmentOffer::ConnectionFull},
        {"bare ACKs count as segments", {4, 1 << 20, 1 << 20}, 0, 4, SegmentOffer::ConnectionFull},
        {"connection's bytes", {100, 3 * cost(300) + 100, 1 << 20}, 300, 3, SegmentOffer::ConnectionFull},
        {"connection's bytes, exactly", {100, 3 * cost(300), 1 << 20}, 300, 3, SegmentOffer::ConnectionFull},
        {"bare ACKs cost bytes too", {100, 3 * cost(0) + 10, 1 << 20}, 0, 3, SegmentOffer::ConnectionFull},
        {"total bytes", {100, 1 << 20, 3 * cost(300) + 100}, 300, 3, SegmentOffer::TotalFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<SegmentBudget>(c.limits);
        auto [tx, rx] = make_segment_queue(budget);
        for (std::size_t i = 0; i < c.fits; ++i) ASSERT_EQ(tx.offer(holding(c.held)), SegmentOffer::Queued) << i;
        EXPECT_EQ(tx.offer(holding(c.held)), c.refusal);
        EXPECT_EQ(tx.offer(holding(c.held)), c.refusal);
        EXPECT_EQ(budget->dropped(), 2u);
        EXPECT_EQ(budget->queued_segments(), c.fits);
        EXPECT_EQ(budget->queued_bytes(), c.fits * cost(c.held));
        EXPECT_EQ(rx.size(), c.fits) << "a refused segment leaves nothing behind";

        // Taking one makes room for one.
        auto taken = rx.try_recv();
        ASSERT_TRUE(taken);
        taken->charge.release();
        EXPECT_EQ(tx.offer(holding(c.held)), SegmentOffer::Queued);
        EXPECT_EQ(tx.offer(holding(c.held)), c.refusal);
    }
}

// The total is shared: one connection's queue fills it for all, and what one gives back
// another can use.
TEST(TcpSegmentQueue, ConnectionsShareTheTotal) {
    const SegmentQueueLimits limits{100, 1 << 20, cost(6000) + cost(4000) + cost(0)};
    const auto budget = std::make_shared<SegmentBudget>(limits);
    auto [a_tx, a_rx] = make_segment_queue(budget);
    auto [b_tx, b_rx] = make_segment_queue(budget);
    ASSERT_EQ(a_tx.offer(holding(6000)), SegmentOffer::Queued);
    EXPECT_EQ(b_tx.offer(holding(6000)), SegmentOffer::TotalFull);
    EXPECT_EQ(b_tx.offer(holding(4000)), SegmentOffer::Queued);
    EXPECT_EQ(b_tx.offer(holding(0)), SegmentOffer::Queued);
    EXPECT_EQ(b_tx.offer(holding(0)), SegmentOffer::TotalFull);
    (void)a_rx.try_recv();  // taken and done with
    EXPECT_EQ(b_tx.offer(holding(6000)), SegmentOffer::Queued);
    EXPECT_EQ(budget->queued_bytes(), cost(6000) + cost(4000) + cost(0));
    EXPECT_EQ(budget->dropped(), 2u);
}

// A lost charge would shrink the total for every later connection until none could queue
// anything, so each way out gives it back exactly once.
TEST(TcpSegmentQueue, ChargesComeBackHoweverSegmentsLeave) {
    const auto budget = std::make_shared<SegmentBudget>(SegmentQueueLimits{100, 1 << 20, 1 << 20});
    {
        auto [tx, rx] = make_segment_queue(budget);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.offer(holding(100)), SegmentOffer::Queued);

        auto taken = rx.try_recv();  // taken, released early, then destroyed
        ASSERT_TRUE(taken);
        taken->charge.release();
        taken->charge.release();
        EXPECT_EQ(budget->queued_bytes(), 4 * cost(100));
        {
            auto moved = rx.try_recv();  // a charge moved away is given back once, by its new owner
            ASSERT_TRUE(moved);
            QueuedSegment owner = std::move(*moved);
            EXPECT_EQ(budget->queued_bytes(), 4 * cost(100));
        }
        EXPECT_EQ(budget->queued_bytes(), 3 * cost(100));

        rx.close();  // the endpoint ends with segments unread
        EXPECT_EQ(budget->queued_segments(), 0u);
        EXPECT_EQ(budget->queued_bytes(), 0u);
        EXPECT_EQ(tx.offer(holding(100)), SegmentOffer::Closed);
        EXPECT_EQ(budget->dropped(), 0u) << "an ended connection's segments are not drops";
    }
    {
        auto [tx, rx] = make_segment_queue(budget);  // both ends dropped with segments queued
        for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.offer(holding(100)), SegmentOffer::Queued);
    }
    EXPECT_EQ(budget->queued_segments(), 0u);
    EXPECT_EQ(budget->queued_bytes(), 0u);
}

}  // namespace
}  // namespace tun_win
