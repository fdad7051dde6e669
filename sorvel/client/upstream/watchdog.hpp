#pragma once
// The heartbeat watchdog of one upstream connection. While the connection carries no
// stream it sends a HeartbeatPing every ping_every (the first at once) and waits up to
// pong_wait for the HeartbeatPong that echoes its 4 bytes; an idle connection whose
// server stays silent is retired (marked dead, so pools drop it and nothing new opens on
// it). A connection carrying streams is left alone.
//
// The watchdog's handle does not keep the connection open: once everything else has let
// go, the connection closes and the watchdog ends at its next tick.

#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/upstream/lines.hpp"
#include "sorvel/mux/mux.hpp"

namespace client::upstream {

struct WatchdogTiming {
    base::Nanos ping_every = std::chrono::seconds(10);
    base::Nanos pong_wait = std::chrono::seconds(20);  // from the completed send
};

// Spawns the watchdog (detached, on a strand of its own over `ex`) with a handle to
// `dispatcher` that does not keep the connection open. The retirement line is throttled
// per upstream through `diag` (null: the process-wide writer).
void start_heartbeat_watchdog(const rt::Executor& ex, std::string upstream_id,
                              const sorvel::mux::MuxDispatcher& dispatcher, WatchdogTiming timing = {},
                              ErrLineSink err = {}, const diag::Diag* diag = nullptr);

}  // namespace client::upstream
