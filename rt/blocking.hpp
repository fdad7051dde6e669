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
// the task.

#include "rt/detail/park.hpp"
#include "rt/runtime.hpp"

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
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
};

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::BlockingJob<R>>();
    detail::submit_blocking([job, fn = std::move(fn)]() mutable {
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
        job->error = error;
        job->value = std::move(value);
        job->done = true;
        job->waiter.wake_one();
    });
    auto parked = co_await detail::park(
        job->mu, job->waiter, [&] { return job->done; }, [] {}, base::far_future());
    if (parked != detail::Parked::Woken) throw_aborted();
    // Woken means done; the job no longer touches its state.
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace rt
