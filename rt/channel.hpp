#pragma once
// Channel<T>: the queue between tasks, threads and runtimes. Bounded (with a capacity)
// or unbounded; many Senders (copyable handles), one Receiver (move-only).
//
//   auto [tx, rx] = rt::Channel<Packet>::bounded(8192);
//   if (tx.try_send(p) == rt::SendResult::Full) ...      // never waits
//   co_await tx.send(p);                                   // waits for room
//   while (auto p = co_await rx.recv()) ...                // nullopt = the end
//
// Guarantees:
// - Items queued before the end are delivered before it: when the last Sender is
//   dropped, recv() drains the queue and then returns nullopt.
// - Dropping or closing the Receiver ends the channel for senders: later sends return
//   Closed, senders already waiting for room wake with Closed, and the queued items are
//   destroyed after the channel's lock is released (their destructors may use channels).
// - A receive that ends early (recv_until's deadline, with_deadline, an abort) either
//   returns a value or leaves it queued; a value is never lost to a race.
// - wait_readable() consumes nothing, for "wait, then try_recv" loops.
// - Safe across threads and runtimes: a woken task resumes on its own executor.
// The Receiver is used by one task at a time.

#include "base/check.hpp"
#include "base/clock.hpp"
#include "rt/detail/park.hpp"
#include "rt/runtime.hpp"

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

enum class SendResult { Ok, Full, Closed };
// Empty: nothing queued yet; Closed: the channel has ended and is drained;
// TimedOut: recv_until's deadline passed with nothing queued.
enum class RecvError { Empty, Closed, TimedOut };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class ChannelCloser;

template <class T>
struct Channel {
    static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);
    static std::pair<Sender<T>, Receiver<T>> unbounded();
};

namespace detail {

template <class T>
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}

    std::mutex mu;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool rx_closed = false;
    WaitList receivers;  // the one Receiver, when it waits
    WaitList senders_waiting;

    bool has_room() const { return queue.size() < capacity; }
    bool readable() const { return !queue.empty() || senders == 0 || rx_closed; }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lk(core_->mu);
            ++core_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) *this = Sender(o);
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this handle now; the receiver ends once the last one is gone.
    void reset() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            if (--core_->senders == 0) core_->receivers.wake_all();
        }
        core_.reset();
    }

    explicit operator bool() const { return core_ != nullptr; }

    // Queues `value` if there is room; never waits. On Full/Closed the value is dropped.
    SendResult try_send(T value) { return try_push(value); }

    // Like try_send, but `value` is moved from only when it was queued: on Full or Closed
    // the caller still has it.
    SendResult try_push(T& value) {
        std::lock_guard lk(core_->mu);
        if (core_->rx_closed) return SendResult::Closed;
        if (!core_->has_room()) return SendResult::Full;
        core_->queue.push_back(std::move(value));
        core_->receivers.wake_one();
        return SendResult::Ok;
    }

    // Waits until the queue has room or the channel has ended, but not past `deadline`;
    // false when the deadline came first. Queues nothing, so a sender that must look at
    // something else now and then waits in steps and keeps its value.
    // Throws the abort exception if the task is cancelled while waiting.
    Task<bool> wait_writable(base::MonoTime deadline) {
        auto core = core_;
        for (;;) {
            {
                std::lock_guard lk(core->mu);
                if (core->rx_closed || core->has_room()) co_return true;
            }
            auto parked = co_await detail::park(
                core->mu, core->senders_waiting,
                [&] { return core->rx_closed || core->has_room(); },
                [&] {
                    if (core->rx_closed || core->has_room()) core->senders_waiting.wake_one();
                },
                deadline);
            if (parked == detail::Parked::TimedOut) {
                std::lock_guard lk(core->mu);
                co_return core->rx_closed || core->has_room();
            }
            if (parked == detail::Parked::Cancelled) throw_aborted();
        }
    }

    // Queues `value`, waiting for room; Ok or Closed (the value is then dropped).
    // Throws the abort exception if the task is cancelled while waiting.
    Task<SendResult> send(T value) {
        auto core = core_;
        for (;;) {
            {
                std::lock_guard lk(core->mu);
                if (core->rx_closed) co_return SendResult::Closed;
                if (core->has_room()) {
                    core->queue.push_back(std::move(value));
                    core->receivers.wake_one();
                    co_return SendResult::Ok;
                }
            }
            auto parked = co_await detail::park(
                core->mu, core->senders_waiting,
                [&] { return core->rx_closed || core->has_room(); },
                [&] {
                    if (core->rx_closed || core->has_room()) core->senders_waiting.wake_one();
                },
                base::far_future());
            if (parked == detail::Parked::Cancelled) throw_aborted();
        }
    }

    // True once the receiver has been dropped or closed.
    bool is_closed() const {
        std::lock_guard lk(core_->mu);
        return core_->rx_closed;
    }

