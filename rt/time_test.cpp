#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fmt/core.h>

#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/socket_io.hpp"
#include "rt/sync.hpp"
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

// What a cancelled caller and its operation saw, kept outside both frames so that a
// caller given its abort too early is reported, not a use of freed memory.
struct CancelProbe {
    bool op_ended = false;
    bool caller_aborted = false;
    bool op_ended_when_caller_resumed = false;
    bool caller_done = false;
};

// Parked until cancelled, then still busy for `linger` (cut off from cancellation, as an
// operation that unlinks itself from a wait list in its caller's frame is), then aborted.
Task<void> lingering_op(std::shared_ptr<CancelProbe> p, base::Nanos linger) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer parked(ex, 1h);
    (void)co_await parked.async_wait(kAsTuple);
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer more(ex, linger);
    (void)co_await more.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
    p->op_ended = true;
    throw_aborted();
}

Task<void> deadline_caller(std::shared_ptr<CancelProbe> p, base::MonoTime deadline, base::Nanos linger) {
    try {
        (void)co_await with_deadline(lingering_op(p, linger), deadline);
    } catch (...) {
        if (!is_aborted(std::current_exception())) throw;
        p->caller_aborted = true;
    }
    p->op_ended_when_caller_resumed = p->op_ended;
}

// A caller of with_deadline cancelled at every kind of moment: while the operation is
// parked before the deadline; at the deadline itself, the cancel landing after the
// deadline's timer fired and before with_deadline resumed; and at many points while the
// operation, already cancelled for the deadline, lingers and is nudged. Each time the
// caller resumes only once the operation has ended, and then gets its abort.
TEST(WithDeadline, ACancelledCallerGetsTheAbortOnlyOnceTheOperationHasEnded) {
    enum class When { WhileParked, WithTheDeadline, DuringTheNudges };
    const struct Case {
        const char* name;
        When when;
        base::Nanos cancel_after_deadline;  // DuringTheNudges only
    } base_cases[] = {
        {"while parked", When::WhileParked, {}},
        {"landing with the deadline's expiry", When::WithTheDeadline, {}},
    };
    std::vector<Case> cases(std::begin(base_cases), std::end(base_cases));
    // The nudges come every 20 ms: cancels at every few milliseconds of that period.
    for (int ms = 1; ms <= 45; ms += 2) cases.push_back({"during the nudges", When::DuringTheNudges, ms * 1ms});

    LocalRuntime rt;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({} ms)", c.name,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(c.cancel_after_deadline).count()));
        auto p = std::make_shared<CancelProbe>();
        rt.block_on([](Case cs, std::shared_ptr<CancelProbe> probe) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::cancellation_signal sig;
            const base::Nanos linger = 60ms;
            const base::MonoTime deadline =
                cs.when == When::WhileParked ? base::far_future() : deadline_after(30ms);
            // Armed before the caller's own deadline timer, with the same expiry, this one
            // fires first in the same turn: the cancel lands once both timers have fired.
            asio::steady_timer emitter(ex);
            emitter.expires_at(cs.when == When::WhileParked      ? deadline_after(20ms)
                               : cs.when == When::WithTheDeadline ? deadline
                                                                 : deadline + cs.cancel_after_deadline);
            emitter.async_wait([&sig](std::error_code ec) {
                if (!ec) sig.emit(asio::cancellation_type::terminal);
            });
            // Waited for without timers of its own, which could reorder the two above.
            auto [done_tx, done_rx] = Oneshot<bool>::make();
            asio::co_spawn(ex, deadline_caller(probe, deadline, linger),
                           asio::bind_cancellation_slot(sig.slot(), [probe, tx = std::move(done_tx)](std::exception_ptr) mutable {
                               probe->caller_done = true;
                               tx.send(true);
                           }));
            (void)co_await done_rx.recv();
            // The emitter may outlive a run that ended first; nothing of it is left behind.
            emitter.cancel();
            co_await testing::yield_now();
        }(c, p));
        EXPECT_TRUE(p->caller_done);
        EXPECT_TRUE(p->op_ended);
        EXPECT_TRUE(p->op_ended_when_caller_resumed) << "the caller resumed while the operation still ran";
        EXPECT_TRUE(p->caller_aborted) << "the caller was cancelled, yet went on as if not";
    }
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
