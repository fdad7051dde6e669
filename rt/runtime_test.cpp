#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "rt/channel.hpp"
#include "rt/loops.hpp"
#include "rt/socket_io.hpp"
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

namespace failure_lines {
std::mutex mu;
std::vector<std::string> seen;
void keep(std::string_view line) {
    std::lock_guard lk(mu);
    seen.emplace_back(line);
}
}  // namespace failure_lines

// An exception that holds `alive`: once its last copy is gone, the task that threw it has
// ended and the end has been reported (or, for an abort, left unreported).
template <class E>
struct Holding : E {
    Holding(E e, std::shared_ptr<void> alive) : E(std::move(e)), alive(std::move(alive)) {}
    std::shared_ptr<void> alive;
};

Task<void> abort_holding(std::shared_ptr<void> alive) {
    throw Holding<std::system_error>(std::system_error(asio::error::operation_aborted), std::move(alive));
    co_return;
}

Task<void> blow_up_holding(std::shared_ptr<void> alive) {
    co_await sleep(1ms);
    throw Holding<std::runtime_error>(std::runtime_error("task blew up"), std::move(alive));
}

// The line of a task that failed goes to the sink a program set, whole and once, and
// aborts stay silent. The sink is watched until both tasks have ended, then taken away
// again, so later tests write to standard error.
TEST(Runtime, ATaskFailureGoesToTheSinkSet) {
    std::promise<void> both_ended;  // before the runtime, whose end may destroy the tasks
    auto ended = both_ended.get_future();
    Runtime rt(2);
    {
        std::lock_guard lk(failure_lines::mu);
        failure_lines::seen.clear();  // a repeated run starts afresh
    }
    set_task_failure_sink(&failure_lines::keep);
    {
        std::shared_ptr<void> alive(nullptr, [&both_ended](void*) { both_ended.set_value(); });
        spawn(rt.executor(), abort_holding(alive));
        spawn(rt.executor(), blow_up_holding(std::move(alive)));
    }
    const bool in_time = ended.wait_for(10s) == std::future_status::ready;
    set_task_failure_sink(nullptr);
    ASSERT_TRUE(in_time) << "the tasks did not end";
    std::lock_guard lk(failure_lines::mu);
    EXPECT_EQ(failure_lines::seen, (std::vector<std::string>{"task failed: task blew up\n"}));
}

// Everything a task waits for (a timer, a wake-up from another loop, socket readiness)
// resumes it on its own loop's thread; that is what saves the hand-offs between threads.
Task<bool> stays_on_one_thread(Receiver<int>& rx) {
    const auto home = std::this_thread::get_id();
    bool same = true;
    for (int i = 0; i < 20; ++i) {
        co_await sleep(100us);
        same = same && std::this_thread::get_id() == home;
        co_await yield_now();
        same = same && std::this_thread::get_id() == home;
        (void)co_await rx.recv();
        same = same && std::this_thread::get_id() == home;
    }
    co_return same;
}

Task<void> send_numbers(Sender<int> tx) {
    for (int i = 0; i < 20; ++i) {
        co_await sleep(50us);
        (void)co_await tx.send(i);
    }
}

#if !defined(_WIN32)
Task<std::string> read_on(asio::ip::tcp::socket& sock, std::thread::id& thread) {
    std::array<std::uint8_t, 5> buf{};
    auto r = co_await read_exact(sock, buf);
    thread = std::this_thread::get_id();
    if (!r) co_return "read failed";
    co_return std::string(buf.begin(), buf.end());
}

Task<std::thread::id> thread_of_loop() { co_return std::this_thread::get_id(); }
#endif

