#include "sorvel/client/pools/slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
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

// An opener woken for room and cancelled before it looks passes the wake-up on: the next
// opener is woken at once, not at its first look (a minute away here).
TEST_F(OpenerLineTest, AnOpenerCancelledBeforeItLooksPassesItsWakeUpOn) {
    enum class Road { AtTheLockBeforeLooking, WhileStillParkedOnceWoken };
    const struct Case {
        const char* name;
        Road road;
    } cases[] = {
        {"cancelled at the lock before it looks", Road::AtTheLockBeforeLooking},
        {"cancelled while still parked, the wake-up landed", Road::WhileStillParkedOnceWoken},
    };
    const auto slots = std::make_shared<StreamSlots>(2, clock_, 2s, 60s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto waited = run([](std::shared_ptr<StreamSlots> s, Road road) -> rt::Task<base::Nanos> {
            auto ex = co_await asio::this_coro::executor;
            // What the opener looks at, under a lock held here so that it cannot look yet.
            rt::AsyncMutex<> queue;
            auto held = queue.try_lock();
            StreamSlots::Ticket b(*s);
            bool a_ended = false;
            asio::cancellation_signal cancel_a;
            asio::co_spawn(
                ex,
                [](std::shared_ptr<StreamSlots> line, rt::AsyncMutex<>& q) -> rt::Task<void> {
                    StreamSlots::Ticket a(*line);
                    a.join();
                    co_await a.wait(rt::deadline_after(20s));
                    auto lock = co_await q.lock();
                    a.looking();
                }(s, queue),
                asio::bind_cancellation_slot(cancel_a.slot(), [&a_ended](std::exception_ptr) { a_ended = true; }));
            while (s->openers_waiting() < 1) co_await rt::sleep(1ms);
            b.join();
            if (road == Road::AtTheLockBeforeLooking) {
                s->wake_next();
                co_await rt::sleep(20ms);  // a has left its wait and stands at the lock
                cancel_a.emit(asio::cancellation_type::terminal);
            } else {
                // Both in one turn of this strand, which a shares: a is woken and cancelled
                // before it runs again.
                co_await rt::sleep(20ms);
                s->wake_next();
                cancel_a.emit(asio::cancellation_type::terminal);
            }
            while (!a_ended) co_await rt::sleep(1ms);
            const auto t0 = Clock::now();
            co_await b.wait(rt::deadline_after(20s));
            co_return Clock::now() - t0;
        }(slots, c.road));
        EXPECT_LT(waited, 1s);
    }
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

// How one captured flow's wait for a datagram place ended.
enum class PlaceOutcome { Served, TimedOut, PushedOut };

rt::Task<PlaceOutcome> wait_for_place(std::shared_ptr<StreamSlots> slots, base::Nanos limit) {
    auto r = co_await slots->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(limit));
    if (r) co_return PlaceOutcome::Served;
    co_return r.error() == StreamSlots::Refusal::Displaced ? PlaceOutcome::PushedOut : PlaceOutcome::TimedOut;
}

// `n` captured flows holding every place, each with its first datagram out.
rt::Task<std::vector<SlotLease>> armed_holders(std::shared_ptr<StreamSlots> slots, int n) {
    std::vector<SlotLease> holders;
    for (int i = 0; i < n; ++i) {
        auto r = co_await slots->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(1s));
        if (!r) {
            ADD_FAILURE() << "no place for a holder";
            break;
        }
        r->note_sent();
        holders.push_back(std::move(*r));
    }
    co_return holders;
}

