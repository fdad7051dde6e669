/*
 * Checks quote_command_line against a table of argument vectors and the exact command lines
 * expected for them; the lines are compared as text and no parser is run.
 */
#include "platform/system_tools.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(QuoteCommandLine, EachArgumentSurvivesTheWindowsParser) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"C:\\Windows\\System32\\route.exe", "add", "10.0.0.0"}, "C:\\Windows\\System32\\route.exe add 10.0.0.0"},
        {{"netsh.exe", "name=\"Korvane Tunnel\""}, "netsh.exe \"name=\\\"Korvane Tunnel\\\"\""},
        {{"a", ""}, "a \"\""},
        {{"two words"}, "\"two words\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        // Backslashes stay single unless a quote follows them.
        {{"C:\\dir\\file"}, "C:\\dir\\file"},
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        {{"C:\\my dir\\\\"}, "\"C:\\my dir\\\\\\\\\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        {{"end\\"}, "end\\"},
        {{"'single'"}, "'single'"},
        {{"-Command", "for ($i = 0; $i -lt 10; $i++) { x }"}, "-Command \"for ($i = 0; $i -lt 10; $i++) { x }\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(quote_command_line(c.argv), c.line);
    }
}

}  // namespace
}  // namespace platform
