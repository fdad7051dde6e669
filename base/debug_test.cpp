#include "base/debug.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DebugStr, EscapesLikeTheSystemPrintsIt) {
    // Raw strings show the expected text as printed, backslashes included. The NUL case passes its
    // length, 5, because a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"it's", R"("it's")"},                       // single quotes stay
        {"C:\\path", R"("C:\\path")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // printable non-ASCII
        {"\xc2\x85", R"("\u{85}")"},                 // C1 control
        {"e\xcc\x81", R"("e\u{301}")"},              // combining mark
        {"\xe2\x80\x8b", R"("\u{200b}")"},           // zero width space
        {"\xff", "\"\xef\xbf\xbd\""},                // invalid UTF-8 prints as U+FFFD
    };
    // The expected text is added to a failure to tell which pair broke.
    for (const auto& [in, out] : cases) EXPECT_EQ(debug_str(in), out) << out;
}

TEST(DebugBytes, BracketedDecimalList) {
    const std::uint8_t b[] = {0, 0, 0, 1, 255};
    EXPECT_EQ(debug_bytes(b), "[0, 0, 0, 1, 255]");
    // The braces make an empty span.
    EXPECT_EQ(debug_bytes({}), "[]");
}

}  // namespace
}  // namespace base
