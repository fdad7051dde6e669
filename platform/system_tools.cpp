#include "platform/system_tools.hpp"

#include <chrono>

#include <fmt/format.h>

namespace platform {

std::string quote_command_line(std::span<const std::string> argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line.push_back(' ');
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line.push_back('"');
        std::size_t backslashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Each backslash before a quote is doubled, and one more escapes the quote.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        // Backslashes before the closing quote are doubled so that it stays a quote.
        line.append(backslashes * 2, '\\');
        line.push_back('"');
    }
    return line;
}

std::string tool_timeout_message(std::string_view program, base::Nanos limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return fmt::format("{} ran past its limit of {} ms and was stopped", program, ms);
}

}  // namespace platform
