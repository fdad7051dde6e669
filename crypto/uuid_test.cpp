/*
 * Feeds parse_uuid many spellings of one identifier, then texts that must all fail with the same
 * error. Both tests are tables, and the text is shown when a case fails.
 */
#include "crypto/uuid.hpp"

#include <gtest/gtest.h>

namespace crypto {
namespace {

const Uuid kExpected{{0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00,
                      0x00}};

TEST(ParseUuid, AcceptsHexDigitsWhereverHyphensStand) {
    const char* accepted[] = {
        "550e8400-e29b-41d4-a716-446655440000",
        "550E8400-E29B-41D4-A716-446655440000",
        "550e8400E29B41d4a716446655440000",
        "-550e-8400-e29b-41d4-a716-4466-5544-0000-",
        "---550e8400e29b41d4a716446655440000",
    };
    for (const char* text : accepted) {
        auto got = parse_uuid(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, kExpected) << text;
    }
    // Digits 30 and 31 fill byte 15: f shifted left by four gives 0xf0, and the second f completes
    // 0xff.
    EXPECT_EQ(parse_uuid("ffffffffffffffffffffffffffffffff")->bytes[15], 0xff);
}

TEST(ParseUuid, RefusesEverythingElseWithOneError) {
    // The literals split after \xfe and \0 keep those escapes from taking in the digits that
    // follow. The last text is 32 bytes long but has only 31 digits, so counting bytes instead of
    // digits would accept it.
    const std::string refused[] = {
        "",
        "-",
        "550e8400e29b41d4a716446655440000 ",
        " 550e8400e29b41d4a716446655440000",
        "550e8400e29b41d4a71644665544000",    // 31 digits
        "550e8400e29b41d4a7164466554400000",  // 33 digits
        "550e8400e29b41d4a716446655440000ab",
        "550e8400+e29b+41d4+a716+446655440000",
        "+50e8400e29b41d4a716446655440000",
        "g50e8400e29b41d4a716446655440000",
        "550e8400-e29b-41d4-a716-44665544000\xc3\xa9",
        "\xff\xfe" "0e8400e29b41d4a716446655440000",
        std::string("550e8400e29b41d4a716\0" "46655440000", 32),
    };
    for (const auto& text : refused) {
        auto got = parse_uuid(text);
        // Fatal, since error() may be called only when no value is held.
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().display(), "invalid UUID: expected 32 hex chars (with or without hyphens)");
        EXPECT_EQ(got.error().debug(), "UuidParseError(())");
    }
}

}  // namespace
}  // namespace crypto
