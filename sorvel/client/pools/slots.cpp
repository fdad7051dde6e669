#include "sorvel/client/pools/slots.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "rt/time.hpp"

namespace client::pools {

std::size_t datagram_places_for(std::uint64_t pool_max_size, std::uint64_t max_streams_per_conn) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t slots = max_streams_per_conn != 0 && pool_max_size > kMax / max_streams_per_conn
                                    ? kMax
                                    : pool_max_size * max_streams_per_conn;
    const std::uint64_t half = std::max<std::uint64_t>(slots / 2, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(half, std::numeric_limits<std::size_t>::max()));
}

// ---- SlotLease -------------------------------------------------------------------------

SlotLease& SlotLease::operator=(SlotLease&& o) noexcept {
    if (this != &o) {
        release();
        slots_ = std::move(o.slots_);
        hold_ = std::move(o.hold_);
    }
    return *this;
}

void SlotLease::release() {
    if (!slots_) return;
    const std::shared_ptr<StreamSlots> slots = std::move(slots_);
    if (hold_) slots->give_back(*std::exchange(hold_, nullptr));
    slots->wake_next();
}

void SlotLease::note_sent() const {
    if (hold_ && slots_) hold_->last_active.store(slots_->now_ns(), std::memory_order_release);
}

void SlotLease::note_reply() const {
    if (!hold_ || !slots_) return;
    hold_->replied.store(true, std::memory_order_release);
    hold_->last_active.store(slots_->now_ns(), std::memory_order_release);
}

rt::Task<void> SlotLease::wait_given_up() const {
    // Kept alive here: the lease may be moved while this waits.
    const std::shared_ptr<detail::DatagramHold> hold = hold_;
    if (!hold || !hold->captured) {
        rt::Notify never;
        co_await never.notified();
        co_return;
    }
    while (!hold->given_up.load(std::memory_order_acquire)) co_await hold->given_up_wake.notified();
}

// ---- datagram places -------------------------------------------------------------------

struct StreamSlots::PlaceWaiter {
    bool captured = false;
    std::shared_ptr<detail::DatagramHold> hold;
    rt::Notify wake;
    bool linked = false;
    bool granted = false;  // a place given back was handed to this waiter
    std::list<PlaceWaiter*>::iterator pos;
};

std::size_t StreamSlots::datagram_places_held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::size_t StreamSlots::captured_flows_waiting() const {
    std::lock_guard lk(mu_);
    return captured_waiting_;
}

void StreamSlots::hold_place_locked(detail::DatagramHold& hold) {
    hold.holds = true;
    if (hold.captured) hold.pos = captured_.insert(captured_.end(), &hold);
}

void StreamSlots::give_back(detail::DatagramHold& hold) {
    std::lock_guard lk(mu_);
    if (!hold.holds) return;  // its place went to another flow
    hold.holds = false;
    if (hold.captured) captured_.erase(hold.pos);
    if (place_line_.empty()) {
        held_ -= 1;
        return;
    }
    // Straight to the longest waiter, which resumes holding it.
    PlaceWaiter* w = place_line_.front();
    place_line_.pop_front();
    w->linked = false;
    w->granted = true;
    hold_place_locked(*w->hold);
    w->wake.notify_one();
}

detail::DatagramHold* StreamSlots::quiet_flow_locked(std::int64_t now) const {
    detail::DatagramHold* best = nullptr;
    std::int64_t best_at = 0;
    for (detail::DatagramHold* h : captured_) {
        if (h->replied.load(std::memory_order_acquire)) continue;
        const std::int64_t at = h->last_active.load(std::memory_order_acquire);
        if (now - at < quiet_limit_.count()) continue;
        if (best == nullptr || at < best_at) {
            best = h;
            best_at = at;
        }
    }
    return best;
}

std::int64_t StreamSlots::next_quiet_locked() const {
    std::int64_t next = 0;
    for (const detail::DatagramHold* h : captured_) {
        if (h->replied.load(std::memory_order_acquire)) continue;
        const std::int64_t at = h->last_active.load(std::memory_order_acquire) + quiet_limit_.count();
        if (next == 0 || at < next) next = at;
    }
    return next;
}

bool StreamSlots::first_captured_waiter_locked(const PlaceWaiter* w) const {
    for (const PlaceWaiter* o : place_line_)
        if (o->captured) return o == w;
    return false;
}

void StreamSlots::wake_first_captured_waiter_locked() {
    for (PlaceWaiter* o : place_line_)
        if (o->captured) {
            o->wake.notify_one();
            return;
        }
}

