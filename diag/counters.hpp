#pragma once
// One process-wide block of transport counters, bumped on the data paths and reported in
// full, in field order, by the control pipe's status reply. Only twelve of the counters are
// ever bumped; the rest exist as names in the report and stay 0.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace diag {

// A counter that only grows (wrapping past 2^64 - 1). Adds and loads are relaxed: they
// sit on the data path and nothing else is ordered by them.
class Counter {
public:
    void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

inline constexpr std::size_t kTransportCounterCount = 29;

using TransportCountersSnapshot = std::array<std::pair<std::string_view, std::uint64_t>, kTransportCounterCount>;

struct TransportCounters {
    Counter reality_handshakes_ok;
    Counter reality_handshakes_failed;
    Counter reality_replays_rejected;
    Counter pq_handshakes_ok;
    Counter pq_handshakes_failed;
    Counter ech_handshakes_ok;
    Counter ech_fallbacks_to_reality;
    Counter fastpath_triggered;
    Counter fastpath_skipped_non_tls;
    Counter shaping_reprofiles;
    Counter quic_handshakes_ok;
    Counter quic_handshakes_failed;
    Counter rekey_events;
    Counter cover_traffic_bytes;
    Counter key_rotations;
    Counter pmtu_blackholes_detected;
    Counter pmtu_mss_clamp_applied;
    Counter reconnect_attempts;
    Counter reconnect_success;
    Counter reconnect_failed;
    Counter resume_attempts;
    Counter resume_success;
    Counter resume_failed;
    Counter tun_udp_flows_opened;
    Counter tun_udp_replies_sent;
    Counter tun_udp_replies_dropped;
    Counter tun_udp_ingress_dropped;
    Counter data_bytes_sent;
    Counter data_bytes_received;

    // Every counter as (name, value), in field order: one load each, so the values are
    // not taken at one instant.
    TransportCountersSnapshot snapshot() const;
};

// The process-wide block. The first use from any thread creates it (once, even when
// several threads get there together); it is never freed.
TransportCounters& transport_counters();

}  // namespace diag
