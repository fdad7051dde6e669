/*
 * Turns the block of counters into a list of names and values, and owns the one block the whole
 * process shares. A table pairs each report name with a pointer to its member, and snapshot walks
 * that table, so the table's order is the report's order. Code that counts reaches the shared
 * block through transport_counters(), while tests can build blocks of their own.
 */
#include "diag/counters.hpp"

namespace diag {
namespace {

using Field = Counter TransportCounters::*;

// Row i becomes entry i of a snapshot, so moving a row changes the order of keys in the status
// reply. The names are string literals, so a snapshot's views stay valid after its block is gone.
constexpr std::array<std::pair<std::string_view, Field>, kTransportCounterCount> kFields{{
    {"reality_handshakes_ok", &TransportCounters::reality_handshakes_ok},
    {"reality_handshakes_failed", &TransportCounters::reality_handshakes_failed},
    {"reality_replays_rejected", &TransportCounters::reality_replays_rejected},
    {"pq_handshakes_ok", &TransportCounters::pq_handshakes_ok},
    {"pq_handshakes_failed", &TransportCounters::pq_handshakes_failed},
    {"ech_handshakes_ok", &TransportCounters::ech_handshakes_ok},
    {"ech_fallbacks_to_reality", &TransportCounters::ech_fallbacks_to_reality},
    {"fastpath_triggered", &TransportCounters::fastpath_triggered},
    {"fastpath_skipped_non_tls", &TransportCounters::fastpath_skipped_non_tls},
    {"shaping_reprofiles", &TransportCounters::shaping_reprofiles},
    {"quic_handshakes_ok", &TransportCounters::quic_handshakes_ok},
    {"quic_handshakes_failed", &TransportCounters::quic_handshakes_failed},
    {"rekey_events", &TransportCounters::rekey_events},
    {"cover_traffic_bytes", &TransportCounters::cover_traffic_bytes},
    {"key_rotations", &TransportCounters::key_rotations},
    {"pmtu_blackholes_detected", &TransportCounters::pmtu_blackholes_detected},
    {"pmtu_mss_clamp_applied", &TransportCounters::pmtu_mss_clamp_applied},
    {"reconnect_attempts", &TransportCounters::reconnect_attempts},
    {"reconnect_success", &TransportCounters::reconnect_success},
    {"reconnect_failed", &TransportCounters::reconnect_failed},
    {"resume_attempts", &TransportCounters::resume_attempts},
    {"resume_success", &TransportCounters::resume_success},
    {"resume_failed", &TransportCounters::resume_failed},
    {"tun_udp_flows_opened", &TransportCounters::tun_udp_flows_opened},
    {"tun_udp_replies_sent", &TransportCounters::tun_udp_replies_sent},
    {"tun_udp_replies_dropped", &TransportCounters::tun_udp_replies_dropped},
    {"tun_udp_ingress_dropped", &TransportCounters::tun_udp_ingress_dropped},
    {"data_bytes_sent", &TransportCounters::data_bytes_sent},
    {"data_bytes_received", &TransportCounters::data_bytes_received},
}};

// Ties the struct's size to the constant. A new counter needs its field, a higher
// kTransportCounterCount and a row here at the same position.
static_assert(sizeof(TransportCounters) == kTransportCounterCount * sizeof(Counter),
              "every counter must be listed in the report table");

TransportCounters* init_transport_counters() { return new TransportCounters(); }

}  // namespace

TransportCountersSnapshot TransportCounters::snapshot() const {
    TransportCountersSnapshot out{};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // The parentheses select the member before load() is called on it; without them the call
        // would bind to the member pointer.
        out[i] = {kFields[i].first, (this->*kFields[i].second).load()};
    }
    return out;
}

TransportCounters& transport_counters() {
    // The static is a pointer, so no destructor runs for the block at exit and threads still
    // counting then keep a live object.
    static TransportCounters* const counters = init_transport_counters();
    return *counters;
}

}  // namespace diag
