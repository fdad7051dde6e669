#include "routing/geoip.hpp"

#include <cstring>

#include <fmt/core.h>
#include <maxminddb.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/read_file.hpp"

#ifdef _WIN32
#error "the private copy of the GeoIP database has no Windows implementation yet"
#else
#include <cerrno>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace routing {

struct GeoipDatabase::Reader {
    MMDB_s mmdb{};
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { MMDB_close(&mmdb); }
};

namespace {

constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";
constexpr std::size_t kMetadataMaxSize = 128 * 1024;

std::string reader_error_text(int status) {
    std::string_view kind;
    switch (status) {
        case MMDB_FILE_OPEN_ERROR:
        case MMDB_IO_ERROR:
        case MMDB_OUT_OF_MEMORY_ERROR: kind = "IoError: "; break;
        case MMDB_CORRUPT_SEARCH_TREE_ERROR:
        case MMDB_INVALID_METADATA_ERROR:
        case MMDB_UNKNOWN_DATABASE_FORMAT_ERROR:
        case MMDB_INVALID_DATA_ERROR:
        case MMDB_INVALID_NODE_NUMBER_ERROR: kind = "InvalidDatabaseError: "; break;
        default: kind = "DecodingError: "; break;
    }
    return std::string(kind) + MMDB_strerror(status);
}

// libmaxminddb maps the file it opens, and a mapped file that shrinks kills the process
// with SIGBUS on the next lookup. The reader therefore opens an anonymous in-memory file
// holding our copy of the bytes; nobody else can reach it, and it lives as long as the
// reader's mapping.
std::expected<std::shared_ptr<GeoipDatabase::Reader>, std::string> open_private_copy(std::string_view bytes) {
    const int fd = ::memfd_create("tavo-geoip", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected("IoError: " + base::IoError::from_os(errno).display());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected("IoError: " + base::IoError::from_os(err).display());
        }
        done += static_cast<std::size_t>(n);
    }
    auto reader = std::make_shared<GeoipDatabase::Reader>();
    const std::string proc_path = fmt::format("/proc/self/fd/{}", fd);
    const int status = MMDB_open(proc_path.c_str(), MMDB_MODE_MMAP, &reader->mmdb);
    ::close(fd);  // the mapping keeps the file alive
    if (status != MMDB_SUCCESS) {
        // MMDB_open cleans up after itself on failure; the destructor must not close again.
        reader->mmdb = MMDB_s{};
        return std::unexpected(reader_error_text(status));
    }
    return reader;
}

}  // namespace

std::optional<std::size_t> find_metadata_marker(std::string_view bytes) {
    const std::size_t window = std::min(bytes.size(), kMetadataMaxSize);
    const std::size_t pos = bytes.substr(bytes.size() - window).rfind(kMetadataMarker);
    if (pos == std::string_view::npos) return std::nullopt;
    return bytes.size() - window + pos;
}

std::expected<GeoipDatabase, std::string> open_geoip_database(std::string_view path) {
    auto bytes = platform::read_whole_file(path, kMaxGeoipFileBytes);
    if (!bytes) return std::unexpected("IoError: " + bytes.error().display());
    if (!find_metadata_marker(*bytes)) {
        return std::unexpected(std::string("InvalidDatabaseError: Could not find MaxMind DB metadata in file."));
    }
    auto reader = open_private_copy(*bytes);
    if (!reader) return std::unexpected(reader.error());
    return GeoipDatabase(std::string(path), std::move(*reader));
}

std::optional<std::string> GeoipDatabase::country(const base::IpAddr& ip) const {
    sockaddr_storage storage{};
    if (ip.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, ip.v4().octets.data(), 4);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, ip.v6().octets.data(), 16);
    }
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&reader_->mmdb, reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    std::string code(data.utf8_string, data.data_size);
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return code;
}

}  // namespace routing
