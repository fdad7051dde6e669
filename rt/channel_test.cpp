#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include "rt/testing/helpers.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct ChannelKind {
    const char* name;
    std::size_t capacity;  // 0 = unbounded
};
constexpr ChannelKind kKinds[] = {{"bounded", 2}, {"unbounded", 0}};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(const ChannelKind& k) {
    return k.capacity == 0 ? Channel<T>::unbounded() : Channel<T>::bounded(k.capacity);
}

Task<void> send_all_then_drop(Sender<int> tx, std::vector<int> items) {
    co_await sleep(5ms);  // the receiver is parked by now
    for (int i : items) EXPECT_EQ(co_await tx.send(i), SendResult::Ok);
}

Task<void> drain_before_end(Executor ex, Sender<int> tx, Sender<int> tx2, Receiver<int>& rx) {
    // A parked receiver is woken by the items and then by the last sender's drop.
    spawn(ex, send_all_then_drop(std::move(tx), {1, 2, 3}));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    // One sender is still alive: nothing queued means Empty, not the end.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(tx2.try_send(4), SendResult::Ok);
    tx2.reset();  // the last sender goes while an item is still queued
    EXPECT_EQ(co_await rx.recv(), 4);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    auto timed = co_await rx.recv_until(deadline_after(1h));
    EXPECT_EQ(timed.error(), RecvError::Closed);
}

TEST(Channel, QueuedItemsAreDeliveredBeforeTheEnd) {
    Runtime rt(2);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto [tx, rx] = make<int>(kind);
        auto tx2 = tx;
        rt.block_on(drain_before_end(rt.executor(), std::move(tx), std::move(tx2), rx));
    }
}

// Counts live instances. Its destructor reads the channel, which would deadlock if the
// channel destroyed it while holding its own lock.
struct Probe {
    std::shared_ptr<std::atomic<int>> live;
    Sender<Probe>* channel = nullptr;
    std::shared_ptr<std::atomic<bool>> saw_closed;

    Probe(std::shared_ptr<std::atomic<int>> l, Sender<Probe>* c = nullptr,
          std::shared_ptr<std::atomic<bool>> s = nullptr)
        : live(std::move(l)), channel(c), saw_closed(std::move(s)) {
        ++*live;
    }
    Probe(Probe&& o) noexcept : live(o.live), channel(o.channel), saw_closed(o.saw_closed) {
        o.channel = nullptr;
        ++*live;
    }
    Probe& operator=(Probe&&) = delete;
    ~Probe() {
        if (channel != nullptr) *saw_closed = channel->is_closed();
        --*live;
    }
};

Task<void> send_probe(Sender<Probe> tx, std::shared_ptr<std::atomic<int>> live, std::atomic<int>& out) {
    out = static_cast<int>(co_await tx.send(Probe(std::move(live))));
}

Task<void> wait_until_set(std::atomic<int>& v) {
    EXPECT_TRUE(co_await eventually([&] { return v != -1; }));
}

TEST(Channel, DroppingTheReceiverFailsSendersAndDestroysQueuedItems) {
    Runtime rt(2);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto saw_closed = std::make_shared<std::atomic<bool>>(false);
    auto [tx, first_rx] = Channel<Probe>::bounded(1);
    auto rx = std::make_unique<Receiver<Probe>>(std::move(first_rx));
    Sender<Probe> observer = tx;

    ASSERT_EQ(tx.try_send(Probe(live, &observer, saw_closed)), SendResult::Ok);
    EXPECT_EQ(tx.try_send(Probe(live)), SendResult::Full);
    EXPECT_EQ(*live, 1);

    std::atomic<int> blocked{-1};
    spawn(rt.executor(), send_probe(tx, live, blocked));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(blocked, -1) << "send must wait while the queue is full";

    rx.reset();

    rt.block_on(wait_until_set(blocked));
    EXPECT_EQ(blocked, static_cast<int>(SendResult::Closed));
    EXPECT_TRUE(*saw_closed) << "the queued item was destroyed before the channel closed";
    EXPECT_EQ(*live, 0) << "queued and refused items must all be destroyed";
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(Probe(live)), SendResult::Closed);
    EXPECT_EQ(rt.block_on(tx.send(Probe(live))), SendResult::Closed);
    EXPECT_EQ(*live, 0);
}

Task<void> send_and_count(Sender<int> tx, int v, std::atomic<int>& sent) {
    EXPECT_EQ(co_await tx.send(v), SendResult::Ok);
    ++sent;
}

