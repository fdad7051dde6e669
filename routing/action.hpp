#pragma once
// What a rule, or the default, decides for a target.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "routing/error.hpp"
#include "config/records.hpp"

namespace routing {

// Proxy and Chain are checked and printed apart, but every consumer treats them alike:
// both tunnel through the named upstream.
struct RouteAction {
    enum class Kind : std::uint8_t { Direct, Proxy, Chain, Block };

    Kind kind = Kind::Direct;
    std::string upstream;  // the upstream id of Proxy and Chain; empty otherwise

    static RouteAction direct() { return {Kind::Direct, {}}; }
    static RouteAction proxy(std::string id) { return {Kind::Proxy, std::move(id)}; }
    static RouteAction chain(std::string id) { return {Kind::Chain, std::move(id)}; }
    static RouteAction block() { return {Kind::Block, {}}; }

    // Only for an action that validate_action accepted; anything else aborts.
    static RouteAction from_config(const config::ActionConfig& action);

    friend bool operator==(const RouteAction&, const RouteAction&) = default;
};

// "direct", "proxy(id)", "chain(id)" or "block".
std::string fmt_route_action(const RouteAction& action);

// The kind must be exactly "direct" or "block" (then without an upstream) or "proxy" or
// "chain" (then with an upstream that is one of `upstream_ids`, compared byte for byte).
std::expected<void, RoutingError> validate_action(const config::ActionConfig& action,
                                                  std::span<const std::string> upstream_ids);

}  // namespace routing
