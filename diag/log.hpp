#pragma once
// The two shared writers of diagnostic lines on standard error.
//
// log_line filters by kind: route lines that end in a direct or blocked decision,
// degraded-route lines and warnings always pass; everything else only in verbose mode
// (TAVO_VERBOSE_ROUTES, read afresh at each call). log_throttled writes at most one line
// per reason key every 10 seconds, whatever verbose mode says, for events that can repeat
// once per datagram.
//
// The free functions use one process-wide Diag (process environment, steady clock,
// standard error). Tests build their own Diag over a FakeEnv, a FakeClock and a sink that
// records lines, so nothing in the process has to change.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "diag/line_queue.hpp"

namespace diag {

inline constexpr std::string_view kVerboseRoutesVar = "TAVO_VERBOSE_ROUTES";
inline constexpr std::chrono::seconds THROTTLE_WINDOW{10};

// Verbose mode: the variable is set to anything other than exactly "false", "off" or "0"
// (byte for byte, so "", "False" and "0 " all turn it on).
bool verbose_routes_on(const base::Env& env);

// Which end-of-connection line a text belongs to: the mixed listener's "client conn ended"
// and the TUN TCP handler's "tun tcp:" lines hide different sets of ordinary disconnects.
enum class ConnEndSource { MixedListener, TunTcp };

// True when the text names an ordinary disconnect that only verbose mode shows:
// "os error 10053", "os error 10054" or "dispatcher closed", and for TUN TCP also
// "Broken pipe" (exact, case-sensitive substrings).
bool is_quiet_conn_end_text(std::string_view text, ConnEndSource source);

// Receives one complete line, line end included; each call is one whole line.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line to the stream with one fwrite and flushes it, both under the stream's
// lock: the line goes out whole, never interleaves with another writer's line, and is in
// the file or pipe at once whatever buffering the C runtime chose for the stream. A
// stream that is closed or fails is ignored: diagnostics have nowhere else to go.
// This is the write itself, which waits as long as the stream's reader does.
void write_whole_line(std::FILE* stream, std::string_view line);

// Queues the line (whole lines, line end included) for the process's one writer thread,
// which writes each with write_whole_line in the order queued, and returns without
// waiting: a stream whose reader stalls holds up that thread only. While the queue is
// full (1,024 lines or 1 MiB) new lines are dropped, and once writing goes on a line
// "tavo-client: N log lines dropped while the log output was blocked" stands where they
// are missing. A stream written here must stay open until flush_lines says its lines
// are out.
void write_line_to(std::FILE* stream, std::string_view line);

// Waits at most `limit` until every line queued so far has been written; false when
// some are still waiting (the output is blocked).
bool flush_lines(std::chrono::milliseconds limit = kEndDrainLimit);

// The end of a run: gives the queued lines kEndDrainLimit to be written and returns
// `exit_code`. When they are not out by then, ends the process at once with
// `exit_code`: the C runtime's own flush at exit would wait on the blocked stream too.
int finish_output(int exit_code);

class Diag {
public:
    Diag(const base::Env& env, const base::MonotonicClock& clock, LineSink sink);
    Diag(const Diag&) = delete;
    Diag& operator=(const Diag&) = delete;

    // Writes one already formatted line (given without its line end) if its kind passes.
    void log_line(std::string_view message) const;

    // Writes the line unless a line under the same key was written less than 10 whole
    // seconds ago. Keys are fixed texts compiled into the callers; call sites that share
    // a key share its window. A suppressed message is never formatted.
    template <typename... Args>
    void log_throttled(std::string_view key, fmt::format_string<Args...> format, Args&&... args) {
        if (!claim_throttle_window(key)) return;
        write_line(fmt::format(format, std::forward<Args>(args)...));
    }

    // The same windows for lines that stand for others, under keys made at run time (an
    // upstream's id with a reason): none while the key's window is taken, and the refusal
    // is counted; else how many lines under the key were refused since the last one was
    // written. The caller then writes its line through its own writer, with that count.
    std::optional<std::uint64_t> claim_counted(std::string_view key) const;

    bool verbose_routes() const { return verbose_routes_on(*env_); }

    // Whether an end-of-connection error with this text stays unwritten at this moment:
    // it is one of the ordinary disconnects and verbose mode is off.
    bool conn_end_is_quiet(std::string_view text, ConnEndSource source) const;

private:
    // Takes the key's window when it is free. Only the claim happens under the table's
    // lock; the caller formats and writes afterwards, so a slow standard error never
    // holds up callers whose lines are suppressed.
    bool claim_throttle_window(std::string_view key);
    void write_line(std::string message) const;

    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    const base::Env* env_;
    const base::MonotonicClock* clock_;
    LineSink sink_;
    // When a key's last line was written, and how many were refused since.
    struct Window {
        base::MonoTime written;
        std::uint64_t refused = 0;
    };
    mutable std::mutex throttle_mutex_;
    mutable std::unordered_map<std::string, Window, KeyHash, std::equal_to<>> last_written_;
};

// The process-wide writer: process environment, steady clock, standard error.
// Created on first use and never destroyed, so writers running late at exit stay safe.
Diag& process_diag();

inline void log_line(std::string_view message) { process_diag().log_line(message); }

template <typename... Args>
void log_throttled(std::string_view key, fmt::format_string<Args...> format, Args&&... args) {
    process_diag().log_throttled(key, format, std::forward<Args>(args)...);
}

inline bool verbose_routes() { return process_diag().verbose_routes(); }

inline bool conn_end_is_quiet(std::string_view text, ConnEndSource source) {
    return process_diag().conn_end_is_quiet(text, source);
}

}  // namespace diag
