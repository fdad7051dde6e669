#include "sorvel/client/routing/route.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/target_fmt.hpp"
#include "sorvel/client/upstream/lines.hpp"

namespace client::routing {

RouteDecision route_target(const base::TargetAddr& target, std::uint16_t port,
                           const std::optional<std::string>& process_name, bool pinned,
                           const ::routing::RuleSet& routing, const config::ResolvedClientConfig& config,
                           const pools::UpstreamPools& pools) {
    const diag::Diag& diag = pools.diag();
    ::routing::RouteQuery query{target, process_name, port};
    const ::routing::RouteAction action = routing.decide(query).action;
    // Formatted whatever the writer then lets through.
    const std::string where = base::fmt_target(target, port);

    switch (action.kind) {
        case ::routing::RouteAction::Kind::Direct:
            diag.log_line(fmt::format("route {} -> direct", where));
            return RouteDecision::direct();
        case ::routing::RouteAction::Kind::Block:
            diag.log_line(fmt::format("route {} -> block", where));
            return RouteDecision::block();
        case ::routing::RouteAction::Kind::Proxy:
        case ::routing::RouteAction::Kind::Chain:
            break;
    }

    // Proxy and chain alike. The rule set was checked against the same ids when it was
    // compiled; the check here still guards every decision.
    std::string id = action.upstream;
    const bool known = std::any_of(config.upstreams.begin(), config.upstreams.end(),
                                   [&](const config::UpstreamConfig& u) { return u.id == id; });
    if (!known) {
        diag.log_line(fmt::format("warn: rule referenced unknown upstream `{}`; using default `{}`", id,
                                  config.default_upstream));
        id = config.default_upstream;
    }

    // Only tried, never waited for: a busy health lock counts as healthy (but for a trip
    // whose trial is owed, read without it). The lock is released inside breaker_open,
    // before any line is written.
    const std::shared_ptr<pools::UpstreamPool> pool = pools.get(id);
    if (pool && pool->breaker_open()) {
        if (pinned) {
            diag.log_line(fmt::format("route {} -> tunnel({}) [PINNED, degraded, fallback suppressed]", where, id));
            return RouteDecision::tunnel(std::move(id));
        }
        if (!config.fallback_upstream) {
            diag.log_line(fmt::format("route {} -> tunnel({}) [DEGRADED, no fallback configured]", where, id));
            return RouteDecision::tunnel(std::move(id));
        }
        // The fallback is used as configured: its pool and its own breaker are the
        // opener's concern.
        const std::string& fallback = *config.fallback_upstream;
        // Written for every connection during an outage: outside verbose mode once per 10 s
        // per upstream, saying how many it stands for.
        std::string line = fmt::format("route {} -> tunnel({}) [DEGRADED] \u2192 fallback tunnel({})", where, id, fallback);
        if (diag.verbose_routes()) {
            diag.log_line(line);
        } else if (auto text = upstream::throttled_line(diag, "route degraded", id, std::move(line))) {
            diag.log_line(*text);
        }
        return RouteDecision::tunnel(fallback);
    }
    diag.log_line(fmt::format("route {} -> tunnel({})", where, id));
    return RouteDecision::tunnel(std::move(id));
}

}  // namespace client::routing
