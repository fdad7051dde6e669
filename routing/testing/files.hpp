#pragma once
// Test helpers for the routing data files.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace routing::testing {

using TempDir = tavo_test::TempDir;

// A file of `size` bytes made of one hole: it takes no disk space, so size limits far
// above what a test can write are cheap to reach.
inline std::string sparse_file(const TempDir& dir, const std::string& name, std::uint64_t size) {
    const std::string path = dir.write(name, "");
    std::filesystem::resize_file(path, size);
    return path;
}

// A FIFO that nobody writes to: a reader that opens it blocking waits for ever.
inline std::string fifo_file(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    return path;
}

}  // namespace routing::testing
