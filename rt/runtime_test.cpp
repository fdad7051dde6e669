#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "rt/channel.hpp"
#include "rt/testing/helpers.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::yield_now;

Task<int> answer() {
    co_await sleep(1ms);
    co_return 42;
}

Task<int> broken() {
    co_await sleep(1ms);
    throw std::runtime_error("no config");
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
    Runtime rt(2);
    EXPECT_EQ(rt.block_on(answer()), 42);
    EXPECT_THROW(rt.block_on(broken()), std::runtime_error);
    LocalRuntime local;
    EXPECT_EQ(local.block_on(answer()), 42);
}

struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> finished{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
};

Task<void> enter_and_leave(Overlap& o, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (++o.inside > 1) o.overlapped = true;
        {
            std::lock_guard lk(o.mu);
            o.threads.insert(std::this_thread::get_id());
        }
        --o.inside;
        co_await yield_now();
    }
    ++o.finished;
}

Task<void> enter_and_leave_until(Overlap& o, std::function<bool()> done) {
    do {
        {
            std::lock_guard lk(o.mu);
            o.threads.insert(std::this_thread::get_id());
        }
        co_await yield_now();
    } while (!done());
    ++o.finished;
}

Task<void> throw_inside() {
    co_await sleep(1ms);
    throw std::runtime_error("task blew up");
}

TEST(Runtime, TasksOnOneStrandNeverOverlapAndTasksSpreadOverThreads) {
    Runtime rt(4);
    EXPECT_EQ(rt.thread_count(), 4u);
    {
        Overlap o;
        auto strand = rt.make_strand();
        for (int t = 0; t < 8; ++t) spawn(strand, enter_and_leave(o, 200));
        ASSERT_TRUE(rt.block_on(eventually([&] { return o.finished == 8; })));
        EXPECT_FALSE(o.overlapped);
    }
    {
        // Tasks go on yielding until a second thread has joined in (or a long limit has
        // passed): on a loaded machine the other workers may get no CPU for a while, so a
        // fixed number of rounds could all run on one thread.
        Overlap o;
        const auto until = std::chrono::steady_clock::now() + 20s;
        const auto spread = [&] {
            std::lock_guard lk(o.mu);
            return o.threads.size() > 1 || std::chrono::steady_clock::now() > until;
        };
        for (int t = 0; t < 16; ++t) spawn(rt.executor(), enter_and_leave_until(o, spread));
        ASSERT_TRUE(rt.block_on(eventually([&] { return o.finished == 16; }, 30s)));
        EXPECT_GT(o.threads.size(), 1u) << "separate tasks should use the runtime's threads";
    }
    // An escaping exception is reported, not fatal.
    spawn(rt.executor(), throw_inside());
    EXPECT_EQ(rt.block_on(answer()), 42);
}

Task<void> park_forever(Receiver<int> rx, std::shared_ptr<int> held) {
    (void)held;
    (void)co_await rx.recv();
}

TEST(Runtime, DestroyingARuntimeReleasesParkedTasks) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto [tx, rx] = Channel<int>::bounded(1);
    {
        Runtime rt(2);
        spawn(rt.executor(), park_forever(std::move(rx), std::move(held)));
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "a task parked on a channel must not outlive its runtime";
    EXPECT_TRUE(tx.is_closed()) << "its receiver went with it";
}

}  // namespace
}  // namespace rt
