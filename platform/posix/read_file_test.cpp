// The whole-file reader over real files, devices, FIFOs and procfs files.

#include "platform/read_file.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using tavo_test::TempDir;

// Each case overwrites the same f.bin and reads it back, so content must match byte for byte, NUL
// bytes and a missing final newline included. The limit is inclusive: ten bytes under a limit of
// 10 pass, and an empty file passes a limit of 0.
TEST(ReadWholeFile, ReadsRegularFilesUpToTheLimit) {
    TempDir dir;
    // 204,807 bytes: the reader takes at most 64 KiB at a time, so three full reads (196,608)
    // leave 8,199 bytes for a fourth.
    std::string big(200 * 1024 + 7, '\0');  // several reads' worth
    // The pattern repeats every 251 bytes, which does not divide 64 KiB, so a chunk that is lost,
    // doubled or swapped shows up as a mismatch.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"bytes with NUL and no newline", std::string("a\0b\xff", 4), 1024},
        {"exactly at the limit", "0123456789", 10},
        {"several reads", big, big.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_whole_file(dir.write("f.bin", c.content), c.limit);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, c.content);
    }
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileOfAllowedSize) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Nobody opens the write end, so a blocking open of this FIFO would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.write("huge", "");
    std::filesystem::resize_file(huge, 64ull * 1024 * 1024 + 1);  // a hole: no disk space

    struct Case {
        const char* name;
        std::string path;
        std::uint64_t limit;
        base::IoErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"missing", dir.file("none"), 1024, base::IoErrorKind::NotFound, "No such file or directory (os error 2)"},
        {"a directory", dir.path(), 1024, base::IoErrorKind::Uncategorized, "Is a directory (os error 21)"},
        {"a device", "/dev/zero", 1024, base::IoErrorKind::InvalidInput, "not a regular file"},
        // Opening it must not wait for a writer.
        {"a FIFO", fifo, 1024, base::IoErrorKind::InvalidInput, "not a regular file"},
        {"one byte over", dir.write("over", "01234567890"), 10, base::IoErrorKind::InvalidData,
         "file is larger than the limit of 10 bytes"},
        {"over by its size", huge, 64ull * 1024 * 1024, base::IoErrorKind::InvalidData,
         "file is larger than the limit of 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_whole_file(c.path, c.limit);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().display(), c.text);
    }
}

// procfs files report size 0: only what the reads find counts, against the limit too.
TEST(ReadWholeFile, FileWhoseSizeSaysNothing) {
    // With a reported size of 0 the early size check passes and nothing is reserved; the read loop
    // alone finds the content.
    const auto status = read_whole_file("/proc/self/status", 1024 * 1024);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_TRUE(status->starts_with("Name:")) << *status;

    // Here only the check after each read can refuse: the reader asks for at most 17 bytes, and
    // the 17th breaks the limit.
    const auto small = read_whole_file("/proc/self/status", 16);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().display(), "file is larger than the limit of 16 bytes");
}

TEST(ReadWholeFile, LimitText) {
    // MiB is used just for whole, non-zero multiples: 1536 KiB is one and a half, so it is spelled
    // out in bytes, as is 0.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {64ull * 1024 * 1024, "64 MiB"}, {1024 * 1024, "1 MiB"},        {512ull * 1024 * 1024, "512 MiB"},
        {1024 * 1024 - 1, "1048575 bytes"}, {1536 * 1024, "1572864 bytes"}, {0, "0 bytes"},
    };
    for (const auto& [limit, text] : cases) EXPECT_EQ(size_limit_text(limit), text) << limit;
}

}  // namespace
}  // namespace platform
