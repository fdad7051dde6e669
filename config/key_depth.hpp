#pragma once
// A pass over the configuration text that runs before the TOML reader and refuses keys
// nested absurdly deep. The reader builds (and later destroys) one nested table per key
// part by recursion, so a table header or dotted key with tens of thousands of parts in a
// small file overflows the stack instead of giving an error.

#include <cstddef>
#include <expected>
#include <string_view>

#include "config/toml_error.hpp"

namespace config {

// Deepest key path accepted: the parts of the table header in force, of the dotted key,
// and of every enclosing inline table and array. Real files stay below ten.
inline constexpr std::size_t kMaxKeyDepth = 128;

// The first key (or table header) whose path is deeper than kMaxKeyDepth, as an error
// naming the key as written (cut short when long) at its line and column; success
// otherwise. Syntax faults are left to the TOML reader: this pass only finds keys, and
// it never recurses, whatever the nesting.
std::expected<void, TomlError> check_key_depth(std::string_view text);

}  // namespace config
