#pragma once
// What the control pipe's status reply reads of the upstream pools. The pools implement
// these views; the reply only ever tries their locks, so a busy pool never holds up a
// status request, and it never holds a pool's queue lock and health lock together.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace client::control {

// One upstream's health record while the reply holds its lock; destroying the view
// releases the lock.
class LockedUpstreamHealth {
public:
    virtual ~LockedUpstreamHealth() = default;

    // The instant until which the circuit breaker stays open; none while it is closed.
    virtual std::optional<base::MonoTime> open_until() const = 0;
    // The moving average of successful connect times in milliseconds; 0 before the first.
    virtual double rtt_ms() const = 0;
    // Closes a breaker whose open time has passed: no open time, and the count of
    // consecutive failures starts again from 0. The round-trip average stays. Returns
    // false, changing nothing, while a background trial connect decides the close instead
    // (a fallback is configured): the breaker then still counts as open.
    virtual bool clear_breaker() = 0;
};

// One upstream's pool.
class UpstreamPoolStatus {
public:
    virtual ~UpstreamPoolStatus() = default;

    // The number of connections in the pool's queue, or none while the queue's lock is
    // held by someone else. Never waits.
    virtual std::optional<std::size_t> try_queued_connections() const = 0;
    // The health record under its lock, or null while the lock is held by someone else.
    // Never waits.
    virtual std::unique_ptr<LockedUpstreamHealth> try_lock_health() const = 0;
};

// Every upstream's pool, by id.
class UpstreamPoolsStatus {
public:
    virtual ~UpstreamPoolsStatus() = default;

    // The pool of the upstream whose id is exactly `upstream_id`, or null when there is
    // none.
    virtual std::shared_ptr<const UpstreamPoolStatus> pool_status(std::string_view upstream_id) const = 0;
};

}  // namespace client::control
