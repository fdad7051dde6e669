#pragma once
// Runs the directions ("legs") of one connection as loops side by side on the calling
// task's strand, so each direction waits on its own source and a slow one never holds up
// the other. A leg ends `Done` (its direction finished normally: the others go on) or
// `Stop` (the whole connection ends now: the other legs are cancelled). The caller's
// frame owns everything the legs touch; run_legs returns only after every leg has
// unwound, so nothing is left running on a socket or stream that is about to go away.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "rt/runtime.hpp"

namespace client::relay {

struct LegEnd {
    enum class Kind : std::uint8_t { Done, Stop };

    Kind kind = Kind::Done;
    std::optional<base::BoxError> error;  // Stop only: the connection's error, if any
    std::uint8_t reason = 0;              // what the caller wants to know of a quiet Stop

    static LegEnd done() { return LegEnd{}; }
    static LegEnd stop(std::uint8_t why = 0) {
        LegEnd e;
        e.kind = Kind::Stop;
        e.reason = why;
        return e;
    }
    static LegEnd fail(base::BoxError err) {
        LegEnd e;
        e.kind = Kind::Stop;
        e.error = std::move(err);
        return e;
    }
    bool is_stop() const { return kind == Kind::Stop; }
};

namespace detail {

// Cancels the remaining legs once one stops or throws.
struct StopCondition {
    asio::cancellation_type_t operator()(const std::exception_ptr& e, const LegEnd& end) const {
        return (e || end.is_stop()) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

// The outcome of legs that finished in `order`: the first leg that stopped (or threw)
// decides; the later ones only ended because they were cancelled. When every leg ended
// Done, the result is Done.
template <std::size_t N>
LegEnd decide(const std::array<std::size_t, N>& order, std::array<std::exception_ptr, N>& errs,
              std::array<LegEnd, N>& ends) {
    for (std::size_t i : order) {
        if (errs[i]) std::rethrow_exception(errs[i]);
        if (ends[i].is_stop()) return std::move(ends[i]);
    }
    return LegEnd::done();
}

}  // namespace detail

inline rt::Task<LegEnd> run_legs(rt::Task<LegEnd> a, rt::Task<LegEnd> b) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                                                         asio::co_spawn(ex, std::move(b), asio::experimental::deferred));
    auto [order, e0, r0, e1, r1] = co_await group.async_wait(detail::StopCondition{}, asio::use_awaitable);
    std::array<std::exception_ptr, 2> errs{e0, e1};
    std::array<LegEnd, 2> ends{std::move(r0), std::move(r1)};
    co_return detail::decide<2>(order, errs, ends);
}

inline rt::Task<LegEnd> run_legs(rt::Task<LegEnd> a, rt::Task<LegEnd> b, rt::Task<LegEnd> c) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                                                         asio::co_spawn(ex, std::move(b), asio::experimental::deferred),
                                                         asio::co_spawn(ex, std::move(c), asio::experimental::deferred));
    auto [order, e0, r0, e1, r1, e2, r2] =
        co_await group.async_wait(detail::StopCondition{}, asio::use_awaitable);
    std::array<std::exception_ptr, 3> errs{e0, e1, e2};
    std::array<LegEnd, 3> ends{std::move(r0), std::move(r1), std::move(r2)};
    co_return detail::decide<3>(order, errs, ends);
}

}  // namespace client::relay
