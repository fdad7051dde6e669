#pragma once
// Reading the configuration file into its records.

#include <expected>
#include <string_view>

#include "sorvel/client/config/records.hpp"
#include "sorvel/client/config/toml_error.hpp"

namespace config {

// Parses the whole file text as TOML and reads its top-level table into ClientConfig
// with every default applied, or returns the first error.
std::expected<ClientConfig, TomlError> parse_client_config(std::string_view text);

}  // namespace config
