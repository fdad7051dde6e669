// The GeoIP reader's private copy on Windows: a file of our own in the user's temporary
// folder, since the reader maps the file it opens and shares it for reading only.

#include "routing/geoip.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <windows.h>

#include "tests/support/temp_dir.hpp"

namespace routing {
namespace {

namespace fs = std::filesystem;

const std::string kFixture = TAVO_ROUTING_TESTDATA "/geoip-country.mmdb";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A copy that a still running instance holds: open without delete sharing, as the reader's
// mapping keeps it.
HANDLE hold_open(const fs::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

TEST(GeoipPrivateCopy, LookupsOutliveTheOriginalAndStaleCopiesGo) {
    const std::string fixture = read_bytes(kFixture);
    ASSERT_FALSE(fixture.empty());

    // Left by an earlier run that ended without cleaning up, and held by a living one.
    const fs::path copies = fs::temp_directory_path() / "tavo-geoip";
    fs::create_directories(copies);
    const fs::path stale = copies / "geoip-4000000000-0.mmdb";
    const fs::path held = copies / "geoip-4000000001-0.mmdb";
    write_bytes(stale, fixture);
    write_bytes(held, fixture);
    const HANDLE holder = hold_open(held);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    // A configured path with letters outside ASCII, in UTF-8 as the configuration gives it.
    tavo_test::TempDir dir;
    const fs::path original = fs::path(dir.path()) / fs::path(u8"g\u00e9o-\u5730\u7406.mmdb");
    write_bytes(original, fixture);
    const auto utf8 = original.u8string();
    const std::string path(utf8.begin(), utf8.end());

    auto db = open_geoip_database(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held));
    ::CloseHandle(holder);
    fs::remove(held);

    // Others may rewrite and delete the configured file while we run.
    write_bytes(original, std::string(fixture.size(), 'x'));
    fs::remove(original);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(db->country(*base::parse_ip("192.0.2.7")), "NL");
        EXPECT_EQ(db->country(*base::parse_ip("2001:db8:1::1")), "FR");
        EXPECT_EQ(db->country(*base::parse_ip("10.0.0.1")), std::nullopt);
    }

    // A second database in the same process gets a copy of its own.
    write_bytes(original, fixture);
    auto second = open_geoip_database(path);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->country(*base::parse_ip("198.51.100.1")), "JP");
    EXPECT_EQ(db->country(*base::parse_ip("198.51.100.1")), "JP");
}

TEST(GeoipPrivateCopy, ReaderErrorsLeaveNoCopyBehind) {
    tavo_test::TempDir dir;
    // The metadata marker, and nothing a reader can use.
    const std::string bad = std::string(64, '\0') + "\xAB\xCD\xEFMaxMind.com" + std::string(16, '\0');
    const std::string path = dir.write("bad.mmdb", bad);
    const fs::path copies = fs::temp_directory_path() / "tavo-geoip";
    const std::string ours = "geoip-" + std::to_string(::GetCurrentProcessId()) + "-";
    auto our_copies = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(copies, ec); !ec && it != fs::directory_iterator(); ++it)
            n += it->path().filename().string().starts_with(ours);
        return n;
    };
    // Copies of databases this process opened before stay until the next start.
    const std::size_t before = our_copies();
    for (int round = 0; round < 2; ++round) {
        const auto db = open_geoip_database(path);
        ASSERT_FALSE(db.has_value());
        // The reader's own complaint, not a file error of the copy.
        EXPECT_FALSE(db.error().starts_with("IoError: ")) << db.error();
        EXPECT_EQ(our_copies(), before);
    }
}

}  // namespace
}  // namespace routing
