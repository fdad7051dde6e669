#include "sorvel/client/config_source.hpp"

#include "platform/read_file.hpp"

namespace client {

std::expected<std::string, base::IoError> read_config_text(std::string_view path) {
    auto bytes = platform::read_whole_file(path, kMaxConfigFileBytes);
    if (!bytes) return std::unexpected(bytes.error());
    if (!is_valid_utf8(*bytes))
        return std::unexpected(
            base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

}  // namespace client
