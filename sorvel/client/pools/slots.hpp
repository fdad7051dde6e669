#pragma once
// The stream slots of one upstream's shared pool: in what order openers that find every
// slot taken get one, and how many of the slots datagram flows may hold together.
//
// Openers of streams wait in one line, in arrival order. Room coming free wakes the first
// of them that has not been woken yet: a pooled stream's lease dropped, a connection
// joining the queue, a connect place given back (one opener per place). An opener that
// gets a slot or a connect place wakes the next, so that a new connection's slots are
// taken one after another and openers of a path that needs new connections connect side
// by side; one that leaves holding a wake-up it did not use passes it on. The first in
// line also looks again every `recheck`, should room appear unannounced, and whoever
// becomes first is told so, to start that clock.
//
// Datagram flows (SOCKS5 UDP associations and captured UDP flows on the shared pool) first
// take one of `datagram_places` places, so that however many of them come, TCP openers can
// always use the rest of the slots. A place is held by a SlotLease from the moment it is
// taken, so it comes back on every road out of an open (failure, time-out, cancellation)
// as well as when the stream ends. When every place is held, associations wait in arrival
// order and a place given back goes to the one that has waited longest. Captured flows wait
// in a line of their own and are served newest first, after any waiting association: their
// first datagrams lose worth by the second, and an application that tries again comes back
// as a new flow, so after a burst of flows a live one never stands behind the burst's dead
// ones. The newest captured flow also takes the place of a captured flow whose first
// datagram went out (so it stood, ready, when it went quiet), that has never had a reply
// and has been quiet for `flow_quiet_limit` (the longest quiet first); that flow is told
// so through its lease and ends. While at least as many captured flows wait as there are
// places, they are handed places one every `flow_quiet_limit` / places at most (a place
// given back meanwhile stays free for that turn), so that after a flood places come free
// steadily rather than all together one quiet limit later. Associations are never ended
// this way and never wait for such a turn, and a flow waiting or still opening never loses
// its place. At most kMaxWaitingCapturedFlows captured flows wait at once: a new one that
// finds the line full pushes out the one that has waited longest, whose open ends refused.
//
// Everything here is guarded by one std::mutex, held only for a few list operations, never
// across a wait. Leases hold the slots by shared pointer, so they may outlive the pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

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
    // The flow's last datagram either way, on the slots' clock in nanoseconds; counts only
    // once `armed`.
    std::atomic<std::int64_t> last_active{0};
    // Its first datagram went out: only from then on may it count as quiet.
    std::atomic<bool> armed{false};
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

// What a pooled open holds in its pool's slot accounting: a datagram flow's place from the
// moment it is taken, and the stream's slot once the stream is open. Dropping it (after
// the stream) gives the place back and wakes the next waiting opener for the slot.
// Move-only; an empty lease (a dedicated stream's) holds nothing.
class SlotLease {
public:
    SlotLease() = default;
    SlotLease(SlotLease&& o) noexcept
        : slots_(std::move(o.slots_)), hold_(std::move(o.hold_)), stream_(std::exchange(o.stream_, false)) {}
    SlotLease& operator=(SlotLease&& o) noexcept;
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    ~SlotLease() { release(); }

    // Whether the lease holds a datagram place.
    bool holds_datagram_place() const { return hold_ != nullptr; }
    // A captured flow's datagrams: one from the application (the first starts its quiet
    // clock), one from the server.
    void note_sent() const;
    void note_reply() const;
    // Whether the place went to another flow; the flow should then end as if idle.
    bool given_up() const { return hold_ && hold_->given_up.load(std::memory_order_acquire); }
    // Returns once the place went to another flow (never for a lease that cannot lose it).
    rt::Task<void> wait_given_up() const;

private:
    friend class StreamSlots;
    SlotLease(std::shared_ptr<StreamSlots> slots, std::shared_ptr<detail::DatagramHold> hold)
        : slots_(std::move(slots)), hold_(std::move(hold)) {}
    void release();

    std::shared_ptr<StreamSlots> slots_;
    std::shared_ptr<detail::DatagramHold> hold_;
    bool stream_ = false;  // holds a stream's slot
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

