#pragma once
// Runs a built program as a child process with its standard output and standard error
// on pipes, in a chosen working directory.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavo_e2e {

struct Finished {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Starts `program` with `args` (the program's own name is added) in `cwd`, with this
    // process's environment and `env` ("NAME=value" entries) on top, replacing the same
    // names. The environment is made for the child alone: nothing is set here while other
    // threads may read it.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env = {});
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output (without its line end) once the child has written
    // it, or none if none arrives within `limit` or the output ends first.
    std::optional<std::string> read_out_line(std::chrono::milliseconds limit);

    // The child's process id while it runs (for /proc and for signals).
    pid_t pid() const { return pid_; }

    // Reads both streams to their end and reaps the child; fails the test on a hang.
    Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;  // read and not yet returned as a line
    std::string err_;
};

// Runs the program to its end.
Finished run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tavo_e2e
