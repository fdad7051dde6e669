#pragma once
// The check command: validate a configuration text without starting anything.

#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "config/resolved.hpp"

namespace client {

enum class ConfigForm { Toml, Json };

// "toml" or "json", as the check's success line names the form.
std::string_view form_word(ConfigForm form);

// A text whose first character outside Unicode White_Space is "{" is the versioned JSON
// form; anything else, an empty or blank text included, is TOML. The skip only decides:
// the JSON reader still sees the whole text and accepts only JSON blanks before "{".
ConfigForm detect_config_form(std::string_view text);

// Every upstream's `uuid` as the connection code reads it: the first one it could never
// use gives "upstream `ID`: " and the connection code's own text. Lowering leaves the
// id alone, so without this a configuration that can never connect passed the check
// and then failed every tunnelled connection.
std::expected<void, base::TextError> check_upstream_user_ids(const config::ResolvedClientConfig& resolved);

// JSON: read and checked. TOML: parsed, lowered (warnings go to `warn`), its upstreams'
// user ids checked and its routing loaded (every geosite file and the GeoIP database it
// names), then dropped. Returns the form that passed, or the first error: the JSON
// reader's or check's error, the TOML reader's error, or the lowering, user id or
// routing text.
std::expected<ConfigForm, base::BoxError> check_config_text(std::string_view text, const config::WarningSink& warn);

}  // namespace client
