/*
 * Suspends a task on a steady timer, turning cancellation into the abort exception.
 */
#include "rt/time.hpp"

namespace rt {

Task<void> sleep_until(base::MonoTime t) {
    auto cs = co_await asio::this_coro::cancellation_state;
    // Checked first because a cancel delivered before the wait begins reaches no timer.
    if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) throw_aborted();
}

Task<void> sleep(base::Nanos d) { co_await sleep_until(deadline_after(d)); }

}  // namespace rt
