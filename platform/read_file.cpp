// The parts of the whole-file reader that both systems share: the limit's text and error.

#include "platform/read_file.hpp"

#include <fmt/format.h>

namespace platform {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

std::string size_limit_text(std::uint64_t max_bytes) {
    if (max_bytes >= kMiB && max_bytes % kMiB == 0) return fmt::format("{} MiB", max_bytes / kMiB);
    return fmt::format("{} bytes", max_bytes);
}

base::IoError file_too_large(std::uint64_t max_bytes) {
    return base::IoError::custom(base::IoErrorKind::InvalidData,
                                 "file is larger than the limit of " + size_limit_text(max_bytes));
}

}  // namespace platform
