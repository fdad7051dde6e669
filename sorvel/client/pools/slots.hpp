#pragma once
// The stream slots of one upstream's shared pool: in what order openers that find every
// slot taken get one, and how many of the slots datagram flows may hold together.
//
// Openers of streams wait in one line, in arrival order. A stream slot coming free (a
// pooled stream's lease dropped), a connection joining the queue or a connect giving its
// place back wakes the first of them that has not been woken yet; an opener that gets a
// slot wakes the next, so a new connection's slots are taken one after another. The first
// in line also looks again every `recheck`, should a slot come free unannounced.
//
// Datagram flows (SOCKS5 UDP associations and captured UDP flows on the shared pool) first
// take one of `datagram_places` places, so that however many of them come, TCP openers can
// always use the rest of the slots. They wait for a place in a line of their own, in
// arrival order; a place given back goes straight to the longest waiter. A captured flow
// that finds every place taken takes the place of a captured flow that has never had a
// reply and has been quiet for `flow_quiet_limit` (the longest quiet first), which is told
// so through its lease and ends; associations are never ended this way. At most
// kMaxWaitingCapturedFlows captured flows wait for a place at once.
//
// Everything here is guarded by one std::mutex, held only for a few list operations, never
// across a wait. Leases hold the slots by shared pointer, so they may outlive the pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"

namespace client::pools {

// What a stream on the shared pool carries, for the slot accounting.
enum class StreamUse : std::uint8_t {
    Connection,    // a TCP connection: SOCKS5 CONNECT, HTTP, captured TCP
    Association,   // a SOCKS5 UDP association: its client holds it, it is never ended here
    CapturedFlow,  // a captured UDP flow: may lose its place to a new flow while never answered and quiet
};

// Captured UDP flows that may wait for a datagram place of one upstream at once.
inline constexpr std::size_t kMaxWaitingCapturedFlows = 64;

// At least one place, else half of the pool's stream slots.
std::size_t datagram_places_for(std::uint64_t pool_max_size, std::uint64_t max_streams_per_conn);

namespace detail {

// One datagram flow's place, shared by its lease and the slots.
struct DatagramHold {
    bool captured = false;
    // The flow's last datagram either way, on the slots' clock in nanoseconds.
    std::atomic<std::int64_t> last_active{0};
    std::atomic<bool> replied{false};
    std::atomic<bool> given_up{false};
    rt::Notify given_up_wake;
    // Under the slots' mutex: whether this flow counts toward the places, and where it
    // stands among the captured holders.
    bool holds = false;
    std::list<DatagramHold*>::iterator pos;
};

}  // namespace detail

class StreamSlots;

// A pooled stream's part in its pool's slot accounting. Dropping it (after the stream)
// wakes the next waiting opener and gives a datagram flow's place back. Move-only.
class SlotLease {
public:
    SlotLease() = default;
    SlotLease(std::shared_ptr<StreamSlots> slots, std::shared_ptr<detail::DatagramHold> hold)
        : slots_(std::move(slots)), hold_(std::move(hold)) {}
    SlotLease(SlotLease&& o) noexcept = default;
    SlotLease& operator=(SlotLease&& o) noexcept;
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    ~SlotLease() { release(); }

    // Whether the lease holds a datagram place.
    bool holds_datagram_place() const { return hold_ != nullptr; }
    // A captured flow's datagrams: one from the application, one from the server.
    void note_sent() const;
    void note_reply() const;
    // Whether the place went to another flow; the flow should then end as if idle.
    bool given_up() const { return hold_ && hold_->given_up.load(std::memory_order_acquire); }
    // Returns once the place went to another flow (never for a lease that cannot lose it).
    rt::Task<void> wait_given_up() const;

private:
    void release();

    std::shared_ptr<StreamSlots> slots_;
    std::shared_ptr<detail::DatagramHold> hold_;
};

class StreamSlots final : public std::enable_shared_from_this<StreamSlots> {
public:
    StreamSlots(std::size_t datagram_places, const base::MonotonicClock& clock, base::Nanos flow_quiet_limit,
                base::Nanos recheck)
        : places_(datagram_places), clock_(clock), quiet_limit_(flow_quiet_limit), recheck_(recheck) {}
    StreamSlots(const StreamSlots&) = delete;
    StreamSlots& operator=(const StreamSlots&) = delete;

    std::size_t datagram_places() const { return places_; }
    // Places held now, and captured flows waiting for one.
    std::size_t datagram_places_held() const;
    std::size_t captured_flows_waiting() const;
    // Openers in the line for a stream slot.
    std::size_t openers_waiting() const;

    // ---- datagram places -----------------------------------------------------------

    enum class Refusal : std::uint8_t { TimedOut, TooManyWaiting };
    using Place = std::expected<std::shared_ptr<detail::DatagramHold>, Refusal>;
    // A place for a datagram flow, waiting until `until` (steady clock) at most.
    rt::Task<Place> take_datagram_place(StreamUse use, base::MonoTime until);

    // ---- the line of stream openers ------------------------------------------------

    // One opener's place in the line. Lives in the opener's frame; leaving it (destroyed)
    // passes on a wake-up it received and did not use.
    class Ticket {
    public:
        explicit Ticket(StreamSlots& slots) : slots_(slots) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // Joins the end of the line; true when others already wait ahead.
        bool join();
        // Back at the front (after a failed connect of its own).
        void rejoin_front();
        // Out of the line without passing anything on (to connect).
        void step_out();
        // Out of the line with a slot: the next in line gets a look too.
        void served();
        // Waits for a wake-up or `until` (steady clock); the first in line at most
        // `recheck` between looks.
        rt::Task<void> wait(base::MonoTime until);

    private:
        friend class StreamSlots;
        StreamSlots& slots_;
        rt::Notify wake_;
        bool linked_ = false;
        bool signalled_ = false;  // woken and not yet looked
        std::list<Ticket*>::iterator pos_;
    };

    // A slot came free or a connection joined the queue: wakes the first not yet woken.
    void wake_next();

    // The lease of a stream just opened; `hold` is its datagram place, if any.
    SlotLease lease(std::shared_ptr<detail::DatagramHold> hold) {
        return SlotLease(shared_from_this(), std::move(hold));
    }

private:
    friend class SlotLease;
    struct PlaceWaiter;

    std::int64_t now_ns() const { return clock_.now().time_since_epoch().count(); }
    void wake_next_locked();
    void give_back(detail::DatagramHold& hold);
    void hold_place_locked(detail::DatagramHold& hold);
    // A captured flow never answered and quiet for the limit, the longest quiet first.
    detail::DatagramHold* quiet_flow_locked(std::int64_t now) const;
    // When the next captured flow becomes quiet enough, on the slots' clock; 0: none will.
    std::int64_t next_quiet_locked() const;
    bool first_captured_waiter_locked(const PlaceWaiter* w) const;
    void wake_first_captured_waiter_locked();

    const std::size_t places_;
    const base::MonotonicClock& clock_;
    const base::Nanos quiet_limit_;
    const base::Nanos recheck_;

    mutable std::mutex mu_;
    std::list<Ticket*> line_;
    std::size_t held_ = 0;
    std::list<detail::DatagramHold*> captured_;  // captured flows holding a place
    std::list<PlaceWaiter*> place_line_;
    std::size_t captured_waiting_ = 0;
};

}  // namespace client::pools
