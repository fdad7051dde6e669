#pragma once
// The process entry and the main task of tavo-client.

#include <expected>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/runtime.hpp"

namespace client {

// How the main task ends: success only after a successful check; a normal run ends only
// with an error (or through the control pipe's quit, which ends the process itself).
using MainResult = std::expected<void, base::BoxError>;

// The main task. Writes the banner, reads the command line (`args` as the process got
// them, the program's own name first) and the whole configuration file, then either
// checks the configuration or lowers it and goes on with the start-up sequence.
// It runs on the main thread, on a context of its own; the tasks the start-up spawns go
// to the workers of `runtime`.
rt::Task<MainResult> run_client(rt::Runtime& runtime, std::vector<std::string> args);

// The process entry. Builds the runtime (one worker per logical processor), runs
// run_client on the calling thread to its end, stops the runtime (every task still alive
// is cancelled and dropped) and only then reports: 0 after success, otherwise "Error: "
// and the error's debug form on standard error and 1. A runtime that cannot be built
// gives "Failed building the Runtime: <cause>" and 1. The lines still queued for the
// output get up to diag::kEndDrainLimit first; when the output is blocked, the process
// ends there with the same code.
int program_main(std::vector<std::string> args);

}  // namespace client
