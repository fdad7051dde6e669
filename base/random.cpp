#include "base/random.hpp"

#include <cerrno>
#include <mutex>

#include "base/check.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace base {
namespace {

void os_random(std::span<std::uint8_t> out) {
#if defined(_WIN32)
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    TAVO_CHECK(st >= 0, "the operating system's random generator failed");
#else
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        TAVO_CHECK(n > 0, "the operating system's random generator failed");
        done += static_cast<std::size_t>(n);
    }
#endif
}

std::mutex g_mutex;
RandomSource& source() {
    static RandomSource s;
    return s;
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    RandomSource override_copy;
    {
        std::lock_guard lock(g_mutex);
        override_copy = source();
    }
    if (override_copy)
        override_copy(out);
    else
        os_random(out);
}

std::uint64_t random_u64() {
    std::uint8_t b[8];
    random_fill(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}
std::uint32_t random_u32() { return static_cast<std::uint32_t>(random_u64()); }
std::uint16_t random_u16() { return static_cast<std::uint16_t>(random_u64()); }

ScopedRandomOverride::ScopedRandomOverride(RandomSource s) {
    std::lock_guard lock(g_mutex);
    previous_ = std::move(source());
    source() = std::move(s);
}

ScopedRandomOverride::~ScopedRandomOverride() {
    std::lock_guard lock(g_mutex);
    source() = std::move(previous_);
}

}  // namespace base
