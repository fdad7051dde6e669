/*
 * Simulates a TUN driver in memory, so that code using one can run without a real adapter. The
 * loader gives a driver, the driver gives adapters and events, and an adapter gives sessions; all
 * of them hold a shared reference to one MemoryTun, which keeps the script of failures, the
 * counters, the ring of incoming packets and the list of sent ones. That state is guarded by a
 * single mutex, and one condition variable wakes both a session waiting for packets and a test
 * waiting in wait_until. Tests feed packets with deliver and read back what was sent.
 */
#include "platform/testing/memory_tun.hpp"

#include <atomic>
#include <utility>

namespace platform::testing {

namespace {
// Counts over the whole process, across MemoryTun objects. It is atomic because each of those has
// its own mutex, so none of them could guard it.
std::atomic<int> g_logger_registrations{0};
}  // namespace

// As a nested type it may reach MemoryTun's private members, which the classes in the unnamed
// namespace below cannot do themselves. It takes no lock: the references it returns are to be used
// while holding mu().
struct MemoryTun::Access {
    static std::mutex& mu(MemoryTun& t) { return t.mu_; }
    static std::condition_variable& changed(MemoryTun& t) { return t.changed_; }
    static MemoryTunScript& script(MemoryTun& t) { return t.script_; }
    static MemoryTunCounters& counters(MemoryTun& t) { return t.counters_; }
    static std::deque<std::vector<std::uint8_t>>& ring(MemoryTun& t) { return t.ring_; }
    static std::optional<TunSysError>& receive_error(MemoryTun& t) { return t.receive_error_; }
    static int& failing_allocations(MemoryTun& t) { return t.failing_allocations_; }
    static std::vector<std::vector<std::uint8_t>>& sent(MemoryTun& t) { return t.sent_; }
    static int& guids(MemoryTun& t) { return t.guids_made_; }
};

namespace {

using A = MemoryTun::Access;

class MemoryTunEvent final : public TunEvent {
public:
    explicit MemoryTunEvent(std::shared_ptr<MemoryTun> tun) : tun_(std::move(tun)) {}
    // The flag is set under the mutex that wait() holds while testing it, so a signal cannot slip
    // in between that test and the sleep.
    void signal() override {
        std::lock_guard lk(A::mu(*tun_));
        signalled_ = true;
        ++A::counters(*tun_).shutdown_signals;
        A::changed(*tun_).notify_all();
    }
    // Under the system's lock.
    bool take() { return std::exchange(signalled_, false); }

private:
    std::shared_ptr<MemoryTun> tun_;
    // Stays set until a wait takes it, so a signal given before the wait begins is not lost. Two
    // signals before one wait end only that wait, though both are counted.
    bool signalled_ = false;
};

class MemoryTunSession final : public TunSession {
public:
    explicit MemoryTunSession(std::shared_ptr<MemoryTun> tun) : tun_(std::move(tun)) {}
    // Takes the mutex, so a session must not be destroyed by a thread that already holds it. The
    // lock is let go when this body ends, before tun_ can drop what may be the last reference to
    // the mutex's owner.
    ~MemoryTunSession() override {
        std::lock_guard lk(A::mu(*tun_));
        ++A::counters(*tun_).sessions_ended;
        A::changed(*tun_).notify_all();
    }

    TunReceive receive() override {
        std::lock_guard lk(A::mu(*tun_));
        ++A::counters(*tun_).receives;
        // The error comes before any queued packets and is not cleared by being read, so later
        // calls fail as well.
        if (auto& e = A::receive_error(*tun_)) return *e;
        auto& ring = A::ring(*tun_);
        if (ring.empty()) return TunRingEmpty{};
        // The span views the packet inside the ring, where it stays until release_receive. A
        // deliver() meanwhile does no harm, since push_back on a deque leaves references to its
        // elements valid.
        return TunReceived{std::span<const std::uint8_t>(ring.front())};
    }

    // The span is ignored and the front packet is removed, so each packet must be released before
    // the next receive(); without that, receive() returns the same packet again.
    void release_receive(std::span<const std::uint8_t>) override {
        std::lock_guard lk(A::mu(*tun_));
        auto& ring = A::ring(*tun_);
        if (!ring.empty()) ring.pop_front();
        A::changed(*tun_).notify_all();
    }

    // The value carries no meaning: wait() ignores it and looks at the ring directly.
    TunReadEvent read_wait_event() override { return 1; }

