#include "routing/geoip.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <maxminddb.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/read_file.hpp"

#ifdef _WIN32
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
// Last: windows.h defines min and max as macros (std::min<T>( is not expanded).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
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

#ifdef _WIN32
std::string win_error_text(DWORD err) { return "IoError: " + base::IoError::from_os(static_cast<int>(err)).display(); }

std::string utf8_of(const std::wstring& wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int n = static_cast<int>(wide.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), bytes, nullptr, nullptr);
    return out;
}

// The folder of our copies: inside the user's own temporary folder, which only that user
// (and administrators) can read or write.
std::expected<std::wstring, std::string> copy_folder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return std::unexpected(win_error_text(::GetLastError()));
    std::wstring dir(temp, n);
    dir += L"tavo-geoip";
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return std::unexpected(win_error_text(::GetLastError()));
    return dir;
}

// Copies left by earlier runs (the process never cleans up at exit): every copy a living
// process still maps refuses deletion, so only abandoned ones go.
void remove_stale_copies(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = dir + L"\\geoip-*.mmdb";
    HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        ::DeleteFileW((dir + L"\\" + found.cFileName).c_str());
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    void reset() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// libmaxminddb maps the file it opens, and its Windows open shares the file for reading
// only: neither the configured file (others may rewrite or delete it while we run) nor a
// delete-on-close file will do. The reader therefore opens a file of our own holding our
// copy of the bytes. Until the reader has it mapped, a read handle without delete sharing
// keeps another instance's clean-up from removing it; once mapped, the system refuses
// deletion by itself.
std::expected<std::shared_ptr<GeoipDatabase::Reader>, std::string> open_private_copy(std::string_view bytes) {
    auto dir = copy_folder();
    if (!dir) return std::unexpected(dir.error());
    static std::once_flag cleaned;
    std::call_once(cleaned, [&] { remove_stale_copies(*dir); });

    static std::atomic<unsigned> counter{0};
    std::wstring path;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
        path = *dir + L"\\geoip-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(counter.fetch_add(1)) + L".mmdb";
        created = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (created == INVALID_HANDLE_VALUE) return std::unexpected(win_error_text(::GetLastError()));
    {
        Handle file(created);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
                const DWORD err = ::GetLastError();
                file.reset();
                ::DeleteFileW(path.c_str());
                return std::unexpected(win_error_text(err));
            }
            done += written;
        }
    }
    Handle guard(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (guard.get() == INVALID_HANDLE_VALUE) return std::unexpected(win_error_text(::GetLastError()));
    auto reader = std::make_shared<GeoipDatabase::Reader>();
    const int status = MMDB_open(utf8_of(path).c_str(), MMDB_MODE_MMAP, &reader->mmdb);
    if (status != MMDB_SUCCESS) {
        // MMDB_open cleans up after itself on failure; the destructor must not close again.
        reader->mmdb = MMDB_s{};
        guard.reset();
        ::DeleteFileW(path.c_str());
        return std::unexpected(reader_error_text(status));
    }
    return reader;
}
#else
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

#endif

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
