#pragma once
// Reading a whole file into memory: the configuration file, rule data files and trusted
// certificates, each read at once with a size limit.
//
// Windows opens the file with CreateFileW (the UTF-8 path converted to UTF-16) and reads
// it with ReadFile; here open(2) and read(2) are used.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform {

// The whole file at the UTF-8 `path`, or the operating system's error for opening or
// reading it. Only a regular file is read: a directory gives the system's own error ("Is
// a directory" here, ERROR_DIRECTORY_NOT_SUPPORTED on Windows), anything else that is not a regular
// file (a device such as /dev/zero or NUL, a FIFO or pipe, a socket) gives InvalidInput
// "not a regular file" without a byte being read or a writer being waited for. A file
// larger than `max_bytes` (by its size, or by what a read finds should it grow
// meanwhile) gives file_too_large(max_bytes), and nothing beyond the limit is read.
std::expected<std::string, base::IoError> read_whole_file(std::string_view path, std::uint64_t max_bytes);

// InvalidData "file is larger than the limit of N bytes", N in MiB when it is whole MiB.
base::IoError file_too_large(std::uint64_t max_bytes);

// "64 MiB", or a byte count when the limit is not whole MiB.
std::string size_limit_text(std::uint64_t max_bytes);

}  // namespace platform
