#pragma once
// The GeoIP database: a MaxMind DB file of GeoIP2 Country records, read whole at
// start-up, that maps an address to its country's ISO code.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.hpp"

namespace routing {

class GeoipDatabase {
public:
    struct Reader;  // the MaxMind DB reader; defined where it is opened

    // The country's ISO code in upper case, or none when the address is not in the
    // database, its record has no country code, or the reader reports an error.
    std::optional<std::string> country(const base::IpAddr& ip) const;

    const std::string& path() const { return path_; }

private:
    friend std::expected<GeoipDatabase, std::string> open_geoip_database(std::string_view path);
    GeoipDatabase(std::string path, std::shared_ptr<const Reader> reader)
        : path_(std::move(path)), reader_(std::move(reader)) {}

    std::string path_;
    std::shared_ptr<const Reader> reader_;  // read-only; lookups from many threads
};

// Largest database read: several times the size of a full city-level database.
inline constexpr std::uint64_t kMaxGeoipFileBytes = 512ull * 1024 * 1024;

// Reads the whole file (a regular file of at most kMaxGeoipFileBytes) and opens a reader over a private in-memory copy of its bytes,
// so that the file can change or vanish afterwards without touching the reader. Fails
// with "IoError: {}" (the system's text) when the file cannot be read, with
// "InvalidDatabaseError: Could not find MaxMind DB metadata in file." when the bytes hold
// no metadata marker, or with the reader's own text prefixed by its error kind.
std::expected<GeoipDatabase, std::string> open_geoip_database(std::string_view path);

// Where the metadata marker starts: its last occurrence within the final 128 KiB, the
// most the format allows for the metadata section.
std::optional<std::size_t> find_metadata_marker(std::string_view bytes);

}  // namespace routing
