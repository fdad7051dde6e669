#pragma once
// The descriptors that captured UDP flows may hold, kept within a share of the process's
// descriptor limit so that the rest always stays for listeners, accepted clients,
// upstream connections, DNS, the adapter and the route tool.
//
// A budget has a fixed number of places, one per descriptor. A holder (a direct socket, a
// flow with its side channel or socket) takes its place before it opens the descriptor
// and gives it back only once the descriptor is closed. Taking one when all are taken
// asks the least recently active holder other than the taker's own (on its own loop) to
// give up its descriptors, and waits for that: a new flow or peer is served, and the
// oldest idle one ends, rather than the process running out of descriptors.
//
// Each waiting taker has holders making room for it alone: a place that comes back goes
// to the first taker in line, and a taker whose holders are slow to let go (a flow in a
// route install, a connection still flushing) asks the next one after a quarter of its
// wait. A holder asked for a taker that has left covers no later taker.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"

namespace client::tun {

// The sockets the captured flows' own paths may hold at once (native side channels,
// direct egress sockets, the fallback sockets of native flows, dedicated tunnel
// connections): a quarter of the descriptor limit `descriptor_limit` (0: none known), at
// least 8, and at most the flow table's 4096.
std::size_t flow_socket_bound_for(std::uint64_t descriptor_limit);
// The per-peer direct sockets of every native flow together: another quarter, at least
// 16 and at most 4096. The half of the limit left stays for everything else.
std::size_t direct_socket_bound_for(std::uint64_t descriptor_limit);

// Something that holds places of a budget and can let go of its descriptors when asked.
class BudgetHolder : public std::enable_shared_from_this<BudgetHolder> {
public:
    virtual ~BudgetHolder() = default;
    // Asked once to close its descriptors soon, to make room; its places come back as it
    // does. Called outside the budget's lock, on any thread.
    virtual void give_up_for_room() = 0;

    void touch() const {
        last_activity->store(base::system_clock().now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    base::MonoTime last() const { return base::MonoTime(base::Nanos(last_activity->load(std::memory_order_relaxed))); }

    // Shared with the holder's entries in the budget, which read it to find the least
    // recently active holder without taking a reference to any holder they pass over.
    std::shared_ptr<std::atomic<base::Nanos::rep>> last_activity = std::make_shared<std::atomic<base::Nanos::rep>>(0);
};

class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    static std::shared_ptr<DescriptorBudget> create(std::size_t capacity);

    // One place, given back when destroyed.
    class Place {
    public:
        Place() = default;
        Place(Place&& o) noexcept : budget_(std::move(o.budget_)), id_(o.id_) {}
        Place& operator=(Place&& o) noexcept {
            if (this != &o) {
                release();
                budget_ = std::move(o.budget_);
                id_ = o.id_;
            }
            return *this;
        }
        ~Place() { release(); }
        void release();
        explicit operator bool() const { return budget_ != nullptr; }

    private:
        friend class DescriptorBudget;
        Place(std::shared_ptr<DescriptorBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
        std::shared_ptr<DescriptorBudget> budget_;
        std::uint64_t id_ = 0;
    };

    // A place for `holder`, waiting until `until` (steady clock) at most while holders
    // asked to make room let go; none when no place came free by then. A holder may take
    // several places (one per descriptor); asking it to make room frees them all, and it
    // is never asked for a place of its own.
    rt::Task<std::optional<Place>> take(std::shared_ptr<BudgetHolder> holder, base::MonoTime until);

    std::size_t capacity() const { return capacity_; }
    // Places held now (those of holders making room included). For tests and the benchmark.
    std::size_t held() const;

private:
    using Stamp = base::Nanos::rep;
    struct Waiter {
        rt::Notify wake;
        bool linked = false;
        std::list<Waiter*>::iterator pos;
        // A place that came back has been set aside for it (counted in `granted_`).
        bool granted = false;
        // The places closing for it: asked of holders on its behalf, not come back yet.
        std::vector<std::uint64_t> pledges;
        base::MonoTime asked_at{};
    };
    struct Held {
        std::weak_ptr<BudgetHolder> holder;
        std::shared_ptr<const std::atomic<Stamp>> last_activity;  // the holder's, outliving it
        // Its key in `order_` while it is not closing (asked to make room, or going: its
        // place comes back soon); never past its stamp.
        Stamp ordered_at = 0;
        Waiter* for_waiter = nullptr;  // the taker it is closing for, while that one waits
    };

    explicit DescriptorBudget(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    void give_back(std::uint64_t id);
    // Asks for room on behalf of `w`: the least recently active holder not yet closing
    // and not `taker` itself, its places closing for `w`. None when none is left, or when
    // the one found went meanwhile (its places come back as it goes).
    std::shared_ptr<BudgetHolder> pick_victim_locked(const std::atomic<Stamp>* taker, Waiter& w);
    // A place closing for a taker with more than it needs covers `w` instead; false if
    // there is none.
    bool share_surplus_locked(Waiter& w);
    void pledge_locked(std::uint64_t id, Held& h, Waiter& w);
    // The place just freed goes to the first taker in line not yet given one.
    void grant_first_locked();
    // Out of the line: its pledges cover nobody now, and a place set aside for it and not
    // taken goes to the next taker.
    void leave_locked(Waiter& w);

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, Held> held_;
    // The places not closing, by the stamp they were last ordered by. Stamps only move on
    // and each is read again when its place comes first, so the first place whose stamp
    // has not moved is the least recently active without the table being read whole for
    // every taker at the bound.
    std::set<std::pair<Stamp, std::uint64_t>> order_;
    // The places of each holder (by its stamp), all asked for when it makes room.
    std::unordered_map<const std::atomic<Stamp>*, std::vector<std::uint64_t>> places_of_;
    std::list<Waiter*> waiters_;  // in arrival order
    std::size_t granted_ = 0;     // free places set aside for takers in line
};

}  // namespace client::tun
