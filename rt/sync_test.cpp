#include "rt/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "rt/testing/helpers.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::yield_now;

// ---- Oneshot ----

Task<void> oneshot_cases() {
    {
        auto [tx, rx] = Oneshot<std::string>::make();
        EXPECT_TRUE(tx.send("ready"));
        EXPECT_EQ(co_await rx.recv(), "ready");
    }
    {
        // The sender goes away without sending: the receiver sees nothing, not a hang.
        auto [tx, rx] = Oneshot<std::string>::make();
        { auto gone = std::move(tx); }
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
        auto [tx, rx] = Oneshot<std::string>::make();
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send("late"));
    }
}

TEST(Oneshot, DeliversOnceOrReportsTheOtherSideGone) {
    Runtime rt(2);
    rt.block_on(oneshot_cases());
}

// ---- Notify ----

Task<void> wait_and_count(Notify& n, std::atomic<int>& woken) {
    co_await n.notified();
    ++woken;
}

Task<void> notify_cases(Executor ex) {
    Notify n;
    // A notification with nobody waiting is kept for exactly one later wait.
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(co_await with_deadline(n.notified(), deadline_after(1s)));
    EXPECT_FALSE(co_await with_deadline(n.notified(), deadline_after(20ms)));

    // notify_waiters wakes everyone waiting now and leaves no permit behind.
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) spawn(ex, wait_and_count(n, woken));
    co_await sleep(20ms);  // they share this strand, so all three are parked by now
    n.notify_waiters();
    EXPECT_TRUE(co_await eventually([&] { return woken == 3; }));
    EXPECT_FALSE(co_await with_deadline(n.notified(), deadline_after(20ms)));
}

Task<void> notify_cases_here() { co_await notify_cases(co_await asio::this_coro::executor); }

TEST(Notify, StoresOnePermitAndWakesAllWaiters) {
    Runtime rt(2);
    rt.block_on(notify_cases_here());
}

// ---- AsyncMutex ----

Task<void> take_in_turn(AsyncMutex<std::vector<int>>& m, int id) {
    auto g = co_await m.lock();
    g->push_back(id);
}

Task<void> mutex_cases(Executor ex) {
    AsyncMutex<std::vector<int>> m;
    auto held = m.try_lock();
    EXPECT_TRUE(held.has_value());
    if (!held) co_return;
    EXPECT_FALSE(m.try_lock().has_value()) << "only ever try-locked users must see it busy";

    // A waiter that gives up (deadline) leaves the queue; the lock keeps working.
    EXPECT_FALSE(co_await with_deadline(m.lock(), deadline_after(20ms)));

    // On this task's strand the waiters start, and queue, in spawn order.
    for (int id = 1; id <= 3; ++id) spawn(ex, take_in_turn(m, id));
    co_await sleep(5ms);
    EXPECT_FALSE(m.try_lock().has_value()) << "try_lock must not jump the queue of waiters";
    held->release();
    EXPECT_TRUE(co_await eventually([&] {
        auto g = m.try_lock();
        return g && (*g)->size() == 3;
    }));
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value());
    if (g) {
        EXPECT_EQ(**g, (std::vector<int>{1, 2, 3}));  // handed over in FIFO order
    }
}

Task<void> mutex_cases_here() { co_await mutex_cases(co_await asio::this_coro::executor); }

TEST(AsyncMutex, TryLockFailsWhileHeldAndWaitersGetItInOrder) {
    Runtime rt(2);
    rt.block_on(mutex_cases_here());
}

struct Counter {
    long value = 0;  // deliberately not atomic: the lock alone protects it
};

Task<void> add_with_a_wait_inside(AsyncMutex<Counter>& m, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto g = co_await m.lock();
        const long before = g->value;
        co_await yield_now();  // held across a short wait
        g->value = before + 1;
    }
}

Task<void> join_all_ok(TaskSet<void>& set) {
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    Runtime rt(4);
    AsyncMutex<Counter> m;
    TaskSet<void> set(rt.executor());
    for (int t = 0; t < 8; ++t) set.spawn(add_with_a_wait_inside(m, 500));
    rt.block_on(join_all_ok(set));
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->value, 8 * 500);
}

// ---- Semaphore ----

Task<void> hold_for_a_while(Semaphore& s, std::atomic<int>& inside, std::atomic<int>& most) {
    auto permit = co_await s.acquire();
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await sleep(2ms);
    --inside;
}

TEST(Semaphore, AdmitsAtMostItsPermitsAcrossThreads) {
    Runtime rt(4);
    Semaphore s(3);
    std::atomic<int> inside{0}, most{0};
    TaskSet<void> set(rt.executor());
    for (int t = 0; t < 24; ++t) set.spawn(hold_for_a_while(s, inside, most));
    rt.block_on(join_all_ok(set));
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(s.available(), 3u);
}

Task<void> semaphore_give_up_cases() {
    Semaphore s(1);
    auto held = co_await s.acquire();
    // A waiter that gives up (deadline) takes no permit with it.
    EXPECT_FALSE(co_await with_deadline(s.acquire(), deadline_after(20ms)));
    EXPECT_EQ(s.available(), 0u);
    held.release();
    EXPECT_EQ(s.available(), 1u);
    auto again = co_await with_deadline(s.acquire(), deadline_after(1s));
    EXPECT_TRUE(again.has_value());
}

TEST(Semaphore, WaiterThatGivesUpLeavesThePermitsWhole) {
    Runtime rt(2);
    rt.block_on(semaphore_give_up_cases());
}

// try_acquire never waits: it takes a free permit, refuses when none is free or a waiter
// is ahead, and what it took comes back like any permit.
Task<void> semaphore_try_cases() {
    Semaphore s(2);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(s.try_acquire()) << "none free";
    TaskSet<Semaphore::Permit> waiting(co_await asio::this_coro::executor);
    waiting.spawn(s.acquire());
    co_await sleep(20ms);  // the waiter is parked
    a.reset();             // handed straight to the waiter
    EXPECT_FALSE(s.try_acquire()) << "taken past the waiter";
    auto waited = co_await with_deadline(waiting.join_next(), deadline_after(1s));
    EXPECT_TRUE(waited && *waited && **waited);
    b.reset();
    EXPECT_EQ(s.available(), 1u);
    EXPECT_TRUE(s.try_acquire());
    EXPECT_EQ(s.available(), 1u) << "a permit taken and dropped came back";
}

TEST(Semaphore, TryAcquireTakesOnlyAFreePermitNobodyWaitsFor) {
    Runtime rt(2);
    rt.block_on(semaphore_try_cases());
}

}  // namespace
}  // namespace rt
