/*
 * Tests the command line parser with one table of argument lists, each giving the expected path
 * and check flag. Both results are compared for every row, so a row about the path also catches a
 * flag set by mistake.
 */
#include "sorvel/client/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client {
namespace {

// The arguments leave out the program's own name, as the parser expects.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    bool check;
};

TEST(CommandLine, ArgumentForms) {
    const std::string def(kDefaultConfigPath);
    // Several rows pin down who owns an argument. `--config --check` gives the path "--check" and
    // no check mode, because `--config` takes whatever follows, while `--check-config --check`
    // keeps the default path, because two dashes mark an option. In the letter case row P is a
    // stray argument, since `--CONFIG` is not recognised and takes nothing.
    const std::vector<CliCase> cases = {
        {"no arguments", {}, def, false},
        {"check then --config", {"check", "--config", "P"}, "P", true},
        {"--config then check", {"--config", "P", "check"}, "P", true},
        {"--check", {"--check"}, def, true},
        {"check-config", {"check-config"}, def, true},
        {"--check-config takes a path", {"--check-config", "P"}, "P", true},
        {"--check-config last checks the default", {"--check-config"}, def, true},
        {"--check-config leaves --config alone", {"--check-config", "--config", "P"}, "P", true},
        {"--check-config leaves --check as an option", {"--check-config", "--check"}, def, true},
        {"--check-config takes a single dash path", {"--check-config", "-"}, "-", true},
        {"--check-config takes a dash-letter path", {"--check-config", "-x"}, "-x", true},
        {"--check-config takes an empty path", {"--check-config", ""}, "", true},
        {"--check-config=", {"--check-config=P"}, "P", true},
        {"--check-config= empty", {"--check-config="}, "", true},
        {"--config takes anything", {"--config", "--check"}, "--check", false},
        {"--config last is ignored", {"--config"}, def, false},
        {"--config last keeps an earlier path", {"--config=A", "--config"}, "A", false},
        {"--config=", {"--config=P"}, "P", false},
        {"--config= empty", {"--config="}, "", false},
        {"--config= keeps its equals signs", {"--config=a=b"}, "a=b", false},
        {"last --config= wins", {"--config=A", "--config=B"}, "B", false},
        {"last path of any form wins", {"--check-config", "A", "--config", "B", "--config=C"}, "C", true},
        {"a check path can be overridden", {"--config", "A", "--check-config=B"}, "B", true},
        {"letter case matters", {"CHECK", "--Check", "--CONFIG", "P", "--Config=Q"}, def, false},
        {"dash count matters", {"-check", "---check", "-config", "P", "-check-config", "--check_config"}, def, false},
        {"prefixes without = are ignored", {"--configX", "--check-configX", "checkX"}, def, false},
        {"stray arguments are ignored", {"P", "run", "--verbose"}, def, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine got = parse_command_line(c.args);
        // Compared field by field, so a failure shows which half of the result is wrong.
        EXPECT_EQ(got.config_path, c.path);
        EXPECT_EQ(got.check, c.check);
    }
}

}  // namespace
}  // namespace client
