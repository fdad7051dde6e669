#pragma once
// An in-memory TUN adapter system for unit tests: a script says what each driver call
// gives, the test puts packets into the ring the reader drains and reads back what the
// writer sent, and counters show which calls were made. Sessions are thread safe the way
// the real ones are (one receiving thread, one sending thread, the test anywhere).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/tun_adapter.hpp"

namespace platform::testing {

// What the system does; fixed when the MemoryTun is made.
struct MemoryTunScript {
    std::optional<TunLoadError> load_failure;
    std::set<std::string> adapters;  // adapters that exist (left over from an earlier run)
    int failing_opens = 0;           // the first N opens give no handle, adapter or not
    bool create_fails = false;
    std::uint32_t driver_version = 0x0000000e;
    TunSysError version_error;  // the last error when driver_version is 0
    std::uint32_t interface_index = 17;
    std::optional<TunSysError> alias_error;  // luid_for_alias fails with it
    std::optional<TunSysError> index_error;
    std::optional<TunSysError> guid_error;
    bool session_fails = false;
    std::optional<TunSysError> event_error;  // create_event fails with it
};

// What has happened so far.
struct MemoryTunCounters {
    int loads = 0;
    int unloads = 0;
    int logger_registrations = 0;
    int opens = 0;
    int creates = 0;
    int opens_ok = 0;  // opens and creates that gave an adapter
    int creates_ok = 0;
    int adapters_closed = 0;
    int sessions_started = 0;
    int sessions_ended = 0;
    int shutdown_signals = 0;
    int receives = 0;  // receive() calls, empty or not
    int waits = 0;
    std::vector<TunGuid> create_guids;
    std::vector<std::string> create_tunnel_types;
};

class MemoryTun : public std::enable_shared_from_this<MemoryTun> {
public:
    static std::shared_ptr<MemoryTun> make(MemoryTunScript script = {});

    // A loader that gives a fresh driver over this system at each call.
    TunDriverLoader loader();

    // Puts a packet into the ring of the running session and signals its read event.
    void deliver(std::vector<std::uint8_t> packet);
    // From now on receive() fails with `error` (the ring is broken).
    void fail_receives(TunSysError error);
    // The next `n` send allocations fail (a full ring).
    void fail_allocations(int n);

    // Packets the session sent, in order.
    std::vector<std::vector<std::uint8_t>> sent() const;
    // Packets still in the ring.
    std::size_t ring_size() const;
    MemoryTunCounters counters() const;

    // Waits until `cond` holds for the counters and the sent packets, or `limit` passes;
    // whether it held.
    bool wait_until(const std::function<bool(const MemoryTunCounters&, std::size_t sent)>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The logger registrations of every MemoryTun of this process.
    static int process_logger_registrations();

    // Used by the driver, adapter and session objects.
    struct Access;

private:
    explicit MemoryTun(MemoryTunScript script) : script_(std::move(script)) {}

    friend struct Access;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    MemoryTunScript script_;
    MemoryTunCounters counters_;
    std::deque<std::vector<std::uint8_t>> ring_;
    std::optional<TunSysError> receive_error_;
    int failing_allocations_ = 0;
    std::vector<std::vector<std::uint8_t>> sent_;
    int guids_made_ = 0;
};

}  // namespace platform::testing
