// tavo-client: the process entry.

#include <string>
#include <vector>

#include "sorvel/client/entry.hpp"

// Copies every argument, the program name at index 0 included, into owned strings; program_main's
// result becomes the exit status.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return client::program_main(std::move(args));
}
