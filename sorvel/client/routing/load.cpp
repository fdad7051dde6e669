#include "sorvel/client/routing/load.hpp"

#include <fmt/core.h>

namespace client::routing {

namespace {

// Sets only the default action and leaves the rules and file lists empty; compilation still
// rejects a default_upstream that is not among the ids.
config::RoutingConfig implicit_routing(const config::ResolvedClientConfig& config) {
    config::RoutingConfig routing;
    routing.default_action = config::ActionConfig{"proxy", config.default_upstream};
    return routing;
}

std::expected<::routing::RuleSet, ::routing::RoutingError> load(const config::RoutingConfig& table,
                                                            std::span<const std::string> upstream_ids) {
    std::vector<::routing::GeositeTag> tags;
    tags.reserve(table.geosite_files.size());
    for (const auto& path : table.geosite_files) {
        auto tag = ::routing::load_geosite_file(path);
        if (!tag) return std::unexpected(::routing::RoutingError::geosite_load(path, tag.error()));
        tags.push_back(std::move(*tag));
    }
    // Pairwise, so that the file reported is the first later file that repeats the
    // earliest repeated tag.
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // With tags cn, ads, ads, cn the fourth file is reported, although the third repeats a tag
        // sooner in the list.
        for (std::size_t j = i + 1; j < tags.size(); ++j) {
            if (tags[j].name == tags[i].name) {
                return std::unexpected(::routing::RoutingError::geosite_load(
                    tags[j].path, fmt::format("duplicate tag `{}`", tags[j].name)));
            }
        }
    }

    std::optional<::routing::GeoipDatabase> geoip;
    // An empty path counts as no database: geoip stays empty, and compilation then refuses a rule
    // with match_geoip.
    if (table.geoip_db_path && !table.geoip_db_path->empty()) {
        auto db = ::routing::open_geoip_database(*table.geoip_db_path);
        if (!db) return std::unexpected(::routing::RoutingError::geoip_load(*table.geoip_db_path, db.error()));
        geoip = std::move(*db);
    }

    return ::routing::RuleSet::compile(table, upstream_ids, std::move(tags), std::move(geoip));
}

}  // namespace

std::expected<::routing::RuleSet, std::string> load_routing(const config::ResolvedClientConfig& config,
                                                          std::span<const std::string> upstream_ids) {
    auto result = config.routing ? load(*config.routing, upstream_ids) : load(implicit_routing(config), upstream_ids);
    if (!result) return std::unexpected(result.error().display());
    // Without the move, `*result` is an lvalue and the RuleSet would have to be copied.
    return std::move(*result);
}

}  // namespace client::routing
