#pragma once
// Random bytes from the operating system's generator, behind a seam that tests can
// replace with fixed bytes. A failing OS generator is a broken invariant: it aborts.

#include <cstdint>
#include <functional>
#include <span>

namespace base {

void random_fill(std::span<std::uint8_t> out);
std::uint64_t random_u64();
std::uint32_t random_u32();
std::uint16_t random_u16();

namespace detail {
// One of the operating system's generators: true when it filled all of `out`.
using OsGenerator = bool (*)(std::span<std::uint8_t> out);
// Fills `out` from the first generator that succeeds; when none does, aborts.
void fill_from_generators(std::span<std::uint8_t> out, std::span<const OsGenerator> generators);
}  // namespace detail

using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Replaces the generator for the lifetime of the object (tests only; install it before
// threads that draw random bytes start).
class ScopedRandomOverride {
public:
    explicit ScopedRandomOverride(RandomSource source);
    ~ScopedRandomOverride();
    ScopedRandomOverride(const ScopedRandomOverride&) = delete;
    ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

private:
    RandomSource previous_;
};

}  // namespace base
