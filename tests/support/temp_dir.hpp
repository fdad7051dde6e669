#pragma once
// A scratch directory for a test that removes itself with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#ifdef _WIN32
#include <random>
#endif
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace tavo_test {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp: a random name, taken only when the directory is newly created.
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto p = std::filesystem::temp_directory_path() / ("tavo-test-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) path_ = p.string();
        }
        if (path_.empty()) ADD_FAILURE() << "cannot create a temporary directory";
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "tavo-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
#endif
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }

    // The full path of `name` inside the directory.
    std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

    // Writes `content` to `name` (subdirectories created) and returns the full path.
    std::string write(const std::string& name, std::string_view content) const {
        const auto p = std::filesystem::path(path_) / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return p.string();
    }

private:
    std::string path_;
};

}  // namespace tavo_test
