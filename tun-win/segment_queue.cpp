#include "tun-win/segment_queue.hpp"

namespace tun_win {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

// The counts order nothing else: a segment's bytes travel with it through the channel.
void SegmentCharge::release() {
    if (!load_) return;
    SegmentBudget& budget = *load_->budget;
    load_->bytes.fetch_sub(bytes_, kRelaxed);
    budget.bytes_.fetch_sub(bytes_, kRelaxed);
    budget.segments_.fetch_sub(1, kRelaxed);
    load_.reset();
    bytes_ = 0;
}

SegmentOffer TcpSegmentSender::offer(TcpSegment segment) {
    SegmentBudget& budget = *load_->budget;
    const SegmentQueueLimits& limits = budget.limits_;
    // What the segment keeps alive: its whole packet when its payload is a view of one.
    const std::size_t n = segment.payload.held() + kQueuedSegmentCost;
    // Claimed first and given back when over, so that the endpoints' releases meanwhile
    // can never let a bound be passed.
    if (load_->bytes.fetch_add(n, kRelaxed) + n > limits.bytes) {
        load_->bytes.fetch_sub(n, kRelaxed);
        budget.dropped_.fetch_add(1, kRelaxed);
        return SegmentOffer::ConnectionFull;
    }
    if (budget.bytes_.fetch_add(n, kRelaxed) + n > limits.total_bytes) {
        budget.bytes_.fetch_sub(n, kRelaxed);
        load_->bytes.fetch_sub(n, kRelaxed);
        budget.dropped_.fetch_add(1, kRelaxed);
        return SegmentOffer::TotalFull;
    }
    budget.segments_.fetch_add(1, kRelaxed);
    // A refused segment gives its charge back as it is destroyed.
    switch (tx_.try_send(QueuedSegment{std::move(segment), SegmentCharge(load_, n)})) {
        case rt::SendResult::Ok:
            return SegmentOffer::Queued;
        case rt::SendResult::Full:
            budget.dropped_.fetch_add(1, kRelaxed);
            return SegmentOffer::ConnectionFull;
        case rt::SendResult::Closed:
            break;
    }
    return SegmentOffer::Closed;
}

std::pair<TcpSegmentSender, TcpSegmentReceiver> make_segment_queue(std::shared_ptr<SegmentBudget> budget) {
    const std::size_t capacity = budget->limits().segments;
    auto [tx, rx] = rt::Channel<QueuedSegment>::bounded(capacity);
    auto load = std::make_shared<detail::SegmentQueueLoad>(std::move(budget));
    return {TcpSegmentSender(std::move(tx), std::move(load)), std::move(rx)};
}

}  // namespace tun_win
