#pragma once
// Running the operating system's own tools (route.exe, netsh.exe, powershell.exe): a
// program name and an argument vector in, the exit code and what it printed out.
//
// A tool is always started by its absolute path inside the system directory, never
// through a search path: Windows asks GetSystemDirectoryW (no environment variable is
// trusted there); here it is `$SystemRoot/System32`, read through base::Env, which is how
// tests point the code at fake tools. Each argument reaches the tool as one argument:
// nothing passes through a shell. Standard output and standard error are drained
// together, so a tool that fills one pipe while the other is read cannot stall; a run
// that outlives its limit is killed and fails with the kind TimedOut.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace platform {

struct ToolResult {
    std::int32_t exit_code = 0;
    std::string out;  // standard output, as raw bytes
    std::string err;  // standard error, as raw bytes
};

// Starts a tool and waits for it. Blocks the calling thread: callers run it on the
// blocking pool.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    // `program` is a bare file name such as "route.exe". A tool that cannot be started,
    // or a wait that fails, is an error; a tool that runs longer than `limit` is killed
    // and gives an error of kind TimedOut.
    virtual std::expected<ToolResult, base::IoError> run(std::string_view program,
                                                         std::span<const std::string> args,
                                                         base::Nanos limit) const = 0;
};

// The real tools of the system directory.
class SystemToolRunner final : public ToolRunner {
public:
    // `env` is read on every run (only the POSIX side reads it) and must outlive the runner.
    explicit SystemToolRunner(const base::Env& env = base::process_env()) : env_(env) {}
    std::expected<ToolResult, base::IoError> run(std::string_view program, std::span<const std::string> args,
                                                 base::Nanos limit) const override;

private:
    const base::Env& env_;
};

// One argument vector as a Windows command line, so that the C runtime's argument
// parsing gives back exactly these arguments: an argument without blanks or quotes stays
// as it is; any other (the empty one included) is put in double quotes, a quote inside
// is escaped with a backslash, and the backslashes that precede a quote or the closing
// quote are doubled.
std::string quote_command_line(std::span<const std::string> argv);

// The text of the TimedOut error of a run that went past its limit.
std::string tool_timeout_message(std::string_view program, base::Nanos limit);

}  // namespace platform
