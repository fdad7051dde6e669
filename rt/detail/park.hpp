#pragma once
// The one suspension primitive behind every rt wait (channels, Notify, AsyncMutex,
// TaskSet, blocking).
//
// A parked coroutine waits on a private steady_timer that expires at its deadline. A waker
// on any thread marks the node woken and cancels the timer, both under the owner's mutex;
// Asio then resumes the coroutine on its own executor, never inline on the waker's thread.
// Because the wait is an ordinary Asio timer wait it keeps its io_context's run() busy,
// takes the task's cancellation slot (deadlines, aborts), and is destroyed with the
// io_context if it never ends. The owner's state is only ever re-checked by the woken
// coroutine itself, so a wake-up never carries a value that a cancellation could lose.

#include "base/clock.hpp"
#include "rt/socket_io.hpp"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <system_error>
#include <utility>

namespace rt::detail {

struct WaitNode {
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    bool linked = false;
    bool woken = false;
    asio::steady_timer* timer = nullptr;
};

// FIFO of parked coroutines; every member is used under the owner's mutex.
class WaitList {
public:
    bool empty() const { return head_ == nullptr; }

    void push_back(WaitNode* n) {
        n->prev = tail_;
        n->next = nullptr;
        (tail_ ? tail_->next : head_) = n;
        tail_ = n;
        n->linked = true;
    }

    void remove(WaitNode* n) {
        (n->prev ? n->prev->next : head_) = n->next;
        (n->next ? n->next->prev : tail_) = n->prev;
        n->prev = n->next = nullptr;
        n->linked = false;
    }

    // Wakes the longest-waiting coroutine; false when none waits.
    bool wake_one() {
        WaitNode* n = head_;
        if (n == nullptr) return false;
        remove(n);
        wake(n);
        return true;
    }

    void wake_all() {
        while (wake_one()) {
        }
    }

private:
    static void wake(WaitNode* n) {
        n->woken = true;
        n->timer->cancel();
    }

    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

enum class Parked { Woken, TimedOut, Cancelled };

// True once the calling coroutine has been cancelled (a deadline or an abort).
inline asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// Parks the calling coroutine in `list` until a waker wakes it, `deadline` passes or the
// coroutine is cancelled. `ready()` runs under `mu` just before parking: when it returns
// true the coroutine does not sleep (it may take what it found, e.g. a free lock). A
// coroutine that is woken but destroyed before it resumes (its io_context went away)
// calls `abandon()` under `mu`, so the owner can pass the wake-up on.
// Woken wins over a concurrent timeout or cancellation; the caller re-checks its state.
// A `shielded` park is cut off from the coroutine's cancellation: it ends only when woken
// or at the deadline, also when the coroutine was cancelled before or while it waits.
template <class Ready, class Abandon>
asio::awaitable<Parked> park(std::mutex& mu, WaitList& list, Ready ready, Abandon abandon,
                             base::MonoTime deadline, bool shielded = false) {
    if (!shielded && co_await cancelled()) co_return Parked::Cancelled;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    WaitNode node;
    node.timer = &timer;

    struct Unpark {
        std::mutex& mu;
        WaitList& list;
        WaitNode& node;
        Abandon& abandon;
        bool resumed = false;
        ~Unpark() {
            if (resumed) return;
            std::lock_guard lk(mu);
            if (node.linked) {
                list.remove(&node);
            } else if (node.woken) {
                abandon();
            }
        }
    } unpark{mu, list, node, abandon};

    auto [ec] = co_await asio::async_initiate<decltype(kAsTuple)&, void(std::error_code)>(
        [&](auto handler) {
            std::lock_guard lk(mu);
            if (ready()) {
                node.woken = true;
                timer.expires_at(base::MonoTime{});  // complete at once
            } else {
                list.push_back(&node);
            }
            // Last: on an executor that is not a strand the coroutine may resume (and free
            // this lambda) on another thread as soon as the wait exists.
            if (shielded)
                timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
            else
                timer.async_wait(std::move(handler));
        },
        kAsTuple);

    unpark.resumed = true;
    std::lock_guard lk(mu);
    if (node.linked) list.remove(&node);
    if (node.woken) co_return Parked::Woken;
    if (!ec) co_return Parked::TimedOut;
    co_return Parked::Cancelled;
}

}  // namespace rt::detail
