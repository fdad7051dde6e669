// The descriptor shares for a table of limits, and the budget's rule at its bound: the
// least recently active holder gives up every place it holds for new takers, and a place
// comes back only when its holder lets go of it.

#include "sorvel/client/tun/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorShares, FollowTheLimitAndLeaveHalfOfItForEverythingElse) {
    struct Case {
        std::uint64_t limit;  // 0: none known
        std::size_t flows, direct;
    };
    const Case cases[] = {
        {64, 16, 16}, {1024, 256, 256}, {4096, 1024, 1024}, {20000, 4096, 4096}, {0, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(flow_socket_bound_for(c.limit), c.flows);
        EXPECT_EQ(direct_socket_bound_for(c.limit), c.direct);
        if (c.limit != 0) {
            EXPECT_LE(2 * (c.flows + c.direct), c.limit);
        }
    }
}

// Gives up by dropping its places, as a flow does once its path has closed its socket.
struct Holder final : BudgetHolder {
    explicit Holder(base::Nanos::rep at) { last_activity->store(at); }
    void give_up_for_room() override {
        asked += 1;
        places.clear();
    }
    std::atomic<int> asked{0};
    std::vector<DescriptorBudget::Place> places;
};

// Counts the asks and lets go of nothing by itself: a holder slow to close its
// descriptors, or one whose place the test gives back by hand.
struct Stubborn final : BudgetHolder {
    explicit Stubborn(base::Nanos::rep at = 0) { last_activity->store(at); }
    void give_up_for_room() override { asked += 1; }
    std::atomic<int> asked{0};
};

class DescriptorBudgetTest : public ::testing::Test {
protected:
    // A place of `budget` for `h`, with room for it.
    std::optional<DescriptorBudget::Place> hold(const std::shared_ptr<DescriptorBudget>& budget,
                                                std::shared_ptr<BudgetHolder> h) {
        return rt_.block_on(budget->take(std::move(h), rt::deadline_after(1s)));
    }

    // One place for `h`, waiting at most `wait`.
    std::optional<DescriptorBudget::Place> take(const std::shared_ptr<Holder>& h, base::Nanos wait = 2s) {
        return rt_.block_on(budget_->take(h, rt::deadline_after(wait)));
    }
    bool take_into(const std::shared_ptr<Holder>& h) {
        auto p = take(h);
        if (!p) return false;
        h->places.push_back(std::move(*p));
        return true;
    }

    rt::Runtime rt_{2};
    std::shared_ptr<DescriptorBudget> budget_ = DescriptorBudget::create(3);
};

TEST_F(DescriptorBudgetTest, TheLeastRecentlyActiveHolderGivesUpAllItsPlacesForNewTakers) {
    auto old_two = std::make_shared<Holder>(100);  // a flow with a side channel and a fallback socket
    auto busy = std::make_shared<Holder>(300);
    ASSERT_TRUE(take_into(old_two));
    ASSERT_TRUE(take_into(old_two));
    ASSERT_TRUE(take_into(busy));
    ASSERT_EQ(budget_->held(), 3u);

    // Both new takers are served by the one oldest holder, whose two places come back.
    auto first = std::make_shared<Holder>(400);
    auto second = std::make_shared<Holder>(500);
    ASSERT_TRUE(take_into(first));
    ASSERT_TRUE(take_into(second));
    EXPECT_EQ(old_two->asked.load(), 1);
    EXPECT_TRUE(old_two->places.empty());
    EXPECT_EQ(busy->asked.load(), 0);
    EXPECT_EQ(budget_->held(), 3u);

    // An activity stamp moved on keeps its holder: the next victim is the least recently
    // active, whatever the order in which places were taken.
    busy->last_activity->store(900);
    auto third = std::make_shared<Holder>(950);
    ASSERT_TRUE(take_into(third));
    EXPECT_EQ(busy->asked.load(), 0);
    EXPECT_EQ(first->asked.load(), 1);
}

