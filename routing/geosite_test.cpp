/*
 * Follows geosite lists from path to match: deriving the tag name, parsing lines, matching names
 * and loading files. The parser and matcher tests pass text directly, while the loading test
 * writes files into a temporary folder to reach the read and UTF-8 errors. Most cases sit in
 * tables, with a trace naming the row that failed.
 */
#include "routing/geosite.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "routing/testing/files.hpp"

namespace routing {
namespace {

using testing::TempDir;
using testing::fifo_file;
using testing::sparse_file;

// A hash set has no fixed iteration order, so its entries are sorted before being compared with a
// literal list.
std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> v(set.begin(), set.end());
    std::sort(v.begin(), v.end());
    return v;
}

TEST(GeositeStem, TagNameFromPath) {
    struct Case {
        const char* path;
        const char* stem;  // null: no stem
    };
    // Only the last extension goes, so "x.tar.gz" leaves "x.tar". "..." is an ordinary component
    // cut at its last dot, leaving "..". A trailing "/" or "/." falls back to the component before
    // it.
    const Case cases[] = {
        {"a/ads.txt", "ads"},  {"b/ads.list", "ads"}, {"ads", "ads"},         {"/etc/x.tar.gz", "x.tar"},
        {".hidden", ".hidden"}, {"d/.a.b", ".a"},      {"foo.", "foo"},        {"...", ".."},
        {"dir/x.txt/", "x"},   {"dir/x.txt/.", "x"},  {"dir//x.txt", "x"},    {"a/../b.txt", "b"},
        {"./cn.txt", "cn"},    {"dir/..", nullptr},   {"..", nullptr},        {".", nullptr},
        {"./", nullptr},       {"", nullptr},         {"/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto stem = path_file_stem(c.path);
        if (c.stem) {
            // Stops the test here on a missing stem, before the next line dereferences it.
            ASSERT_TRUE(stem.has_value());
            EXPECT_EQ(*stem, c.stem);
        } else {
            EXPECT_FALSE(stem.has_value());
        }
    }
}

TEST(GeositeParse, LinesPrefixesAndOrder) {
    const std::string text =
        "# comment\n"
        "  \n"
        "Example.COM\n"
        "\texact:  Host.Example \n"
        "exact:host.example\n"
        "suffix: Deep.Sub.Example\n"
        "EXACT:A.B\n"
        "Suffix:x\n"
        "regex: ^Ads\\. \n"
        "exact:\n"
        "suffix:\n"
        "ab\n"
        "cd\n"
        "   # indented comment\n"
        "last.without.newline";
    GeositeTag lf;
    ASSERT_TRUE(parse_geosite_text(text, lf).has_value());
    // Longest first: 20, 16, 11, 9, 8, 2, 2 and 0 bytes, with "ab" before "cd" because ties keep
    // file order. "EXACT:A.B" and "Suffix:x" miss the case-sensitive prefixes, so the whole line
    // becomes a suffix. The empty entry comes from the bare "suffix:".
    EXPECT_EQ(lf.suffixes, (std::vector<std::string>{"last.without.newline", "deep.sub.example", "example.com",
                                                     "exact:a.b", "suffix:x", "ab", "cd", ""}));
    // The two spellings of host.example collapse into one entry once trimmed and lower-cased; the
    // empty one comes from the bare "exact:".
    EXPECT_EQ(sorted(lf.exact), (std::vector<std::string>{"", "host.example"}));
    ASSERT_EQ(lf.regexes.size(), 1u);

    // The same text with CRLF line ends must give the same lists, with no stray carriage return in
    // an entry.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    GeositeTag with_cr;
    ASSERT_TRUE(parse_geosite_text(crlf, with_cr).has_value());
    EXPECT_EQ(with_cr.suffixes, lf.suffixes);
    EXPECT_EQ(with_cr.exact, lf.exact);
    // Only the counts are compared: each parse compiles its own RE2 objects, so the pointers would
    // differ.
    EXPECT_EQ(with_cr.regexes.size(), lf.regexes.size());
}

TEST(GeositeMatch, ExactSuffixAndPatterns) {
    struct Case {
        const char* list;
        const char* name;
        bool matches;
    };
    // A trailing dot matters to an exact entry but not to a suffix. An empty suffix matches "."
    // because both strip to nothing, yet not "a.", which strips to "a". The pattern "ADS" finds
    // nothing in a lower-case name unless it carries (?i).
    const Case cases[] = {
        {"exact:a.b", "a.b", true},
        {"exact:a.b", "a.b.", false},
        {"exact:a.b", "x.a.b", false},
        {"a.b", "a.b.", true},
        {"a.b", "x.a.b", true},
        {"a.b", "xa.b", false},
        {"suffix:a.b.", "a.b", true},
        {"suffix:a.b.", "x.a.b..", true},
        {"suffix:a.b", "b", false},
        {"regex:^ads\\.", "ads.x.y", true},
        {"regex:^ads\\.", "x.ads.y", false},
        {"regex:ads", "ads.x.y", true},
        {"regex:ads", "x.ads.y", true},
        {"regex:ADS", "ads.x", false},
        {"regex:(?i)ADS", "ads.x", true},
        {"regex:y$", "x.y", true},
        {"regex:", "anything", true},
        {"suffix:", "a", false},
        {"suffix:", "a.", false},
        {"suffix:", ".", true},
        {"exact:", "", true},
        {"exact:", "a", false},
        {"# only a comment", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.name);
        GeositeTag tag;
        ASSERT_TRUE(parse_geosite_text(c.list, tag).has_value());
        EXPECT_EQ(tag.matches(c.name), c.matches);
    }
}

TEST(GeositeLoad, FileAndItsFailures) {
    TempDir dir;
    // This also creates the "lists" folder that two of the failure cases below rely on.
    const std::string good = dir.write("lists/ads.txt", "suffix:ads.example\nexact:t.example\n");
    auto tag = load_geosite_file(good);
    ASSERT_TRUE(tag.has_value()) << tag.error();
    EXPECT_EQ(tag->name, "ads");
    EXPECT_EQ(tag->path, good);
    EXPECT_TRUE(tag->matches("x.ads.example"));

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing file", dir.file("none.txt"), "read: No such file or directory (os error 2)"},
        {"a directory", dir.file("lists/."), "read: Is a directory (os error 21)"},
        {"a device", "/dev/zero", "read: not a regular file"},
        {"a FIFO", fifo_file(dir, "fifo.txt"), "read: not a regular file"},
        {"over the size limit", sparse_file(dir, "huge.txt", kMaxGeositeFileBytes + 1),
         "read: file is larger than the limit of 64 MiB"},
        {"path ending in a parent component", dir.file("lists/.."), "filename does not have a UTF-8 stem"},
        {"invalid byte", dir.write("bad1.txt", "ok\nb\xff"), "utf8: invalid utf-8 sequence of 1 bytes from index 4"},
        {"surrogate", dir.write("bad2.txt", "a\xed\xa0\x80"), "utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"broken continuation", dir.write("bad3.txt", "\xe2\x82x"), "utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"cut at the end", dir.write("bad4.txt", "ab\xf0\x9f\x98"), "utf8: incomplete utf-8 byte sequence from index 2"},
        {"regex error counts every line", dir.write("bad5.txt", "\n# c\nregex:(a\nregex:[\n"), "line 3: invalid regex: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = load_geosite_file(c.path);
        ASSERT_FALSE(result.has_value());
        // An expected text ending in ": " fixes only the prefix, as the rest is the regex engine's
        // own wording; the size check makes sure some follows.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
            EXPECT_GT(result.error().size(), c.error.size()) << "the engine's text is missing";
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace routing