rt::Task<StreamSlots::Place> StreamSlots::take_datagram_place(StreamUse use, base::MonoTime until) {
    const bool captured = use == StreamUse::CapturedFlow;
    auto hold = std::make_shared<detail::DatagramHold>();
    hold->captured = captured;
    hold->last_active.store(now_ns(), std::memory_order_release);

    // Takes the place of a quiet flow, which is told to end; its count stays with the place.
    const auto take_from_quiet_flow = [&]() {
        detail::DatagramHold* victim = quiet_flow_locked(now_ns());
        if (victim == nullptr) return false;
        victim->holds = false;
        captured_.erase(victim->pos);
        victim->given_up.store(true, std::memory_order_release);
        victim->given_up_wake.notify_one();
        hold_place_locked(*hold);
        return true;
    };

    PlaceWaiter w;
    w.captured = captured;
    w.hold = hold;
    {
        std::lock_guard lk(mu_);
        if (place_line_.empty() && held_ < places_) {
            held_ += 1;
            hold_place_locked(*hold);
            co_return hold;
        }
        const bool flow_ahead = captured && std::any_of(place_line_.begin(), place_line_.end(),
                                                        [](const PlaceWaiter* o) { return o->captured; });
        if (captured && !flow_ahead && take_from_quiet_flow()) co_return hold;
        if (captured && captured_waiting_ >= kMaxWaitingCapturedFlows)
            co_return std::unexpected(Refusal::TooManyWaiting);
        w.pos = place_line_.insert(place_line_.end(), &w);
        w.linked = true;
        if (captured) captured_waiting_ += 1;
    }

    // Leaving the line by any road (also a cancelled wait): a place handed over and not
    // taken goes on to the next waiter, and the next captured flow becomes the one that
    // watches for quiet flows.
    struct Leave {
        StreamSlots& s;
        PlaceWaiter& w;
        bool taken = false;
        ~Leave() {
            bool pass_on = false;
            {
                std::lock_guard lk(s.mu_);
                const bool was_first_flow = w.captured && w.linked && s.first_captured_waiter_locked(&w);
                if (w.linked) s.place_line_.erase(w.pos);
                w.linked = false;
                if (w.captured) s.captured_waiting_ -= 1;
                if (was_first_flow || (w.captured && taken)) s.wake_first_captured_waiter_locked();
                pass_on = w.granted && !taken;
            }
            if (pass_on) s.give_back(*w.hold);
        }
    } leave{*this, w};

    for (;;) {
        base::MonoTime deadline = until;
        {
            std::lock_guard lk(mu_);
            if (w.granted) {
                leave.taken = true;
                co_return hold;
            }
            // The first captured flow in line looks again when the next held flow would
            // become quiet enough to give up its place.
            if (captured && first_captured_waiter_locked(&w)) {
                if (take_from_quiet_flow()) {
                    leave.taken = true;
                    co_return hold;
                }
                if (const std::int64_t at = next_quiet_locked(); at != 0) {
                    const base::Nanos in = base::Nanos(std::max<std::int64_t>(at - now_ns(), 0));
                    deadline = std::min(deadline, base::saturating_add(base::MonoClock::now(), in));
                }
            }
        }
        if (base::MonoClock::now() >= until) co_return std::unexpected(Refusal::TimedOut);
        (void)co_await rt::with_deadline(w.wake.notified(), deadline);
    }
}

// ---- the line of stream openers --------------------------------------------------------

std::size_t StreamSlots::openers_waiting() const {
    std::lock_guard lk(mu_);
    return line_.size();
}

void StreamSlots::wake_next_locked() {
    for (Ticket* t : line_) {
        if (t->signalled_) continue;
        t->signalled_ = true;
        t->wake_.notify_one();
        return;
    }
}

void StreamSlots::wake_next() {
    std::lock_guard lk(mu_);
    wake_next_locked();
}

StreamSlots::Ticket::~Ticket() {
    std::lock_guard lk(slots_.mu_);
    if (!linked_) return;
    slots_.line_.erase(pos_);
    linked_ = false;
    // A wake-up it did not use goes to the next.
    if (signalled_) slots_.wake_next_locked();
}

bool StreamSlots::Ticket::join() {
    std::lock_guard lk(slots_.mu_);
    const bool others = !slots_.line_.empty();
    pos_ = slots_.line_.insert(slots_.line_.end(), this);
    linked_ = true;
    signalled_ = false;
    return others;
}

void StreamSlots::Ticket::rejoin_front() {
    std::lock_guard lk(slots_.mu_);
    if (linked_) return;
    pos_ = slots_.line_.insert(slots_.line_.begin(), this);
    linked_ = true;
    signalled_ = false;
}

void StreamSlots::Ticket::step_out() {
    std::lock_guard lk(slots_.mu_);
    if (!linked_) return;
    slots_.line_.erase(pos_);
    linked_ = false;
}

void StreamSlots::Ticket::served() {
    std::lock_guard lk(slots_.mu_);
    if (linked_) {
        slots_.line_.erase(pos_);
        linked_ = false;
    }
    slots_.wake_next_locked();
}

rt::Task<void> StreamSlots::Ticket::wait(base::MonoTime until) {
    base::MonoTime deadline = until;
    {
        std::lock_guard lk(slots_.mu_);
        if (linked_ && slots_.line_.front() == this)
            deadline = std::min(deadline, base::saturating_add(base::MonoClock::now(), slots_.recheck_));
    }
    (void)co_await rt::with_deadline(wake_.notified(), deadline);
    // From here on a new wake-up finds it again: it is about to look.
    std::lock_guard lk(slots_.mu_);
    signalled_ = false;
}

}  // namespace client::pools
