#pragma once
// The normal run of the program once the configuration is lowered: the upstreams' server
// addresses are pinned, the start-up lines written, the routing loaded, the shared state
// built, the long-lived tasks (control pipe, split DNS, warm pool) spawned, the mixed
// listener bound, and then the accept loop runs for the life of the process.
//
// The sequence runs in the main task; every task it spawns runs on the workers of the
// runtime, and each gets its own clones of the shared handles.

#include <expected>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "rt/runtime.hpp"
#include "config/resolved.hpp"

namespace client::startup {

// The summary of the lowered configuration, written once to standard output.
std::string config_summary_line(const config::ResolvedClientConfig& config);

// Whether an accept error of the mixed listener concerns one pending connection or a
// momentary shortage (descriptors, buffers, memory) rather than the listener itself:
// after such an error the accept loop pauses briefly and goes on.
bool is_transient_accept_error(const std::error_code& ec);

// Runs the start-up sequence and then the accept loop. Never ends with success: it ends
// with the error of a fatal step (routing load, [dns].listen, the DNS UDP bind, the mixed
// listener's bind) or of the accept loop. The process can also end through the control
// pipe's quit, which exits directly.
rt::Task<std::expected<void, base::BoxError>> run_proxy(rt::Runtime& runtime, config::ResolvedClientConfig config);

}  // namespace client::startup
