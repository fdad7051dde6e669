#pragma once
// The command line of tavo-client.

#include <span>
#include <string>
#include <string_view>

namespace client {

// Relative to the working directory.
inline constexpr std::string_view kDefaultConfigPath = "deploy/tavo-client.toml";

struct CommandLine {
    std::string config_path;  // exactly as given, or the default
    bool check = false;       // validate the configuration, print one line, exit

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// Reads the arguments that follow the program's own name, left to right:
//   check | --check | check-config     check mode
//   --check-config [PATH]              check mode; takes the next argument as the path
//                                      unless it begins with "--"
//   --check-config=PATH                check mode and the path (possibly empty)
//   --config PATH                      the path, whatever it begins with; ignored as the
//                                      last argument
//   --config=PATH                      the path (possibly empty)
// Matching is exact and case-sensitive; anything else is ignored. The last path wins.
CommandLine parse_command_line(std::span<const std::string> args);

}  // namespace client
