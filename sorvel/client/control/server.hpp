#pragma once
// The control pipe server: one long-lived task that waits for clients on the control
// endpoint and gives each one a task of its own, which reads one request, acts, writes
// one reply and closes. A malformed request, or a client that goes away, ends its task
// quietly without a reply.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "control/messages.hpp"
#include "platform/control_endpoint.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/control/status.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "sorvel/client/game/policy.hpp"

namespace client::control {

inline constexpr std::string_view kModeSwitchRefused =
    "runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode";

struct ControlTiming {
    base::Nanos create_retry = std::chrono::seconds(1);        // after a failed endpoint creation
    base::Nanos accept_retry = std::chrono::milliseconds(100); // after a failed wait for a client
    base::Nanos request = std::chrono::seconds(5);             // a request's length and body, whole
    base::Nanos quit_delay = std::chrono::milliseconds(150);   // from a quit request to the exit
};

// Ends the process at once with exit code 0, through diag::end_process_now. First the
// queued diagnostic lines are written and the output streams flushed, both together
// within diag::kEndDrainLimit: what is not out by then (an output that nobody reads, or
// another thread stuck writing to one and holding its stream) is left unwritten, so the
// end never waits on a blocked output. No destructor or other clean-up runs, so state
// that other parts undo on destruction (routes of TUN mode, pinned host routes) stays
// behind.
[[noreturn]] void flush_and_exit_process();

// What the server reads besides the shared handles. The defaults are the process's own;
// tests swap in their own environment, clock, counters, game log, exit and line sink.
struct ControlDeps {
    const base::Env* env = &base::process_env();                // where the endpoint lives
    const base::MonotonicClock* clock = &base::system_clock();  // circuit-breaker expiry
    // Null: the process-wide block, created by the first status request if nothing
    // has used it yet.
    const diag::TransportCounters* counters = nullptr;
    // Null: the process-wide game policy log, whose refusal count gives the warning.
    const game::GamePolicyLog* game_log = nullptr;
    // What quit does once its delay has passed.
    std::function<void()> exit_process = [] { flush_and_exit_process(); };
    // The server's own two lines ("control pipe: ..."); null: standard error.
    diag::LineSink error_line;
    // Clients served at once; a client connecting beyond them is closed at once.
    std::size_t max_clients = 16;
    ControlTiming timing;
};

// The reply to a request, without its side effects beyond the `active` flag: quit is
// answered Ok here and its exit is scheduled by the caller.
::control::Response respond(const ::control::Request& request, const ControlHandles& handles, const ControlDeps& deps);

// Waits `deps.timing.quit_delay`, then runs `deps.exit_process`.
rt::Task<void> schedule_quit_exit(std::shared_ptr<const ControlDeps> deps);

// Serves one connected client: one request, one reply, then the connection is closed.
// The request must have arrived whole within `deps.timing.request`; its body is kept
// only as far as it has arrived.
rt::Task<void> handle_control_client(platform::ControlConnection& connection, const ControlHandles& handles,
                                     std::shared_ptr<const ControlDeps> deps);

// The task of one client: handle_control_client, then the connection and the handles are
// released.
rt::Task<void> control_client_task(platform::ControlConnection connection, ControlHandles handles,
                                   std::shared_ptr<const ControlDeps> deps);

// The server task; never ends. Client tasks are spawned on `executor`, at most
// `deps.max_clients` at once. A failed endpoint creation writes "control pipe: failed to
// create server instance: {}" and is retried after `create_retry`; a failed wait (no
// descriptors left, for one) writes "control pipe: connect wait error: {}", at most once
// per throttle window, and waits again after `accept_retry`.
rt::Task<void> control_pipe_server(rt::Executor executor, ControlHandles handles,
                                   std::shared_ptr<const ControlDeps> deps);

}  // namespace client::control
