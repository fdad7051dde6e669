#pragma once
// Timers and deadlines. Deadlines saturate: a duration that would carry a deadline past
// the far future (or overflow) yields base::far_future(), never undefined arithmetic.
//
//   auto r = co_await rt::with_deadline(read_header(sock), rt::deadline_after(5s));
//   if (!r) ...  // rt::Elapsed
//
// Never race an operation that consumes data against a timer with `||`: with_deadline
// cancels the operation through its cancellation slot and waits for it to finish, so a
// value that arrived at the deadline is returned instead of being lost.

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/socket_io.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>

namespace rt {

// now + d on `clock`, saturating at the far future.
inline base::MonoTime deadline_after(base::Nanos d, const base::MonotonicClock& clock = base::system_clock()) {
    return base::saturating_add(clock.now(), d);
}

// Waits until `t` (on the steady clock). Throws the abort exception when cancelled.
Task<void> sleep_until(base::MonoTime t);
// Waits for `d`, saturating. Throws the abort exception when cancelled.
Task<void> sleep(base::Nanos d);

// The deadline of with_deadline passed before the operation produced a result.
struct Elapsed {
    std::string display() const { return "deadline has elapsed"; }
    std::string debug() const { return "Elapsed(())"; }
};

template <class T>
using Deadlined = std::expected<T, Elapsed>;

namespace detail {

// Whether a result the operation returned after being cancelled is just its way of
// saying "aborted" (and so means Elapsed): an error_code, a tuple led by one (what
// `as_tuple(use_awaitable)` returns), or an expected holding one. Any other value
// counts as a real result and is kept. A type can opt in with an ADL-found
// `bool rt_is_abort_result(const T&)`.
inline bool is_abort_code(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

template <class T>
bool is_abort_result(const T& v) {
    if constexpr (std::is_same_v<T, std::error_code>) {
        return is_abort_code(v);
    } else if constexpr (requires { rt_is_abort_result(v); }) {
        return rt_is_abort_result(v);
    } else if constexpr (requires { std::tuple_size<T>::value; }) {
        if constexpr (std::tuple_size_v<T> == 0) {
            return false;
        } else if constexpr (std::is_same_v<std::decay_t<std::tuple_element_t<0, T>>, std::error_code>) {
            return is_abort_code(std::get<0>(v));
        } else {
            return false;
        }
    } else if constexpr (requires { v.has_value(); v.error(); }) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v.error())>, std::error_code>)
            return !v.has_value() && is_abort_code(v.error());
        else
            return false;
    } else {
        return false;
    }
}

template <class T>
struct DeadlineRun {
    explicit DeadlineRun(const Executor& ex) : wake(ex) {}
    asio::cancellation_signal cancel;
    asio::steady_timer wake;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <class T>
Task<void> run_deadlined(std::shared_ptr<DeadlineRun<T>> run, Task<T> op) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            run->value = true;
        } else {
            run->value.emplace(co_await std::move(op));
        }
    } catch (...) {
        run->error = std::current_exception();
    }
    run->done = true;
    run->wake.cancel();
}

}  // namespace detail

// Runs `op` until it ends; when `deadline` passes first, cancels it through its
// cancellation slot and waits for it to finish. Returns the op's value whenever it
// produced a real one (even after the deadline), Elapsed when it ended by aborting
// after the deadline (an abort exception or an abort result, see is_abort_result).
// Other exceptions of `op` propagate. If the calling task itself is cancelled, `op` is
// cancelled too, and the abort propagates once `op` has ended (it may use what the
// caller's frame holds until then). Must be awaited from a task on a strand or a
// single-threaded runtime (every rt task is).
template <class T>
Task<Deadlined<T>> with_deadline(Task<T> op, base::MonoTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    // Cancelled already (the cancel came while the caller was between two waits): the
    // first wait below would throw with the operation started, so it never starts. A
    // caller that has turned such throws off gets its operation cut short at once instead.
    bool outer_cancelled = false;
    bool throws = true;
    {
        auto cs = co_await asio::this_coro::cancellation_state;
        throws = co_await asio::this_coro::throw_if_cancelled();
        if (cs.cancelled() != asio::cancellation_type::none) {
            if (throws) throw_aborted();
            outer_cancelled = true;
        }
    }
    auto run = std::make_shared<detail::DeadlineRun<T>>(ex);
    asio::co_spawn(ex, detail::run_deadlined<T>(run, std::move(op)),
                   asio::bind_cancellation_slot(run->cancel.slot(), asio::detached));

    bool timed_out = false;
    // For a caller cancelled already, the first wait is a nudge's.
    bool cancel_sent = outer_cancelled;
    while (!run->done) {
        // Once cancelled, the operation is nudged again now and then: a cancellation that
        // arrives while it is between two waits reaches no wait at all.
        run->wake.expires_at(cancel_sent ? deadline_after(std::chrono::milliseconds(20)) : deadline);
        std::error_code ec;
        if (outer_cancelled) {
            // The caller's own waits fail at once now that it is cancelled, yet `op` may use
            // what the caller's frame holds until it has ended: this wait is cut off from
            // the caller's cancellation.
            auto [e] = co_await run->wake.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
            ec = e;
        } else {
            auto [e] = co_await run->wake.async_wait(kAsTuple);
            ec = e;
        }
        if (run->done) break;
        // The caller's cancellation is read after every resume, not only when the wait
        // failed: a cancel that lands after the timer fired (at the deadline, or at a
        // nudge) but before this resumed leaves the wait's result clean, and the next wait
        // would throw at once while the operation still runs.
        if (!outer_cancelled) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                throws = co_await asio::this_coro::throw_if_cancelled();
                co_await asio::this_coro::throw_if_cancelled(false);
                outer_cancelled = true;
            } else if (ec) {
                continue;  // woken early for nothing: wait on
            } else if (!cancel_sent) {
                timed_out = true;
            }
        }
        run->cancel.emit(asio::cancellation_type::terminal);
        cancel_sent = true;
    }
    // Still cancelled: its later waits fail as they should.
    if (outer_cancelled) co_await asio::this_coro::throw_if_cancelled(throws);

    if (run->error) {
        if (timed_out && !outer_cancelled && is_aborted(run->error)) co_return std::unexpected(Elapsed{});
        std::rethrow_exception(run->error);
    }
    if constexpr (std::is_void_v<T>) {
        co_return Deadlined<void>{};
    } else {
        if (cancel_sent && detail::is_abort_result(*run->value)) {
            if (outer_cancelled) throw_aborted();
            co_return std::unexpected(Elapsed{});
        }
        co_return Deadlined<T>(std::move(*run->value));
    }
}

}  // namespace rt