Task<void> release_one_slot_at_a_time(Receiver<int>& rx, std::atomic<int>& sent) {
    EXPECT_EQ(co_await rx.recv(), 1);  // one slot frees: exactly one sender, the first, gets in
    EXPECT_TRUE(co_await eventually([&] { return sent == 1; }));
    co_await sleep(10ms);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(rx.size(), 2u);
    std::vector<int> rest;
    for (int i = 0; i < 4; ++i) rest.push_back(*co_await rx.recv());
    // 2 was queued and 3 came first; 4 and 5 are woken in order but may push in either.
    std::sort(rest.begin() + 2, rest.end());
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 4, 5}));
}

TEST(Channel, SendWaitsForRoomAtCapacity) {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::bounded(2);
    EXPECT_EQ(tx.try_send(1), SendResult::Ok);
    EXPECT_EQ(tx.try_send(2), SendResult::Ok);
    EXPECT_EQ(tx.try_send(3), SendResult::Full);

    std::atomic<int> sent{0};
    // One strand for the senders, so they start (and park) in this order.
    auto senders = rt.make_strand();
    for (int v : {3, 4, 5}) spawn(senders, send_and_count(tx, v, sent));
    // A busy machine may not have run them yet: a marker spawned last on the same strand
    // runs only once all three have parked.
    std::atomic<int> parked{-1};
    spawn(senders, [](std::atomic<int>& p) -> Task<void> {
        p = 1;
        co_return;
    }(parked));
    rt.block_on(wait_until_set(parked));
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(rx.size(), 2u);
    rt.block_on(release_one_slot_at_a_time(rx, sent));
}

// A sender that must look elsewhere now and then waits for room in steps and keeps its
// value: try_push leaves it with the caller when the queue is full or closed, and
// wait_writable times out with nothing queued, wakes for room, and wakes for the end.
TEST(Channel, StepwiseSenderKeepsItsValue) {
    Runtime rt(2);
    auto [sender, receiver] = Channel<std::unique_ptr<int>>::bounded(1);
    rt.block_on([](Sender<std::unique_ptr<int>> tx, Receiver<std::unique_ptr<int>>& rx) -> Task<void> {
        auto v = std::make_unique<int>(1);
        EXPECT_EQ(tx.try_push(v), SendResult::Ok);
        EXPECT_EQ(v, nullptr);
        v = std::make_unique<int>(2);
        EXPECT_EQ(tx.try_push(v), SendResult::Full);
        if (!v) {
            ADD_FAILURE() << "a refused value was taken";
            co_return;
        }
        EXPECT_EQ(*v, 2);

        const auto t0 = base::MonoClock::now();
        EXPECT_FALSE(co_await tx.wait_writable(deadline_after(30ms)));
        EXPECT_GE(base::MonoClock::now() - t0, 30ms);
        EXPECT_EQ(rx.size(), 1u);

        auto ex = co_await asio::this_coro::executor;
        spawn(ex, [](Receiver<std::unique_ptr<int>>& r) -> Task<void> {
            co_await sleep(10ms);
            (void)r.try_recv();
        }(rx));
        EXPECT_TRUE(co_await tx.wait_writable(deadline_after(5s)));
        EXPECT_EQ(tx.try_push(v), SendResult::Ok);

        rx.close();
        EXPECT_TRUE(co_await tx.wait_writable(deadline_after(5s)));
        v = std::make_unique<int>(3);
        EXPECT_EQ(tx.try_push(v), SendResult::Closed);
        EXPECT_NE(v, nullptr);
    }(sender, receiver));
}

constexpr int kRaceItems = 3000;

Task<void> send_with_jitter(Sender<int> tx) {
    std::minstd_rand rng(7);
    for (int i = 0; i < kRaceItems; ++i) {
        if (rng() % 2) co_await sleep(std::chrono::microseconds(rng() % 200));
        EXPECT_EQ(co_await tx.send(i), SendResult::Ok);
    }
}

Task<std::vector<int>> receive_with_tight_deadlines(Receiver<int>& rx) {
    std::vector<int> got;
    std::minstd_rand rng(11);
    int timeouts = 0;
    for (int round = 0;; ++round) {
        const auto deadline = deadline_after(std::chrono::microseconds(rng() % 150));
        if (round % 2 == 0) {
            auto r = co_await rx.recv_until(deadline);
            if (r) {
                got.push_back(*r);
            } else if (r.error() == RecvError::Closed) {
                break;
            } else {
                ++timeouts;
            }
        } else {
            auto r = co_await with_deadline(rx.recv(), deadline);
            if (!r) {
                ++timeouts;
            } else if (*r) {
                got.push_back(**r);
            } else {
                break;
            }
        }
    }
    EXPECT_GT(timeouts, 0) << "the deadlines never raced the sends";
    co_return got;
}

