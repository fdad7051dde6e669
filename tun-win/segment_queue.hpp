#pragma once
// The queue of one captured connection's segments, from the pump to its endpoint task.
//
// The pump never waits on one connection, so what bounds this queue is what it refuses:
// a segment is queued only while the connection has fewer than `segments` waiting, their
// cost (the packets they keep alive and kQueuedSegmentCost each) stays within `bytes`,
// and that of all of a pump's connections together within `total_bytes`. A segment past
// any of these is dropped and counted, as a full interface queue drops a packet, and the
// application's TCP sends it again.
//
// A connection's bound holds a whole receive window twice over: the application may send
// a window's worth at once, faster than any endpoint takes it, and this endpoint keeps no
// data that arrives out of order, so a window cut short costs a slow recovery. Only
// segments beyond what the window allows (a flood, or an endpoint held up far longer than
// a burst) meet it. The total is the backstop for many such connections at once.
//
// Each queued segment carries its charge against the bounds and gives it back when it is
// destroyed: when the endpoint is done with it, or when the queue ends with it unread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "rt/channel.hpp"
#include "tun-win/tcp_core.hpp"

namespace tun_win {

// What a queued segment costs besides the bytes of its packet: its place in the queue and
// its packet's allocations.
inline constexpr std::size_t kQueuedSegmentCost = 160;

struct SegmentQueueLimits {
    // Per connection: a window of full-sized segments is some 760, and the application's
    // ACKs of what it is sent come between them.
    std::size_t segments = 2048;
    std::size_t bytes = 2 * kTcpReceiveBuffer;  // per connection
    std::size_t total_bytes = std::size_t{64} << 20;  // all of a pump's connections together
};

// What the queues of all of a pump's connections share: the budget they draw on and the
// drops so far. Safe from any thread.
class SegmentBudget {
public:
    explicit SegmentBudget(SegmentQueueLimits limits = {}) : limits_(limits) {}
    SegmentBudget(const SegmentBudget&) = delete;
    SegmentBudget& operator=(const SegmentBudget&) = delete;

    const SegmentQueueLimits& limits() const { return limits_; }
    // Segments queued and not yet taken, over all connections, and their cost.
    std::size_t queued_segments() const { return segments_.load(std::memory_order_relaxed); }
    std::size_t queued_bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Segments refused because a bound was reached (not those of an ended connection).
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    friend class TcpSegmentSender;
    friend class SegmentCharge;

    const SegmentQueueLimits limits_;
    std::atomic<std::size_t> segments_{0};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

namespace detail {
// One connection's share: its queued bytes, and the budget it draws on.
struct SegmentQueueLoad {
    explicit SegmentQueueLoad(std::shared_ptr<SegmentBudget> b) : budget(std::move(b)) {}
    std::shared_ptr<SegmentBudget> budget;
    std::atomic<std::size_t> bytes{0};
};
}  // namespace detail

// A queued segment's claim on its connection's and the pump's bounds; given back once,
// on release() or destruction. Move-only.
class SegmentCharge {
public:
    SegmentCharge() = default;
    SegmentCharge(SegmentCharge&& o) noexcept : load_(std::move(o.load_)), bytes_(std::exchange(o.bytes_, 0)) {}
    SegmentCharge& operator=(SegmentCharge&& o) noexcept {
        if (this != &o) {
            release();
            load_ = std::move(o.load_);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~SegmentCharge() { release(); }

    void release();

private:
    friend class TcpSegmentSender;
    SegmentCharge(std::shared_ptr<detail::SegmentQueueLoad> load, std::size_t bytes)
        : load_(std::move(load)), bytes_(bytes) {}

    std::shared_ptr<detail::SegmentQueueLoad> load_;
    std::size_t bytes_ = 0;
};

// One segment as it waits in the queue.
struct QueuedSegment {
    TcpSegment segment;
    SegmentCharge charge;
};

using TcpSegmentReceiver = rt::Receiver<QueuedSegment>;

enum class SegmentOffer {
    Queued,
    ConnectionFull,  // this connection's segments or bytes are at their bound; dropped
    TotalFull,       // all connections' bytes are at their bound; dropped
    Closed,          // the endpoint has stopped taking segments; dropped, not counted
};

// The pump's end of one connection's queue.
class TcpSegmentSender {
public:
    TcpSegmentSender() = default;

    // Queues `segment` if every bound allows, never waiting; else drops it and, unless the
    // queue is closed, counts it.
    SegmentOffer offer(TcpSegment segment);
    // True once the endpoint has stopped taking segments.
    bool is_closed() const { return tx_.is_closed(); }

private:
    friend std::pair<TcpSegmentSender, TcpSegmentReceiver> make_segment_queue(std::shared_ptr<SegmentBudget>);
    TcpSegmentSender(rt::Sender<QueuedSegment> tx, std::shared_ptr<detail::SegmentQueueLoad> load)
        : tx_(std::move(tx)), load_(std::move(load)) {}

    rt::Sender<QueuedSegment> tx_;
    std::shared_ptr<detail::SegmentQueueLoad> load_;
};

// A new connection's queue, drawing on `budget` (which also sets the bounds).
std::pair<TcpSegmentSender, TcpSegmentReceiver> make_segment_queue(std::shared_ptr<SegmentBudget> budget);

}  // namespace tun_win
