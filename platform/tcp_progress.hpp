#pragma once
// What TCP itself knows about a connection's progress: whether bytes still wait to leave
// (sent and not yet acknowledged, or not yet sent at all), and when an ACK last arrived.
// A path that has gone silently dead shows as bytes waiting that nothing acknowledges any
// more, whatever the application above is doing: beyond this machine (a dropped NAT
// mapping, packets lost on the way) the data goes out and stays unacknowledged; on this
// machine (a blackhole route, a removed route after the network changed) the kernel
// cannot send at all, so the bytes stay unsent while nothing is in flight.
//
// A peer that merely stops reading closes its window: our bytes then wait unsent by the
// peer's own choice, and TCP's window probes, further and further apart, are what it
// answers. Unsent bytes held back by a closed window therefore do not count as waiting;
// the connection stays.
//
// Linux reads TCP_INFO (tcpi_unacked, tcpi_last_ack_recv, tcpi_snd_wnd) and the send
// queue's unsent bytes (SIOCOUTQNSD); Windows reads SIO_TCP_INFO, which has no last-ACK
// time and no count of unsent bytes: there the bytes acknowledged and the duplicate ACKs
// received are counted instead (an ACK shows as a count that grew), and only data in
// flight is judged.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace platform {

struct TcpProgress {
    // Data sent and not yet acknowledged (segments on Linux, bytes on Windows).
    std::uint64_t unacked = 0;
    // Bytes written to the socket and not yet sent, where the system tells (Linux).
    std::uint64_t unsent = 0;
    // The peer's last advertised window was zero: unsent bytes wait for the peer, not for
    // the path. Where the window is not known, unsent bytes are not judged either.
    bool window_closed = false;
    // How long ago the last ACK arrived, where the system tells (Linux).
    std::optional<std::chrono::milliseconds> since_last_ack;
    // Where it does not (Windows): a count that grows with every ACK that arrives.
    std::uint64_t acks = 0;
};

// The connected TCP socket's progress now (a file descriptor here, a SOCKET on Windows);
// none when the system cannot tell (the socket is closed, not TCP, or the call fails).
std::optional<TcpProgress> read_tcp_progress(std::uintptr_t socket);

// Whether the reading shows bytes waiting to leave: data in flight, or unsent bytes that
// the peer's window has room for.
bool bytes_waiting(const TcpProgress& reading);

// Decides from readings taken now and then whether a connection's path is dead: bytes have
// waited to leave (bytes_waiting) and no ACK at all has arrived for `bound`. The time is
// counted from the last ACK, and never from before the first reading that saw bytes
// waiting, so a connection that sat idle for long is not called dead the moment it sends
// again.
class TcpProgressWatch {
public:
    explicit TcpProgressWatch(base::Nanos bound) : bound_(bound) {}

    // One reading taken at `now`; true once the path counts as dead.
    bool dead(const TcpProgress& reading, base::MonoTime now);
    // Since when bytes have waited with no ACK, as of the last reading; none while nothing
    // waits. What the pools look at to keep new streams off a path going quiet.
    std::optional<base::MonoTime> silent_since() const { return silent_since_; }

private:
    base::Nanos bound_;
    // Since when bytes have waited with no ACK seen; none while nothing waits.
    std::optional<base::MonoTime> silent_since_;
    std::optional<std::uint64_t> acks_seen_;
};

}  // namespace platform
