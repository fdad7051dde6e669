/*
 * Reads the configuration file whole, checks that it is UTF-8 and hands the text to the caller.
 * Either failure carries the path, so both print in the same form.
 */
#include "sorvel/client/config_source.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/read_file.hpp"

namespace client {

std::string ConfigFileError::display() const {
    return fmt::format("config: failed to read `{}`: {}", path, io.display());
}

std::string ConfigFileError::debug() const {
    return fmt::format("config: failed to read `{}`: {}", path, io.debug());
}

std::expected<std::string, ConfigFileError> read_config_text(std::string_view path) {
    auto bytes = platform::read_whole_file(path, kMaxConfigFileBytes);
    // The error outlives this call, so it needs its own copy of the viewed path.
    if (!bytes) return std::unexpected(ConfigFileError{std::string(path), std::move(bytes.error())});
    if (!is_valid_utf8(*bytes)) {
        return std::unexpected(ConfigFileError{
            std::string(path),
            base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")});
    }
    return std::move(*bytes);
}

}  // namespace client
