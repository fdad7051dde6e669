// The whole-file reader over CreateFileW: UTF-8 paths, and files others hold open.

#include "platform/read_file.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <windows.h>

#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string utf8_of(const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

TEST(ReadWholeFileWindows, Utf8PathsAndFilesOthersHoldOpen) {
    tavo_test::TempDir dir;
    const fs::path file = fs::path(dir.path()) / fs::path(u8"r\u00e8gles-\u0434\u0430\u043d\u043d\u044b\u0435-\u6570\u636e.txt");
    {
        std::ofstream out(file, std::ios::binary);
        out << "line one\r\nline two";
    }
    // A writer that keeps the file open does not stop the read.
    const HANDLE writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const auto got = read_whole_file(utf8_of(file), 1024);
    ::CloseHandle(writer);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, "line one\r\nline two");

    // Deleting it right after the read works: the reader shares deletion and closes.
    EXPECT_TRUE(fs::remove(file));
}

TEST(ReadWholeFileWindows, Refusals) {
    tavo_test::TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t limit;
        base::IoErrorKind kind;
    };
    const Case cases[] = {
        {"missing", utf8_of(fs::path(dir.path()) / "none"), 1024, base::IoErrorKind::NotFound},
        {"not UTF-8", dir.path() + "\\bad-\xff.txt", 1024, base::IoErrorKind::Uncategorized},
        {"a device", "NUL", 1024, base::IoErrorKind::InvalidInput},
        {"over the limit", dir.write("over", "01234567890"), 10, base::IoErrorKind::InvalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_whole_file(c.path, c.limit);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
    }
}

TEST(ReadWholeFileWindows, ADirectoryIsNamedAsOneNotAsAccessDenied) {
    tavo_test::TempDir dir;
    const auto got = read_whole_file(dir.path(), 1024);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().os_code(), 336);
    // The system's text for it, not a bare number.
    EXPECT_NE(got.error().message().find("directory"), std::string::npos) << got.error().display();
}

}  // namespace
}  // namespace platform
