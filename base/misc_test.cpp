/*
 * These tests cover small base helpers: text handling, clocks, random bytes, secret buffers and
 * environment lookups. Most of them check edges: non-ASCII input, durations too large to add,
 * times before 1970, failing generators and moved-from buffers. Replaceable sources, such as the
 * fake clock, the random override and the fake environment, make results exact; the real clock and
 * generator are checked only within loose bounds.
 */
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace base {
namespace {

TEST(Text, AsciiLowerLeavesNonAsciiAlone) {
    EXPECT_EQ(ascii_lower("GameHelper.EXE"), "gamehelper.exe");
    // The bytes c3 89 are one UTF-8 letter outside ASCII; they stay as they are while the T
    // between them is lowered.
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
    EXPECT_TRUE(ascii_iequals("Steam.EXE", "steam.exe"));
    // A matching prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(ascii_iequals("steam", "steam.exe"));
}

TEST(Text, UnicodeWhiteSpaceTrimAndFirstCharacter) {
    // U+00A0, U+2003, U+3000 and U+0085 are White_Space; U+200B (zero width space) is not.
    EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0\xe2\x80\x83 x y\t\xe3\x80\x80\xc2\x85"), "x y");
    // The zero width space stays in front, so the text comes back unchanged.
    EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
    EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
    EXPECT_EQ(first_non_whitespace("\xe2\x80\xa8\r\n {\"version\":1}"), U'{');
    EXPECT_EQ(first_non_whitespace("\xef\xbb\xbf{"), U'\xfeff');  // a byte order mark is not blank
    // Blank-only input gives the null character, the result for "nothing found".
    EXPECT_EQ(first_non_whitespace(" \t"), U'\0');
}

TEST(Clock, DeadlinesSaturateInsteadOfOverflowing) {
    const auto now = MonoClock::now();
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The largest 64-bit count of seconds cannot be held by the clock, so the sum must stop near
    // far_future(); one second of slack is allowed.
    EXPECT_LE(saturating_add(now, saturating_secs(max)), far_future() + std::chrono::seconds(1));
    EXPECT_GT(saturating_add(now, saturating_millis(max)), now + std::chrono::hours(24 * 365));
    // Ordinary durations must be added exactly, without any capping.
    EXPECT_EQ(saturating_add(now, std::chrono::seconds(5)), now + std::chrono::seconds(5));
    EXPECT_EQ(saturating_add(MonoTime::max(), std::chrono::seconds(1)) <= far_future() + std::chrono::seconds(1),
              true);
    FakeClock fake;
    const auto t0 = fake.now();
    fake.advance(std::chrono::seconds(10));
    // Exact equality is possible because the fake time moves by the advanced amount and not with
    // real time.
    EXPECT_EQ(fake.now() - t0, std::chrono::seconds(10));
}

TEST(WallClock, FiletimeReadingsConvertFromTheirEpoch) {
    using std::chrono::system_clock;
    struct Case {
        std::uint64_t ticks;
        system_clock::duration since_1970;
    };
    // Ticks are 100 ns long and count from 1601, and the first row is the 1970 epoch.
    // 1,700,000,000 seconds are 17,000,000,000,000,000 ticks; the last row lies 10,000,000 ticks
    // before the epoch, so the result must be able to go negative. The one-tick row is cast
    // because the standard clock may count in coarser units.
    const Case cases[] = {
        {116'444'736'000'000'000, system_clock::duration::zero()},
        {116'444'736'000'000'001, std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(100))},
        {116'444'736'000'000'000 + 17'000'000'000'000'000, std::chrono::seconds(1'700'000'000)},
        {116'444'735'990'000'000, std::chrono::seconds(-1)},
    };
    for (const auto& c : cases) EXPECT_EQ(wall_from_filetime(c.ticks).time_since_epoch(), c.since_1970) << c.ticks;
    // The reading the program uses agrees with the standard clock.
    const auto diff = wall_now() - system_clock::now();
    // The two clocks are read one after the other, so they can differ slightly.
    EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(2));
}

TEST(Random, OverrideGivesFixedBytesThenRestores) {
    {
        // The override lasts until the end of this block; the bytes drawn after it must come from
        // the system again.
        ScopedRandomOverride fixed([](std::span<std::uint8_t> out) { std::memset(out.data(), 0xab, out.size()); });
        std::uint8_t b[4];
        random_fill(b);
        EXPECT_EQ(b[0], 0xab);
        EXPECT_EQ(b[3], 0xab);
        // Both bytes are equal, so the expected value does not depend on byte order.
        EXPECT_EQ(random_u16(), 0xabab);
    }
    // Back on the OS generator: 32 bytes of 0xab would be a broken generator.
    std::uint8_t b[32];
    random_fill(b);
    int same = 0;
    for (auto x : b) same += x == 0xab;
    EXPECT_LT(same, 32);
}

// A generator reports failure by returning false and success by returning true after filling the
// span.
bool generator_fails(std::span<std::uint8_t>) { return false; }
bool generator_fills_1(std::span<std::uint8_t> out) {
    std::memset(out.data(), 1, out.size());
    return true;
}
// Fills with a different value, so the test can tell which generator ran.
bool generator_fills_2(std::span<std::uint8_t> out) {
    std::memset(out.data(), 2, out.size());
    return true;
}

// The first generator that works fills the bytes: a failed preferred generator falls
// back to the next one rather than aborting.
TEST(Random, OsGeneratorsAreTriedInOrder) {
    using detail::OsGenerator;
    struct Case {
        std::vector<OsGenerator> generators;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{generator_fills_1, generator_fills_2}, 1},
        {{generator_fails, generator_fills_2}, 2},
        {{generator_fails, generator_fails, generator_fills_1}, 1},
    };
    for (const auto& c : cases) {
        // Starts at zero, which no case expects, so a byte left unfilled is noticed.
        std::uint8_t b[8] = {};
        detail::fill_from_generators(b, c.generators);
        for (auto x : b) EXPECT_EQ(x, c.expected);
    }
    const OsGenerator none_works[] = {generator_fails, generator_fails};
    std::uint8_t b[8];
    // With every generator failing, the process must end rather than hand out unfilled bytes; the
    // death test runs the call in a child process and matches its error output.
    EXPECT_DEATH(detail::fill_from_generators(b, none_works), "random generator failed");
}

TEST(Secret, MoveLeavesSourceEmptyAndCopiesAreIndependent) {
    SecretBytes a{1, 2, 3};
    SecretBytes b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(b.size(), 3u);
    SecretBytes c = b;
    // Changing the copy must not reach b, which would happen if they shared storage.
    c[0] = 9;
    EXPECT_EQ(b[0], 1);
    // Growing from 3 to 40 bytes keeps the old contents and fills the new bytes with zero.
    b.resize(40);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[39], 0);
    b.clear();
    EXPECT_TRUE(b.empty());
}

TEST(EnvSeam, FakeEnvDistinguishesUnsetFromEmpty) {
    FakeEnv env;
    EXPECT_FALSE(env.get("TAVO_VERBOSE_ROUTES").has_value());
    env.set("TAVO_VERBOSE_ROUTES", "");
    // Comparing with a filled optional shows that a variable set to nothing still counts as set.
    EXPECT_EQ(env.get("TAVO_VERBOSE_ROUTES"), std::optional<std::string>(""));
    env.unset("TAVO_VERBOSE_ROUTES");
    EXPECT_FALSE(env.get("TAVO_VERBOSE_ROUTES").has_value());
}

}  // namespace
}  // namespace base
