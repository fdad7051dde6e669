/*
 * Loads one regular file into a string while enforcing a byte limit, and words that limit for the
 * error text. The path is opened once and the later checks run on the descriptor, so the file that
 * was checked is the file that is read. The size from fstat only rejects early and sizes the
 * buffer; the read loop applies the limit again to the bytes that really arrive.
 */
#include "routing/read_file.hpp"

#ifdef _WIN32
#error "read_whole_file has no Windows implementation yet"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/unique_fd.hpp"
#endif

#include <algorithm>

#include <fmt/format.h>

namespace routing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

using Fd = platform::posix::UniqueFd;

base::IoError too_large(std::uint64_t max_bytes) {
    return base::IoError::custom(base::IoErrorKind::InvalidData,
                                 "file is larger than the limit of " + size_limit_text(max_bytes));
}

}  // namespace

std::string size_limit_text(std::uint64_t max_bytes) {
    // 67108864 gives "64 MiB", while 1572864 (one and a half MiB) keeps its exact count, "1572864
    // bytes". The first test sends 0 to the byte form, since 0 would pass the remainder test.
    if (max_bytes >= kMiB && max_bytes % kMiB == 0) return fmt::format("{} MiB", max_bytes / kMiB);
    return fmt::format("{} bytes", max_bytes);
}

std::expected<std::string, base::IoError> read_whole_file(std::string_view path, std::uint64_t max_bytes) {
    // A string_view need not end in a NUL, which open() requires.
    const std::string p(path);
    // Non-blocking so that opening a FIFO does not wait for a writer; the flag does not
    // change how a regular file is read.
    const Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(base::IoError::from_os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::IoError::from_os(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(base::IoError::from_os(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file"));
    // st_size is signed, so the sign is tested before the cast; a negative size would otherwise
    // turn into a huge one.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(too_large(max_bytes));

    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        // One byte past the limit is enough to know the file outgrew it.
        const std::uint64_t room = max_bytes - std::min<std::uint64_t>(out.size(), max_bytes) + 1;
        // With a limit of 10 and 10 bytes held, room is 1: a read of 0 then ends a file that fits
        // exactly, and a read of 1 proves it too large.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) return std::unexpected(too_large(max_bytes));
        } else if (n == 0) {
            // Only a read of 0 ends the loop; a short read just goes round again, as does one
            // interrupted by a signal.
            break;
        } else if (errno != EINTR) {
            return std::unexpected(base::IoError::from_os(errno));
        }
    }
    return out;
}

}  // namespace routing