TEST(Channel, TimedReceiveRacingASendLosesNothing) {
    // The receiver gives up at deadlines close to when items are sent, through both
    // recv_until and with_deadline(recv()); every item must still arrive exactly once.
    Runtime rt(4);
    auto [tx, rx] = Channel<int>::bounded(4);
    spawn(rt.executor(), send_with_jitter(std::move(tx)));
    auto got = rt.block_on(receive_with_tight_deadlines(rx));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kRaceItems));
    for (int i = 0; i < kRaceItems; ++i) ASSERT_EQ(got[i], i);
}

Task<void> wait_readable_then_take(Executor ex, Sender<int> tx, Receiver<int>& rx) {
    // Nothing queued: the timed wait gives up at its deadline, not before.
    const auto t0 = base::MonoClock::now();
    EXPECT_FALSE(co_await rx.wait_readable_until(deadline_after(20ms)));
    EXPECT_GE(base::MonoClock::now() - t0, 20ms);
    spawn(ex, send_all_then_drop(tx, {7}));
    // An item sent while it waits ends the timed wait well before its deadline.
    EXPECT_TRUE(co_await rx.wait_readable_until(deadline_after(1h)));
    EXPECT_EQ(rx.size(), 1u);
    co_await rx.wait_readable();  // still readable: nothing was taken
    EXPECT_TRUE(co_await rx.wait_readable_until(base::MonoClock::now()));
    EXPECT_EQ(rx.try_recv(), 7);
    tx.reset();
    co_await rx.wait_readable();  // the end is readable too
    EXPECT_TRUE(co_await rx.wait_readable_until(deadline_after(1h)));
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, WaitReadableConsumesNothing) {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::unbounded();
    rt.block_on(wait_readable_then_take(rt.executor(), std::move(tx), rx));
}

using Tagged = std::pair<int, int>;  // sender, sequence number
constexpr int kSenders = 8;
constexpr int kPerSender = 4000;

Task<void> produce(Sender<Tagged> tx, int who) {
    for (int i = 0; i < kPerSender; ++i) {
        if (i % 5 == 0) {
            // try_send in a retry loop, as drop-or-retry producers use it
            for (;;) {
                auto r = tx.try_send({who, i});
                if (r == SendResult::Ok) break;
                EXPECT_EQ(r, SendResult::Full);
                co_await testing::yield_now();
            }
        } else {
            EXPECT_EQ(co_await tx.send({who, i}), SendResult::Ok);
        }
    }
}

struct Consumed {
    std::vector<int> next = std::vector<int>(kSenders, 0);
    bool order_ok = true;
    bool thread_ok = true;
    int total = 0;
};

Task<void> consume(Receiver<Tagged>& rx, Consumed& c) {
    const auto me = std::this_thread::get_id();
    for (int round = 0;; ++round) {
        std::optional<Tagged> item;
        if (round % 3 == 0) {
            co_await rx.wait_readable();
            auto r = rx.try_recv();
            if (!r) {
                EXPECT_EQ(r.error(), RecvError::Closed);
                break;
            }
            item = *r;
        } else {
            item = co_await rx.recv();
            if (!item) break;
        }
        c.thread_ok = c.thread_ok && std::this_thread::get_id() == me;
        auto [who, seq] = *item;
        c.order_ok = c.order_ok && c.next[who] == seq;
        c.next[who] = seq + 1;
        ++c.total;
    }
}

TEST(Channel, ManySendersOnARuntimeOneReceiverOnADedicatedThread) {
    // Senders on a 4-thread runtime, the receiver on the single-threaded runtime of its own
    // thread (as the TUN writer has). Each sender's items arrive complete and in order, and
    // the receiver always resumes on its own thread.
    Runtime rt(4);
    auto [tx, rx] = Channel<Tagged>::bounded(16);
    Consumed c;
    std::thread writer([&c, rx = std::move(rx)]() mutable {
        LocalRuntime local;
        local.block_on(consume(rx, c));
    });
    for (int s = 0; s < kSenders; ++s) {
        if (s % 2 == 0) {
            spawn(rt.executor(), produce(tx, s));
        } else {
            // Straight on the multi-threaded executor, without a strand.
            asio::co_spawn(rt.executor(), produce(tx, s), asio::detached);
        }
    }
    tx.reset();
    writer.join();
    EXPECT_TRUE(c.order_ok);
    EXPECT_TRUE(c.thread_ok);
    EXPECT_EQ(c.total, kSenders * kPerSender);
}

}  // namespace
}  // namespace rt
