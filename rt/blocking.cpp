/*
 * Runs queued jobs on detached threads that are started on demand and leave after a spell without
 * work. One mutex guards the queue and both counters. Submitting a job wakes an idle worker,
 * starts a new one, or leaves the job for a busy worker to take when it finishes.
 */
#include "rt/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace rt::detail {
namespace {

constexpr auto kIdleKeepAlive = std::chrono::seconds(10);

class BlockingPool {
public:
    void submit(std::move_only_function<void()> job) {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        // idle_ still counts a worker that was notified but has not woken yet, so it is compared
        // with the whole queue: with 1 idle worker and 2 queued jobs, the first job has claimed
        // that worker and the second needs a thread.
        if (idle_ >= jobs_.size()) {
            cv_.notify_one();
        } else if (threads_ < kMaxBlockingThreads) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        }
    }

    std::size_t threads() {
        std::lock_guard lk(mu_);
        return threads_;
    }

private:
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            while (jobs_.empty()) {
                ++idle_;
                const bool woke = cv_.wait_for(lk, kIdleKeepAlive, [this] { return !jobs_.empty(); });
                --idle_;
                // The queue was found empty under the same lock that lowers both counters, so
                // submit() cannot count on a worker that is leaving.
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            job = nullptr;  // the job's captures die outside the lock
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// Never destroyed: detached workers may outlive static destruction.
BlockingPool& pool() {
    static BlockingPool* const p = new BlockingPool;
    return *p;
}

}  // namespace

void submit_blocking(std::move_only_function<void()> job) { pool().submit(std::move(job)); }
std::size_t blocking_thread_count() { return pool().threads(); }

}  // namespace rt::detail
