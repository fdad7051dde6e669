#pragma once
// Where the upstream code writes its own lines: standard error, one whole line per call,
// whatever the route verbosity says. Tests hand in a sink that records the lines instead.
//
// The lines an outage repeats (breaker trips, fallbacks, failed connects, pinned addresses
// failing, retired connections) pass the diagnostic writer's 10 s windows, one window per
// upstream and reason; a line written after others were held back says how many.

#include <cstdio>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "diag/log.hpp"

namespace client::upstream {

// Receives one line without its line end. Empty: standard error.
using ErrLineSink = std::function<void(std::string_view line)>;

inline void emit_err_line(const ErrLineSink& sink, std::string line) {
    if (sink) {
        sink(line);
        return;
    }
    line.push_back('\n');
    diag::write_line_to(stderr, line);
}

// `line` when the window of (`reason`, `upstream_id`) is free, followed by " ({n} more like
// it not shown)" when n lines were held back since the last one; none while the window is
// taken (the line is counted).
inline std::optional<std::string> throttled_line(const diag::Diag& diag, std::string_view reason,
                                                 std::string_view upstream_id, std::string line) {
    std::string key;
    key.reserve(reason.size() + 1 + upstream_id.size());
    key.append(reason).push_back(' ');
    key.append(upstream_id);
    const std::optional<std::uint64_t> held = diag.claim_counted(key);
    if (!held) return std::nullopt;
    if (*held > 0) line += fmt::format(" ({} more like it not shown)", *held);
    return line;
}

// emit_err_line for one of the lines an outage repeats.
inline void emit_throttled_err_line(const diag::Diag& diag, const ErrLineSink& sink, std::string_view reason,
                                    std::string_view upstream_id, std::string line) {
    if (auto text = throttled_line(diag, reason, upstream_id, std::move(line))) emit_err_line(sink, std::move(*text));
}

}  // namespace client::upstream
