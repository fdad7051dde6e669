#include "sorvel/client/pools/slots.hpp"

#include <algorithm>
#include <limits>
#include <optional>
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
        stream_ = std::exchange(o.stream_, false);
    }
    return *this;
}

void SlotLease::release() {
    if (!slots_) return;
    const std::shared_ptr<StreamSlots> slots = std::move(slots_);
    if (const std::shared_ptr<detail::DatagramHold> hold = std::move(hold_)) slots->give_back(*hold);
    if (std::exchange(stream_, false)) slots->wake_next();
}

void SlotLease::note_sent() const {
    if (!hold_ || !slots_) return;
    hold_->last_active.store(slots_->now_ns(), std::memory_order_release);
    // The first datagram makes the flow one that may turn quiet: the flow that watches for
    // such flows looks again.
    if (!hold_->armed.load(std::memory_order_acquire) && !hold_->armed.exchange(true, std::memory_order_acq_rel) &&
        hold_->captured)
        slots_->flow_armed();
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

void StreamSlots::on_next_watcher_take(std::function<void()> hook) {
    {
        std::lock_guard lk(mu_);
        std::swap(watcher_took_, hook);
    }
    // The hook replaced goes here, after the lock: what it holds may give a place back.
}

SlotLease StreamSlots::stream_lease(SlotLease place) {
    place.slots_ = shared_from_this();
    place.stream_ = true;
    return place;
}

// ---- datagram places -------------------------------------------------------------------

struct StreamSlots::PlaceWaiter {
    bool captured = false;
    std::shared_ptr<detail::DatagramHold> hold;
    rt::Notify wake;
    bool linked = false;
    bool granted = false;    // a place given back was handed to this waiter
    bool displaced = false;  // a newer captured flow took its spot in a full line
    std::list<PlaceWaiter*>::iterator pos;
};

std::size_t StreamSlots::datagram_places_held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::size_t StreamSlots::captured_flows_waiting() const {
    std::lock_guard lk(mu_);
    return captured_line_.size();
}

void StreamSlots::hold_place_locked(detail::DatagramHold& hold) {
    hold.holds = true;
    if (hold.captured) hold.pos = captured_.insert(captured_.end(), &hold);
}

void StreamSlots::give_back(detail::DatagramHold& hold) {
    std::lock_guard lk(mu_);
    give_back_locked(hold);
}

void StreamSlots::give_back_locked(detail::DatagramHold& hold) {
    if (!hold.holds) return;  // its place went to another flow
    hold.holds = false;
    if (hold.captured) captured_.erase(hold.pos);
    // Straight to a waiter, which resumes holding it: the association that has waited
    // longest, else the newest captured flow (unless captured flows crowd in and one was
    // handed a place just now: the place then waits, free, for its turn).
    PlaceWaiter* w = nullptr;
    if (!assoc_line_.empty()) {
        w = assoc_line_.front();
        assoc_line_.pop_front();
    } else if (!captured_line_.empty() && handover_due_locked(now_ns())) {
        w = captured_line_.back();
        captured_line_.pop_back();
        note_handover_locked(now_ns());
    } else {
        held_ -= 1;
        nudge_watcher_locked();
        return;
    }
    w->linked = false;
    w->granted = true;
    hold_place_locked(*w->hold);
    w->wake.notify_one();
    // Should that have been the flow watching for quiet ones, the next takes over.
    nudge_watcher_locked();
}

bool StreamSlots::handover_due_locked(std::int64_t now) const {
    return captured_line_.size() < places_ || now >= next_handover_;
}

void StreamSlots::note_handover_locked(std::int64_t now) {
    next_handover_ = now + quiet_limit_.count() / static_cast<std::int64_t>(std::max<std::size_t>(places_, 1));
}

bool StreamSlots::take_for_captured_locked(detail::DatagramHold& hold) {
    const std::int64_t now = now_ns();
    if (!handover_due_locked(now)) return false;
    if (assoc_line_.empty() && held_ < places_) {
        held_ += 1;  // a place kept free for this turn
    } else if (detail::DatagramHold* victim = quiet_flow_locked(now)) {
        // The quiet flow is told to end; the count stays with the place.
        victim->holds = false;
        captured_.erase(victim->pos);
        victim->given_up.store(true, std::memory_order_release);
        victim->given_up_wake.notify_one();
    } else {
        return false;
    }
    hold_place_locked(hold);
    note_handover_locked(now);
    return true;
}

void StreamSlots::flow_armed() {
    std::lock_guard lk(mu_);
    nudge_watcher_locked();
}

detail::DatagramHold* StreamSlots::quiet_flow_locked(std::int64_t now) const {
    detail::DatagramHold* best = nullptr;
    std::int64_t best_at = 0;
    for (detail::DatagramHold* h : captured_) {
        if (!h->armed.load(std::memory_order_acquire) || h->replied.load(std::memory_order_acquire)) continue;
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
        if (!h->armed.load(std::memory_order_acquire) || h->replied.load(std::memory_order_acquire)) continue;
        const std::int64_t at = h->last_active.load(std::memory_order_acquire) + quiet_limit_.count();
        if (next == 0 || at < next) next = at;
    }
    return next;
}

void StreamSlots::leave_place_line_locked(PlaceWaiter& w) {
    if (w.linked) (w.captured ? captured_line_ : assoc_line_).erase(w.pos);
    w.linked = false;
    nudge_watcher_locked();
}

bool StreamSlots::watcher_locked(const PlaceWaiter* w) const {
    return !captured_line_.empty() && captured_line_.back() == w;
}

void StreamSlots::nudge_watcher_locked() {
    if (!captured_line_.empty()) captured_line_.back()->wake.notify_one();
}

rt::Task<std::expected<SlotLease, StreamSlots::Refusal>> StreamSlots::take_datagram_place(StreamUse use,
                                                                                          base::MonoTime until) {
    const bool captured = use == StreamUse::CapturedFlow;
    auto hold = std::make_shared<detail::DatagramHold>();
    hold->captured = captured;
    // From here on whatever holds the place is a lease, so that it comes back however the
    // open ends.
    const auto held = [&] { return SlotLease(shared_from_this(), hold); };

    PlaceWaiter w;
    w.captured = captured;
    w.hold = hold;
    {
        std::lock_guard lk(mu_);
        // A place free and nobody ahead (an association goes ahead of captured flows).
        if (assoc_line_.empty() && (!captured || captured_line_.empty()) && held_ < places_) {
            held_ += 1;
            hold_place_locked(*hold);
            co_return held();
        }
        // The newest captured flow is the first served: it takes a place kept free for its
        // turn, or a quiet flow's, at once.
        if (captured && take_for_captured_locked(*hold)) co_return held();
        std::list<PlaceWaiter*>& line = captured ? captured_line_ : assoc_line_;
        if (captured && captured_line_.size() >= kMaxWaitingCapturedFlows) {
            // The longest waiting captured flow makes room: its first datagram is the
            // least likely to be still awaited.
            PlaceWaiter* oldest = captured_line_.front();
            captured_line_.pop_front();
            oldest->linked = false;
            oldest->displaced = true;
            oldest->wake.notify_one();
        }
        w.pos = line.insert(line.end(), &w);
        w.linked = true;
    }

    // Leaving the line by any road (also a cancelled wait): a place handed over and not
    // taken goes on to the next waiter, and the captured flow now newest in line becomes
    // the one that watches for quiet flows. A waiter that gets a place leaves the line
    // under the lock with which it got it: one still in line, even for a moment after
    // the lock goes, is a waiter that a place given back meanwhile is handed to again.
    struct Leave {
        StreamSlots& s;
        PlaceWaiter& w;
        bool taken = false;
        ~Leave() {
            std::lock_guard lk(s.mu_);
            s.leave_place_line_locked(w);
            if (w.granted && !taken) s.give_back_locked(*w.hold);
        }
    } leave{*this, w};

    for (;;) {
        base::MonoTime deadline = until;
        std::optional<SlotLease> took;
        std::function<void()> after_take;
        {
            std::lock_guard lk(mu_);
            if (w.granted) {
                leave.taken = true;
                co_return held();
            }
            if (w.displaced) co_return std::unexpected(Refusal::Displaced);
            // The newest captured flow in line looks again when its turn comes for a place
            // kept free, or when the next held flow would become quiet enough to give up its.
            if (captured && watcher_locked(&w)) {
                if (take_for_captured_locked(*hold)) {
                    // Out of the line before the lock goes: a place given back on another
                    // thread would otherwise be handed to this flow too.
                    leave_place_line_locked(w);
                    leave.taken = true;
                    took.emplace(held());
                    after_take = std::exchange(watcher_took_, nullptr);
                } else {
                    const bool crowded = !handover_due_locked(now_ns());
                    std::int64_t at = 0;
                    if (assoc_line_.empty() && held_ < places_) {
                        at = next_handover_;
                    } else if (const std::int64_t quiet = next_quiet_locked(); quiet != 0) {
                        at = crowded ? std::max(quiet, next_handover_) : quiet;
                    }
                    if (at != 0) {
                        const base::Nanos in = base::Nanos(std::max<std::int64_t>(at - now_ns(), 0));
                        deadline = std::min(deadline, base::saturating_add(base::MonoClock::now(), in));
                    }
                }
            }
        }
        // The seam runs with the flow out of the line and the lock let go, the lease in hand.
        if (took) {
            if (after_take) after_take();
            co_return std::move(*took);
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

void StreamSlots::wake_next_locked(std::size_t n) {
    for (Ticket* t : line_) {
        if (n == 0) return;
        if (t->signalled_) continue;
        t->signalled_ = true;
        t->wake_.notify_one();
        n -= 1;
    }
}

void StreamSlots::wake_next(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lk(mu_);
    wake_next_locked(n);
}

void StreamSlots::unlink_locked(Ticket& t) {
    if (!t.linked_) return;
    const bool was_first = line_.front() == &t;
    line_.erase(t.pos_);
    t.linked_ = false;
    // The new first in line starts the clock of its looks.
    if (was_first && !line_.empty()) {
        Ticket& first = *line_.front();
        if (!first.signalled_ && !first.timed_) first.wake_.notify_one();
    }
}

StreamSlots::Ticket::~Ticket() {
    std::lock_guard lk(slots_.mu_);
    slots_.unlink_locked(*this);
    // A wake-up it did not use goes to the next.
    if (signalled_) slots_.wake_next_locked(1);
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

void StreamSlots::Ticket::looking() {
    std::lock_guard lk(slots_.mu_);
    signalled_ = false;
}

void StreamSlots::Ticket::leave_with_room() {
    std::lock_guard lk(slots_.mu_);
    slots_.unlink_locked(*this);
    slots_.wake_next_locked(std::exchange(signalled_, false) ? 2 : 1);
}

rt::Task<void> StreamSlots::Ticket::wait(base::MonoTime until, base::MonoTime look_at) {
    // Kept in the line's books across the waits: cleared by whatever road leaves here. A
    // wake-up stays the ticket's until it looks: an opener cancelled before that passes it
    // on when its ticket goes.
    struct Timed {
        Ticket& t;
        ~Timed() {
            std::lock_guard lk(t.slots_.mu_);
            t.timed_ = false;
        }
    } timed{*this};
    for (;;) {
        base::MonoTime deadline = until;
        {
            std::lock_guard lk(slots_.mu_);
            if (signalled_) co_return;
            timed_ = linked_ && slots_.line_.front() == this;
            if (timed_)
                deadline = std::min({deadline, look_at,
                                     base::saturating_add(base::MonoClock::now(), slots_.recheck_)});
        }
        if (base::MonoClock::now() >= deadline) co_return;
        // Woken: a wake-up to look, or only the news that it became first in line.
        if (!co_await rt::with_deadline(wake_.notified(), deadline)) co_return;
    }
}

}  // namespace client::pools
