#include "rt/first_ready.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;

struct Sources {
    Sources() {
        for (int s = 0; s < 3; ++s) {
            auto [tx, rx] = Channel<int>::unbounded();
            txs.push_back(std::move(tx));
            rxs.push_back(std::move(rx));
        }
    }
    std::vector<Sender<int>> txs;
    std::vector<Receiver<int>> rxs;
};

// Runs `looks` looks over three channel sources preloaded with `items[i]` items each and
// returns the winners in order.
std::vector<std::size_t> winners(Fairness rule, std::uint64_t start, const std::vector<int>& items, int looks) {
    Sources s;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < items[i]; ++k) (void)s.txs[i].try_send(k);
    FirstReady ready(rule, start);
    ChannelSource a(s.rxs[0]), b(s.rxs[1]), c(s.rxs[2]);
    std::vector<std::size_t> out;
    for (int n = 0; n < looks; ++n) {
        auto won = ready.look(a, b, c);
        if (!won) break;
        out.push_back(*won);
        if (*won == 0) (void)a.take_item();
        if (*won == 1) (void)b.take_item();
        if (*won == 2) (void)c.take_item();
    }
    return out;
}

TEST(FirstReady, EachRuleChoosesItsWinner) {
    using W = std::vector<std::size_t>;
    struct Case {
        const char* name;
        Fairness rule;
        std::uint64_t start;
        std::vector<int> items;
        W expected;
    } cases[] = {
        {"priority drains the first source before the next", Fairness::Priority, 7, {2, 2, 1}, {0, 0, 1, 1, 2}},
        {"rotate moves the start by one every look", Fairness::Rotate, 1, {2, 2, 2}, {1, 2, 0, 1, 2, 0}},
        // With 0 empty the look that starts there goes on to 1: the start still moves.
        {"rotate skips an empty source", Fairness::Rotate, 0, {0, 3, 1}, {1, 1, 2, 1}},
        {"after-last lets busy sources take turns", Fairness::AfterLast, 9, {3, 1, 2}, {0, 1, 2, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(winners(c.rule, c.start, c.items, 100), c.expected);
    }
}

TEST(FirstReady, RandomRuleLetsEitherReadySourceWin) {
    // The chance that 200 fair draws all pick the same source is 2^-199.
    std::size_t first_wins = 0;
    for (int n = 0; n < 200; ++n) first_wins += winners(Fairness::Random, 0, {1, 1, 0}, 1).at(0) == 0;
    EXPECT_GT(first_wins, 0u);
    EXPECT_LT(first_wins, 200u);
}

TEST(FirstReady, ParksUntilAnySourceHasSomethingAndLosesNothing) {
    Runtime rt(2);
    Sources s;
    constexpr int kItems = 2000;
    // Two producers on their own threads; the loop takes everything, in order per source.
    std::thread producer([tx0 = s.txs[0], tx1 = s.txs[1]]() mutable {
        for (int k = 0; k < kItems; ++k) {
            (void)tx0.try_send(k);
            (void)tx1.try_send(k);
            if (k % 100 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    s.txs[0].reset();
    s.txs[1].reset();
    auto got = rt.block_on([](Sources& src) -> Task<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> seen(2);
        FirstReady ready(Fairness::AfterLast);
        ChannelSource a(src.rxs[0]), b(src.rxs[1]);
        bool closed[2] = {false, false};
        while (!closed[0] || !closed[1]) {
            // An ended channel stays ready: under AfterLast it wins every other look, and
            // the other source still gets every look between.
            const std::size_t won = co_await ready.next(a, b);
            auto item = won == 0 ? a.take_item() : b.take_item();
            if (item) {
                EXPECT_FALSE(closed[won]);
                seen[won].push_back(*item);
            } else {
                EXPECT_EQ(item.error(), RecvError::Closed);
                closed[won] = true;
            }
        }
        co_return seen;
    }(s));
    producer.join();
    for (const auto& one : got) {
        ASSERT_EQ(one.size(), static_cast<std::size_t>(kItems));
        for (int k = 0; k < kItems; ++k) EXPECT_EQ(one[k], k);
    }
}

TEST(FirstReady, ATimerWinsAtItsDeadlineAndAWakeEndsTheWait) {
    Runtime rt(1);
    Sources s;
    rt.block_on([](Sources& src) -> Task<void> {
        FirstReady ready(Fairness::Priority);
        ChannelSource a(src.rxs[0]);
        base::MonoTime tick = deadline_after(30ms);
        TimerSource timer(tick);
        const auto t0 = base::system_clock().now();
        EXPECT_EQ(co_await ready.next(a, timer), 1u);
        EXPECT_GE(base::system_clock().now(), tick);
        tick = base::far_future();
        // Nothing ready before `wake`: nullopt, with nothing taken.
        const auto wake = deadline_after(30ms);
        EXPECT_EQ(co_await ready.next_until(wake, a, timer), std::nullopt);
        EXPECT_GE(base::system_clock().now(), wake);
        EXPECT_GE(base::system_clock().now() - t0, base::Nanos(60ms));
        // An item that is there at the wake still wins.
        (void)src.txs[0].try_send(5);
        EXPECT_EQ(co_await ready.next_until(base::system_clock().now(), a, timer), std::optional<std::size_t>(0));
        EXPECT_EQ(a.take_item(), 5);
    }(s));
}

TEST(FirstReady, CancelledWaitConsumesNothing) {
    Runtime rt(2);
    Sources s;
    rt.block_on([](Sources& src) -> Task<void> {
        FirstReady ready(Fairness::Rotate, 0);
        ChannelSource a(src.rxs[0]), b(src.rxs[1]);
        auto cut = co_await with_deadline(ready.next(a, b), deadline_after(20ms));
        EXPECT_FALSE(cut.has_value());
        // Items sent after the cancelled wait are all still there, for the next look.
        (void)src.txs[1].try_send(1);
        (void)src.txs[1].try_send(2);
        EXPECT_EQ(co_await ready.next(a, b), 1u);
        EXPECT_EQ(b.take_item(), 1);
        EXPECT_EQ(src.rxs[1].try_recv(), 2);
    }(s));
}

}  // namespace
}  // namespace rt
