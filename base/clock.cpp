/*
 * Reads the real clocks and does the capped arithmetic on deadlines. Wall time comes from
 * wall_now, which on Windows passes a FILETIME through wall_from_filetime, and unix_seconds_now
 * cuts it to whole seconds. The saturating functions share the cap kFarAhead, so what
 * saturating_secs or saturating_millis returns can go straight into saturating_add.
 */
#include "base/clock.hpp"

#include <limits>

#ifdef _WIN32
#include <windows.h>
#endif

namespace base {
namespace {

class SteadyClock final : public MonotonicClock {
public:
    MonoTime now() const override { return MonoClock::now(); }
};

// 30 years: the cap for every duration and deadline in the system.
constexpr Nanos kFarAhead = std::chrono::hours(24 * 365 * 30);

}  // namespace

const MonotonicClock& system_clock() {
    static const SteadyClock clock;
    return clock;
}

std::chrono::system_clock::time_point wall_from_filetime(std::uint64_t ticks) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 since 1601-01-01
    // Before 1970 the unsigned subtraction wraps and the signed cast undoes it: one tick before
    // the epoch gives 2^64-1, read as -1.
    const auto since_epoch = static_cast<std::int64_t>(ticks - kUnixEpochTicks);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(since_epoch)));
}

#ifdef _WIN32
// The precise clock: std::chrono's system clock on MinGW reads the coarse one.
std::chrono::system_clock::time_point wall_now() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    return wall_from_filetime((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}
#else
std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }
#endif

std::uint64_t unix_seconds_now() {
    const auto d = wall_now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 gives 0, not a huge unsigned number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

MonoTime far_future() { return MonoClock::now() + kFarAhead; }

MonoTime saturating_add(MonoTime t, Nanos d) {
    const MonoTime cap = far_future();
    if (d >= kFarAhead) return cap;
    // A negative d leaves t where it is; it does not move the deadline back.
    if (d.count() < 0) return t;
    // Compares against cap - d because t + d could itself overflow; d is already known to be
    // between 0 and the cap.
    if (t > cap - d) return cap;
    return t + d;
}

Nanos saturating_secs(std::uint64_t secs) {
    // The comparison is made in seconds, at most 946,080,000, before the conversion to nanoseconds
    // can overflow.
    constexpr std::uint64_t max_secs = std::chrono::duration_cast<std::chrono::seconds>(kFarAhead).count();
    return secs >= max_secs ? kFarAhead : Nanos(std::chrono::seconds(secs));
}

Nanos saturating_millis(std::uint64_t millis) {
    constexpr std::uint64_t max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kFarAhead).count();
    return millis >= max_ms ? kFarAhead : Nanos(std::chrono::milliseconds(millis));
}

}  // namespace base