// Many holders, one or two places each, whose stamps move on in any order between takes:
// each taker at the bound has exactly the holder least recently active by then give up,
// as a read of every stamp would find.
TEST_F(DescriptorBudgetTest, EveryTakerAtTheBoundEndsTheHolderLeastRecentlyActiveThen) {
    constexpr std::size_t kPlaces = 24;
    budget_ = DescriptorBudget::create(kPlaces);
    std::mt19937 rng(7);
    base::Nanos::rep clock = 0;
    std::vector<std::shared_ptr<Holder>> live;
    std::size_t held = 0;

    const auto take_one = [&](const std::shared_ptr<Holder>& h) {
        std::shared_ptr<Holder> expected;
        if (held == kPlaces) {
            for (const auto& l : live)
                if (!l->places.empty() && (!expected || l->last_activity->load() < expected->last_activity->load()))
                    expected = l;
        }
        const std::size_t expected_freed = expected ? expected->places.size() : 0;
        ASSERT_TRUE(take_into(h));
        for (const auto& l : live) EXPECT_EQ(l->asked.load(), l == expected ? 1 : 0);
        held += 1 - expected_freed;
        std::erase_if(live, [](const auto& l) { return l->asked.load() > 0; });
    };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        for (auto& l : live)
            if (rng() % 3 == 0) l->last_activity->store(++clock);
        auto h = std::make_shared<Holder>(++clock);
        live.push_back(h);
        take_one(h);
        if (rng() % 4 == 0) take_one(h);  // a flow with a fallback socket as well
        ASSERT_EQ(budget_->held(), held);
        if (HasFailure()) return;
    }
}

// A holder that takes its time to let go covers as many waiting takers as it holds
// places: no other holder is asked for them, and it is asked once.
TEST_F(DescriptorBudgetTest, TakersWaitingOnAHolderMakingRoomAreCoveredByItsPlaces) {
    auto old_two = std::make_shared<Stubborn>(100);
    std::vector<DescriptorBudget::Place> old_two_places;
    for (int i = 0; i < 2; ++i) {
        auto p = hold(budget_, old_two);
        ASSERT_TRUE(p);
        old_two_places.push_back(std::move(*p));
    }
    auto busy = std::make_shared<Holder>(300);
    ASSERT_TRUE(take_into(busy));

    const auto taker = [this](base::Nanos::rep at) {
        return std::async(std::launch::async, [this, at] { return take(std::make_shared<Holder>(at), 3s); });
    };
    auto first = taker(400);
    auto second = taker(500);
    for (int i = 0; i < 200 && old_two->asked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);  // the other taker in line too
    EXPECT_EQ(old_two->asked.load(), 1);
    EXPECT_EQ(busy->asked.load(), 0);

    old_two_places.clear();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(busy->asked.load(), 0);
}

// A holder at the bound taking a further place (a flow opening its fallback socket) has
// another holder make room, never itself, even when it is the least recently active.
TEST_F(DescriptorBudgetTest, AHolderTakingAFurtherPlaceIsNeverAskedForItself) {
    budget_ = DescriptorBudget::create(2);
    auto oldest = std::make_shared<Holder>(100);
    auto other = std::make_shared<Holder>(200);
    ASSERT_TRUE(take_into(oldest));
    ASSERT_TRUE(take_into(other));
    ASSERT_TRUE(take_into(oldest));
    EXPECT_EQ(oldest->asked.load(), 0);
    EXPECT_EQ(other->asked.load(), 1);
    EXPECT_EQ(oldest->places.size(), 2u);

    // With no other holder left, it waits its time and gets none: it gives up nothing.
    EXPECT_FALSE(take(oldest, 100ms));
    EXPECT_EQ(oldest->asked.load(), 0);
    EXPECT_EQ(oldest->places.size(), 2u);
}

