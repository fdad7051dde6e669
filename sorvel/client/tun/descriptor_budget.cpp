#include "sorvel/client/tun/descriptor_budget.hpp"

#include <algorithm>
#include <utility>

#include "rt/time.hpp"

namespace client::tun {

namespace {

// A quarter of the limit, between `least` and the flow table's 4096 (4096 with no limit).
std::size_t quarter_of(std::uint64_t descriptor_limit, std::uint64_t least) {
    constexpr std::uint64_t kMost = 4096;
    if (descriptor_limit == 0) return kMost;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4, least, kMost));
}

}  // namespace

std::size_t flow_socket_bound_for(std::uint64_t descriptor_limit) { return quarter_of(descriptor_limit, 8); }

std::size_t direct_socket_bound_for(std::uint64_t descriptor_limit) { return quarter_of(descriptor_limit, 16); }

std::shared_ptr<DescriptorBudget> DescriptorBudget::create(std::size_t capacity) {
    return std::shared_ptr<DescriptorBudget>(new DescriptorBudget(capacity));
}

void DescriptorBudget::Place::release() {
    if (auto b = std::exchange(budget_, nullptr)) b->give_back(id_);
}

void DescriptorBudget::give_back(std::uint64_t id) {
    std::lock_guard lk(mu_);
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    order_.erase({it->second.ordered_at, id});  // none there once it is closing
    if (const auto of = places_of_.find(it->second.last_activity.get()); of != places_of_.end()) {
        std::erase(of->second, id);
        if (of->second.empty()) places_of_.erase(of);
    }
    Waiter* const pledged_to = it->second.for_waiter;
    if (pledged_to) std::erase(pledged_to->pledges, id);
    held_.erase(it);
    grant_first_locked();
    // A taker whose last pledge came back to an earlier one asks for room anew.
    if (pledged_to && !pledged_to->granted && pledged_to->pledges.empty()) pledged_to->wake.notify_one();
}

void DescriptorBudget::grant_first_locked() {
    if (held_.size() + granted_ >= capacity_) return;
    for (Waiter* w : waiters_) {
        if (w->granted) continue;
        w->granted = true;
        granted_ += 1;
        w->wake.notify_one();
        return;
    }
}

void DescriptorBudget::leave_locked(Waiter& w) {
    if (w.linked) {
        waiters_.erase(w.pos);
        w.linked = false;
    }
    for (const std::uint64_t id : w.pledges) held_.at(id).for_waiter = nullptr;
    w.pledges.clear();
    if (w.granted) {
        w.granted = false;
        granted_ -= 1;
        grant_first_locked();
    }
}

std::size_t DescriptorBudget::held() const {
    std::lock_guard lk(mu_);
    return held_.size();
}

void DescriptorBudget::pledge_locked(std::uint64_t id, Held& h, Waiter& w) {
    h.for_waiter = &w;
    w.pledges.push_back(id);
}

bool DescriptorBudget::share_surplus_locked(Waiter& w) {
    for (Waiter* other : waiters_) {
        if (other == &w || other->granted || other->pledges.size() < 2) continue;
        const std::uint64_t id = other->pledges.back();
        other->pledges.pop_back();
        pledge_locked(id, held_.at(id), w);
        return true;
    }
    return false;
}

std::shared_ptr<BudgetHolder> DescriptorBudget::pick_victim_locked(const std::atomic<Stamp>* taker, Waiter& w) {
    // Only the holder chosen is referenced, and that reference goes with the caller once
    // the lock is let go: a holder that ends meanwhile on another loop could otherwise be
    // destroyed here, by the last reference, and give its place back under this very lock.
    //
    // A place whose stamp moved on since it was ordered goes back in at its stamp now. A
    // pick puts back at most as many places as there are, so a table whose stamps all
    // keep moving costs it one pass at most, and then the first place is the least
    // recently active as read. The taker's own places, a few at most, are passed over.
    const auto first_other = [&] {
        auto it = order_.begin();
        while (it != order_.end() && held_.at(it->second).last_activity.get() == taker) ++it;
        return it;
    };
    for (std::size_t reordered = 0, bound = order_.size();;) {
        const auto first = first_other();
        if (first == order_.end()) return nullptr;
        const std::uint64_t id = first->second;
        Held& h = held_.at(id);
        if (h.holder.expired()) {
            // Gone already: its place comes back once its descriptor is closed, which no one
            // can hasten, so it covers no taker and the next holder is looked at.
            order_.erase(first);
            continue;
        }
        if (const Stamp at = h.last_activity->load(std::memory_order_relaxed); at > h.ordered_at && reordered < bound) {
            order_.erase(first);
            h.ordered_at = at;
            order_.emplace(at, id);
            reordered += 1;
            continue;
        }
        // Every place of that holder comes back when it lets go: all of them close for `w`.
        if (const auto of = places_of_.find(h.last_activity.get()); of != places_of_.end()) {
            for (const std::uint64_t other : of->second) {
                Held& o = held_.at(other);
                if (order_.erase({o.ordered_at, other}) != 0) pledge_locked(other, o, w);
            }
        }
        // None when it went since: its places come back as it goes, all the same.
        return h.holder.lock();
    }
}

rt::Task<std::optional<DescriptorBudget::Place>> DescriptorBudget::take(std::shared_ptr<BudgetHolder> holder,
                                                                         base::MonoTime until) {
    Waiter w;
    // Out of the line by any road (a place taken, the deadline, a cancel), under the lock.
    struct Leave {
        DescriptorBudget& b;
        Waiter& w;
        ~Leave() {
            std::lock_guard lk(b.mu_);
            b.leave_locked(w);
        }
    } leave{*this, w};
    // Holders asked that have not let go within a quarter of the wait are joined by the next.
    const base::Nanos nudge = std::max(base::Nanos(0), (until - base::MonoClock::now()) / 4);
    for (;;) {
        std::shared_ptr<BudgetHolder> victim;
        base::MonoTime wait_until = until;
        {
            std::lock_guard lk(mu_);
            const bool granted = std::exchange(w.granted, false);
            if (granted) granted_ -= 1;
            // A newcomer takes a free place only when no taker waits for it: a place that
            // comes back while takers wait is set aside for the first of them.
            if (granted || held_.size() + granted_ < capacity_) {
                // Out of the line with the place, under the same lock.
                leave_locked(w);
                const std::uint64_t id = next_id_++;
                const Stamp at = holder->last_activity->load(std::memory_order_relaxed);
                held_.emplace(id, Held{holder, holder->last_activity, at});
                order_.emplace(at, id);
                places_of_[holder->last_activity.get()].push_back(id);
                co_return Place(shared_from_this(), id);
            }
            if (!w.linked) {
                w.pos = waiters_.insert(waiters_.end(), &w);
                w.linked = true;
            }
            const base::MonoTime now = base::MonoClock::now();
            if (w.pledges.empty() && share_surplus_locked(w)) {
                w.asked_at = now;
            } else if (w.pledges.empty() || now - w.asked_at >= nudge) {
                victim = pick_victim_locked(holder->last_activity.get(), w);
                w.asked_at = now;
            }
            if (!w.pledges.empty()) wait_until = std::min(until, w.asked_at + nudge);
        }
        // Outside the budget's lock: a holder's own lock comes first where both are taken.
        if (victim) victim->give_up_for_room();
        // The reference to the victim ends here, outside the lock too.
        victim.reset();
        if (base::MonoClock::now() >= until) co_return std::nullopt;
        (void)co_await rt::with_deadline(w.wake.notified(), std::max(wait_until, base::MonoClock::now()));
    }
}

}  // namespace client::tun
