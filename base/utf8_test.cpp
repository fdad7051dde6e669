/*
 * Runs valid and malformed byte strings through the validator and compares the position and length
 * of the first fault, then checks the wording of both error kinds.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// The length covers only the acceptable start of a sequence: in e2 28 a1 the second byte is
// already wrong, giving 1, while f0 9f 98 28 fails at its fourth byte, giving 3.
TEST(Utf8, StrictCheckWithPositionsAndTexts) {
    const struct {
        std::string input;
        std::optional<Utf8Error> error;
    } cases[] = {
        {"", std::nullopt},
        {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
        {"ab\xff", Utf8Error{2, 1}},
        {"\xc0\x80", Utf8Error{0, 1}},               // overlong NUL
        {"\xe0\x80\x80", Utf8Error{0, 1}},           // overlong three-byte form
        {"\xed\xa0\x80", Utf8Error{0, 1}},           // surrogate
        {"\xf4\x90\x80\x80", Utf8Error{0, 1}},       // past U+10FFFF
        {"x\xe2\x82", Utf8Error{1, std::nullopt}},   // input ends inside a sequence
        {"\xe2\x28\xa1", Utf8Error{0, 1}},
        {"\xf0\x9f\x98\x28", Utf8Error{0, 3}},
    };
    for (const auto& c : cases) {
        // A failure shows the input's size, as the bytes themselves may not be printable.
        EXPECT_EQ(check_utf8(c.input), c.error) << c.input.size();
        EXPECT_EQ(is_valid_utf8(c.input), !c.error.has_value());
    }
    EXPECT_EQ(check_utf8("ab\xff")->display(), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(check_utf8("x\xe2\x82")->display(), "incomplete utf-8 byte sequence from index 1");
    EXPECT_EQ(check_utf8("ab\xff")->debug(), "Utf8Error { valid_up_to: 2, error_len: Some(1) }");
    EXPECT_EQ(check_utf8("x\xe2\x82")->debug(), "Utf8Error { valid_up_to: 1, error_len: None }");
}

}  // namespace
}  // namespace base
