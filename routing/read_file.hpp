#pragma once
// Reading a whole data file into memory at start-up.

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace routing {

// The whole file, or the operating system's error for opening or reading it.
std::expected<std::string, base::IoError> read_whole_file(std::string_view path);

}  // namespace routing
