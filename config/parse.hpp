#pragma once
// Reading the configuration file into its records.

#include <expected>
#include <string_view>

#include "config/records.hpp"
#include "config/toml_error.hpp"

namespace config {

// Parses the whole file text as TOML and reads its top-level table into ClientConfig
// with every default applied, or returns the first error. A key nested deeper than
// kMaxKeyDepth is refused before the TOML reader runs (key_depth.hpp).
std::expected<ClientConfig, TomlError> parse_client_config(std::string_view text);

}  // namespace config
