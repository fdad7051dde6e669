#pragma once
// Small synchronisation tools for tasks: Oneshot<T> (one value from one producer),
// Notify (a wake-up with a stored permit), AsyncMutex<T> (a lock that may be held
// across a short wait, or only ever try-locked) and Semaphore (at most N holders). All are safe across threads and
// runtimes; a woken task resumes on its own executor. Waits throw the abort exception
// when the task is cancelled.

#include "base/clock.hpp"
#include "rt/channel.hpp"
#include "rt/detail/park.hpp"
#include "rt/runtime.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

// ---- Oneshot -----------------------------------------------------------------------

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
    // Delivers the value and spends the sender; false (value dropped) if the receiver is
    // gone. Dropping an unspent sender makes the receiver see nullopt.
    bool send(T value) {
        Sender<T> tx = std::move(tx_);
        return tx.try_send(std::move(value)) == SendResult::Ok;
    }
    bool is_closed() const { return !tx_ || tx_.is_closed(); }

private:
    Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
    // The value, or nullopt when the sender was dropped without sending.
    Task<std::optional<T>> recv() { return rx_.recv(); }
    std::expected<T, RecvError> try_recv() { return rx_.try_recv(); }
    Task<std::expected<T, RecvError>> recv_until(base::MonoTime deadline) {
        return rx_.recv_until(deadline);
    }
    void close() { rx_.close(); }

private:
    Receiver<T> rx_;
};

template <class T>
struct Oneshot {
    static std::pair<OneshotSender<T>, OneshotReceiver<T>> make() {
        auto [tx, rx] = Channel<T>::bounded(1);
        return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
    }
};

// ---- Notify ------------------------------------------------------------------------

// notify_one() wakes one waiting task, or stores a single permit that the next
// notified() takes at once; notify_waiters() wakes every task waiting now and stores
// nothing.
class Notify {
public:
    void notify_one() {
        std::lock_guard lk(mu_);
        if (!waiters_.wake_one()) permit_ = true;
    }

    void notify_waiters() {
        std::lock_guard lk(mu_);
        waiters_.wake_all();
    }

    Task<void> notified() {
        {
            std::lock_guard lk(mu_);
            if (std::exchange(permit_, false)) co_return;
        }
        auto parked = co_await detail::park(
            mu_, waiters_, [&] { return std::exchange(permit_, false); },
            [&] {
                if (!waiters_.wake_one()) permit_ = true;
            },
            base::far_future());
        if (parked == detail::Parked::Cancelled) throw_aborted();
    }

private:
    std::mutex mu_;
    detail::WaitList waiters_;
    bool permit_ = false;
};

// ---- AsyncMutex --------------------------------------------------------------------

struct Unit {};

// A fair lock around a T: lock() waits in FIFO order (a released lock goes straight to
// the longest waiter), try_lock() never waits and fails while anyone holds or waits for
// the lock. The Guard unlocks when destroyed, from any thread. Never hold two of a
// structure's locks across a wait unless the code says in which order.
template <class T = Unit>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        // Unlocks now.
        void release() {
            if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    std::optional<Guard> try_lock() {
        std::lock_guard lk(mu_);
        if (!try_take_locked()) return std::nullopt;
        return Guard(this);
    }

    // Waits for the lock. If the task is cancelled while waiting the abort exception is
    // thrown, unless the lock had already been handed over (then it is returned).
    Task<Guard> lock() {
        {
            std::lock_guard lk(mu_);
            if (try_take_locked()) co_return Guard(this);
        }
        auto parked = co_await detail::park(
            mu_, waiters_, [&] { return try_take_locked(); }, [&] { unlock_locked(); },
            base::far_future());
        if (parked != detail::Parked::Woken) throw_aborted();
        co_return Guard(this);
    }

private:
    bool try_take_locked() {
        if (locked_ || !waiters_.empty()) return false;
        locked_ = true;
        return true;
    }
    void unlock_locked() {
        // Hand the lock to the longest waiter, which resumes owning it.
        if (!waiters_.wake_one()) locked_ = false;
    }
    void unlock() {
        std::lock_guard lk(mu_);
        unlock_locked();
    }

    std::mutex mu_;
    detail::WaitList waiters_;
    bool locked_ = false;
    T value_{};
};

// ---- Semaphore ---------------------------------------------------------------------

// At most `permits` holders at once: acquire() waits in FIFO order (a returned permit goes
// straight to the longest waiter). The Permit gives its place back when destroyed, from
// any thread.
class Semaphore {
public:
    class Permit {
    public:
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::exchange(o.s_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (s_ != nullptr) std::exchange(s_, nullptr)->give_back();
        }

    private:
        friend class Semaphore;
        explicit Permit(Semaphore* s) : s_(s) {}
        Semaphore* s_;
    };

    explicit Semaphore(std::size_t permits) : available_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a permit. If the task is cancelled while waiting the abort exception is
    // thrown, unless a permit had already been handed over (then it is returned).
    Task<Permit> acquire() {
        {
            std::lock_guard lk(mu_);
            if (try_take_locked()) co_return Permit(this);
        }
        auto parked = co_await detail::park(
            mu_, waiters_, [&] { return try_take_locked(); }, [&] { give_back_locked(); }, base::far_future());
        if (parked != detail::Parked::Woken) throw_aborted();
        co_return Permit(this);
    }

    // A permit now, if one is free and nobody waits for one; none otherwise.
    std::optional<Permit> try_acquire() {
        std::lock_guard lk(mu_);
        if (!try_take_locked()) return std::nullopt;
        return Permit(this);
    }

    // Permits free now.
    std::size_t available() const {
        std::lock_guard lk(mu_);
        return available_;
    }

private:
    bool try_take_locked() {
        if (available_ == 0 || !waiters_.empty()) return false;
        --available_;
        return true;
    }
    void give_back_locked() {
        // Hand the permit to the longest waiter, which resumes holding it.
        if (!waiters_.wake_one()) ++available_;
    }
    void give_back() {
        std::lock_guard lk(mu_);
        give_back_locked();
    }

    mutable std::mutex mu_;
    detail::WaitList waiters_;
    std::size_t available_;
};

}  // namespace rt
