#pragma once
// A child process for the Windows platform tests: started from an executable with a
// UTF-8 argument vector (quoted as the tool runner quotes it), its standard input and
// output as pipes of ours, its standard error passed through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// Whether the tests run under Wine, which leaves some of the system unmodelled.
bool under_wine();

// The folder of the running test executable, where the helpers are built.
std::filesystem::path test_binary_dir();

// test_helper.exe beside the test, copied to `dir` as `name` (a file of that name is
// replaced). The copy's path.
std::filesystem::path copy_helper(const std::filesystem::path& dir, const std::wstring& name);

class Child {
public:
    Child(const std::filesystem::path& exe, const std::vector<std::string>& args);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes its input, waits a while for it to end, and ends it otherwise.
    ~Child();

    bool started() const { return process_ != nullptr; }
    std::uint32_t pid() const { return pid_; }
    // The next line of its output without the line break; none once the output ends.
    std::optional<std::string> read_line();
    // Everything it prints from here on, until its output ends.
    std::string read_rest();
    void close_input();
    // Waits for it to end: its exit code, or none after 20 seconds.
    std::optional<std::uint32_t> wait();

private:
    void* process_ = nullptr;
    void* in_ = nullptr;
    void* out_ = nullptr;
    std::uint32_t pid_ = 0;
    std::string pending_;
};

}  // namespace platform::testing