private:
    friend struct Channel<T>;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    explicit operator bool() const { return core_ != nullptr; }

    // Ends the channel from this side: later sends fail, waiting senders wake with
    // Closed, queued items are destroyed (outside the lock). Later receives see Closed.
    void close() {
        if (core_) closer().close();
    }

    // The next queued item, or Empty, or Closed once the channel has ended and drained.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lk(core_->mu);
        return take_locked();
    }

    // The next item, waiting for one; nullopt once the channel has ended and drained.
    // Throws the abort exception if the task is cancelled while waiting (nothing is
    // consumed then).
    Task<std::optional<T>> recv() {
        auto r = co_await recv_until(base::far_future());
        if (r) co_return std::optional<T>(std::move(*r));
        co_return std::nullopt;
    }

    // Like recv(), but gives up at `deadline` with TimedOut; an item that is queued by
    // the time the wait ends is returned rather than left behind.
    Task<std::expected<T, RecvError>> recv_until(base::MonoTime deadline) {
        auto core = core_;
        for (;;) {
            {
                std::lock_guard lk(core->mu);
                auto r = take_locked();
                if (r || r.error() == RecvError::Closed) co_return r;
            }
            auto parked = co_await detail::park(
                core->mu, core->receivers, [&] { return core->readable(); }, [] {}, deadline);
            if (parked == detail::Parked::TimedOut) {
                std::lock_guard lk(core->mu);
                auto r = take_locked();
                if (!r && r.error() == RecvError::Empty) co_return std::unexpected(RecvError::TimedOut);
                co_return r;
            }
            if (parked == detail::Parked::Cancelled) throw_aborted();
        }
    }

    // Waits until try_recv() would not return Empty (an item is queued or the channel
    // has ended), consuming nothing. Throws the abort exception if cancelled.
    Task<void> wait_readable() { (void)co_await wait_readable_until(base::far_future()); }

    // The same, giving up at `deadline`: true when readable, false when the deadline
    // passed first. Cheaper than wait_readable() under with_deadline, which spawns a task
    // and makes a second timer for every wait.
    Task<bool> wait_readable_until(base::MonoTime deadline) {
        auto core = core_;
        for (;;) {
            {
                std::lock_guard lk(core->mu);
                if (core->readable()) co_return true;
            }
            auto parked = co_await detail::park(
                core->mu, core->receivers, [&] { return core->readable(); }, [] {}, deadline);
            if (parked == detail::Parked::Cancelled) throw_aborted();
            if (parked == detail::Parked::TimedOut) {
                std::lock_guard lk(core->mu);
                co_return core->readable();
            }
        }
    }

    // Number of queued items.
    std::size_t size() const {
        std::lock_guard lk(core_->mu);
        return core_->queue.size();
    }

    // A handle that ends this channel from anywhere, as close() would, without keeping
    // the channel alive.
    ChannelCloser<T> closer() const;

private:
    friend struct Channel<T>;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

    std::expected<T, RecvError> take_locked() {
        auto& c = *core_;
        if (!c.queue.empty()) {
            T v = std::move(c.queue.front());
            c.queue.pop_front();
            c.senders_waiting.wake_one();
            return v;
        }
        if (c.senders == 0 || c.rx_closed) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Empty);
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Ends a channel from outside its tasks, as if its receiver had closed it: later sends
// fail, queued items are destroyed (outside the lock), and the receiver, waiting or not,
// sees the end. Holds the channel weakly: a channel that has gone is left alone.
template <class T>
class ChannelCloser {
public:
    ChannelCloser() = default;
    void close() const {
        const auto core = core_.lock();
        if (!core) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(core->mu);
            core->rx_closed = true;
            dropped.swap(core->queue);
            core->senders_waiting.wake_all();
            core->receivers.wake_all();
        }
    }

private:
    friend class Receiver<T>;
    explicit ChannelCloser(std::weak_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    std::weak_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
ChannelCloser<T> Receiver<T>::closer() const {
    return ChannelCloser<T>(core_);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> Channel<T>::bounded(std::size_t capacity) {
    TAVO_CHECK(capacity > 0, "a bounded channel needs room for at least one item");
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> Channel<T>::unbounded() {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace rt
