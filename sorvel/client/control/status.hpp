#pragma once
// The control pipe's shared handles and its status report.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "control/messages.hpp"
#include "routing/rule_set.hpp"
#include "config/resolved.hpp"
#include "sorvel/client/control/pool_status.hpp"
#include "diag/counters.hpp"

namespace client::control {

// What the start-up sequence hands the control pipe; every client task gets clones.
struct ControlHandles {
    std::shared_ptr<const UpstreamPoolsStatus> pools;
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<const ::routing::RuleSet> routing;
    // Whether the mixed listener serves new clients; starts true, written by set_active.
    std::shared_ptr<std::atomic<bool>> active;
};

inline constexpr std::string_view kPlayrushWarning =
    "Playrush UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.";

// The first 8 bytes of SHA-256 over the uuid text exactly as configured, as 16 lower-case
// hexadecimal digits.
std::string upstream_user_digest(std::string_view uuid_text);

// Builds the status report. Only reads, except that an upstream whose breaker is open
// past its time gets the breaker cleared (as any reader of the breaker does). `now` comes
// from `clock`; `playrush_refusals` is the process's count of refused game datagrams.
::control::StatusReport build_status_report(const ControlHandles& handles, const base::MonotonicClock& clock,
                                          const diag::TransportCounters& counters,
                                          std::uint64_t playrush_refusals);

}  // namespace client::control
