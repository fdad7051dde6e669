#pragma once
// The routing load: the one RuleSet of a run, built at start-up (in check mode too)
// from the configuration, its geosite files and its GeoIP database.

#include <expected>
#include <span>
#include <string>

#include "routing/rule_set.hpp"
#include "config/resolved.hpp"

namespace client::routing {

// Loads the geosite files in list order, refuses two files with the same tag name, opens
// the GeoIP database when `geoip_db_path` is set and not empty, and compiles the rules
// against `upstream_ids`. Without [routing] every target goes to `default_upstream`.
// A failure gives the first error's text, which begins "routing: "; nothing is printed.
std::expected<::routing::RuleSet, std::string> load_routing(const config::ResolvedClientConfig& config,
                                                          std::span<const std::string> upstream_ids);

}  // namespace client::routing
