/*
 * Sends the program's lines to either standard stream through one shared helper.
 */
#include "sorvel/client/console.hpp"

#include <cstdio>
#include <string>

#include "diag/log.hpp"

namespace client {

namespace {

// Joining the line end first means a single write, leaving no gap for another thread's output.
void write_with_end(std::FILE* stream, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    diag::write_line_to(stream, whole);
}

}  // namespace

void use_line_flushed_stdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void out_line(std::string_view line) { write_with_end(stdout, line); }

void err_line(std::string_view line) { write_with_end(stderr, line); }

}  // namespace client
