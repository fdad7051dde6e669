/*
 * Turns the arguments into a path and a check flag in one pass from left to right. Each path found
 * replaces the one before, while the flag, once set, stays set.
 */
#include "sorvel/client/cli.hpp"

#include <optional>

namespace client {

namespace {

constexpr std::string_view kCheckConfigEq = "--check-config=";
constexpr std::string_view kConfigEq = "--config=";

// Only a real option may stop "--check-config" from taking its path; "", "-" and "-x"
// are paths.
bool begins_with_two_dashes(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && arg[1] == '-'; }

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args) {
    std::optional<std::string> path;
    bool check = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "check" || arg == "--check" || arg == "check-config") {
            check = true;
        } else if (arg == "--check-config") {
            check = true;
            // `++i` consumes the path so that it is not read again as an option. In
            // `--check-config --config P` the next argument is left alone, and the following round
            // takes P.
            if (i + 1 < args.size() && !begins_with_two_dashes(args[i + 1])) path = args[++i];
        } else if (arg.starts_with(kCheckConfigEq)) {
            check = true;
            path = std::string(arg.substr(kCheckConfigEq.size()));
        } else if (arg == "--config") {
            if (i + 1 < args.size()) path = args[++i];
        } else if (arg.starts_with(kConfigEq)) {
            path = std::string(arg.substr(kConfigEq.size()));
        }
    }
    // The optional keeps an empty path apart from no path: `--config=` yields "", not the default.
    return CommandLine{path ? std::move(*path) : std::string(kDefaultConfigPath), check};
}

}  // namespace client
