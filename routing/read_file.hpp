#pragma once
// Reading a whole data file into memory at start-up.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace routing {

// The whole file, or the operating system's error for opening or reading it. Only a
// regular file is read: a directory gives the system's "Is a directory" error, anything
// else that is not a regular file (a device such as /dev/zero, a FIFO, a socket) gives
// InvalidInput "not a regular file" without a byte being read or a writer being waited
// for. A file larger than `max_bytes` (by its size, or by what a read finds should it
// grow meanwhile) gives InvalidData "file is larger than the limit of N bytes" (N in
// MiB when it is whole MiB), and nothing beyond the limit is read.
std::expected<std::string, base::IoError> read_whole_file(std::string_view path, std::uint64_t max_bytes);

// "64 MiB", or a byte count when the limit is not whole MiB.
std::string size_limit_text(std::uint64_t max_bytes);

}  // namespace routing
