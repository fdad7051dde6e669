#include "routing/geoip.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "routing/testing/files.hpp"

namespace routing {
namespace {

using testing::TempDir;
using testing::fifo_file;
using testing::sparse_file;

const std::string kFixture = TAVO_ROUTING_TESTDATA "/geoip-country.mmdb";

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<std::string> country_of(const GeoipDatabase& db, std::string_view ip) {
    return db.country(*base::parse_ip(ip));
}

// The country code mmdblookup prints for the address, as written in the file; none when
// it finds no entry or no code.
std::optional<std::string> mmdblookup_country(const std::string& file, const std::string& ip) {
    const std::string cmd = std::string(TAVO_MMDBLOOKUP) + " --file '" + file + "' --ip '" + ip +
                            "' country iso_code 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    const auto open = out.find('"');
    if (open == std::string::npos) return std::nullopt;
    const auto close = out.find('"', open + 1);
    return out.substr(open + 1, close - open - 1);
}

struct Lookup {
    const char* ip;
    const char* country;  // null: none
};
const Lookup kLookups[] = {
    {"192.0.2.7", "NL"},
    {"198.51.100.1", "JP"},
    {"203.0.113.5", "SE"},          // written "se" in the file
    {"203.0.113.200", nullptr},     // record without a country
    {"2001:db8:1::1", "FR"},
    {"2001:db8:2::1", nullptr},     // country without a code
    {"10.0.0.1", nullptr},          // not in the database
    {"2001:db9::1", nullptr},
    {"::ffff:198.51.100.1", "JP"},  // the database maps IPv4-mapped addresses to IPv4
};

TEST(GeoipDatabase, CountryLookupsAgreeWithMmdblookup) {
    ASSERT_TRUE(std::filesystem::exists(TAVO_MMDBLOOKUP)) << "mmdblookup (Debian mmdb-bin) is needed";
    auto db = open_geoip_database(kFixture);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(db->path(), kFixture);
    for (const auto& l : kLookups) {
        SCOPED_TRACE(l.ip);
        const auto ours = country_of(*db, l.ip);
        EXPECT_EQ(ours, l.country ? std::optional<std::string>(l.country) : std::nullopt);
        auto reference = mmdblookup_country(kFixture, l.ip);
        if (reference) {
            for (char& c : *reference) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(ours, reference);
    }
}

// The reader works on a private copy: a database file rewritten or cut short after the
// start must not change the answers, nor crash the process (libmaxminddb maps the file it
// opens, and a mapped file that shrinks raises SIGBUS).
TEST(GeoipDatabase, FileChangedAfterLoadingIsNotReadAgain) {
    TempDir dir;
    const std::string path = dir.write("country.mmdb", read_bytes(kFixture));
    auto db = open_geoip_database(path);
    ASSERT_TRUE(db.has_value()) << db.error();

    std::filesystem::resize_file(path, 0);
    for (const auto& l : kLookups) {
        EXPECT_EQ(country_of(*db, l.ip), l.country ? std::optional<std::string>(l.country) : std::nullopt) << l.ip;
    }
    dir.write("country.mmdb", std::string(4096, '\x5a'));
    std::filesystem::remove(path);
    EXPECT_EQ(country_of(*db, "192.0.2.7"), "NL");

    // Copies share one reader, which outlives the original.
    std::optional<GeoipDatabase> copy = *db;
    db = std::unexpected(std::string("gone"));
    EXPECT_EQ(country_of(*copy, "2001:db8:1::1"), "FR");
}

TEST(GeoipDatabase, OpenFailures) {
    TempDir dir;
    const std::string fixture = read_bytes(kFixture);
    const auto marker = find_metadata_marker(fixture);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(fixture.substr(*marker, 14), "\xAB\xCD\xEFMaxMind.com");

    const std::string no_metadata = "InvalidDatabaseError: Could not find MaxMind DB metadata in file.";
    struct Case {
        const char* name;
        std::string path;
        std::string error;  // ends in ": " when only the prefix is fixed
    };
    const Case cases[] = {
        {"missing file", dir.file("none.mmdb"), "IoError: No such file or directory (os error 2)"},
        {"a directory", dir.file(""), "IoError: Is a directory (os error 21)"},
        {"a device", "/dev/zero", "IoError: not a regular file"},
        {"a FIFO", fifo_file(dir, "fifo.mmdb"), "IoError: not a regular file"},
        {"over the size limit", sparse_file(dir, "huge.mmdb", kMaxGeoipFileBytes + 1),
         "IoError: file is larger than the limit of 512 MiB"},
        {"text file", dir.write("text.mmdb", "this is not a database\n"), no_metadata},
        {"empty file", dir.write("empty.mmdb", ""), no_metadata},
        {"marker too far from the end", dir.write("far.mmdb", fixture + std::string(128 * 1024, '\0')), no_metadata},
        {"marker with broken metadata", dir.write("broken.mmdb", std::string(64, '\0') + "\xAB\xCD\xEFMaxMind.com\x01"),
         "InvalidDatabaseError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = open_geoip_database(c.path);
        ASSERT_FALSE(db.has_value());
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(db.error().starts_with(c.error)) << db.error();
            EXPECT_GT(db.error().size(), c.error.size());
        } else {
            EXPECT_EQ(db.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace routing
