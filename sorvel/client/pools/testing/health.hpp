#pragma once
// Reads of a pool's locked state from a test that runs beside the pool's own tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

namespace client::pools::testing {

// The pool's tasks (a breaker trial, say) hold its locks now and then, and a trip's line is
// written under the health lock: a test's read waits its turn rather than taking a busy lock
// for an answer. `try_read` is one of the pool's try_ reads (empty while the lock is busy);
// what it returns is returned, empty after 10 s of a busy lock, with a failure added.
template <class F>
auto read_when_free(F&& try_read) -> decltype(try_read()) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto got = try_read();
        if (got) return got;
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "a pool's lock stayed busy for 10 s";
            return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace client::pools::testing
