#include "diag/line_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace diag {
namespace {

using namespace std::chrono_literals;

// An output whose writes do not return while its gate is shut, as a pipe that nobody
// reads; it keeps every line that got through. Shared with the queue's writer thread,
// which may outlive the queue.
struct GatedOutput {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::size_t entered = 0;  // writes begun
    std::vector<std::string> lines;

    void write(std::string_view line) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        lines.emplace_back(line);
        changed.notify_all();
    }
    void set_open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool wait_for(std::chrono::seconds limit, auto condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return condition(*this); });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

StreamWrite into(std::shared_ptr<GatedOutput> out) {
    return [out = std::move(out)](std::FILE*, std::string_view line) { out->write(line); };
}

TEST(LineQueue, ABlockedWriteHoldsUpNoWriterAndTheDroppedLinesAreCounted) {
    auto out = std::make_shared<GatedOutput>();
    LineQueue queue(into(out), LineQueueLimits{.lines = 8, .bytes = 1 << 20});
    queue.push(stderr, "first\n");
    ASSERT_TRUE(out->wait_for(30s, [](const GatedOutput& o) { return o.entered == 1; }));

    // Two threads go on writing while the write of the first line is stuck.
    constexpr int kPerThread = 500;
    auto work = [&](char who) {
        for (int i = 0; i < kPerThread; ++i) queue.push(stderr, fmt::format("{} {}\n", who, i));
    };
    auto a = std::async(std::launch::async, work, 'a');
    auto b = std::async(std::launch::async, work, 'b');
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready) << "a writer waited for the blocked output";
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready) << "a writer waited for the blocked output";
    EXPECT_FALSE(queue.flush(50ms));

    // Once writing goes on: the first line, the 8 that the queue held, then the count of
    // the others, before anything written later.
    out->set_open();
    ASSERT_TRUE(out->wait_for(30s, [](const GatedOutput& o) { return o.lines.size() >= 2; }));
    queue.push(stderr, "after\n");
    ASSERT_TRUE(queue.flush(30s));
    const auto lines = out->taken();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "first\n");
    int next[2] = {0, 0};  // each thread's lines keep their order
    for (std::size_t i = 1; i <= 8; ++i) {
        char who = 0;
        int n = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%c %d", &who, &n), 2) << lines[i];
        ASSERT_TRUE(who == 'a' || who == 'b') << lines[i];
        EXPECT_GE(n, next[who - 'a']) << lines[i];
        next[who - 'a'] = n + 1;
    }
    EXPECT_EQ(lines[9], fmt::format("tavo-client: {} log lines dropped while the log output was blocked\n",
                                    2 * kPerThread - 8));
    EXPECT_EQ(lines[10], "after\n");
}

// How long the queue's end took.
std::chrono::steady_clock::duration time_to_end(std::optional<LineQueue>& queue) {
    const auto start = std::chrono::steady_clock::now();
    queue.reset();
    return std::chrono::steady_clock::now() - start;
}

TEST(LineQueue, TheEndWaitsForAStuckWriteOnlyUpToItsBound) {
    auto out = std::make_shared<GatedOutput>();
    std::optional<LineQueue> queue(std::in_place, into(out));
    queue->push(stderr, "stuck\n");
    queue->push(stderr, "behind it\n");
    ASSERT_TRUE(out->wait_for(30s, [](const GatedOutput& o) { return o.entered == 1; }));
    const auto took = time_to_end(queue);
    // The lines get the whole bound, and not more (with room for a loaded machine).
    EXPECT_GE(took, kEndDrainLimit);
    EXPECT_LT(took, kEndDrainLimit + 2s);
    // The writer thread, left behind, still finishes what it had once the write returns.
    out->set_open();
    EXPECT_TRUE(out->wait_for(30s, [](const GatedOutput& o) { return o.lines.size() == 2; }));
}

TEST(LineQueue, TheEndWritesTheQueuedLinesAndReturnsOnceTheyAreOut) {
    auto out = std::make_shared<GatedOutput>();
    out->set_open();
    std::optional<LineQueue> queue(std::in_place, into(out));
    queue->push(stderr, "one\n");
    queue->push(stderr, "two\n");
    EXPECT_LT(time_to_end(queue), kEndDrainLimit);
    EXPECT_EQ(out->taken(), (std::vector<std::string>{"one\n", "two\n"}));
}

}  // namespace
}  // namespace diag
