#include "diag/line_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace diag {

namespace {
// Where the child of a fork keeps the state it no longer uses, so it stays reachable.
const void* left_behind_at_fork = nullptr;
}  // namespace

struct LineQueue::State {
    struct Entry {
        std::FILE* stream;
        std::string line;
    };

    StreamWrite write;
    LineQueueLimits limits;

    std::mutex mutex;
    std::condition_variable wake;     // the writer: a line, a count to report, or the end
    std::condition_variable written;  // flush and the end: an entry written, the writer gone
    std::deque<Entry> queue;
    std::size_t queued_bytes = 0;
    // Lines dropped since the last count was queued, and the stream the first of them was for.
    std::uint64_t dropped = 0;
    std::FILE* dropped_stream = nullptr;
    // Entries accepted and entries written so far: a flush waits for the second to reach
    // what the first was when it began.
    std::uint64_t accepted = 0;
    std::uint64_t done = 0;
    bool started = false;
    bool ending = false;
    bool exited = false;

    // Queues the count of dropped lines where they are missing. The caller holds the lock.
    void queue_dropped_count() {
        queue.push_back({dropped_stream, dropped_lines_notice(dropped)});
        queued_bytes += queue.back().line.size();
        ++accepted;
        dropped = 0;
        dropped_stream = nullptr;
    }

    bool has_room(std::size_t size) const {
        return queue.empty() || (queue.size() < limits.lines && queued_bytes + size <= limits.bytes);
    }

    static void run(std::shared_ptr<State> self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return !self->queue.empty() || self->dropped > 0 || self->ending; });
            // Lines were dropped after everything still queued: say so once those are out.
            if (self->queue.empty() && self->dropped > 0) self->queue_dropped_count();
            if (self->queue.empty()) break;
            Entry entry = std::move(self->queue.front());
            self->queue.pop_front();
            self->queued_bytes -= entry.line.size();
            lock.unlock();
            self->write(entry.stream, entry.line);
            lock.lock();
            ++self->done;
            self->written.notify_all();
        }
        self->exited = true;
        self->written.notify_all();
    }
};

std::string dropped_lines_notice(std::uint64_t count) {
    return fmt::format("tavo-client: {} log line{} dropped while the log output was blocked\n", count,
                       count == 1 ? "" : "s");
}

LineQueue::LineQueue(StreamWrite write, LineQueueLimits limits) : state_(std::make_shared<State>()) {
    state_->write = std::move(write);
    state_->limits = limits;
}

LineQueue::~LineQueue() {
    std::unique_lock lock(state_->mutex);
    state_->ending = true;
    state_->wake.notify_all();
    state_->written.wait_for(lock, kEndDrainLimit, [&] { return state_->exited || !state_->started; });
}

void LineQueue::push(std::FILE* stream, std::string_view line) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!s.started) {
        try {
            std::thread(State::run, state_).detach();
            s.started = true;
        } catch (const std::system_error&) {
            // No thread to be had: this line is written here, as lines were before.
            lock.unlock();
            s.write(stream, line);
            return;
        }
    }
    if (!s.has_room(line.size())) {
        if (s.dropped++ == 0) s.dropped_stream = stream;
        return;
    }
    if (s.dropped > 0) s.queue_dropped_count();
    s.queue.push_back({stream, std::string(line)});
    s.queued_bytes += line.size();
    ++s.accepted;
    s.wake.notify_one();
}

bool LineQueue::flush(std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // A count of dropped lines not yet queued is written after everything queued now.
    const std::uint64_t target = s.accepted + (s.dropped > 0 ? 1 : 0);
    return s.written.wait_for(lock, limit, [&] { return s.done >= target; });
}

void LineQueue::before_fork() { state_->mutex.lock(); }

void LineQueue::after_fork_in_parent() { state_->mutex.unlock(); }

void LineQueue::after_fork_in_child() {
    // The lock and the wait queues of the old state may count threads that the child does
    // not have: a fresh state takes over, and the old one is left as it is, never touched
    // or destroyed again.
    auto fresh = std::make_shared<State>();
    fresh->write = state_->write;
    fresh->limits = state_->limits;
    left_behind_at_fork = new std::shared_ptr<State>(std::exchange(state_, std::move(fresh)));
}

}  // namespace diag
