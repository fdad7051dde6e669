#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "rt/runtime.hpp"
#include "rt/socket_io.hpp"
#include "rt/testing/helpers.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Operations that wait far beyond the deadline and then end in different ways when they
// are cancelled.
enum class OnCancel { ReturnValue, ThrowAbort, ReturnAbortCode, ThrowOther };

Task<int> slow_op(OnCancel how) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(kAsTuple);
    if (!ec) co_return 1;
    switch (how) {
        case OnCancel::ReturnValue:
            co_return 42;  // a value that arrived just as the deadline passed
        case OnCancel::ThrowAbort:
            throw_aborted();
        case OnCancel::ReturnAbortCode:
            co_return -1;
        case OnCancel::ThrowOther:
            throw std::runtime_error("broken while cancelling");
    }
    co_return 0;
}

Task<std::error_code> slow_code_op() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(kAsTuple);
    co_return ec;
}

Task<void> deadline_outcomes() {
    auto kept = co_await with_deadline(slow_op(OnCancel::ReturnValue), deadline_after(10ms));
    EXPECT_EQ(kept.value_or(0), 42) << "a value produced at the deadline must be kept";

    auto aborted = co_await with_deadline(slow_op(OnCancel::ThrowAbort), deadline_after(10ms));
    EXPECT_FALSE(aborted.has_value());

    auto code = co_await with_deadline(slow_code_op(), deadline_after(10ms));
    EXPECT_FALSE(code.has_value()) << "operation_aborted from a cancelled op means Elapsed";
    EXPECT_EQ(code.error().display(), "deadline has elapsed");

    EXPECT_THROW((void)co_await with_deadline(slow_op(OnCancel::ThrowOther), deadline_after(10ms)),
                 std::runtime_error);

    // Finishing well before the deadline: the value, and the timer does not hold us up.
    const auto start = base::MonoClock::now();
    auto quick = co_await with_deadline(sleep(1ms), deadline_after(1h));
    EXPECT_TRUE(quick.has_value());
    EXPECT_LT(base::MonoClock::now() - start, 1s);
}

TEST(WithDeadline, KeepsAValueThatArrivedAndReportsElapsedOtherwise) {
    Runtime rt(2);
    rt.block_on(deadline_outcomes());
}

Task<void> saturating_deadlines() {
    const auto start = base::MonoClock::now();
    // Durations that would overflow the clock saturate instead of wrapping into the past.
    const auto never = deadline_after(base::Nanos::max());
    EXPECT_GT(never, start + 24h * 365 * 10);
    auto r = co_await with_deadline(sleep(5ms), never);
    EXPECT_TRUE(r.has_value());
    auto long_sleep = co_await with_deadline(sleep(base::Nanos::max()), deadline_after(10ms));
    EXPECT_FALSE(long_sleep.has_value());
    EXPECT_LT(base::MonoClock::now() - start, 5s);
}

TEST(WithDeadline, HugeDurationsSaturate) {
    Runtime rt(2);
    rt.block_on(saturating_deadlines());
}

// An operation that uses what its caller's frame holds (here a flag it sets when it ends),
// cancelled because the caller is: the abort reaches the caller only once the operation
// has ended, so nothing of the caller's frame is used after the frame is gone.
Task<void> touches_caller_when_cancelled(bool& ended) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    (void)co_await t.async_wait(kAsTuple);
    asio::steady_timer more(co_await asio::this_coro::executor, 30ms);  // still going after the cancel
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await more.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
    ended = true;
}

Task<bool> caller_cancelled_midway() {
    bool ended = false;
    try {
        (void)co_await with_deadline(touches_caller_when_cancelled(ended), base::far_future());
    } catch (...) {
        if (!is_aborted(std::current_exception())) throw;
    }
    co_return ended;
}

TEST(WithDeadline, ACancelledCallerGetsTheAbortOnlyOnceTheOperationHasEnded) {
    Runtime rt(2);
    auto outer = rt.block_on(with_deadline(caller_cancelled_midway(), deadline_after(20ms)));
    ASSERT_TRUE(outer.has_value());
    EXPECT_TRUE(*outer) << "the caller had its abort while the operation still ran";
}

struct SocketPair {
    tcp::socket a, b;
};

Task<SocketPair> connected_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(ex);
    co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
    tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
    co_return SocketPair{std::move(a), std::move(b)};
}

Task<std::tuple<std::error_code, std::size_t>> read_some(tcp::socket& s, std::span<char> buf) {
    co_return co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
}

Task<void> write_after(tcp::socket& s, base::Nanos delay, char byte) {
    co_await sleep(delay);
    char c = byte;
    co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
}

Task<void> socket_read_deadline() {
    // The writer tasks share this task's strand, so the sockets are never used from two
    // threads at once.
    auto ex = co_await asio::this_coro::executor;
    auto [reader, writer] = co_await connected_pair();
    char buf[16];

    // Nothing arrives: Elapsed, and the socket is still fine afterwards.
    auto idle = co_await with_deadline(read_some(reader, buf), deadline_after(20ms));
    EXPECT_FALSE(idle.has_value());

    // A byte written right at the deadline, many times over: each one is either returned
    // by the timed read or still in the socket for the next read. None goes missing.
    constexpr int kRounds = 300;
    int via_deadline = 0;
    std::string got;
    for (int i = 0; i < kRounds; ++i) {
        const char byte = static_cast<char>('a' + i % 26);
        const auto delay = std::chrono::microseconds(i % 7 * 40);
        spawn(ex, write_after(writer, delay, byte));
        // Every other round leaves the byte a clear margin, so the timed read surely
        // returns data sometimes whatever the machine's load; the rest race the deadline.
        const auto margin = i % 2 ? std::chrono::microseconds(0) : std::chrono::microseconds(5000);
        auto r = co_await with_deadline(read_some(reader, buf), deadline_after(delay + margin));
        if (r) {
            auto [ec, n] = *r;
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
            got.append(buf, n);
            ++via_deadline;
        }
        // Collect whatever is left for this round.
        while (got.size() < static_cast<std::size_t>(i + 1)) {
            auto [ec, n] = co_await read_some(reader, buf);
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
            got.append(buf, n);
        }
    }
    std::string want;
    for (int i = 0; i < kRounds; ++i) want += static_cast<char>('a' + i % 26);
    EXPECT_EQ(got, want);
    EXPECT_GT(via_deadline, 0);
}

TEST(WithDeadline, SocketReadAtTheDeadlineLosesNoData) {
    Runtime rt(2);
    rt.block_on(socket_read_deadline());
}

}  // namespace
}  // namespace rt
