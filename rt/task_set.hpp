#pragma once
// TaskSet<T>: a group of child tasks whose results are collected in completion order and
// which can all be aborted at once.
//
//   rt::TaskSet<Conn> set(ex);
//   for (auto addr : addrs) set.spawn(connect_one(addr));
//   while (auto r = co_await set.join_next()) { if (*r) { set.abort_all(); ... } }
//
// Each child runs on its own strand. A child that ends with an exception yields a
// TaskError carrying the exception's text (it never ends the process); an aborted child
// yields a cancelled TaskError. Destroying the set aborts the children still running;
// they unwind in the background and their results are dropped.

#include "base/debug.hpp"
#include "rt/detail/park.hpp"
#include "rt/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace rt {

struct TaskError {
    bool cancelled = false;
    std::string message;  // the exception's text for a failed task

    std::string display() const { return cancelled ? "task was cancelled" : "task failed: " + message; }
    std::string debug() const { return cancelled ? "Cancelled" : "Failed(" + base::debug_str(message) + ")"; }
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

template <class T>
class TaskSet {
public:
    explicit TaskSet(Executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
    ~TaskSet() { abort_all(); }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void spawn(Task<T> task) {
        auto child = std::make_shared<Child>(detail::new_strand(ex_));
        {
            std::lock_guard lk(st_->mu);
            st_->running.push_back(child);
            child->pos = std::prev(st_->running.end());
        }
        asio::co_spawn(child->strand, run_child(st_, child, std::move(task)),
                       asio::bind_cancellation_slot(child->signal.slot(), asio::detached));
    }

    // Children not yet collected (running or finished).
    std::size_t size() const {
        std::lock_guard lk(st_->mu);
        return st_->running.size() + st_->done.size();
    }
    bool empty() const { return size() == 0; }

    // Cancels every running child; their results (normally cancelled errors) still
    // arrive through join_next().
    void abort_all() {
        std::lock_guard lk(st_->mu);
        for (auto& c : st_->running) {
            asio::post(c->strand, [c] {
                if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
            });
        }
    }

    // The next result in completion order; nullopt when no child is left. Throws the
    // abort exception if the calling task is cancelled while waiting.
    Task<std::optional<TaskResult<T>>> join_next() {
        auto st = st_;
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (!st->done.empty()) {
                    auto r = std::move(st->done.front());
                    st->done.pop_front();
                    co_return std::optional<TaskResult<T>>(std::move(r));
                }
                if (st->running.empty()) co_return std::nullopt;
            }
            auto parked = co_await detail::park(
                st->mu, st->joiners, [&] { return !st->done.empty() || st->running.empty(); },
                [&] { st->joiners.wake_one(); }, base::far_future());
            if (parked == detail::Parked::Cancelled) throw_aborted();
        }
    }

    // Aborts every child and waits until all have ended, dropping their results.
    Task<void> shutdown() {
        abort_all();
        while (co_await join_next()) {
        }
    }

private:
    struct Child {
        explicit Child(Executor s) : strand(std::move(s)) {}
        Executor strand;
        asio::cancellation_signal signal;  // emitted only on `strand`
        bool finished = false;             // touched only on `strand`
        typename std::list<std::shared_ptr<Child>>::iterator pos;
    };
    struct State {
        mutable std::mutex mu;
        std::list<std::shared_ptr<Child>> running;
        std::deque<TaskResult<T>> done;
        detail::WaitList joiners;
    };

    static Task<void> run_child(std::shared_ptr<State> st, std::shared_ptr<Child> child, Task<T> task) {
        std::optional<TaskResult<T>> result;
        {
            // The child's frame (and everything it holds) is destroyed at the end of this
            // scope, before its result is published.
            Task<T> t = std::move(task);
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    result.emplace();
                } else {
                    result.emplace(co_await std::move(t));
                }
            } catch (...) {
                auto e = std::current_exception();
                result.emplace(std::unexpect, TaskError{is_aborted(e), is_aborted(e) ? "" : exception_text(e)});
            }
        }
        child->finished = true;
        std::lock_guard lk(st->mu);
        st->running.erase(child->pos);
        st->done.push_back(std::move(*result));
        st->joiners.wake_one();
    }

    Executor ex_;
    std::shared_ptr<State> st_;
};

}  // namespace rt
