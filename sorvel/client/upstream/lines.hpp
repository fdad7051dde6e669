#pragma once
// Where the upstream code writes its own lines: standard error, one whole line per call,
// whatever the route verbosity says. Tests hand in a sink that records the lines instead.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace client::upstream
