/*
 * Renders an error as a multi-line excerpt with carets, or as a one-line dump with the key path
 * but no source line.
 */
#include "config/toml_error.hpp"

#include <fmt/format.h>

#include "base/debug.hpp"

namespace config {

std::string TomlError::display() const {
    const std::string gutter(fmt::formatted_size("{}", line), ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += fmt::format("{} |\n", gutter);
    out += fmt::format("{} | {}\n", line, source_line);
    // Column 5 gives four spaces; a zero width still draws one caret.
    out += fmt::format("{} | {}{}\n", gutter, std::string(column > 0 ? column - 1 : 0, ' '),
                       std::string(width > 0 ? width : 1, '^'));
    out += message;
    return out;
}

std::string TomlError::debug() const {
    std::string keys_text = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) keys_text += ", ";
        keys_text += base::debug_str(keys[i]);
    }
    keys_text += "]";
    return fmt::format("TomlError {{ message: {}, keys: {}, line: {}, column: {} }}", base::debug_str(message),
                       keys_text, line, column);
}

}  // namespace config
