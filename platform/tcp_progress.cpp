#include "platform/tcp_progress.hpp"

#include <algorithm>

namespace platform {

bool bytes_waiting(const TcpProgress& reading) {
    return reading.unacked > 0 || (reading.unsent > 0 && !reading.window_closed);
}

bool TcpProgressWatch::dead(const TcpProgress& reading, base::MonoTime now) {
    // An ACK counter that grew since the last reading is an ACK that arrived in between.
    const bool acked_since = acks_seen_ && reading.acks > *acks_seen_;
    acks_seen_ = acks_seen_ ? std::max(*acks_seen_, reading.acks) : reading.acks;
    if (!bytes_waiting(reading)) {
        silent_since_.reset();
        return false;
    }
    if (!silent_since_ || acked_since) silent_since_ = now;
    if (reading.since_last_ack) {
        const base::MonoTime last_ack = now - *reading.since_last_ack;
        if (last_ack > *silent_since_) silent_since_ = last_ack;
    }
    return now - *silent_since_ >= bound_;
}

}  // namespace platform
