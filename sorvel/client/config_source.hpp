#pragma once
// Reading the configuration file: the whole file, once, as UTF-8 text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace client {

// Largest configuration file read: far beyond any real one, so that a device, a FIFO or a
// wrong path to a huge file ends the run at once with an error instead of filling memory.
inline constexpr std::uint64_t kMaxConfigFileBytes = 64ull * 1024 * 1024;

// A configuration file that could not be read: the path as given, in front of the I/O
// error, so that a wrong working directory or a mistyped --config shows which file was
// meant. Display "config: failed to read `PATH`: " and the I/O error's text; the debug
// form has the I/O error's debug form there instead.
struct ConfigFileError {
    std::string path;
    base::IoError io;
    std::string display() const;
    std::string debug() const;
};

// The file's text, or the I/O error of opening or reading it with the path. Only a
// regular file of at most kMaxConfigFileBytes is read (see platform::read_whole_file).
// Bytes that are not UTF-8 give InvalidData "stream did not contain valid UTF-8".
std::expected<std::string, ConfigFileError> read_config_text(std::string_view path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off
// sequence at the end.
using base::is_valid_utf8;

}  // namespace client
