#pragma once
// The error value of the configuration file reader: a message, the key path that led to
// the faulty value and its position in the file.

#include <cstdint>
#include <string>
#include <vector>

namespace config {

struct TomlError {
    std::string message;
    std::vector<std::string> keys;  // table keys from the top level down; no array indexes
    std::uint32_t line = 1;         // 1-based
    std::uint32_t column = 1;       // 1-based, in characters
    std::string source_line;        // the text of that line, for the excerpt
    std::uint32_t width = 1;        // characters to underline in the excerpt

    // TOML parse error at line 3, column 1
    //   |
    // 3 | listn = "x"
    //   | ^^^^^
    // unknown field `listn`, expected one of ...
    std::string display() const;
    // TomlError { message: "...", keys: ["dns", "listn"], line: 3, column: 1 }
    std::string debug() const;

    friend bool operator==(const TomlError&, const TomlError&) = default;
};

}  // namespace config
