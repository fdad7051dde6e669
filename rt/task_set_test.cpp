/*
 * Exercises TaskSet on multi-threaded runtimes: results arrive as children finish, an abort cuts
 * short eight kinds of wait, and destroying the set aborts its children. Test bodies are
 * coroutines driven by block_on; in the first two, children hold references into that coroutine's
 * frame or its caller's, which must outlive them. Frame release is observed through weak pointers
 * to a Resource handed to each child.
 */
#include "rt/task_set.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/blocking.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/testing/helpers.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::eventually;

Task<int> finish_when(Notify& go, int id) {
    co_await go.notified();
    if (id == 1) throw std::runtime_error("upstream refused");
    co_return id;
}

std::string describe(const TaskResult<int>& r) {
    if (r) return std::to_string(*r);
    EXPECT_FALSE(r.error().cancelled);
    return r.error().display();
}

Task<void> completion_order(Executor ex) {
    Notify go[4];
    TaskSet<int> set(ex);
    for (int id = 0; id < 4; ++id) set.spawn(finish_when(go[id], id));
    EXPECT_EQ(set.size(), 4u);
    // Children finish in the order 3, 1, 2, 0; results must come in that order, not in
    // spawn order.
    std::vector<std::string> seen;
    // One child is released per round and its result collected before the next is notified, so the
    // order seen is forced, not left to thread timing.
    for (int id : {3, 1, 2, 0}) {
        go[id].notify_one();
        auto r = co_await set.join_next();
        EXPECT_TRUE(r.has_value());
        if (r) seen.push_back(describe(*r));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "task failed: upstream refused", "2", "0"}));
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE((co_await set.join_next()).has_value());
}

TEST(TaskSet, ResultsComeInCompletionOrderAndAThrowingChildIsAFailure) {
    Runtime rt(4);
    rt.block_on(completion_order(rt.executor()));
}

// What the children hold; each one's destruction is observable.
struct Resource {};

// Keeps the children's waits from completing. The guard in held is declared after mutex so that it
// is destroyed before the mutex it locks.
struct Blockers {
    Receiver<int> rx;
    Sender<int> tx_full;  // a full bounded channel
    AsyncMutex<> mutex;
    std::optional<AsyncMutex<>::Guard> held;
    Notify notify;
    tcp::acceptor acceptor;
    std::shared_ptr<std::atomic<bool>> release_blocking = std::make_shared<std::atomic<bool>>(false);
    explicit Blockers(Executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
};

Task<void> hold_and_wait(std::shared_ptr<Resource> r, Blockers& b, int how) {
    (void)r;
    switch (how) {
        case 0:
            (void)co_await b.rx.recv();
            break;
        case 1:
            (void)co_await b.tx_full.send(1);
            break;
        case 2:
            (void)co_await b.mutex.lock();
            break;
        case 3:
            co_await b.notify.notified();
            break;
        case 4:
            co_await sleep(1h);
            break;
        case 5: {
            auto s = co_await b.acceptor.async_accept(asio::use_awaitable);
            break;
        }
        case 6: {
            // The job copies the shared pointer because its thread may still be polling after the
            // child's frame is gone.
            auto job = [flag = b.release_blocking] {
                while (!*flag) std::this_thread::sleep_for(1ms);
            };
            co_await blocking(std::move(job));
            break;
        }
        // Neither time is reached: the abort has to pass through with_deadline to the inner sleep
        // and come back as an abort, not as Elapsed.
        case 7:
            (void)co_await with_deadline(sleep(1h), deadline_after(2h));
            break;
    }
    ADD_FAILURE() << "child " << how << " went on after its wait was aborted";
}

// Has to match cases 0 to 7 of hold_and_wait; a ninth child would match no case and hit the
// ADD_FAILURE.
constexpr int kWaitKinds = 8;

Task<void> abort_children(Executor ex, Blockers& b, std::vector<std::weak_ptr<Resource>>& held) {
    TaskSet<void> set(ex);
    for (int how = 0; how < kWaitKinds; ++how) {
        auto r = std::make_shared<Resource>();
        // The weak pointer is taken before r is moved from; afterwards it would be empty and count
        // as expired.
        held.push_back(r);
        set.spawn(hold_and_wait(std::move(r), b, how));
    }
    co_await sleep(30ms);  // every child is parked in its wait now
    for (auto& w : held) EXPECT_FALSE(w.expired());

    const auto start = base::MonoClock::now();
    set.abort_all();
    int cancelled = 0;
    // The loop tests the outer optional, so a cancelled error still enters the body and only
    // nullopt ends it.
    while (auto r = co_await set.join_next()) {
        EXPECT_TRUE(!r->has_value() && r->error().cancelled);
        ++cancelled;
    }
    EXPECT_EQ(cancelled, kWaitKinds);
    EXPECT_LT(base::MonoClock::now() - start, 5s);
    // Every child's frame, and what it held, is gone once its result is in.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << "child " << i;
}

TEST(TaskSet, AbortStopsEveryKindOfWaitAndReleasesWhatChildrenHeld) {
    Runtime rt(4);
    Blockers b(rt.executor());
    auto [tx, rx] = Channel<int>::bounded(1);
    b.rx = std::move(rx);
    auto [tx_full, rx_full] = Channel<int>::bounded(1);
    ASSERT_EQ(tx_full.try_send(0), SendResult::Ok);
    b.tx_full = std::move(tx_full);
    b.held = b.mutex.try_lock();
    std::vector<std::weak_ptr<Resource>> held;
    rt.block_on(abort_children(rt.executor(), b, held));
    // The blocking job was abandoned, not stopped: it ends once released.
    *b.release_blocking = true;
}

Task<void> drop_set_with_children(Executor ex, std::vector<std::weak_ptr<Resource>>& held) {
    {
        TaskSet<void> set(ex);
        for (int i = 0; i < 4; ++i) {
            auto r = std::make_shared<Resource>();
            held.push_back(r);
            // The lambda captures nothing and takes res as a parameter, which lives in the
            // coroutine frame; a capture would dangle once the temporary lambda is destroyed at
            // the end of this statement.
            set.spawn([](std::shared_ptr<Resource> res) -> Task<void> {
                (void)res;
                co_await sleep(1h);
            }(std::move(r)));
        }
        co_await sleep(10ms);
    }
    // The destructor only posts the aborts and does not wait for them, so expiry has to be polled
    // for.
    EXPECT_TRUE(co_await eventually([&] {
        for (auto& w : held)
            if (!w.expired()) return false;
        return true;
    }));
}

TEST(TaskSet, DestroyingTheSetAbortsItsChildren) {
    Runtime rt(2);
    std::vector<std::weak_ptr<Resource>> held;
    rt.block_on(drop_set_with_children(rt.executor(), held));
}

}  // namespace
}  // namespace rt
