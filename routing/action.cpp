/*
 * Turns a configured action into the RouteAction used for routing, and that into text.
 * validate_action must accept the action first and reports problems as errors; from_config relies
 * on this and aborts on an action that breaks the rules it checks.
 */
#include "routing/action.hpp"

#include <algorithm>

#include "base/check.hpp"

namespace routing {

RouteAction RouteAction::from_config(const config::ActionConfig& action) {
    if (action.kind == "direct") return direct();
    if (action.kind == "block") return block();
    // Guards both dereferences below. An unknown kind without an upstream stops here too, before
    // its kind is looked at.
    TAVO_CHECK(action.upstream.has_value(), "proxy/chain action converted without an upstream");
    if (action.kind == "proxy") return proxy(*action.upstream);
    TAVO_CHECK(action.kind == "chain", "unvalidated action kind converted");
    return chain(*action.upstream);
}

std::string fmt_route_action(const RouteAction& action) {
    switch (action.kind) {
        case RouteAction::Kind::Direct: return "direct";
        case RouteAction::Kind::Proxy: return "proxy(" + action.upstream + ")";
        case RouteAction::Kind::Chain: return "chain(" + action.upstream + ")";
        case RouteAction::Kind::Block: return "block";
    }
    // Reached only by a value outside the enum.
    return "block";
}

std::expected<void, RoutingError> validate_action(const config::ActionConfig& action,
                                                  std::span<const std::string> upstream_ids) {
    if (action.kind == "direct" || action.kind == "block") {
        // Presence is what counts, so even an empty upstream string is refused.
        if (action.upstream) return std::unexpected(RoutingError::upstream_not_allowed());
        return {};
    }
    if (action.kind == "proxy" || action.kind == "chain") {
        if (!action.upstream) return std::unexpected(RoutingError::proxy_without_upstream());
        // An empty list of ids rejects every proxy and chain action.
        if (std::find(upstream_ids.begin(), upstream_ids.end(), *action.upstream) == upstream_ids.end()) {
            return std::unexpected(RoutingError::unknown_upstream(*action.upstream));
        }
        return {};
    }
    return std::unexpected(RoutingError::unknown_action_kind(action.kind));
}

}  // namespace routing
