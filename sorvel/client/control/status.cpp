/*
 * Turns the shared handles into one status report: the switch flag, mode and default action first,
 * then a row for each configured upstream, the digest of the default upstream's uuid, the counters
 * and the warning. A pool's queue and health locks are tried, not waited for, so a busy pool costs
 * its row some detail instead of delaying the reply.
 */
#include "sorvel/client/control/status.hpp"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/check.hpp"
#include "routing/action.hpp"

namespace client::control {
namespace {

// "circuit breaker open", the round-trip text, or none. Clears a breaker whose open time
// has passed, unless a trial connect decides its close; a busy health lock reads as none.
std::optional<std::string> last_error_of(const UpstreamPoolStatus& pool, const base::MonotonicClock& clock) {
    // Stays locked until the return, so the expiry check, the clearing and the round trip see one
    // state.
    const auto health = pool.try_lock_health();
    if (!health) return std::nullopt;
    if (const auto until = health->open_until()) {
        // An open time of exactly now has expired. If clear_breaker refuses, the breaker still
        // counts as open.
        if (clock.now() < *until || !health->clear_breaker()) return "circuit breaker open";
    }
    const double rtt = health->rtt_ms();
    // Exactly zero means no round trip to show; 0.3 still gives "rtt 0 ms".
    if (rtt == 0.0) return std::nullopt;
    return fmt::format("rtt {:.0f} ms", rtt);
}

::control::UpstreamStatus upstream_status(const UpstreamPoolsStatus& pools, const config::UpstreamConfig& upstream,
                                        const base::MonotonicClock& clock) {
    ::control::UpstreamStatus out;
    out.id = upstream.id;
    out.server = upstream.server;
    // An exact match: other spellings fall to "standard".
    out.tls_mode = upstream.mode == "reality" ? "reality" : "standard";
    // An upstream without a pool keeps its row, with the defaults for connections and error.
    if (const auto pool = pools.pool_status(upstream.id)) {
        // The queue's lock first and released again before the health lock is tried.
        if (const auto queued = pool->try_queued_connections()) out.warm_connections = static_cast<std::uint32_t>(*queued);
        out.last_error = last_error_of(*pool, clock);
    }
    return out;
}

}  // namespace

std::string upstream_user_digest(std::string_view uuid_text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const int ok = EVP_Digest(uuid_text.data(), uuid_text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    TAVO_CHECK(ok == 1 && length == 32, "SHA-256 is always available");
    std::string out;
    out.reserve(16);
    // Two digits per byte: without the padding, a byte such as 0x01 would shorten the text.
    for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

::control::StatusReport build_status_report(const ControlHandles& handles, const base::MonotonicClock& clock,
                                          const diag::TransportCounters& counters,
                                          std::uint64_t playrush_refusals) {
    const auto& config = *handles.config;
    ::control::StatusReport report;
    // Relaxed is enough, as no other data is published through this flag.
    report.active = handles.active->load(std::memory_order_relaxed);
    report.mode = config.tun && config.tun->enabled ? ::control::ControlMode::Tun : ::control::ControlMode::Proxy;
    report.default_action = ::routing::fmt_route_action(handles.routing->default_action());

    report.upstreams.reserve(config.upstreams.size());
    for (const auto& upstream : config.upstreams)
        report.upstreams.push_back(upstream_status(*handles.pools, upstream, clock));

    for (const auto& upstream : config.upstreams) {
        // A default that names no configured upstream leaves the id unset.
        if (upstream.id != config.default_upstream) continue;
        report.active_upstream_id = upstream_user_digest(upstream.uuid);
        break;
    }
    report.transport_counters = counters.snapshot();
    if (playrush_refusals > 0) report.playrush_warning = std::string(kPlayrushWarning);
    return report;
}

}  // namespace client::control
