#pragma once
// Placing work on the runtime's loops from code that has no handle to the runtime, and
// running a piece of work on another loop while the caller waits for it.

#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/check.hpp"
#include "base/error.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace rt {

// Called on a thread of a Runtime: that runtime's next loop in turn (as
// Runtime::executor()). Called anywhere else: `fallback`.
Executor next_loop(const Executor& fallback);
// Called on a thread of a Runtime: how many loops it has. Called anywhere else: 1.
std::size_t loop_count();

// The plain executor of the loop behind `ex` (under any strands), tracking no work. It
// owns nothing, so a copy may outlive the loop (unused): unlike a strand, whose state
// belongs to its io_context and must be released while that io_context exists.
Executor loop_of(const Executor& ex);

namespace detail {
template <class T>
Task<void> drain(TaskSet<T>& set) {
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) co_return;
    }
}
}  // namespace detail

// Runs `task` on a strand of `ex` and waits for its end: its value, or the failure it
// threw. The caller returns only once `task` has ended, also when the caller is aborted
// (the abort is handed on to `task`, then the abort exception is thrown once it has
// unwound), so `task` may refer to what the caller's frame owns. An abort of `task`
// alone (its runtime going away) ends the wait with the abort exception too.
template <class T>
Task<TaskResult<T>> run_on(const Executor& ex, Task<T> task) {
    TaskSet<T> set(ex);
    set.spawn(std::move(task));
    std::optional<std::optional<TaskResult<T>>> ended;
    try {
        ended.emplace(co_await set.join_next());
    } catch (...) {
        if (!is_aborted(std::current_exception())) throw;
    }
    if (!ended) {
        set.abort_all();
        // The caller's own waits fail at once now that it is cancelled; a task of its
        // own, cut off from the caller's cancellation, waits for the end instead. The
        // caller stays cancelled, so its later waits still fail as they should.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        const Executor here = co_await asio::this_coro::executor;
        Task<void> drained = detail::drain(set);
        auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        co_await asio::co_spawn(here, std::move(drained), std::move(uncancelled));
        co_await asio::this_coro::throw_if_cancelled(throws);
        throw_aborted();
    }
    TAVO_CHECK(ended->has_value(), "a spawned task always reports its end");
    auto result = std::move(**ended);
    if (!result && result.error().cancelled) throw_aborted();
    co_return result;
}

// run_on for work that reports its failures as a BoxError: a task that ended by throwing
// becomes that error, with the failure's text.
template <class V>
Task<std::expected<V, base::BoxError>> run_on_boxed(const Executor& ex, Task<std::expected<V, base::BoxError>> task) {
    auto ended = co_await run_on(ex, std::move(task));
    if (!ended) co_return std::unexpected(base::BoxError::msg(ended.error().message));
    co_return std::move(*ended);
}

}  // namespace rt
