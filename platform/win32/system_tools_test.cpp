// The tool runner's CreateProcessW against a fake tool: the helper program copied into
// the system directory, which the runner alone starts tools from. Writing there needs
// the rights a Wine prefix gives; elsewhere the tests are skipped.

#include "platform/system_tools.hpp"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/testing/child.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two lower-case digits per byte, so "add" becomes "616464". The loop variable is unsigned because
// a negative char would index outside kDigits for bytes such as 0xC3.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The fake tool, as <system directory>\tavo-fake-tool-<pid>.exe while the test runs.
class FakeTool : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
        ASSERT_GT(n, 0u);
        // The process id keeps test programs running at the same time from replacing each other's
        // copy.
        name_ = "tavo-fake-tool-" + std::to_string(::GetCurrentProcessId()) + ".exe";
        // Set before the copy is tried, so TearDown also removes what a failed copy may have left.
        path_ = fs::path(std::wstring(dir, n)) / fs::path(name_);
        std::error_code ec;
        fs::copy_file(testing::test_binary_dir() / L"test_helper.exe", path_, fs::copy_options::overwrite_existing, ec);
        if (ec) GTEST_SKIP() << "the system directory is not writable here: " << ec.message();
    }
    void TearDown() override {
        std::error_code ec;
        // The path is empty when SetUp stopped at its first assertion. The error code keeps a
        // failed removal from throwing out of the teardown.
        if (!path_.empty()) fs::remove(path_, ec);
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    fs::path path_;
};

// Covers the cases where quoting goes wrong. "C:\my dir\" needs quotes for its space, and its last
// backslash would then escape the closing quote unless it is doubled; the empty argument vanishes
// unless it is quoted.
TEST_F(FakeTool, EachArgumentArrivesAsItWasGiven) {
    const std::vector<std::string> args = {
        "add", "", "two words", "tab\there", "say \"hi\"", "C:\\dir\\file", "C:\\my dir\\", "C:\\my dir\\\\",
        "a\\\"b", "end\\", "'single'", "name=\"Korvane Tunnel\"", "for ($i = 0; $i -lt 10; $i++) { x }",
        "caf\xc3\xa9 \xe6\x95\xb0\xe6\x8d\xae",
    };
    // The first argument picks what the helper does. The expectations below rely on it printing
    // the rest in hex, one per line, writing to standard error and exiting with 7.
    std::vector<std::string> argv{"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const SystemToolRunner runner;
    const auto result = runner.run(name(), argv, 20s);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->exit_code, 7);
    EXPECT_EQ(result->err, "to stderr");
    std::string expected;
    // Comparing hex keeps the console code page out of the result. An empty argument gives a bare
    // line break, so a lost one would still show.
    for (const auto& a : args) expected += hex(a) + "\r\n";
    EXPECT_EQ(result->out, expected);
}

TEST_F(FakeTool, ARunPastItsLimitIsEndedAndTimesOut) {
    const SystemToolRunner runner;
    const std::vector<std::string> argv{"sleep", "30000"};
    const auto started = std::chrono::steady_clock::now();
    const auto result = runner.run(name(), argv, 300ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), base::IoErrorKind::TimedOut);
    EXPECT_EQ(result.error().display(), tool_timeout_message(name(), 300ms));
    // The helper is asked to sleep 30 seconds, so finishing within 15 shows that it was ended and
    // not waited out. The wide margin over 300 ms allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// Outside the fixture because it copies nothing, so it also runs where the system directory cannot
// be written.
TEST(SystemToolsWindows, AMissingToolIsAnError) {
    const SystemToolRunner runner;
    const auto result = runner.run("tavo-no-such-tool.exe", std::vector<std::string>{}, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), base::IoErrorKind::NotFound) << result.error().display();
}

}  // namespace
}  // namespace platform