    // TimedOut: no place came by `until`; Displaced: a captured flow pushed out of a full
    // line by a newer one.
    enum class Refusal : std::uint8_t { TimedOut, Displaced };
    // A place for a datagram flow, held by the lease returned, waiting until `until`
    // (steady clock) at most.
    rt::Task<std::expected<SlotLease, Refusal>> take_datagram_place(StreamUse use, base::MonoTime until);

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
        // Out of the line with room: a slot (served) or a connect place (stepped out, to
        // connect). The next in line looks too, since more room may be left, and a
        // wake-up that came meanwhile goes on as well.
        void served() { leave_with_room(); }
        void step_out() { leave_with_room(); }
        // The opener looks for room now (under the lock of what it looks at): a wake-up it
        // received counts as used from here on. One that leaves before it looks, by any
        // road, passes its wake-up on.
        void looking();
        // Waits for a wake-up, or until `until` (steady clock), or, while first in line,
        // until `look_at` or at most `recheck` between looks.
        rt::Task<void> wait(base::MonoTime until, base::MonoTime look_at = base::far_future());

    private:
        friend class StreamSlots;
        void leave_with_room();
        StreamSlots& slots_;
        rt::Notify wake_;
        bool linked_ = false;
        bool signalled_ = false;  // woken and has not looked since
        bool timed_ = false;      // waiting with the first one's clock
        std::list<Ticket*>::iterator pos_;
    };

    // Room for `n` more streams or connects: wakes that many of the first not yet woken.
    void wake_next(std::size_t n = 1);

    // The lease of a stream just opened: `place` is its datagram place, if it has one, else
    // an empty lease.
    SlotLease stream_lease(SlotLease place);

    // A test seam: `hook` runs once, on the flow's own thread, right after the captured
    // flow that watches for quiet flows took a place and let go of the lock, before its
    // open returns; a test gives a place back there, at exactly that moment.
    void on_next_watcher_take(std::function<void()> hook);

private:
    friend class SlotLease;
    struct PlaceWaiter;

    std::int64_t now_ns() const { return clock_.now().time_since_epoch().count(); }
    // While at least as many captured flows wait as there are places, they are handed
    // places (given back, or a quiet flow's) one every quiet limit / places at most: in a
    // flood the places change hands in bursts, and flows handed places together turn
    // quiet together, so a new flow would wait for a whole quiet limit after the flood;
    // spread out, a place comes free every quiet limit / places.
    bool handover_due_locked(std::int64_t now) const;
    void note_handover_locked(std::int64_t now);
    // A place for the newest captured flow now, if its turn has come: a free one, else a
    // quiet flow's (that flow is told to end).
    bool take_for_captured_locked(detail::DatagramHold& hold);
    void wake_next_locked(std::size_t n);
    void unlink_locked(Ticket& t);
    void give_back(detail::DatagramHold& hold);
    void give_back_locked(detail::DatagramHold& hold);
    // Out of its line, whatever road it leaves by; the next captured flow in line may now
    // be the one that watches.
    void leave_place_line_locked(PlaceWaiter& w);
    void hold_place_locked(detail::DatagramHold& hold);
    void flow_armed();
    // A captured flow never answered and quiet for the limit, the longest quiet first.
    detail::DatagramHold* quiet_flow_locked(std::int64_t now) const;
    // When the next captured flow becomes quiet enough, on the slots' clock; 0: none will.
    std::int64_t next_quiet_locked() const;
    // The newest captured flow in the place line watches for quiet flows: told whenever
    // what it watches changes, it looks again.
    bool watcher_locked(const PlaceWaiter* w) const;
    void nudge_watcher_locked();

    const std::size_t places_;
    const base::MonotonicClock& clock_;
    const base::Nanos quiet_limit_;
    const base::Nanos recheck_;

    mutable std::mutex mu_;
    std::list<Ticket*> line_;
    std::size_t held_ = 0;
    std::list<detail::DatagramHold*> captured_;  // captured flows holding a place
    std::int64_t next_handover_ = 0;            // on the slots' clock: no captured hand-over before, when crowded
    // Associations waiting for a place, in arrival order, and captured flows, the newest last.
    std::list<PlaceWaiter*> assoc_line_;
    std::list<PlaceWaiter*> captured_line_;
    std::function<void()> watcher_took_;  // the test seam's hook, taken by the watcher that runs it
};

}  // namespace client::pools
