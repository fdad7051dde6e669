/*
 * Exercises the blocking pool through real tasks: results and exceptions coming back, a deadline
 * that abandons a running job, a cancelled task that waits for its job, and the cap on threads. A
 * gate holds jobs in place on pool threads while the task checks what has and has not happened,
 * and atomics carry the progress between them. Jobs refer to the gate and flags by reference, so
 * each test opens the gate and waits for its jobs before those go out of scope.
 */
#include "rt/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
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

// A gate that blocking jobs wait on.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lk(mu);
        // The predicate lets a job that arrives after release() pass straight through; the gate
        // does not close again.
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        // Hundreds of jobs may be waiting on one gate, so waking a single one would leave the
        // others stuck.
        cv.notify_all();
    }
};

Task<void> result_and_errors() {
    const auto runtime_thread = std::this_thread::get_id();
    auto where = co_await blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(where, runtime_thread) << "blocking work must leave the runtime's threads";
    EXPECT_EQ(std::this_thread::get_id(), runtime_thread) << "the task resumes on its own strand";

    auto job = [s = std::string("owned capture")] { return s + "!"; };
    auto text = co_await blocking(std::move(job));
    EXPECT_EQ(text, "owned capture!");

    // The explicit int return type matters: a body that only throws would deduce void and skip the
    // path that stores a value.
    EXPECT_THROW(co_await blocking([]() -> int { throw std::runtime_error("spawn failed"); }),
                 std::runtime_error);
}

TEST(Blocking, ReturnsTheResultOffTheRuntimeAndRethrows) {
    Runtime rt(1);  // one runtime thread, so "the same thread" is meaningful
    rt.block_on(result_and_errors());
}

// Counts destructions of the job's result.
struct Outcome {
    std::shared_ptr<std::atomic<int>> dropped;
    explicit Outcome(std::shared_ptr<std::atomic<int>> d) : dropped(std::move(d)) {}
    // The result is moved several times on its way through the job. Each move empties the source
    // pointer, so only the object that finally holds the result is counted by the destructor.
    Outcome(Outcome&& o) noexcept : dropped(std::move(o.dropped)) {}
    Outcome& operator=(Outcome&& o) noexcept {
        dropped = std::move(o.dropped);
        return *this;
    }
    ~Outcome() {
        if (dropped) ++*dropped;
    }
};

