// The real runner against the fake tools of tests/support, copied into a System32 folder
// that a FakeEnv names as SystemRoot.

#include "platform/system_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_tools.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using tavo_test::ToolAnswer;
using tavo_test::ToolCall;

class SystemToolsTest : public ::testing::Test {
protected:
    tavo_test::TempDir dir_;
    tavo_test::FakeSystemRoot root_{dir_};
    SystemToolRunner runner_{root_.env()};
};

TEST_F(SystemToolsTest, ArgumentsArriveOneByOneAndTheAnswerComesBack) {
    const std::string table = "Interface List\r\n 17...00 ff aa ......Korvane\r\n\xff\xfe bad\r\n";
    root_.set_script({{.program = "route.exe", .args_prefix = {"PRINT"}, .exit_code = 0, .out = table},
                      {.program = "netsh.exe", .exit_code = 1}});
    const std::vector<std::string> print = {"PRINT", "-4"};
    const std::vector<std::string> odd = {"", "two words", "-f/24", "say \"hi\"", "$(rm -rf /)", "a;b|c"};

    const auto printed = runner_.run("route.exe", print, 10s);
    ASSERT_TRUE(printed.has_value()) << printed.error().display();
    EXPECT_EQ(printed->exit_code, 0);
    EXPECT_EQ(printed->out, table);
    const auto failed = runner_.run("netsh.exe", odd, 10s);
    ASSERT_TRUE(failed.has_value()) << failed.error().display();
    EXPECT_EQ(failed->exit_code, 1);
    EXPECT_EQ(failed->out, "");

    const std::vector<ToolCall> expected = {{"route.exe", print}, {"netsh.exe", odd}};
    EXPECT_EQ(root_.calls(), expected);
}

TEST_F(SystemToolsTest, BothStreamsAreDrainedTogether) {
    // Far more than a pipe holds on standard error before anything on standard output: a
    // runner that read standard output to its end first would wait forever.
    root_.set_script({{.program = "route.exe", .exit_code = 3, .out = "tail", .err_bytes = 1 << 20}});
    const auto r = runner_.run("route.exe", {}, 20s);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "tail");
    EXPECT_EQ(r->err.size(), std::size_t{1} << 20);
}

TEST_F(SystemToolsTest, ARunPastItsLimitIsKilled) {
    root_.set_script({{.program = "powershell.exe", .sleep_ms = 30'000}});
    const auto start = std::chrono::steady_clock::now();
    const auto r = runner_.run("powershell.exe", {}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::TimedOut);
    EXPECT_EQ(r.error().display(), "powershell.exe ran past its limit of 300 ms and was stopped");
    EXPECT_LT(took, 10s);
}

TEST_F(SystemToolsTest, ToolsComeOnlyFromTheSystemDirectory) {
    // A tool that is not in System32 is not looked for anywhere else.
    const auto missing = runner_.run("ls", {}, 10s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), base::IoErrorKind::NotFound);

    base::FakeEnv no_root;
    const SystemToolRunner without(no_root);
    const auto r = without.run("route.exe", {}, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "SystemRoot is not set");
    EXPECT_TRUE(root_.calls().empty());
}

}  // namespace
}  // namespace platform
