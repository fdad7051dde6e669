/*
 * Turns a false condition into a stderr line giving the message, the condition's source text, the
 * file and the line number, then aborts; nothing here depends on NDEBUG, so release builds check
 * too.
 */
#pragma once
// Broken invariants abort at once; expected failures are values, never this.

#include <cstdio>
#include <cstdlib>

namespace base::detail {
[[noreturn]] inline void check_failed(const char* expr, const char* file, int line, const char* msg) {
    std::fprintf(stderr, "invariant broken: %s (%s) at %s:%d\n", msg, expr, file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace base::detail

// The do/while (0) makes the macro one statement, so it can stand unbraced before an else.
#define TAVO_CHECK(cond, msg)                                                  \
    do {                                                                       \
        if (!(cond)) [[unlikely]]                                              \
            ::base::detail::check_failed(#cond, __FILE__, __LINE__, (msg));    \
    } while (0)
