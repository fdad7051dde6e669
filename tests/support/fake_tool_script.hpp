#pragma once
// What the fake system tools answer, and the record of how they were called. One script
// serves both the in-process scripted runner and the fake-tool program that tests copy
// into a System32 folder as route.exe, netsh.exe and powershell.exe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_test {

// One scripted answer. A call takes the first answer whose program is its program, whose
// `args_prefix` its arguments start with, and that has uses left; a call that no answer
// takes exits 0 and prints nothing.
struct ToolAnswer {
    std::string program;                   // "route.exe"
    std::vector<std::string> args_prefix;  // empty: any arguments
    int times = 0;                         // calls it answers; 0: every call
    std::int32_t exit_code = 0;
    std::string out;              // written to standard output, byte for byte
    std::size_t err_bytes = 0;    // filler written to standard error before the output
    int sleep_ms = 0;             // waits this long before answering
    bool fail_start = false;      // in-process runner only: the tool cannot be started
};

struct ToolCall {
    std::string program;
    std::vector<std::string> args;

    // "route.exe add 1.2.3.4 ...": the program and its arguments joined by spaces.
    std::string joined() const;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

class FakeToolScript {
public:
    FakeToolScript() = default;
    explicit FakeToolScript(std::vector<ToolAnswer> answers);

    // The answer for one call, its use counted; nothing for the default answer.
    std::optional<ToolAnswer> take(std::string_view program, const std::vector<std::string>& args);

    // The script and its use counts as text, and back.
    std::string serialize() const;
    static std::optional<FakeToolScript> parse(std::string_view text);

private:
    std::vector<ToolAnswer> answers_;
    std::vector<int> used_;
};

// The call record the fake-tool program appends to, as text and back.
std::string serialize_call(const ToolCall& call);
std::vector<ToolCall> parse_calls(std::string_view text);

}  // namespace tavo_test
