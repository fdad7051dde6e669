#pragma once
// The queue between the threads that write diagnostic lines and the one thread that puts
// them on the process's streams.
//
// A stream whose reader stalls (a service manager's log pipe that is not drained, a
// console window holding a selection) blocks the write that is under way, and every
// later write behind it. With the writes on a thread of their own, only that thread
// waits: the threads that produce lines queue them and go on. The queue is bounded; when
// it is full, new lines are dropped and counted, and once writing goes on one line says
// how many were lost, at the place where they are missing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace diag {

struct LineQueueLimits {
    std::size_t lines = 1024;                  // queued lines, the one being written not counted
    std::size_t bytes = std::size_t{1} << 20;  // their bytes; a longer line still enters an empty queue
};

// How long the end of the process waits for the lines still queued.
inline constexpr std::chrono::milliseconds kEndDrainLimit{1000};

// Writes one whole line to the stream and flushes it: called on the writer thread only.
using StreamWrite = std::function<void(std::FILE* stream, std::string_view line)>;

// The line that stands for `count` dropped lines, line end included.
std::string dropped_lines_notice(std::uint64_t count);

class LineQueue {
public:
    explicit LineQueue(StreamWrite write, LineQueueLimits limits = {});
    // Lets the writer finish the queued lines for at most kEndDrainLimit, then leaves a
    // writer still stuck in a write behind (it owns what it uses); never waits longer.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues `line` (one or more whole lines, line end included) for `stream` and returns
    // without waiting for any write. Lines leave in the order they were queued, across
    // streams too. The writer thread starts with the first line.
    void push(std::FILE* stream, std::string_view line);

    // Waits at most `limit` until every line queued before the call has been written
    // (and a count of dropped lines with them); false when some are still waiting.
    bool flush(std::chrono::milliseconds limit);

    // Around a fork (the process-wide queue registers these): the child has no writer
    // thread, and the lines queued so far are the parent's to write.
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the writer thread, which runs detached
};

}  // namespace diag
