#pragma once
// What TCP itself knows about a connection's progress: whether data it sent still waits
// for its acknowledgement, and when an ACK last arrived. A path that has gone silently
// dead (a dropped NAT mapping, a changed Wi-Fi, a blackhole route: no RST, no ICMP) shows
// as data in flight that nothing acknowledges any more, whatever the application above
// is doing. A peer that merely stops reading still acknowledges (its zero window answers
// TCP's window probes), so it never looks dead by this rule.
//
// Linux reads TCP_INFO (tcpi_unacked, tcpi_last_ack_recv); Windows reads SIO_TCP_INFO,
// which has no last-ACK time: there the bytes acknowledged and the duplicate ACKs
// received are counted instead, and an ACK shows as a count that grew.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace platform {

struct TcpProgress {
    // Data sent and not yet acknowledged (segments on Linux, bytes on Windows).
    std::uint64_t unacked = 0;
    // How long ago the last ACK arrived, where the system tells (Linux).
    std::optional<std::chrono::milliseconds> since_last_ack;
    // Where it does not (Windows): a count that grows with every ACK that arrives.
    std::uint64_t acks = 0;
};

// The connected TCP socket's progress now (a file descriptor here, a SOCKET on Windows);
// none when the system cannot tell (the socket is closed, not TCP, or the call fails).
std::optional<TcpProgress> read_tcp_progress(std::uintptr_t socket);

// Decides from readings taken now and then whether a connection's path is dead: data has
// stayed unacknowledged and no ACK at all has arrived for `bound`. The time is counted
// from the last ACK, and never from before the first reading that saw data in flight, so
// a connection that sat idle for long is not called dead the moment it sends again.
class TcpProgressWatch {
public:
    explicit TcpProgressWatch(base::Nanos bound) : bound_(bound) {}

    // One reading taken at `now`; true once the path counts as dead.
    bool dead(const TcpProgress& reading, base::MonoTime now);

private:
    base::Nanos bound_;
    // Since when data has been in flight with no ACK seen; none while nothing is in flight.
    std::optional<base::MonoTime> silent_since_;
    std::optional<std::uint64_t> acks_seen_;
};

}  // namespace platform
