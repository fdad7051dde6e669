#pragma once
// A loop that serves several sources (channels, sockets, timers) one item at a time: it
// looks at the sources in an order its fairness rule gives, handles the first that has
// something, and parks on all of them at once only when none has.
//
//   rt::FirstReady ready(rt::Fairness::Priority);
//   rt::ChannelSource out(out_rx), in(in_rx);
//   rt::TimerSource sweep(next_sweep);            // refers to the loop's own deadline
//   for (;;) {
//       switch (co_await ready.next(out, in, sweep)) {
//           case 0: handle(out.take_item()); break;
//           ...
//
// A source is an object with
//   bool take()                  looks without waiting; when the source has something it
//                                keeps it (for the loop to handle) and returns true
//   Task<void> wait()            (optional) returns once take() may find something,
//                                consuming nothing
//   base::MonoTime due() const   (optional) the time from which take() finds something
// next() returns the index of the source whose take() returned true; the loop must handle
// what that source kept before it asks again, so nothing taken is ever lost. Parking
// consumes nothing, so a cancelled next() leaves every source as it was.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

#include "base/check.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace rt {

// The order in which a look goes over the sources; the first with something wins.
enum class Fairness {
    Priority,   // always the order given: an earlier source wins every tie
    Rotate,     // the first looked at moves on by one at every look (from a random start)
    AfterLast,  // the first looked at is the one after the last winner, so busy sources
                // take turns and each is served once between two of another's items
    Random,     // a random first at every look
};

// A channel's receiver as a source: it has something when an item is queued or the
// channel has ended (take_item() is then RecvError::Closed).
template <class T>
class ChannelSource {
public:
    explicit ChannelSource(Receiver<T>& rx) : rx_(rx) {}
    bool take() {
        auto got = rx_.try_recv();
        if (!got && got.error() == RecvError::Empty) return false;
        item_.emplace(std::move(got));
        return true;
    }
    Task<void> wait() { return rx_.wait_readable(); }
    // The item (or the end) that take() found; the source is empty again after.
    std::expected<T, RecvError> take_item() {
        TAVO_CHECK(item_.has_value(), "a channel source's item is taken once, after it won");
        auto out = std::move(*item_);
        item_.reset();
        return out;
    }

private:
    Receiver<T>& rx_;
    std::optional<std::expected<T, RecvError>> item_;
};

// A deadline as a source: it has something from the deadline on. It refers to the loop's
// own variable, so the loop moves it on when it handles it.
class TimerSource {
public:
    explicit TimerSource(const base::MonoTime& deadline, const base::MonotonicClock& clock = base::system_clock())
        : deadline_(deadline), clock_(clock) {}
    bool take() const { return clock_.now() >= deadline_; }
    base::MonoTime due() const { return deadline_; }

private:
    const base::MonoTime& deadline_;
    const base::MonotonicClock& clock_;
};

// Any other source from two callables: `take` as above, and `wait` returning Task<void>.
template <class Take, class Wait>
struct FnSource {
    Take take_fn;
    Wait wait_fn;
    bool take() { return take_fn(); }
    Task<void> wait() { return wait_fn(); }
};
template <class Take, class Wait>
FnSource(Take, Wait) -> FnSource<Take, Wait>;

