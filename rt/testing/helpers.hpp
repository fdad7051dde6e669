#pragma once
// Helpers shared by the rt tests.

#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace rt::testing {

// Polls `cond` every millisecond until it holds or `limit` passes; returns whether it held.
inline Task<bool> eventually(std::function<bool()> cond,
                             base::Nanos limit = std::chrono::seconds(20)) {
    const auto until = deadline_after(limit);
    while (!cond()) {
        if (base::MonoClock::now() >= until) co_return false;
        co_await sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

// Lets other handlers run before continuing on the same executor.
inline Task<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace rt::testing