TEST(Runtime, ATaskKeepsToItsLoopAndWorkMovesBetweenLoops) {
    Runtime rt(3);
    auto a = rt.executor();
    auto b = rt.executor();
    ASSERT_FALSE(same_context(a, b)) << "executor() hands out the loops in turn";
    EXPECT_TRUE(same_context(a, make_strand(a)));
    {
        auto [tx, rx] = Channel<int>::bounded(1);
        spawn(b, send_numbers(std::move(tx)));
        Executor strand = make_strand(a);
        EXPECT_TRUE(rt.block_on(asio::co_spawn(strand, stays_on_one_thread(rx), asio::use_awaitable)));
    }
    {
        // From a loop's thread next_loop() gives that runtime's loops; elsewhere the fallback.
        LocalRuntime outside;
        EXPECT_TRUE(same_context(next_loop(outside.executor()), outside.executor()));
        auto from_loop = rt.block_on(asio::co_spawn(a, [&]() -> Task<Executor> {
            co_return next_loop(outside.executor());
        }, asio::use_awaitable));
        EXPECT_FALSE(same_context(from_loop, outside.executor()));
    }
    {
        // A connected socket moved to another loop keeps its bytes and is served there.
        asio::ip::tcp::acceptor acceptor(a, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::ip::tcp::socket ours(a);
        ours.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket theirs = acceptor.accept();
        const std::string early = "hello";
        asio::write(theirs, asio::buffer(early));
#if defined(_WIN32)
        // A socket bound to a completion port cannot leave it: it stays where it is.
        EXPECT_TRUE(move_socket_to(ours, b));
        EXPECT_TRUE(same_context(ours.get_executor(), a));
#else
        ASSERT_FALSE(move_socket_to(ours, b));
        EXPECT_TRUE(same_context(ours.get_executor(), b));
        std::thread::id read_thread;
        auto got = rt.block_on(asio::co_spawn(b, read_on(ours, read_thread), asio::use_awaitable));
        EXPECT_EQ(got, early);
        EXPECT_EQ(read_thread, rt.block_on(asio::co_spawn(b, thread_of_loop(), asio::use_awaitable)));
#endif
    }
}

// Leaves its mark in the caller's frame as the last thing it does, a little late.
struct MarkWhenGone {
    std::atomic<bool>& gone;
    ~MarkWhenGone() {
        std::this_thread::sleep_for(20ms);
        gone = true;
    }
};

Task<int> run_until_aborted(std::atomic<bool>& gone) {
    MarkWhenGone mark{gone};
    co_await sleep(1h);
    co_return 0;
}

struct AbortedCaller {
    bool aborted = false;
    bool task_gone = false;
    bool later_wait_failed = false;
};

// Aborted while it waits for a task on another loop: it must see that task's end, and a
// wait after the abort still fails at once.
Task<AbortedCaller> abort_while_waiting(Executor there) {
    std::atomic<bool> gone{false};
    AbortedCaller seen;
    try {
        (void)co_await run_on(there, run_until_aborted(gone));
    } catch (...) {
        seen.aborted = is_aborted(std::current_exception());
    }
    seen.task_gone = gone.load();
    try {
        co_await sleep(1h);
    } catch (...) {
        seen.later_wait_failed = is_aborted(std::current_exception());
    }
    co_return seen;
}

Task<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

TEST(Runtime, RunOnWaitsForTheTaskOnAnotherLoopEvenWhenTheCallerIsAborted) {
    Runtime rt(2);
    auto here = rt.executor();
    auto there = rt.executor();
    ASSERT_FALSE(same_context(here, there));
    const auto there_thread = rt.block_on(asio::co_spawn(there, thread_of_task(), asio::use_awaitable));
    auto ran = rt.block_on(asio::co_spawn(here, run_on(there, thread_of_task()), asio::use_awaitable));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(*ran, there_thread);
    auto failed = rt.block_on(asio::co_spawn(here, run_on(there, broken()), asio::use_awaitable));
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().cancelled);
    EXPECT_EQ(failed.error().message, "no config");

    auto seen = rt.block_on(
        asio::co_spawn(here, with_deadline(abort_while_waiting(there), deadline_after(30ms)), asio::use_awaitable));
    ASSERT_TRUE(seen.has_value()) << "the caller returns what it saw";
    EXPECT_TRUE(seen->aborted);
    EXPECT_TRUE(seen->task_gone) << "the caller returned before the task it waited for had ended";
    EXPECT_TRUE(seen->later_wait_failed);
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
