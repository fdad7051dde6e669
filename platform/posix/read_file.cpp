// The whole-file reader over open(2), fstat(2) and read(2).

#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/unique_fd.hpp"

namespace platform {

using base::IoError;
using Fd = posix::UniqueFd;

std::expected<std::string, IoError> read_whole_file(std::string_view path, std::uint64_t max_bytes) {
    const std::string p(path);
    // Non-blocking so that opening a FIFO does not wait for a writer; the flag does not
    // change how a regular file is read.
    const Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(IoError::from_os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_os(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file"));
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(file_too_large(max_bytes));

    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        // One byte past the limit is enough to know the file outgrew it.
        const std::uint64_t room = max_bytes - std::min<std::uint64_t>(out.size(), max_bytes) + 1;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) return std::unexpected(file_too_large(max_bytes));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return std::unexpected(IoError::from_os(errno));
        }
    }
    return out;
}

}  // namespace platform
