#pragma once
// The program's own lines on standard output and standard error.
//
// Standard output is flushed after every line, so a supervising program that reads it
// through a pipe sees each start-up line as it happens rather than when a buffer fills.
// Both go through diag::write_line_to: the process's writer thread writes them in order,
// and a stream whose reader stalls never holds up the caller.

#include <string_view>

namespace client {

// Makes standard output line-buffered where the C library supports it; call before the
// first line. Every line is flushed by itself either way (some C libraries treat line
// buffering as full buffering).
void use_line_flushed_stdout();

// Writes `line` and a line end to standard output in one piece, flushed.
void out_line(std::string_view line);
// Writes `line` and a line end to standard error in one piece.
void err_line(std::string_view line);

}  // namespace client
