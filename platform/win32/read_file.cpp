// The whole-file reader over CreateFileW, GetFileSizeEx and ReadFile.

#include "platform/read_file.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

// Last: windows.h defines min and max as macros (std::min<T>( is not expanded).
#include <windows.h>

namespace platform {

using base::IoError;

namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(::GetLastError())); }

// ERROR_DIRECTORY_NOT_SUPPORTED, "An operation is not supported on a directory." (not in
// every SDK's headers).
constexpr int kErrorDirectoryNotSupported = 336;

// An open file handle, closed when it goes.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// The UTF-8 path in UTF-16 for the wide API. Bytes that are not UTF-8 are the system's
// own "No mapping for the Unicode character" error rather than a lossy name.
std::expected<std::wstring, IoError> wide_path(std::string_view path) {
    if (path.empty()) return std::wstring{};
    if (path.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(IoError::from_os(ERROR_FILENAME_EXCED_RANGE));
    const int bytes = static_cast<int>(path.size());
    const int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), bytes, nullptr, 0);
    if (chars <= 0) return std::unexpected(last_error());
    std::wstring wide(static_cast<std::size_t>(chars), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), bytes, wide.data(), chars) != chars)
        return std::unexpected(last_error());
    return wide;
}

}  // namespace

std::expected<std::string, IoError> read_whole_file(std::string_view path, std::uint64_t max_bytes) {
    const auto wide = wide_path(path);
    if (!wide) return std::unexpected(wide.error());
    // Others may keep reading, writing, renaming or deleting the file while it is read,
    // as they may on POSIX: a replaced file is read whole at the next start or connect.
    // A directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS.
    const FileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A directory refuses the open as "Access is denied", which sends the user
        // looking at permissions; say what the path is instead, as Linux's EISDIR does.
        if (err == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(wide->c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return std::unexpected(IoError::from_os(kErrorDirectoryNotSupported));
        }
        return std::unexpected(IoError::from_os(static_cast<int>(err)));
    }
    // A console or device (NUL, COM1), a pipe or a socket is not read.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return std::unexpected(IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file"));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
    if (size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) > max_bytes)
        return std::unexpected(file_too_large(max_bytes));

    std::string out;
    if (size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[64 * 1024];
    for (;;) {
        // One byte past the limit is enough to know the file outgrew it.
        const std::uint64_t room = max_bytes - std::min<std::uint64_t>(out.size(), max_bytes) + 1;
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buf, room));
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, want, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF) break;
            return std::unexpected(IoError::from_os(static_cast<int>(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::unexpected(file_too_large(max_bytes));
    }
    return out;
}

}  // namespace platform
