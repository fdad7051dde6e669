#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <charconv>
#include <optional>
#include <string>

#include "platform/read_file.hpp"

namespace platform {

namespace {

// The most descriptors the kernel lets any process have (Linux's fs.nr_open); none where
// it cannot be read.
std::optional<rlim_t> kernel_ceiling() {
    auto text = read_whole_file("/proc/sys/fs/nr_open", 64);
    if (!text) return std::nullopt;
    unsigned long long n = 0;
    const char* begin = text->data();
    const auto [end, ec] = std::from_chars(begin, begin + text->size(), n);
    if (ec != std::errc{} || n == 0) return std::nullopt;
    return static_cast<rlim_t>(n);
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur != RLIM_INFINITY && (lim.rlim_max == RLIM_INFINITY || lim.rlim_cur < lim.rlim_max)) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && lim.rlim_max == RLIM_INFINITY) {
            // An unlimited hard limit cannot be the soft one where the kernel has a ceiling.
            if (const auto ceiling = kernel_ceiling(); ceiling && *ceiling > lim.rlim_cur) {
                raised.rlim_cur = *ceiling;
                (void)::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
    }
    return descriptor_limit();
}

std::uint64_t descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace platform
