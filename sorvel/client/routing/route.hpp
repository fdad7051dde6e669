#pragma once
// The connection route decision: where one connection or UDP flow goes (direct, blocked,
// or through which upstream's tunnel), with its route line.

#include <cstdint>
#include <optional>
#include <string>

#include "base/target_addr.hpp"
#include "routing/rule_set.hpp"
#include "config/resolved.hpp"
#include "sorvel/client/pools/pools.hpp"

namespace client::routing {

struct RouteDecision {
    enum class Kind : std::uint8_t { Direct, Tunnel, Block };

    Kind kind = Kind::Direct;
    std::string upstream;  // Tunnel: the upstream to open on (possibly the fallback)

    static RouteDecision direct() { return {Kind::Direct, {}}; }
    static RouteDecision tunnel(std::string id) { return {Kind::Tunnel, std::move(id)}; }
    static RouteDecision block() { return {Kind::Block, {}}; }
    bool is_tunnel() const { return kind == Kind::Tunnel; }

    friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

// Decides the route of `target`:`port` for the application `process_name` (lower case)
// with the rule set, writes the route line through the pools' diagnostic writer, and
// returns the decision. A proxy or chain action naming an unknown upstream falls back to
// `default_upstream` (with a "warn:" line). When the chosen upstream's breaker is open,
// the decision moves to `fallback_upstream` unless `pinned` (the caller keeps its first
// choice, e.g. a game) or no fallback is configured; the fallback is used as it is. The
// breaker is only try-locked: a busy lock counts as healthy, unless the breaker has tripped
// and a trial connect is owed, which is read without the lock, so that the decision says
// what the openers do. Never fails, never suspends.
RouteDecision route_target(const base::TargetAddr& target, std::uint16_t port,
                           const std::optional<std::string>& process_name, bool pinned,
                           const ::routing::RuleSet& routing, const config::ResolvedClientConfig& config,
                           const pools::UpstreamPools& pools);

}  // namespace client::routing