    TunWait wait(TunReadEvent, TunEvent& shutdown) override {
        auto* event = dynamic_cast<MemoryTunEvent*>(&shutdown);
        // Another kind of event has no flag to test here, so the wait fails at once and is not
        // counted.
        if (!event) return TunWaitFailed{TunSysError{6, "The handle is invalid."}};
        std::unique_lock lk(A::mu(*tun_));
        ++A::counters(*tun_).waits;
        // Lets a test blocked in wait_until see that the receiver has come to wait.
        A::changed(*tun_).notify_all();
        for (;;) {
            // Zero means there is something to receive, a pending error included, and one means
            // shutdown. When both are ready the ring wins and the signal stays set for a later
            // wait.
            if (!A::ring(*tun_).empty() || A::receive_error(*tun_)) return std::uint32_t{0};
            // take() needs the lock of the event's own system, so the event must come from the
            // same MemoryTun as this session.
            if (event->take()) return std::uint32_t{1};
            A::changed(*tun_).wait(lk);
        }
    }

    std::expected<std::span<std::uint8_t>, TunSysError> allocate_send(std::uint16_t size) override {
        {
            std::lock_guard lk(A::mu(*tun_));
            // After fail_allocations(2) the next two calls fail, taking the count to 1 and then 0,
            // and the third succeeds. The count is shared by all sessions of this MemoryTun.
            if (int& failing = A::failing_allocations(*tun_); failing > 0) {
                --failing;
                return std::unexpected(TunSysError{111, "The file name is too long."});
            }
        }
        tx_.assign(size, 0);
        return std::span<std::uint8_t>(tx_);
    }

    void send(std::span<std::uint8_t> packet) override {
        std::lock_guard lk(A::mu(*tun_));
        // Copied, because the packet lies in tx_, which the next allocate_send overwrites.
        A::sent(*tun_).emplace_back(packet.begin(), packet.end());
        A::changed(*tun_).notify_all();
    }

private:
    std::shared_ptr<MemoryTun> tun_;
    std::vector<std::uint8_t> tx_;  // used by the sending thread only
};

class MemoryTunAdapter final : public TunAdapterHandle {
public:
    explicit MemoryTunAdapter(std::shared_ptr<MemoryTun> tun) : tun_(std::move(tun)) {}
    ~MemoryTunAdapter() override {
        std::lock_guard lk(A::mu(*tun_));
        ++A::counters(*tun_).adapters_closed;
        A::changed(*tun_).notify_all();
    }

    std::unique_ptr<TunSession> start_session(std::uint32_t) override {
        {
            std::lock_guard lk(A::mu(*tun_));
            if (A::script(*tun_).session_fails) return nullptr;
            ++A::counters(*tun_).sessions_started;
        }
        return std::make_unique<MemoryTunSession>(tun_);
    }

private:
    std::shared_ptr<MemoryTun> tun_;
};

class MemoryTunDriver final : public TunDriver {
public:
    explicit MemoryTunDriver(std::shared_ptr<MemoryTun> tun) : tun_(std::move(tun)) {}
    ~MemoryTunDriver() override {
        std::lock_guard lk(A::mu(*tun_));
        ++A::counters(*tun_).unloads;
    }

    void set_logger() override {
        std::lock_guard lk(A::mu(*tun_));
        ++A::counters(*tun_).logger_registrations;
        ++g_logger_registrations;
    }

    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> open_adapter(std::string_view name) override {
        std::lock_guard lk(A::mu(*tun_));
        ++A::counters(*tun_).opens;
        auto& script = A::script(*tun_);
        // Scripted failures come first and are used up one per call, even when the named adapter
        // exists.
        if (script.failing_opens > 0) {
            --script.failing_opens;
            return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        }
        if (!script.adapters.contains(std::string(name))) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        ++A::counters(*tun_).opens_ok;
        return std::make_unique<MemoryTunAdapter>(tun_);
    }

    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> create_adapter(
        std::string_view name, std::string_view tunnel_type, const TunGuid& guid) override {
        std::lock_guard lk(A::mu(*tun_));
        auto& c = A::counters(*tun_);
        // The attempt and its arguments are recorded before the failure check, so failed creations
        // appear in the counters too.
        ++c.creates;
        c.create_guids.push_back(guid);
        c.create_tunnel_types.emplace_back(tunnel_type);
        auto& script = A::script(*tun_);
        if (script.create_fails) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        // Closing the adapter does not remove the name, so a later open_adapter finds it.
        script.adapters.insert(std::string(name));
        ++c.creates_ok;
        return std::make_unique<MemoryTunAdapter>(tun_);
    }