// Captured flows are served newest first. With every place held by flows whose first
// datagram went out, and a line full of captured flows that nobody serves (what a burst of
// flows leaves behind), a new flow pushes the oldest out of the full line and is the one
// served as soon as a place comes free: a holder giving its place back, or turning quiet on
// the slots' own clock. None of the burst's flows is served before it. (The burst's flows
// give back a place they are served at once, as the holders do at the end.)
TEST(DatagramPlaceLine, ANewFlowIsServedAheadOfALineFullOfOlderOnes) {
    enum class Free { HolderLeaves, HolderTurnsQuiet };
    const struct Case {
        const char* name;
        Free free;
    } cases[] = {
        {"a holder gives its place back", Free::HolderLeaves},
        {"a holder turns quiet", Free::HolderTurnsQuiet},
    };
    // The clocks outlive the runtime: a flow given up at the end may still read its slots' clock.
    base::FakeClock clocks[std::size(cases)];
    rt::Runtime rt(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::FakeClock& clock = clocks[&c - cases];
        const auto slots = std::make_shared<StreamSlots>(2, clock, 300ms, 60s);
        rt.block_on([](std::shared_ptr<StreamSlots> s, base::FakeClock& fake, Free free, rt::Executor ex) -> rt::Task<void> {
            std::vector<SlotLease> holders = co_await armed_holders(s, 2);
            if (holders.size() != 2) co_return;
            holders.back().note_reply();  // answered: this one never turns quiet
            rt::TaskSet<PlaceOutcome> burst(ex);
            for (std::size_t i = 0; i < kMaxWaitingCapturedFlows; ++i) burst.spawn(wait_for_place(s, 20s));
            while (s->captured_flows_waiting() < kMaxWaitingCapturedFlows) co_await rt::sleep(1ms);

            rt::TaskSet<std::expected<SlotLease, StreamSlots::Refusal>> newcomer(ex);
            newcomer.spawn(s->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(20s)));
            // The oldest of the burst makes room and ends at once.
            auto first_out = co_await rt::with_deadline(burst.join_next(), rt::deadline_after(2s));
            EXPECT_TRUE(first_out && *first_out && **first_out && ***first_out == PlaceOutcome::PushedOut);
            EXPECT_EQ(s->captured_flows_waiting(), kMaxWaitingCapturedFlows);

            const auto t0 = Clock::now();
            if (free == Free::HolderLeaves) {
                holders.erase(holders.begin());
            } else {
                fake.advance(400ms);
            }
            auto served = co_await rt::with_deadline(newcomer.join_next(), rt::deadline_after(5s));
            EXPECT_LT(Clock::now() - t0, 1s);
            EXPECT_TRUE(served && *served && **served && (***served).has_value());
            EXPECT_EQ(s->captured_flows_waiting(), kMaxWaitingCapturedFlows - 1) << "a flow of the burst was served";
            EXPECT_EQ(s->datagram_places_held(), 2u);
            // The burst's flows still waiting are given up here: none keeps anything.
        }(slots, clock, c.free, rt.executor()));
        const auto until = Clock::now() + 5s;
        while ((slots->captured_flows_waiting() != 0 || slots->datagram_places_held() != 0) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(slots->captured_flows_waiting(), 0u);
        EXPECT_EQ(slots->datagram_places_held(), 0u);
    }
}

// While at least as many captured flows wait as there are places, places change hands one
// per quiet limit / places (200 ms here, on the slots' clock), whether a quiet flow's or
// one given back: in a flood the places would otherwise change hands in bursts, and a new
// flow after it would wait a whole quiet limit for the next burst.
TEST(DatagramPlaceLine, ACrowdedLineIsHandedPlacesOneAtATime) {
    enum class Second { QuietFlow, GivenBack };
    const struct Case {
        const char* name;
        Second second;
    } cases[] = {
        {"the second place a quiet flow's", Second::QuietFlow},
        {"the second place given back", Second::GivenBack},
    };
    base::FakeClock clocks[std::size(cases)];
    rt::Runtime rt(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::FakeClock& clock = clocks[&c - cases];
        const auto slots = std::make_shared<StreamSlots>(2, clock, 400ms, 60s);
        rt.block_on([](std::shared_ptr<StreamSlots> s, base::FakeClock& fake, Second second,
                       rt::Executor ex) -> rt::Task<void> {
            std::vector<SlotLease> holders = co_await armed_holders(s, 2);
            if (holders.size() != 2) co_return;
            if (second == Second::GivenBack) holders.back().note_reply();  // never quiet
            rt::TaskSet<std::expected<SlotLease, StreamSlots::Refusal>> line(ex);
            for (int i = 0; i < 4; ++i)
                line.spawn(s->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(20s)));
            while (s->captured_flows_waiting() < 4) co_await rt::sleep(1ms);

            fake.advance(500ms);  // the holders that can turn quiet are quiet now
            auto first = co_await rt::with_deadline(line.join_next(), rt::deadline_after(2s));
            EXPECT_TRUE(first && *first && **first && (***first).has_value());
            if (second == Second::GivenBack) holders.back() = SlotLease();
            EXPECT_FALSE((co_await rt::with_deadline(line.join_next(), rt::deadline_after(300ms))).has_value())
                << "a second place went at once";
            fake.advance(200ms);
            auto next = co_await rt::with_deadline(line.join_next(), rt::deadline_after(2s));
            EXPECT_TRUE(next && *next && **next && (***next).has_value());
            EXPECT_EQ(s->datagram_places_held(), 2u);
            EXPECT_EQ(s->captured_flows_waiting(), 2u);
        }(slots, clock, c.second, rt.executor()));
        const auto until = Clock::now() + 5s;
        while ((slots->captured_flows_waiting() != 0 || slots->datagram_places_held() != 0) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(slots->datagram_places_held(), 0u);
    }
}

