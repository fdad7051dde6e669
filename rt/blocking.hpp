#pragma once
// blocking(fn): runs blocking work (process spawning, OS name lookups, route commands,
// blocking connects) on the process-wide blocking pool and resumes the task with fn's
// result, so no runtime thread ever blocks.
//
//   auto job = [host = std::string(host)] { return lookup(host); };
//   auto addrs = co_await rt::blocking(std::move(job));
//
// Name the lambda first, as above, whenever it captures anything with a destructor: g++ 12
// destroys a closure or brace-initialised aggregate temporary twice when it sits in the
// same full-expression as a co_await (a double free). A capture-less lambda or one that
// captures only references and scalars may be written inline.
//
// The pool grows on demand to at most 512 threads; a thread idle for 10 s exits. Jobs
// beyond 512 running ones queue in order. A task that stops waiting (a deadline, an
// abort) resumes at once with the abort exception; fn keeps running to its end with the
// captures it owns, and its result is dropped. An exception thrown by fn is rethrown in
// the task. A bound on such jobs that the task holds in its frame goes with that abort,
// while fn still runs: keep it in fn's captures, or wait with blocking_to_end(fn).

#include "rt/detail/park.hpp"
#include "rt/runtime.hpp"

#include <asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

inline constexpr std::size_t kMaxBlockingThreads = 512;

namespace detail {

// Queues a job on the pool; never blocks.
void submit_blocking(std::move_only_function<void()> job);
// Threads in the pool now (running or idle), for tests.
std::size_t blocking_thread_count();

template <class R>
struct BlockingJob {
    std::mutex mu;
    WaitList waiter;
    bool done = false;
    bool abandoned = false;  // its task stopped waiting: the job drops its own result
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
};

template <class F>
std::shared_ptr<BlockingJob<std::invoke_result_t<F&>>> start_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<BlockingJob<R>>();
    submit_blocking([job, fn = std::move(fn)]() mutable {
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                value.emplace(fn());
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lk(job->mu);
        job->done = true;
        // A result nobody waits for any more goes here, on the pool, after the lock (it may
        // be a route whose deletion runs a tool): never on a runtime thread.
        if (job->abandoned) return;
        job->error = error;
        job->value = std::move(value);
        job->waiter.wake_one();
    });
    return job;
}

// The task waiting for `job` stops waiting: a result not yet stored is dropped by the job
// itself, one stored meanwhile is handed to the pool to be dropped there.
template <class R>
void abandon_blocking(BlockingJob<R>& job) {
    std::unique_lock lk(job.mu);
    job.abandoned = true;
    if constexpr (!std::is_void_v<R>) {
        if (!job.done || !job.value) return;
        auto value = std::move(job.value);
        job.value.reset();
        lk.unlock();
        submit_blocking([v = std::move(value)]() mutable { v.reset(); });
    }
}

// The result of a job that is done (it no longer touches its state).
template <class R>
R blocking_result(BlockingJob<R>& job) {
    if (job.error) std::rethrow_exception(job.error);
    if constexpr (!std::is_void_v<R>) return std::move(*job.value);
}

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
    auto job = detail::start_blocking(std::move(fn));
    auto parked = co_await detail::park(
        job->mu, job->waiter, [&] { return job->done; }, [] {}, base::far_future());
    if (parked != detail::Parked::Woken) {
        detail::abandon_blocking(*job);
        throw_aborted();
    }
    co_return detail::blocking_result(*job);
}

// As blocking(fn), except that a task cancelled while fn runs waits on until fn has ended
// and then gets its result. Whatever the task holds that bounds such jobs (a place, a
// permit, its turn in a line) thus stays held until the job is over, however the task
// ends, and the result (a route installed, say) is the task's to keep or undo. The
// cancellation reaches the task at its next co_await of a task. A task cancelled before
// it calls gets the abort at once and fn never runs.
template <class F>
Task<std::invoke_result_t<F&>> blocking_to_end(F fn) {
    auto job = detail::start_blocking(std::move(fn));
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto parked = co_await detail::park(
        job->mu, job->waiter, [&] { return job->done; }, [] {}, base::far_future(), /*shielded=*/true);
    co_await asio::this_coro::throw_if_cancelled(throws);
    // Only a wake-up ends a shielded wait with no deadline.
    if (parked != detail::Parked::Woken) throw_aborted();
    co_return detail::blocking_result(*job);
}

}  // namespace rt
