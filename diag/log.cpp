#include "diag/log.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace diag {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lines that pass whatever verbose mode says. "[DEGRADED]" is matched with its closing
// bracket, so "[DEGRADED, no fallback configured]" is not one of them.
bool always_written(std::string_view message) {
    return contains(message, "-> direct") || contains(message, "-> block") || contains(message, "[DEGRADED]") ||
           message.starts_with("warn:");
}

}  // namespace

bool verbose_routes_on(const base::Env& env) {
    const auto value = env.get(kVerboseRoutesVar);
    if (!value) return false;
    return *value != "false" && *value != "off" && *value != "0";
}

bool is_quiet_conn_end_text(std::string_view text, ConnEndSource source) {
    if (contains(text, "os error 10053") || contains(text, "os error 10054") || contains(text, "dispatcher closed")) {
        return true;
    }
    return source == ConnEndSource::TunTcp && contains(text, "Broken pipe");
}

void write_whole_line(std::FILE* stream, std::string_view line) {
    if (stream == nullptr || line.empty()) return;
    // The C runtime on Windows fully buffers a standard error that is a file or a pipe:
    // unflushed lines would reach it in 4 KiB chunks cut mid-line, and be lost when the
    // process is ended. The flush goes under the same lock as the write, so the line
    // still leaves whole and before any other writer's.
#ifdef _WIN32
    ::_lock_file(stream);
#else
    ::flockfile(stream);
#endif
    (void)std::fwrite(line.data(), 1, line.size(), stream);
    (void)std::fflush(stream);
#ifdef _WIN32
    ::_unlock_file(stream);
#else
    ::funlockfile(stream);
#endif
}

namespace {

#ifndef _WIN32
LineQueue* fork_queue = nullptr;
#endif

// Created on first use and never destroyed: lines written late at exit stay safe, and its
// writer thread may be the one stuck on a blocked stream.
LineQueue& process_line_queue() {
    static LineQueue* const queue = [] {
        auto* q = new LineQueue(write_whole_line);
#ifndef _WIN32
        fork_queue = q;
        ::pthread_atfork([] { fork_queue->before_fork(); }, [] { fork_queue->after_fork_in_parent(); },
                         [] { fork_queue->after_fork_in_child(); });
#endif
        return q;
    }();
    return *queue;
}

}  // namespace

void write_line_to(std::FILE* stream, std::string_view line) {
    if (stream == nullptr || line.empty()) return;
    process_line_queue().push(stream, line);
}

bool flush_lines(std::chrono::milliseconds limit) { return process_line_queue().flush(limit); }

void end_process_now(int exit_code) {
#ifdef _WIN32
    // ExitProcess, which _Exit calls, ends the other threads and then has the C runtime
    // tidy its streams: their locks may belong to the writer thread that was ended inside
    // its blocked write, and that wait never ends. TerminateProcess runs nothing.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
#endif
    std::_Exit(exit_code);
}

int finish_output(int exit_code) {
    if (!flush_lines(kEndDrainLimit)) end_process_now(exit_code);
    return exit_code;
}

Diag::Diag(const base::Env& env, const base::MonotonicClock& clock, LineSink sink)
    : env_(&env), clock_(&clock), sink_(std::move(sink)) {}

void Diag::log_line(std::string_view message) const {
    if (always_written(message) || verbose_routes()) write_line(std::string(message));
}

bool Diag::conn_end_is_quiet(std::string_view text, ConnEndSource source) const {
    return is_quiet_conn_end_text(text, source) && !verbose_routes();
}

bool Diag::claim_throttle_window(std::string_view key) { return claim_counted(key).has_value(); }

std::optional<std::uint64_t> Diag::claim_counted(std::string_view key) const {
    std::lock_guard lock(throttle_mutex_);
    // Read under the lock, so that the claims' instants follow their order: a caller that
    // read the clock first and claimed second would find a later instant stored and be
    // refused, though the window was free when it read.
    const base::MonoTime now = clock_->now();
    auto it = last_written_.find(key);
    if (it == last_written_.end()) {
        last_written_.emplace(std::string(key), Window{now, 0});
        return std::uint64_t{0};
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.written) < THROTTLE_WINDOW) {
        it->second.refused += 1;
        return std::nullopt;
    }
    const std::uint64_t refused = it->second.refused;
    it->second = Window{now, 0};
    return refused;
}

void Diag::write_line(std::string message) const {
    message.push_back('\n');
    sink_(message);
}

Diag& process_diag() {
    static Diag* const diag =
        new Diag(base::process_env(), base::system_clock(), [](std::string_view line) { write_line_to(stderr, line); });
    return *diag;
}

}  // namespace diag
