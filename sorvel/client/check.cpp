/*
 * Validates a configuration text by running it through the real loading steps and dropping what
 * they build. The first visible character picks the reader: JSON has a single check, while TOML
 * goes through parsing, lowering, user ids and routing in that order, each later step working on
 * what the earlier ones produced. The first failure ends the run, boxed into one error type.
 */
#include "sorvel/client/check.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "config/json_form.hpp"
#include "config/parse.hpp"
#include "crypto/uuid.hpp"
#include "sorvel/client/routing/load.hpp"

namespace client {

std::string_view form_word(ConfigForm form) { return form == ConfigForm::Json ? "json" : "toml"; }

ConfigForm detect_config_form(std::string_view text) {
    return base::first_non_whitespace(text) == U'{' ? ConfigForm::Json : ConfigForm::Toml;
}

// The parsed id is thrown away, since only whether it parses matters. An empty list passes here
// because lowering has already refused a configuration with no upstreams.
std::expected<void, base::TextError> check_upstream_user_ids(const config::ResolvedClientConfig& resolved) {
    for (const auto& upstream : resolved.upstreams) {
        auto user = crypto::parse_uuid(upstream.uuid);
        if (!user) {
            return std::unexpected(
                base::TextError{fmt::format("upstream `{}`: {}", upstream.id, user.error().display())});
        }
    }
    return {};
}

std::expected<ConfigForm, base::BoxError> check_config_text(std::string_view text, const config::WarningSink& warn) {
    if (detect_config_form(text) == ConfigForm::Json) {
        auto checked = config::check_json_config(text);
        if (!checked) return std::unexpected(checked.error());
        return ConfigForm::Json;
    }

    auto parsed = config::parse_client_config(text);
    if (!parsed) return std::unexpected(base::BoxError(parsed.error()));
    // This consumes `*parsed`; the steps below read only `*resolved`.
    auto resolved = config::lower_client_config(std::move(*parsed), warn);
    if (!resolved) return std::unexpected(base::BoxError(resolved.error()));
    if (auto users = check_upstream_user_ids(*resolved); !users)
        return std::unexpected(base::BoxError(std::move(users.error())));

    std::vector<std::string> upstream_ids;
    upstream_ids.reserve(resolved->upstreams.size());
    for (const auto& upstream : resolved->upstreams) upstream_ids.push_back(upstream.id);
    auto rules = routing::load_routing(*resolved, upstream_ids);
    if (!rules) return std::unexpected(base::BoxError(base::TextError{std::move(rules.error())}));
    return ConfigForm::Toml;
}

}  // namespace client
