#include "sorvel/client/pools/slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"

namespace client::pools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The line of openers on its own: no pool, no connections, only who is woken when.
class OpenerLineTest : public ::testing::Test {
protected:
    // How long `ticket` waits, with `until` far enough that only a wake-up or the first in
    // line's look ends it soon.
    rt::Task<base::Nanos> timed_wait(StreamSlots::Ticket& ticket) {
        const auto t0 = Clock::now();
        co_await ticket.wait(rt::deadline_after(20s));
        co_return Clock::now() - t0;
    }
    template <class T>
    T run(rt::Task<T> t) {
        return rt_.block_on(std::move(t));
    }

    base::FakeClock clock_;
    std::shared_ptr<StreamSlots> slots_ = std::make_shared<StreamSlots>(2, clock_, 2s, 300ms);
    rt::Runtime rt_{2};
};

// An opener that takes room (a slot or a connect place) with a wake-up in hand that it
// did not use passes it on, and wakes the next besides, since more room may be left.
TEST_F(OpenerLineTest, OneLeavingWithRoomWakesTheNextAndPassesOnAWakeUpItDidNotUse) {
    for (const bool connects : {false, true}) {
        SCOPED_TRACE(connects ? "stepped out to connect" : "served");
        StreamSlots::Ticket a(*slots_), b(*slots_), c(*slots_), d(*slots_);
        a.join();
        b.join();
        c.join();
        d.join();
        slots_->wake_next();  // meant for a, which is busy looking
        if (connects) {
            a.step_out();
        } else {
            a.served();
        }
        EXPECT_LT(run(timed_wait(b)), 200ms);
        EXPECT_LT(run(timed_wait(c)), 200ms);
        b.served();
        c.served();
        EXPECT_LT(run(timed_wait(d)), 200ms);  // b's room: the chain goes on
    }
}

// Room for several (connect places given back together) wakes as many openers.
TEST_F(OpenerLineTest, RoomForSeveralWakesAsMany) {
    StreamSlots::Ticket a(*slots_), b(*slots_), c(*slots_), d(*slots_);
    for (auto* t : {&a, &b, &c, &d}) t->join();
    slots_->wake_next(3);
    for (auto* t : {&a, &b, &c}) EXPECT_LT(run(timed_wait(*t)), 200ms);
    // The fourth was not woken: it is not first in line, so it has no clock of looks.
    EXPECT_FALSE(run(rt::with_deadline(d.wait(rt::deadline_after(20s)), rt::deadline_after(600ms))).has_value());
}

// Leaving the line with a wake-up received and not used (an opener given up) passes it on.
TEST_F(OpenerLineTest, AnOpenerThatLeavesWithAnUnusedWakeUpPassesItOn) {
    StreamSlots::Ticket b(*slots_);
    {
        StreamSlots::Ticket a(*slots_);
        a.join();
        b.join();
        slots_->wake_next();
    }
    EXPECT_LT(run(timed_wait(b)), 200ms);
}

// The first in line looks again every `recheck`; one that becomes first while it waits
// (those ahead left without room to pass on) starts that clock at once.
TEST_F(OpenerLineTest, WhoeverBecomesFirstInLineLooksAgainWithinTheRecheck) {
    auto a = std::make_unique<StreamSlots::Ticket>(*slots_);
    StreamSlots::Ticket b(*slots_);
    a->join();
    b.join();
    const auto waited = run([&]() -> rt::Task<base::Nanos> {
        rt::TaskSet<base::Nanos> set(rt_.executor());
        set.spawn(timed_wait(b));
        co_await rt::sleep(100ms);  // b waits, second in line
        a.reset();
        auto r = co_await set.join_next();
        co_return r && *r ? **r : base::Nanos(20s);
    }());
    EXPECT_GE(waited, 300ms);  // the recheck, counted from when it became first
    EXPECT_LT(waited, 2s);
}

}  // namespace
}  // namespace client::pools
