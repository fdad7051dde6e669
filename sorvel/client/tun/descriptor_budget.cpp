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
    held_.erase(it);
    wake_first_locked();
}

void DescriptorBudget::mark_closing_locked(std::uint64_t id, const Held& h) {
    order_.erase({h.ordered_at, id});
}

void DescriptorBudget::wake_first_locked() {
    for (Waiter* w : waiters_) {
        if (w->woken) continue;
        w->woken = true;
        w->wake.notify_one();
        return;
    }
}

std::size_t DescriptorBudget::held() const {
    std::lock_guard lk(mu_);
    return held_.size();
}

std::shared_ptr<BudgetHolder> DescriptorBudget::pick_victim_locked() {
    // Only the holder chosen is referenced, and that reference goes with the caller once
    // the lock is let go: a holder that ends meanwhile on another loop could otherwise be
    // destroyed here, by the last reference, and give its place back under this very lock.
    //
    // A place whose stamp moved on since it was ordered goes back in at its stamp now. A
    // pick puts back at most as many places as there are, so a table whose stamps all
    // keep moving costs it one pass at most, and then the first place is the least
    // recently active as read.
    for (std::size_t reordered = 0, bound = order_.size(); !order_.empty();) {
        const auto first = order_.begin();
        const std::uint64_t id = first->second;
        Held& h = held_.at(id);
        if (h.holder.expired()) {
            // Being destroyed: its place comes back as it goes.
            mark_closing_locked(id, h);
            return nullptr;
        }
        if (const Stamp at = h.last_activity->load(std::memory_order_relaxed); at > h.ordered_at && reordered < bound) {
            order_.erase(first);
            h.ordered_at = at;
            order_.emplace(at, id);
            reordered += 1;
            continue;
        }
        // Every place of that holder comes back when it lets go: all of them count as closing.
        if (const auto of = places_of_.find(h.last_activity.get()); of != places_of_.end()) {
            for (const std::uint64_t other : of->second) mark_closing_locked(other, held_.at(other));
        }
        mark_closing_locked(id, h);
        // None when it went since: its places come back as it goes, all the same.
        return h.holder.lock();
    }
    return nullptr;
}

rt::Task<std::optional<DescriptorBudget::Place>> DescriptorBudget::take(std::shared_ptr<BudgetHolder> holder,
                                                                         base::MonoTime until) {
    Waiter w;
    // Out of the line by any road: a wake-up it did not look at goes to the next waiter.
    struct Leave {
        DescriptorBudget& b;
        Waiter& w;
        bool linked = false;
        std::list<Waiter*>::iterator pos;
        ~Leave() {
            std::lock_guard lk(b.mu_);
            if (linked) b.waiters_.erase(pos);
            if (w.woken && b.held_.size() < b.capacity_) b.wake_first_locked();
        }
    } leave{*this, w};
    for (;;) {
        std::shared_ptr<BudgetHolder> victim;
        {
            std::lock_guard lk(mu_);
            w.woken = false;
            if (held_.size() < capacity_) {
                // Out of the line with the place, under the same lock: no later wake-up
                // meant for the next waiter lands here.
                if (leave.linked) {
                    waiters_.erase(leave.pos);
                    leave.linked = false;
                }
                const std::uint64_t id = next_id_++;
                const Stamp at = holder->last_activity->load(std::memory_order_relaxed);
                held_.emplace(id, Held{holder, holder->last_activity, at});
                order_.emplace(at, id);
                places_of_[holder->last_activity.get()].push_back(id);
                co_return Place(shared_from_this(), id);
            }
            if (!leave.linked) {
                leave.pos = waiters_.insert(waiters_.end(), &w);
                leave.linked = true;
            }
            // One place closing for every taker waiting: each gets the place of one. The
            // places closing are those held and no longer in the order.
            if (held_.size() - order_.size() < waiters_.size()) victim = pick_victim_locked();
        }
        // Outside the budget's lock: a holder's own lock comes first where both are taken.
        if (victim) victim->give_up_for_room();
        // The reference to the victim ends here, outside the lock too.
        victim.reset();
        if (base::MonoClock::now() >= until) co_return std::nullopt;
        (void)co_await rt::with_deadline(w.wake.notified(), until);
    }
}

}  // namespace client::tun