Task<void> abandon_a_job(Gate& gate, std::atomic<bool>& finished, std::shared_ptr<std::atomic<int>> dropped) {
    const auto start = base::MonoClock::now();
    // The counter is captured as a shared_ptr copy because the closure is destroyed after the
    // result, when the test may already have ended.
    auto job = [&gate, &finished, dropped] {
        gate.wait();
        finished = true;
        return Outcome(dropped);
    };
    auto r = co_await with_deadline(blocking(std::move(job)), deadline_after(20ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(base::MonoClock::now() - start, 1s) << "the task must resume at once";
    // The gate is still closed here, so the job cannot have got past its wait.
    EXPECT_FALSE(finished);
    gate.release();
    EXPECT_TRUE(co_await eventually([&] { return finished.load(); })) << "fn runs to its end";
    // Waited for separately, because finished is set before the result even exists.
    EXPECT_TRUE(co_await eventually([&] { return *dropped == 1; })) << "its result is dropped";
}

TEST(Blocking, AStoppedWaitResumesAtOnceWhileFnRunsToItsEnd) {
    Runtime rt(2);
    Gate gate;
    std::atomic<bool> finished{false};
    rt.block_on(abandon_a_job(gate, finished, std::make_shared<std::atomic<int>>(0)));
}

// What a task holds for a blocking job it waits for with blocking_to_end, and when it lets
// go of it: the task is cancelled while the job runs, once before and once after a wait.
struct Held {
    std::atomic<bool> job_started{false};
    std::atomic<bool> job_done{false};
    std::atomic<bool> released_after_job{false};
    std::atomic<bool> released{false};
    std::atomic<bool> got_result{false};
    std::atomic<bool> aborted_at_next_wait{false};
};

Task<void> hold_through_a_job(Gate& gate, Held& held) {
    struct Bound {
        Held& h;
        ~Bound() {
            // released is set last, after got_result and aborted_at_next_wait were written earlier
            // in the task. Once the test sees it true, the other flags are final and can be read
            // without further waiting.
            h.released_after_job = h.job_done.load();
            h.released = true;
        }
    } bound{held};
    auto job = [&gate, &held] {
        held.job_started = true;
        gate.wait();
        held.job_done = true;
        return 7;
    };
    const int got = co_await blocking_to_end(std::move(job));
    // The cancellation arrived while the job ran, yet the value 7 must still come back.
    held.got_result = got == 7;
    try {
        // Far longer than the test should take, so what ends this sleep is the pending
        // cancellation.
        co_await sleep(10s);
    } catch (...) {
        held.aborted_at_next_wait = true;
        throw;
    }
}

TEST(Blocking, ACancelledTaskWaitsForItsJobToEndBeforeLettingGo) {
    Runtime rt(2);
    rt.block_on([](Executor ex) -> Task<void> {
        Gate gate;
        // Declared before the task set, so both outlive the task that refers to them.
        Held held;
        {
            TaskSet<void> set(ex);
            set.spawn(hold_through_a_job(gate, held));
            // Cancelled only once its job runs: a slow start must not make it a cancel before the job.
            EXPECT_TRUE(co_await eventually([&] { return held.job_started.load(); }));
            set.abort_all();
            // Gives the abort time to reach the task; a wait that let go early would destroy the
            // bound within this pause.
            co_await sleep(50ms);
            EXPECT_FALSE(held.released) << "the bound went while the job still ran";
            gate.release();
            EXPECT_TRUE(co_await eventually([&] { return held.released.load(); }));
        }
        EXPECT_TRUE(held.released_after_job);
        EXPECT_TRUE(held.got_result) << "the job's result reaches the cancelled task";
        EXPECT_TRUE(held.aborted_at_next_wait) << "the cancellation reaches the task at its next wait";
    }(rt.executor()));
}

Task<void> saturate_pool(Executor ex, Gate& gate, std::atomic<int>& running, std::atomic<int>& done) {
    // 512 + 88 = 600 jobs, so 88 of them have to queue.
    constexpr int kJobs = kMaxBlockingThreads + 88;
    TaskSet<void> set(ex);
    for (int i = 0; i < kJobs; ++i) {
        // The references are parameters, not captures: a coroutine lambda's captures live in the
        // lambda object, which is gone after this statement, while parameters are kept in the
        // frame of the spawned task.
        set.spawn([](Gate& g, std::atomic<int>& run, std::atomic<int>& fin) -> Task<void> {
            co_await blocking([&g, &run] {
                ++run;
                g.wait();
            });
            ++fin;
        }(gate, running, done));
    }
    EXPECT_TRUE(co_await eventually([&] { return running == static_cast<int>(kMaxBlockingThreads); }));
    // running is never lowered, so it counts jobs started so far. The pause gives a 513th job the
    // chance to show itself before the second check.
    co_await sleep(50ms);
    EXPECT_EQ(running, static_cast<int>(kMaxBlockingThreads)) << "no more than 512 jobs at once";
    EXPECT_LE(detail::blocking_thread_count(), kMaxBlockingThreads);
    gate.release();
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
    // The loop above has joined every task, so the count is final and includes the jobs that had
    // to queue.
    EXPECT_EQ(done, kJobs) << "queued jobs run once threads free up";
}

TEST(Blocking, PoolStopsGrowingAt512Threads) {
    Runtime rt(4);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    rt.block_on(saturate_pool(rt.executor(), gate, running, done));
}

}  // namespace
}  // namespace rt