namespace detail {

// Folds the sources' waits into one `||` at compile time, skipping sources without one.
struct NoWait {};
template <class A>
struct AnyOf {
    A aw;
};
inline AnyOf<NoWait> operator||(AnyOf<NoWait>, AnyOf<NoWait>) { return {}; }
template <class B>
AnyOf<B> operator||(AnyOf<NoWait>, AnyOf<B> b) {
    return b;
}
template <class A>
AnyOf<A> operator||(AnyOf<A> a, AnyOf<NoWait>) {
    return a;
}
template <class A, class B>
auto operator||(AnyOf<A> a, AnyOf<B> b) {
    // Named in full: this operator hides asio's from unqualified lookup here.
    auto both = asio::experimental::awaitable_operators::operator||(std::move(a.aw), std::move(b.aw));
    return AnyOf<decltype(both)>{std::move(both)};
}

// The first failure of nested `||`s.
inline std::exception_ptr innermost(std::exception_ptr e) {
    for (;;) {
        try {
            std::rethrow_exception(e);
        } catch (const asio::multiple_exceptions& m) {
            e = m.first_exception();
        } catch (...) {
            return e;
        }
    }
}

template <class S>
auto wait_of(S& s) {
    if constexpr (requires { s.wait(); }) {
        return AnyOf<Task<void>>{s.wait()};
    } else {
        return AnyOf<NoWait>{};
    }
}
template <class S>
base::MonoTime due_of(const S& s) {
    if constexpr (requires { s.due(); }) {
        return s.due();
    } else {
        return base::far_future();
    }
}

}  // namespace detail

class FirstReady {
public:
    // `start` seeds Rotate (the index of the first source looked at); by default random.
    explicit FirstReady(Fairness rule, std::uint64_t start = base::random_u64()) : rule_(rule), turn_(start) {}

    // The index of the first source, in the rule's order, that has something, waiting
    // for one if none has.
    template <class... S>
    Task<std::size_t> next(S&... sources) {
        for (;;) {
            if (auto won = look(sources...)) co_return *won;
            co_await park(base::far_future(), sources...);
        }
    }

    // The same, but nullopt once `wake` has come with none of them ready. The sources are
    // looked at once more before that, so an item that is ready at `wake` still wins.
    template <class... S>
    Task<std::optional<std::size_t>> next_until(base::MonoTime wake, S&... sources) {
        for (;;) {
            if (auto won = look(sources...)) co_return won;
            if (base::system_clock().now() >= wake) co_return std::nullopt;
            co_await park(wake, sources...);
        }
    }

    // One look without waiting: the winner's index, or nullopt.
    template <class... S>
    std::optional<std::size_t> look(S&... sources) {
        constexpr std::size_t n = sizeof...(S);
        const std::array<Take, n> takes{Take{static_cast<void*>(&sources), &take_thunk<S>}...};
        const std::size_t first = first_index(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (first + k) % n;
            if (takes[i].fn(takes[i].source)) {
                last_ = i;
                return i;
            }
        }
        return std::nullopt;
    }

private:
    // Waits until a source may have something, `wake` comes, or a timer source is due.
    template <class... S>
    static Task<void> park(base::MonoTime wake, S&... sources) {
        static_assert(sizeof...(S) > 0);
        const base::MonoTime until = std::min({wake, detail::due_of(sources)...});
        auto all = (detail::AnyOf<detail::NoWait>{} || ... || detail::wait_of(sources));
        if constexpr (std::is_same_v<decltype(all), detail::AnyOf<detail::NoWait>>) {
            co_await sleep_until(until);
        } else {
            // A cancelled `||` fails every branch and throws them together (nested, one
            // level per `||`); the caller sees the one abort, as from any other wait.
            std::exception_ptr failed;
            try {
                co_await asio::experimental::awaitable_operators::operator||(std::move(all.aw), sleep_until(until));
            } catch (const asio::multiple_exceptions& e) {
                failed = detail::innermost(e.first_exception());
            }
            if (failed) {
                if (is_aborted(failed)) throw_aborted();
                std::rethrow_exception(failed);
            }
        }
    }

    struct Take {
        void* source;
        bool (*fn)(void*);
    };
    template <class S>
    static bool take_thunk(void* s) {
        return static_cast<S*>(s)->take();
    }

    std::size_t first_index(std::size_t n) {
        switch (rule_) {
            case Fairness::Priority: return 0;
            case Fairness::Rotate: return static_cast<std::size_t>(turn_++ % n);
            case Fairness::AfterLast: return last_ == kNone ? 0 : (last_ + 1) % n;
            case Fairness::Random: return base::random_u32() % n;
        }
        return 0;
    }

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    Fairness rule_;
    std::uint64_t turn_;
    std::size_t last_ = kNone;
};

}  // namespace rt