// The newest captured flow in line watches for quiet flows and takes a quiet one's place.
// Another flow gives its place back at exactly that moment (on the watcher's own thread,
// just after the watcher's take), while fewer flows wait than there are places, so that
// place is handed on at once: it goes to the flow next in line, since the watcher has left
// the line with the place it took. Handed to the watcher as well, the place would be lost
// for good, and the slots would keep the watcher's hold twice and, after its lease ended,
// once more (heap corruption under ASan).
TEST(DatagramPlaceLine, APlaceGivenBackAsTheWatcherTakesOneGoesToTheNextInLine) {
    base::FakeClock clock;  // outlives the runtime: a flow given up may still read it
    rt::Runtime rt(2);
    const auto slots = std::make_shared<StreamSlots>(3, clock, 200ms, 60s);
    rt.block_on([](std::shared_ptr<StreamSlots> s, base::FakeClock& fake, rt::Executor ex) -> rt::Task<void> {
        using Place = std::expected<SlotLease, StreamSlots::Refusal>;
        std::vector<SlotLease> holders = co_await armed_holders(s, 3);
        if (holders.size() != 3) co_return;
        holders[1].note_reply();  // answered: these two never turn quiet
        holders[2].note_reply();
        rt::TaskSet<Place> next_in_line(ex), watcher(ex);
        next_in_line.spawn(s->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(20s)));
        while (s->captured_flows_waiting() < 1) co_await rt::sleep(1ms);
        watcher.spawn(s->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(20s)));
        while (s->captured_flows_waiting() < 2) co_await rt::sleep(1ms);

        SlotLease* answered = &holders[1];
        s->on_next_watcher_take([answered] { SlotLease given_back = std::move(*answered); });
        fake.advance(300ms);  // the first holder is quiet: the watcher finds it at its next look

        std::vector<SlotLease> served;
        for (rt::TaskSet<Place>* flow : {&watcher, &next_in_line}) {
            auto r = co_await rt::with_deadline(flow->join_next(), rt::deadline_after(2s));
            if (r && *r && **r && (***r).has_value()) {
                served.push_back(std::move(****r));
            } else {
                ADD_FAILURE() << (flow == &watcher ? "the watcher" : "the flow next in line") << " was not served";
            }
        }
        EXPECT_FALSE(holders[1].holds_datagram_place()) << "nothing was given back at the watcher's take";
        EXPECT_TRUE(holders[0].given_up());
        EXPECT_EQ(s->captured_flows_waiting(), 0u);
        EXPECT_EQ(s->datagram_places_held(), 3u);

        holders.clear();
        served.clear();
        EXPECT_EQ(s->datagram_places_held(), 0u);
        // All three places are there to take again, and only three: a fourth flow looks
        // through the holders for a quiet one, finds none and waits.
        std::vector<SlotLease> again = co_await armed_holders(s, 3);
        EXPECT_EQ(again.size(), 3u);
        auto fourth = co_await s->take_datagram_place(StreamUse::CapturedFlow, rt::deadline_after(50ms));
        EXPECT_FALSE(fourth.has_value());
    }(slots, clock, rt.executor()));
    EXPECT_EQ(slots->datagram_places_held(), 0u);
    EXPECT_EQ(slots->captured_flows_waiting(), 0u);
}

}  // namespace
}  // namespace client::pools