// A holder slow to let go (a flow held in a route install) holds up no taker for long:
// the taker it was asked for asks the next holder after a quarter of its wait, and a
// later taker, alone in line, is not covered by it and has an idle holder make room at
// once.
TEST_F(DescriptorBudgetTest, AHolderSlowToLetGoCoversNoLaterTaker) {
    auto slow = std::make_shared<Stubborn>(100);
    auto slow_place = hold(budget_, slow);
    ASSERT_TRUE(slow_place);
    auto idle = std::make_shared<Holder>(200);
    auto idle_too = std::make_shared<Holder>(300);
    ASSERT_TRUE(take_into(idle));
    ASSERT_TRUE(take_into(idle_too));

    using Clock = std::chrono::steady_clock;
    auto first = std::make_shared<Holder>(400);
    auto t0 = Clock::now();
    ASSERT_TRUE(take_into(first));
    EXPECT_LT(Clock::now() - t0, 1500ms) << "served by the next holder, not at the end of its wait";
    EXPECT_EQ(slow->asked.load(), 1);
    EXPECT_EQ(idle->asked.load(), 1);

    auto later = std::make_shared<Holder>(500);
    t0 = Clock::now();
    ASSERT_TRUE(take_into(later));
    EXPECT_LT(Clock::now() - t0, 400ms) << "asked an idle holder at once";
    EXPECT_EQ(idle_too->asked.load(), 1);
    EXPECT_EQ(slow->asked.load(), 1) << "asked once";

    EXPECT_EQ(budget_->held(), 3u);
    slow_place.reset();
    EXPECT_EQ(budget_->held(), 2u);
}

// A place that comes back while a taker waits for it goes to that taker, not to one that
// arrives after it.
TEST_F(DescriptorBudgetTest, APlaceThatComesBackGoesToTheTakerWaitingForIt) {
    auto budget = DescriptorBudget::create(1);
    auto held_by = std::make_shared<Stubborn>();
    auto held = hold(budget, held_by);
    ASSERT_TRUE(held);
    auto waiting = std::async(std::launch::async, [&] {
        return rt_.block_on(budget->take(std::make_shared<Stubborn>(), rt::deadline_after(3s)));
    });
    for (int i = 0; i < 300 && held_by->asked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(held_by->asked.load(), 1);

    // The newcomer asks in the same turn of a loop as the place comes back, before the
    // waiting taker can have looked.
    auto newcomer = std::make_shared<Stubborn>();
    const auto release_then_take = [&]() -> rt::Task<std::optional<DescriptorBudget::Place>> {
        held.reset();
        co_return co_await budget->take(newcomer, base::MonoClock::now());
    };
    EXPECT_FALSE(rt_.block_on(release_then_take()));
    EXPECT_TRUE(waiting.get());
}

// A taker cancelled while it waits leaves the line: the place that comes back later is
// not set aside for it, and the next taker has it at once.
TEST_F(DescriptorBudgetTest, ATakerCancelledWhileItWaitsLeavesTheLine) {
    auto budget = DescriptorBudget::create(1);
    auto held_by = std::make_shared<Stubborn>();
    auto held = hold(budget, held_by);
    ASSERT_TRUE(held);
    auto cancelled = std::make_shared<Stubborn>();
    const auto cancelled_wait = [&]() -> rt::Task<bool> {
        auto got = co_await rt::with_deadline(budget->take(cancelled, rt::deadline_after(10s)),
                                              rt::deadline_after(100ms));
        co_return got.has_value();
    };
    EXPECT_FALSE(rt_.block_on(cancelled_wait()));
    EXPECT_EQ(held_by->asked.load(), 1);

    held.reset();
    EXPECT_TRUE(rt_.block_on(budget->take(std::make_shared<Stubborn>(), base::MonoClock::now())));
    EXPECT_EQ(budget->held(), 0u);
}

// A holder that does not let go keeps its place: the taker waits its time and gets none,
// and the place is not given twice.
TEST_F(DescriptorBudgetTest, APlaceComesBackOnlyWhenItsHolderLetsGo) {
    auto budget = DescriptorBudget::create(1);
    auto stubborn = std::make_shared<Stubborn>();
    auto held = hold(budget, stubborn);
    ASSERT_TRUE(held);
    auto late = std::make_shared<Holder>(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt_.block_on(budget->take(late, rt::deadline_after(150ms))));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    EXPECT_EQ(stubborn->asked.load(), 1);
    EXPECT_EQ(budget->held(), 1u);
    held.reset();  // let go: the place is free again
    EXPECT_TRUE(rt_.block_on(budget->take(late, rt::deadline_after(1s))));
}

}  // namespace
}  // namespace client::tun
