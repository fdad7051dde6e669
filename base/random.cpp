/*
 * Fills buffers with random bytes, either from an installed override or from the operating system.
 * Every draw goes through random_fill, and the integer helpers are built on it, so one override
 * controls them all. The override lives in a single shared slot guarded by a mutex. Without one,
 * the request is cut into pieces and each piece tries the platform's generators in order.
 */
#include "base/random.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/check.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#include <ntsecapi.h>
#else
#include <sys/random.h>
#endif

namespace base {
namespace {

#if defined(_WIN32)
bool bcrypt_random(std::span<std::uint8_t> out) {
    // The call returns an NTSTATUS, whose non-negative values mean success.
    return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

// The older generator of advapi32, for systems where the CNG provider cannot be loaded.
bool rtl_random(std::span<std::uint8_t> out) {
    return RtlGenRandom(out.data(), static_cast<ULONG>(out.size())) != FALSE;
}

// Order is preference: a later entry runs only after the earlier ones have failed.
constexpr detail::OsGenerator kOsGenerators[] = {bcrypt_random, rtl_random};
#else
bool getrandom_all(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        // A signal may interrupt the call before it delivers anything, so that case is retried; a
        // short count just continues from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr detail::OsGenerator kOsGenerators[] = {getrandom_all};
#endif

// Callers draw at most a few kilobytes; larger requests go in pieces the APIs' 32-bit
// lengths can hold.
void os_random(std::span<std::uint8_t> out) {
    // 1 GiB fits a 32-bit length. A request of 2.5 GiB becomes pieces of 1, 1 and 0.5 GiB.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    for (std::size_t at = 0; at < out.size(); at += kPiece)
        detail::fill_from_generators(out.subspan(at, std::min(kPiece, out.size() - at)), kOsGenerators);
}

std::mutex g_mutex;
// The slot is built on first use, so it is ready even for callers that run during static
// initialisation. Hold g_mutex while touching it.
RandomSource& source() {
    static RandomSource s;
    return s;
}

}  // namespace

void detail::fill_from_generators(std::span<std::uint8_t> out, std::span<const OsGenerator> generators) {
    for (OsGenerator generate : generators) {
        if (generate(out)) return;
    }
    TAVO_CHECK(false, "the operating system's random generator failed");
}

void random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // The source is copied under the lock and called after its release, so a slow source does not
    // block other threads. Since each draw runs a fresh copy, state captured by value starts over
    // each time; a source that must advance has to refer to state held elsewhere.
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
    // The first byte drawn ends up highest.
    for (auto x : b) v = (v << 8) | x;
    return v;
}
// Keeps the low half, that is the last four of the eight bytes drawn; fixed test bytes must allow
// for eight per call.
std::uint32_t random_u32() { return static_cast<std::uint32_t>(random_u64()); }
std::uint16_t random_u16() { return static_cast<std::uint16_t>(random_u64()); }

// Overrides nest by each keeping the one it replaced, so they must be destroyed in reverse order
// of creation.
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