    std::uint32_t running_driver_version(TunSysError& error) override {
        std::lock_guard lk(A::mu(*tun_));
        const auto& script = A::script(*tun_);
        // Version 0 stands for failure; the caller's error is written only then.
        if (script.driver_version == 0) error = script.version_error;
        return script.driver_version;
    }

    std::expected<std::uint64_t, TunSysError> luid_for_alias(std::string_view) override {
        std::lock_guard lk(A::mu(*tun_));
        const auto& script = A::script(*tun_);
        if (script.alias_error) return std::unexpected(*script.alias_error);
        // The low 32 bits carry the interface index, which index_for_luid masks out again: index 7
        // gives 0x0047000000000007, and the mask gives back 7.
        return 0x0047000000000000ull | script.interface_index;
    }
    std::expected<std::uint32_t, TunSysError> index_for_luid(std::uint64_t luid) override {
        std::lock_guard lk(A::mu(*tun_));
        const auto& script = A::script(*tun_);
        if (script.index_error) return std::unexpected(*script.index_error);
        return static_cast<std::uint32_t>(luid & 0xffffffffu);
    }
    std::expected<TunGuid, TunSysError> guid_for_luid(std::uint64_t) override {
        std::lock_guard lk(A::mu(*tun_));
        const auto& script = A::script(*tun_);
        if (script.guid_error) return std::unexpected(*script.guid_error);
        return TunGuid{0xaa};
    }

    TunGuid new_guid() override {
        std::lock_guard lk(A::mu(*tun_));
        TunGuid g{};
        // Only the first byte varies: 1, 2 and so on up to 255, then 0, so the values repeat after
        // 256 calls.
        g[0] = static_cast<std::uint8_t>(++A::guids(*tun_));
        return g;
    }

    std::expected<std::unique_ptr<TunEvent>, TunSysError> create_event() override {
        {
            std::lock_guard lk(A::mu(*tun_));
            if (const auto& e = A::script(*tun_).event_error) return std::unexpected(*e);
        }
        return std::make_unique<MemoryTunEvent>(tun_);
    }

private:
    std::shared_ptr<MemoryTun> tun_;
};

}  // namespace

std::shared_ptr<MemoryTun> MemoryTun::make(MemoryTunScript script) {
    // The object must be owned by a shared_ptr from the start, since loader() calls
    // shared_from_this, which throws otherwise.
    return std::shared_ptr<MemoryTun>(new MemoryTun(std::move(script)));
}

TunDriverLoader MemoryTun::loader() {
    auto self = shared_from_this();
    return [self]() -> std::expected<std::shared_ptr<TunDriver>, TunLoadError> {
        {
            std::lock_guard lk(self->mu_);
            // The failure is not used up: every load fails while it is set, and only successful
            // loads are counted.
            if (self->script_.load_failure) return std::unexpected(*self->script_.load_failure);
            ++self->counters_.loads;
        }
        return std::make_shared<MemoryTunDriver>(self);
    };
}

void MemoryTun::deliver(std::vector<std::uint8_t> packet) {
    std::lock_guard lk(mu_);
    ring_.push_back(std::move(packet));
    changed_.notify_all();
}

// Wakes a sleeping wait() as well, which then returns zero so that the next receive() can report
// the error.
void MemoryTun::fail_receives(TunSysError error) {
    std::lock_guard lk(mu_);
    receive_error_ = std::move(error);
    changed_.notify_all();
}

void MemoryTun::fail_allocations(int n) {
    std::lock_guard lk(mu_);
    failing_allocations_ = n;
}

std::vector<std::vector<std::uint8_t>> MemoryTun::sent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

std::size_t MemoryTun::ring_size() const {
    std::lock_guard lk(mu_);
    return ring_.size();
}

MemoryTunCounters MemoryTun::counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}

// The condition runs with the mutex held, so it must use its arguments and not call counters() or
// sent(), which lock it again. Returns at once if the condition already holds, and false if it
// still fails at the limit.
bool MemoryTun::wait_until(const std::function<bool(const MemoryTunCounters&, std::size_t)>& cond,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return cond(counters_, sent_.size()); });
}

int MemoryTun::process_logger_registrations() { return g_logger_registrations.load(); }

}  // namespace platform::testing
