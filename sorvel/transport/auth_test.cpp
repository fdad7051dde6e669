/*
 * Checks the auth record byte by byte. A zero mask leaves the plain layout visible, a patterned
 * mask shows the XOR, and the build test brackets the stamped time between two clock reads.
 */
#include "sorvel/transport/auth.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace sorvel::transport {
namespace {

const crypto::Uuid kUser = *crypto::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

TEST(AuthRecord, LayoutUnderAZeroMask) {
    const std::array<std::uint8_t, kAuthMaskLen> zero{};
    const AuthRecord rec = mask_auth_record(kUser, 1700000000, zero);
    // 1700000000 is 0x6553f100, so the eight timestamp bytes from index 17 are 00 f1 53 65 and
    // four zeros; the last byte is the padding length.
    const AuthRecord want{0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                          0xdd, 0xee, 0xff, 0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(rec, want);
}

TEST(AuthRecord, EveryByteIsXoredWithItsMaskByteAndTheTailOfTheMaskIsUnused) {
    std::array<std::uint8_t, kAuthMaskLen> mask{};
    // Mask byte i is 0xa0 + i, so no two are equal and an XOR with the wrong index would show.
    std::iota(mask.begin(), mask.end(), std::uint8_t{0xa0});
    const std::array<std::uint8_t, kAuthMaskLen> zero{};
    const AuthRecord plain = mask_auth_record(kUser, 0x0102030405060708, zero);
    const AuthRecord masked = mask_auth_record(kUser, 0x0102030405060708, mask);
    for (std::size_t i = 0; i < kAuthRecordLen; ++i) EXPECT_EQ(masked[i], plain[i] ^ mask[i]) << i;
    EXPECT_EQ(masked[25], mask[25]);
    EXPECT_EQ(plain[17], 0x08);  // little-endian timestamp
    EXPECT_EQ(plain[24], 0x01);

    auto other_tail = mask;
    // Flips mask bytes 26 to 31, which lie past the record's end.
    for (std::size_t i = 26; i < kAuthMaskLen; ++i) other_tail[i] ^= 0xff;
    EXPECT_EQ(mask_auth_record(kUser, 0x0102030405060708, other_tail), masked);
}

TEST(AuthRecord, TimestampIsWholeSecondsAndZeroBefore1970) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(auth_timestamp(epoch + seconds(1700000000) + milliseconds(999)), 1700000000u);
    EXPECT_EQ(auth_timestamp(epoch), 0u);
    EXPECT_EQ(auth_timestamp(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(auth_timestamp(epoch - hours(24 * 365)), 0u);
}

TEST(AuthRecord, BuildStampsTheCurrentTime) {
    const std::array<std::uint8_t, kAuthMaskLen> zero{};
    const auto before = auth_timestamp(std::chrono::system_clock::now());
    const AuthRecord rec = build_auth_record(kUser, zero);
    // Both bounds are inclusive because all three clock reads can fall in the same second.
    const auto after = auth_timestamp(std::chrono::system_clock::now());
    std::uint64_t ts = 0;
    // Starts at rec[24], the highest byte, and shifts down to rec[17].
    for (int i = 7; i >= 0; --i) ts = ts << 8 | rec[17 + i];
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(rec[0], kAuthRecordVersion);
}

}  // namespace
}  // namespace sorvel::transport
