#pragma once
// Clocks behind seams, and deadline arithmetic that saturates instead of overflowing.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Nanos = std::chrono::nanoseconds;

// Monotonic time; logic that depends on elapsed time takes one of these so tests can
// move time by hand.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonoTime now() const = 0;
};

// The real steady clock.
const MonotonicClock& system_clock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public MonotonicClock {
public:
    FakeClock() : ns_(Nanos(std::chrono::hours(1)).count()) {}
    MonoTime now() const override { return MonoTime(Nanos(ns_.load(std::memory_order_acquire))); }
    void advance(Nanos d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

private:
    std::atomic<std::int64_t> ns_;
};

// The precise wall clock (GetSystemTimePreciseAsFileTime / clock_gettime(CLOCK_REALTIME)).
std::chrono::system_clock::time_point wall_now();
// A Windows FILETIME reading (100 ns units since 1601-01-01 UTC) as a wall-clock time.
std::chrono::system_clock::time_point wall_from_filetime(std::uint64_t ticks);
std::uint64_t unix_seconds_now();

// A point far enough ahead to mean "never" yet safe to add small durations to
// (about 30 years from now, as the system's own convention).
MonoTime far_future();

// t + d, or far_future() when that would overflow or pass it.
MonoTime saturating_add(MonoTime t, Nanos d);

// Durations from unsigned configuration values, capped so that adding them to a time
// point stays defined.
Nanos saturating_secs(std::uint64_t secs);
Nanos saturating_millis(std::uint64_t millis);

}  // namespace base
