/*
 * Tests the configuration check, from choosing the form to the wording of its errors, together
 * with strict UTF-8 validation. The table tests make the same call on each named row, so a new
 * case is usually just a new row. The whole-check tests pass complete texts held in memory and
 * compare the returned form, the error's type or its displayed text, so rewording such an error
 * breaks them.
 */
#include "sorvel/client/check.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/json_form.hpp"
#include "config/toml_error.hpp"
#include "sorvel/client/config_source.hpp"

namespace client {
namespace {

using namespace std::string_literals;

TEST(ConfigForm, FirstCharacterOutsideWhiteSpaceDecides) {
    struct Case {
        const char* name;
        std::string text;
        ConfigForm form;
    };
    // The NUL row needs its `s` suffix: a plain literal would end at the NUL, leave an empty text
    // and still come out as TOML, without testing the byte at all. In the table header row the
    // decision falls at "[", so the brace on the next line has no say.
    const std::vector<Case> cases = {
        {"brace", "{}", ConfigForm::Json},
        {"ASCII blanks first", " \t\r\n\v\f{", ConfigForm::Json},
        {"NEL and NBSP first", "\u0085\u00a0{", ConfigForm::Json},
        {"wide spaces first", "\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000{", ConfigForm::Json},
        {"empty", "", ConfigForm::Toml},
        {"only blanks", " \n\u3000", ConfigForm::Toml},
        {"table header", "[dns]\n{", ConfigForm::Toml},
        {"comment first", "# {\n", ConfigForm::Toml},
        // Not White_Space: the byte-order mark, the zero-width space, NUL.
        {"byte-order mark", "\ufeff{", ConfigForm::Toml},
        {"zero-width space", "\u200b{", ConfigForm::Toml},
        {"NUL", "\0{"s, ConfigForm::Toml},
    };
    for (const auto& c : cases) {
        // Rows share the assertion below, so the trace is what tells which one failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_config_form(c.text), c.form);
    }
}

TEST(ConfigCheck, JsonFormGetsTheWholeTextIncludingNonJsonBlanks) {
    // The skip only picks the reader: U+00A0 before "{" sends the text to the JSON
    // reader, which refuses it instead of the TOML reader reporting something else.
    const auto result = check_config_text("\u00a0{}", [](std::string_view) {});
    // Must stop the test here, because `error()` may not be read on a result that holds a value.
    ASSERT_FALSE(result.has_value());
    // The error's type, not its text, shows which reader refused the input.
    EXPECT_NE(result.error().downcast<config::JsonFormError>(), nullptr) << result.error().debug();
}

TEST(ConfigCheck, TomlWarningsReachTheSinkAndEmptyTextIsToml) {
    // Both checks below write to this one list, so the count has to be asserted before the second
    // call.
    std::vector<std::string> warnings;
    const auto sink = [&](std::string_view line) { warnings.emplace_back(line); };
    const auto ok = check_config_text(
        "socks5_listen = \"127.0.0.1:1081\"\n"
        "[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:443\"\nsni = \"s.example\"\n"
        "uuid = \"00000000000000000000000000000001\"\n",
        sink);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    EXPECT_EQ(*ok, ConfigForm::Toml);
    // Exactly one line: the deprecated key warns once and the rest of this text is silent.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("warn: `socks5_listen` is deprecated")) << warnings[0];

    // An empty file is TOML with no upstreams: lowering refuses it.
    const auto empty = check_config_text("", sink);
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().display().starts_with("config: no upstreams configured")) << empty.error().display();
}

// Runs the whole check rather than the id helper alone, so each text must also parse, lower and
// load its routing. An expected success therefore proves more than a readable id.
TEST(ConfigCheck, RefusesAUserIdTheConnectionCodeCouldNeverUse) {
    // The deprecated top-level keys lower into the upstream "default", checked alike.
    const auto upstream = [](std::string_view uuid) {
        return fmt::format("[[upstreams]]\nid = \"main\"\nserver = \"127.0.0.1:443\"\nsni = \"s.example\"\n"
                           "uuid = \"{}\"\n",
                           uuid);
    };
    // No table header here: the keys stay at the top level, which is what makes lowering create
    // the upstream.
    const auto legacy = [](std::string_view uuid) {
        return fmt::format("server = \"127.0.0.1:443\"\nsni = \"s.example\"\nuuid = \"{}\"\n", uuid);
    };
    const std::string bad_main =
        "upstream `main`: invalid UUID: expected 32 hex chars (with or without hyphens)";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: the check passes
    };
    // The digit rows sit one either side of 32: groups of 8, 4, 4, 4 and 11 make 31, and a
    // 13-digit last group makes 33. Hyphens do not count and may stand anywhere, even at the end,
    // but braces are refused. In the two-upstream row `default_upstream` comes first because a key
    // after a table header would belong to that table; its valid first id shows that the loop goes
    // on to the second.
    const std::vector<Case> cases = {
        {"not an id", upstream("not-a-uuid"), bad_main},
        {"31 digits", upstream("6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5"), bad_main},
        {"33 digits", upstream("6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e0"), bad_main},
        {"empty", upstream(""), bad_main},
        {"braces", upstream("{6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e}"), bad_main},
        {"legacy keys", legacy("xyz"),
         "upstream `default`: invalid UUID: expected 32 hex chars (with or without hyphens)"},
        {"second of two upstreams",
         "default_upstream = \"main\"\n" + upstream("6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e") +
             "[[upstreams]]\nid = \"spare\"\nserver = \"127.0.0.1:444\"\nsni = \"s.example\"\nuuid = \"12\"\n",
         "upstream `spare`: invalid UUID: expected 32 hex chars (with or without hyphens)"},
        {"hyphenated", upstream("6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e"), ""},
        {"bare upper-case digits", upstream("6F1B0C4E2D3A4B5C8D9E0F1A2B3C4D5E"), ""},
        {"hyphens anywhere", upstream("6f-1b0c4e2d3a4b5c8d9e0f1a2b3c4d5e-"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check_config_text(c.text, [](std::string_view) {});
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().debug();
        } else {
            // Ends the whole test, so the rows after a wrongly accepted text do not run.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}

TEST(Utf8, StrictValidation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Many bad rows lie just past a limit. C0 AF would decode to 2F, which fits in one byte; E0 9F
    // BF to U+07FF, which fits in two; F0 8F BF BF to U+FFFF, which fits in three. ED A0 80 would
    // be U+D800, and F4 90 80 80 would be U+110000. The edges row holds accepted neighbours such
    // as U+0800, U+D7FF and U+10FFFF.
    const std::vector<Case> cases = {
        {"ASCII with NUL", "a\0b"s, true},
        {"two, three and four bytes", "\u00e9\u20ac\U0001f600", true},
        {"edges", "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff", true},
        {"lone continuation", "\x80", false},
        {"overlong two bytes", "\xc0\xaf", false},
        {"overlong C1", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x9f\xbf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"cut at the end", "ab\xe2\x82", false},
        {"ASCII where a continuation belongs", "\xc3(", false},
        {"Latin-1 text", "caf\xe9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

}  // namespace
}  // namespace client
