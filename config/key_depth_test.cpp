/*
 * Checks that key paths deeper than 128 levels are refused with the right text and place, and that
 * other input passes. One test goes through `parse_client_config`; the rest call `check_key_depth`
 * directly, so syntax the reader would reject can be used too. Inputs are generated, since the
 * interesting ones sit at 128 or 129 levels or run to thousands of parts. The tables of cases run
 * in a loop, with a trace that tells which entry failed.
 */
#include "config/key_depth.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/parse.hpp"

namespace config {
namespace {

// "a.a.a" with `parts` parts.
std::string dotted(std::size_t parts, std::string_view part = "a") {
    // The first part is there before the loop, so `parts` should be at least 1: 0 would still give
    // one part.
    std::string out(part);
    for (std::size_t i = 1; i < parts; ++i) {
        out += '.';
        out += part;
    }
    return out;
}

// The depth is `levels` + 1, as the innermost `x` counts too: 2 levels give `k = { k = { x = 1 }
// }`, which is 3 deep.
std::string nested_inline(std::size_t levels) {
    std::string out = "x = 1";
    for (std::size_t i = 0; i < levels; ++i) out = "k = { " + out + " }";
    return out + "\n";
}

// Through the whole reader: these files overflowed the TOML reader's stack.
TEST(KeyDepth, HugeKeysAreRefusedBeforeTheReader) {
    // `line` and `column` are where the key itself starts, counted from 1, not where its bracket
    // or table starts.
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t line;
        std::uint32_t column;
    };
    // Columns come from what precedes the key: `dns = { ` is 8 characters, so the key starts at 9,
    // and `[[ ` puts it at 4.
    const Case cases[] = {
        {"table header", "[" + dotted(50'000) + "]\nx = 1\n", 1, 2},
        {"array-of-tables header", "\n[[ " + dotted(50'000) + " ]]\n", 2, 4},
        {"dotted key", "zero_rtt_max = 1\n" + dotted(50'000) + " = 1\n", 2, 1},
        {"dotted key in an inline table", "dns = { " + dotted(50'000) + " = 1 }\n", 1, 9},
        {"quoted parts", "[dns]\n  " + dotted(50'000, "\"q\"") + " = 1\n", 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_client_config(c.text);
        // Has to be an ASSERT: `error()` may not be called on a result that holds a value.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().message.starts_with("key `")) << parsed.error().message;
        EXPECT_TRUE(parsed.error().message.ends_with("...` is nested deeper than 128 levels"))
            << parsed.error().message;
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().column, c.column);
    }
}

TEST(KeyDepth, ErrorNamesTheKeyAndItsPlace) {
    // The 48-byte excerpt would end inside the two-byte letter: it ends before it.
    const std::string key = "é" + std::string(46, 'b') + "é." + dotted(128);
    const std::string text = "# header\n[t]\n  " + key + " = 1\n";
    auto err = check_key_depth(text);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, "key `é" + std::string(46, 'b') + "...` is nested deeper than 128 levels");
    EXPECT_EQ(err.error().line, 3u);
    EXPECT_EQ(err.error().column, 3u);
    // Only the message shortens the key; the source line is kept whole, without its line end.
    EXPECT_EQ(err.error().source_line, "  " + key + " = 1");
    EXPECT_TRUE(err.error().keys.empty());
    // Columns count characters, not bytes.
    auto inner = check_key_depth("t = { é = 1, " + dotted(129) + " = 2 }");
    // Thirteen characters precede the deep key, so it is at 14; counting bytes would give 15, as
    // `é` takes two.
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().column, 14u);
}

// The depth is the whole path: header, dotted key, enclosing inline tables and arrays.
TEST(KeyDepth, CountsTheWholePathUpToTheLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Most cases come in pairs around the limit. With arrays, 125 parts + 2 arrays + `x` make 128,
    // and a third array makes 129.
    const Case cases[] = {
        {"key of 128 parts", dotted(128) + " = 1\n", true},
        {"key of 129 parts", dotted(129) + " = 1\n", false},
        {"header of 128 parts", "[" + dotted(128) + "]\n", true},
        {"header of 129 parts", "[" + dotted(129) + "]\n", false},
        {"array-of-tables header counts its element", "[[" + dotted(128) + "]]\n", false},
        {"header and key: 128", "[" + dotted(100) + "]\n" + dotted(28) + " = 1\n", true},
        {"header and key: 129", "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", false},
        {"a later header resets the depth", "[" + dotted(100) + "]\n[b]\n" + dotted(100) + " = 1\n", true},
        {"inline tables: 128", nested_inline(127), true},
        {"inline tables: 129", nested_inline(128), false},
        {"arrays around an inline table", dotted(125) + " = [[{ x = 1 }]]\n", true},
        {"arrays around an inline table, one more", dotted(125) + " = [[[{ x = 1 }]]]\n", false},
        {"blanks around dots", "a . b\t. c = 1\n[ " + dotted(129) + " ]\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_key_depth(c.text).has_value(), c.accepted);
    }
}

// Text that only looks like keys must not be counted, and nothing valid may be refused.
TEST(KeyDepth, StringsCommentsAndValuesAreNotKeys) {
    // With 500 parts, a single misreading of this text as a key is enough to fail the check.
    const std::string deep = dotted(500);
    // A quoted key is one part, however many dots it has inside.
    const std::string texts[] = {
        "s = \"" + deep + "\"\n",
        "s = '" + deep + "'\n",
        "s = \"\"\"\n[" + deep + "]\n" + deep + " = 1\n\"\"\"\n",
        "s = '''\n[" + deep + "]\n'''\n",
        "s = \"\"\"a\\\"\"\"\n[" + deep + "]\"\"\"\n",        // an escaped quote does not close
        "s = \"\"\"x\"\"\"\"\"\nt = 1\n",                     // two quotes before the closing three
        "# [" + deep + "]\n",
        "a = 1 # " + deep + " = 1\n",
        "\"" + deep + "\" = 1\n",
        "'" + deep + "' = 1\n",
        "[\"" + deep + "\"]\n",
        "a = [\"" + deep + "\", '" + deep + "',\n  # " + deep + "\n]\n",
        "d = 1979-05-27 07:32:00.5Z\nf = [1.5, 2e3, -0.0, inf]\nt = { x = 1.25, y = \"" + deep + "\" }\n",
        "a = \"\"\"\n\\\"\"\"\n" + deep + " = 1\n\"\"\"\n",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.substr(0, 80));
        EXPECT_TRUE(check_key_depth(t).has_value());
    }
}

// A syntax fault is the reader's to report, and nothing after it escapes the check.
TEST(KeyDepth, SyntaxFaultsLeaveTheRestChecked) {
    // Over the limit by itself, so the result doesn't hang on which table header is in force.
    const std::string deep = dotted(200);
    // Each first line breaks off differently: no key, no `=`, an open string, and a wrong bracket
    // inside an array or an inline table. The deep key after it is found only if the pass gets
    // back to reading statements.
    const std::string texts[] = {
        "= 1\n" + deep + " = 1\n",
        "a b c\n[" + deep + "]\n",
        "s = \"unterminated\n" + deep + " = 1\n",
        "a = [1, }, 2]\n" + deep + " = 1\n",
        "a = { b = 1 ] }\n" + deep + " = 1\n",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.substr(0, 40));
        EXPECT_FALSE(check_key_depth(t).has_value());
    }
}

}  // namespace
}  // namespace config
