/*
 * Adds and deletes IPv4 routes by running route.exe, and reads its printed table to find the
 * default gateway and the networks reached without one. Functions ending in _now block the calling
 * thread; the coroutines move their arguments into a job and hand it to rt::blocking. Changes
 * report failures as a RoutesError, while the probes turn a failed run into an empty result.
 * Printed text passes through line splitting, column splitting and row parsing before any address
 * is used. The filter at the end collects networks and tells which addresses fall inside them or
 * inside fixed special ranges.
 */
#include "tun-win/routes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/debug.hpp"
#include "rt/blocking.hpp"

namespace tun_win {

using base::Ipv4Addr;
using base::IoError;
using base::IoErrorKind;

// Bad arguments are stored as an IoError, so display() shows them with the same "io: " prefix as
// errors from the system.
RoutesError RoutesError::invalid_input(std::string message) {
    return RoutesError(IoError::custom(IoErrorKind::InvalidInput, std::move(message)));
}

std::string RoutesError::display() const {
    // std::visit needs a matching overload for each alternative that value_ can hold, so a new
    // kind of error has to be added here and in debug().
    struct Visitor {
        std::string operator()(const ToolMissing& e) const { return fmt::format("{} not found in PATH", e.program); }
        std::string operator()(const CommandFailed& e) const {
            return fmt::format("command failed (exit {}): {}", e.exit_code, e.cmd);
        }
        std::string operator()(const AdapterMissing& e) const {
            return fmt::format("io: TUN adapter `{}` did not appear in the Windows interface list", e.interface_name);
        }
        std::string operator()(const IoError& e) const { return "io: " + e.display(); }
    };
    return std::visit(Visitor{}, value_);
}

std::string RoutesError::debug() const {
    // Doubled braces in a format string print as single ones, as in CommandFailed { cmd: ...,
    // exit_code: 1 }. The texts go through base::debug_str, unlike in display().
    struct Visitor {
        std::string operator()(const ToolMissing& e) const {
            return fmt::format("ToolMissing({})", base::debug_str(e.program));
        }
        std::string operator()(const CommandFailed& e) const {
            return fmt::format("CommandFailed {{ cmd: {}, exit_code: {} }}", base::debug_str(e.cmd), e.exit_code);
        }
        std::string operator()(const AdapterMissing& e) const {
            return fmt::format("AdapterMissing {{ interface_name: {} }}", base::debug_str(e.interface_name));
        }
        std::string operator()(const IoError& e) const { return "Io(" + e.debug() + ")"; }
    };
    return std::visit(Visitor{}, value_);
}

// Takes its arguments by value because a coroutine can outlive the caller's temporaries, and then
// moves them into the job. A non-zero exit code is not an error here: the caller gets the
// ToolResult as it is.
rt::Task<std::expected<platform::ToolResult, IoError>> run_tool(RouteTools tools, std::string program,
                                                                 std::vector<std::string> args) {
    auto job = [tools = std::move(tools), program = std::move(program), args = std::move(args)] {
        return tools.runner->run(program, args, tools.timing.tool_limit);
    };
    co_return co_await rt::blocking(std::move(job));
}

// A runner failure becomes an IoError, exit code 0 is success, and any other code becomes
// CommandFailed. Blocks until the runner returns, so asynchronous callers go through
// run_route_command.
RoutesResult run_route_command_now(const RouteTools& tools, const std::string& program,
                                   const std::vector<std::string>& args) {
    const auto r = tools.runner->run(program, args, tools.timing.tool_limit);
    if (!r) return std::unexpected(RoutesError(r.error()));
    if (r->exit_code == 0) return {};
    // Joined only for the error message. The runner got the arguments as separate strings, so the
    // missing quotes do not affect what was run.
    std::string cmd = program;
    for (const auto& a : args) {
        cmd.push_back(' ');
        cmd += a;
    }
    return std::unexpected(RoutesError(RoutesError::CommandFailed{std::move(cmd), r->exit_code}));
}

rt::Task<RoutesResult> run_route_command(RouteTools tools, std::string program, std::vector<std::string> args) {
    auto job = [tools = std::move(tools), program = std::move(program), args = std::move(args)] {
        return run_route_command_now(tools, program, args);
    };
    co_return co_await rt::blocking(std::move(job));
}

std::string prefix_mask(unsigned prefix) {
    if (prefix == 0) return "0.0.0.0";
    // Larger values count as 32. The constant is 64 bits wide and the cast keeps the low half: for
    // 24, shifting by 8 leaves 0xFFFFFF00, which is 255.255.255.0.
    const unsigned bits = prefix > 32 ? 32 : prefix;
    return Ipv4Addr::from_u32(static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - bits))).to_string();
}

std::expected<RouteArgs, RoutesError> route_args_from_cidr(std::string_view cidr) {
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(RoutesError::invalid_input(fmt::format("CIDR `{}` is missing `/prefix`", cidr)));
    std::string_view digits = cidr.substr(slash + 1);
    // One leading plus is accepted, so "/+8" means 8. A plus alone leaves no digits and is refused
    // just below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    bool ok = !digits.empty();
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping here keeps a long run of digits from overflowing. It also divides the messages:
        // 33 to 255 get the one that names the maximum, 256 and above the general one.
        if (value > 255) {
            ok = false;
            break;
        }
    }
    if (!ok) return std::unexpected(RoutesError::invalid_input(fmt::format("CIDR `{}` has invalid prefix length", cidr)));
    if (value > 32)
        return std::unexpected(
            RoutesError::invalid_input(fmt::format("CIDR `{}` has invalid prefix length {} (max 32)", cidr, value)));
    const std::string_view destination = cidr.substr(0, slash);
    const auto address = parse_dotted_ipv4(destination);
    if (!address) return std::unexpected(RoutesError::invalid_input(fmt::format("CIDR `{}` has invalid address", cidr)));
    return RouteArgs{std::string(destination), prefix_mask(value), *address, static_cast<std::uint8_t>(value)};
}

// A bad CIDR returns before any command is started. The gateway is not parsed here but passed on
// as given.
RoutesResult add_route_now(const RouteTools& tools, std::string_view cidr, std::string_view gateway) {
    const auto args = route_args_from_cidr(cidr);
    if (!args) return std::unexpected(args.error());
    return run_route_command_now(tools, "route.exe",
                                 {"add", args->destination, "mask", args->mask, std::string(gateway), "metric", "1"});
}

RoutesResult delete_route_now(const RouteTools& tools, std::string_view cidr, std::string_view gateway) {
    const auto args = route_args_from_cidr(cidr);
    if (!args) return std::unexpected(args.error());
    // Gives the gateway as well, so a route to the same destination through another gateway does
    // not match.
    return run_route_command_now(tools, "route.exe",
                                 {"delete", args->destination, "mask", args->mask, std::string(gateway)});
}

rt::Task<RoutesResult> add_route(RouteTools tools, std::string cidr, std::string gateway) {
    // Refused before anything is queued.
    if (auto args = route_args_from_cidr(cidr); !args) co_return std::unexpected(args.error());
    auto job = [tools = std::move(tools), cidr = std::move(cidr), gateway = std::move(gateway)] {
        return add_route_now(tools, cidr, gateway);
    };
    co_return co_await rt::blocking(std::move(job));
}

rt::Task<RoutesResult> delete_route(RouteTools tools, std::string cidr, std::string gateway) {
    if (auto args = route_args_from_cidr(cidr); !args) co_return std::unexpected(args.error());
    auto job = [tools = std::move(tools), cidr = std::move(cidr), gateway = std::move(gateway)] {
        return delete_route_now(tools, cidr, gateway);
    };
    co_return co_await rt::blocking(std::move(job));
}

std::optional<Ipv4Addr> parse_dotted_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    const auto a = base::parse_ipv4(text);
    if (!a) return std::nullopt;
    return *a;
}

std::optional<Ipv4Addr> parse_cidr_address(std::string_view text) {
    return parse_dotted_ipv4(text.substr(0, text.find('/')));
}

std::vector<std::string> printout_lines(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    // The loop has no step of its own because utf8_next moves i forward. The output is decoded and
    // encoded again before anything searches it.
    for (std::size_t i = 0; i < raw.size();) base::utf8_append(text, base::utf8_next(raw, i));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::size_t stop = end;
        // Only a '\r' directly before a '\n' is removed. "a\r\nb" gives "a" and "b", and a newline
        // at the very end adds no empty line.
        if (!last && stop > start && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

namespace {

bool is_unicode_space(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// The views point into line, so that string must outlive them. Runs of spaces count as one
// separator, and leading or trailing ones give no empty columns.
std::vector<std::string_view> split_columns(std::string_view line) {
    std::vector<std::string_view> columns;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        // A space may take several bytes, so the column has to end where the character began and
        // not where i stands after decoding it.
        const std::size_t at = i;
        const char32_t c = base::utf8_next(line, i);
        if (is_unicode_space(c)) {
            if (start != std::string_view::npos) columns.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) columns.push_back(line.substr(start));
    return columns;
}

// Expects destination, mask, gateway and interface in that order and ignores further columns.
// Headings and other text drop out because their columns do not parse as addresses.
std::vector<RouteRow> route_rows(const std::vector<std::string>& lines) {
    std::vector<RouteRow> rows;
    for (const auto& line : lines) {
        const auto cols = split_columns(line);
        if (cols.size() < 4) continue;
        const auto destination = parse_dotted_ipv4(cols[0]);
        const auto mask = parse_dotted_ipv4(cols[1]);
        const auto interface = parse_dotted_ipv4(cols[3]);
        if (!destination || !mask || !interface) continue;
        RouteRow row{*destination, *mask, std::nullopt, *interface};
        std::string lowered(cols[2]);
        for (auto& ch : lowered) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        if (lowered != "on-link") {
            row.gateway = parse_dotted_ipv4(cols[2]);
            // A row with an unreadable gateway must be dropped, because an empty gateway stands
            // for on-link in on_link_networks.
            if (!row.gateway) continue;
        }
        rows.push_back(row);
    }
    return rows;
}

// The first usable row wins, and metrics are not compared. An "On-link" default route is passed
// over because its third column is not an address.
std::optional<Ipv4Addr> default_gateway_from_printout(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        const auto cols = split_columns(line);
        if (cols.size() < 3 || cols[0] != "0.0.0.0" || cols[1] != "0.0.0.0") continue;
        const auto gateway = parse_dotted_ipv4(cols[2]);
        if (!gateway || gateway->is_unspecified() || gateway->is_loopback()) continue;
        return gateway;
    }
    return std::nullopt;
}

rt::Task<std::optional<Ipv4Addr>> probe_default_gateway(RouteTools tools) {
    std::vector<std::string> args = {"PRINT", "0.0.0.0"};
    const auto printed = co_await run_tool(std::move(tools), "route.exe", std::move(args));
    // An empty result can mean that the run failed or that no default route was printed; callers
    // cannot tell which.
    if (!printed) co_return std::nullopt;
    co_return default_gateway_from_printout(printout_lines(printed->out));
}

Ipv4Net ipv4_net(Ipv4Addr address, unsigned prefix) {
    const unsigned bits = prefix > 32 ? 32 : prefix;
    const std::uint32_t mask = bits == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - bits));
    return Ipv4Net{Ipv4Addr::from_u32(address.to_u32() & mask), Ipv4Addr::from_u32(mask)};
}

std::vector<Ipv4Net> on_link_networks(const std::vector<RouteRow>& rows, Ipv4Addr gateway) {
    std::vector<Ipv4Addr> physical;
    for (const auto& r : rows) {
        if (r.destination.is_unspecified() && r.mask.is_unspecified() && r.gateway == gateway)
            physical.push_back(r.interface);
    }
    std::vector<Ipv4Net> nets;
    for (const auto& r : rows) {
        if (r.gateway || std::find(physical.begin(), physical.end(), r.interface) == physical.end()) continue;
        const Ipv4Net net{r.destination, r.mask};
        // Several matching interfaces can list the same network; the first one is kept, in table
        // order.
        if (std::find(nets.begin(), nets.end(), net) == nets.end()) nets.push_back(net);
    }
    return nets;
}

rt::Task<std::vector<Ipv4Net>> probe_on_link_networks(RouteTools tools, Ipv4Addr gateway) {
    std::vector<std::string> args = {"PRINT", "-4"};
    const auto printed = co_await run_tool(std::move(tools), "route.exe", std::move(args));
    // A failed run gives an empty list, the same as a table without matching networks.
    if (!printed) co_return std::vector<Ipv4Net>{};
    co_return on_link_networks(route_rows(printout_lines(printed->out)), gateway);
}

namespace {
constexpr Ipv4Net kLoopback{Ipv4Addr{{127, 0, 0, 0}}, Ipv4Addr{{255, 0, 0, 0}}};
constexpr Ipv4Net kMulticast{Ipv4Addr{{224, 0, 0, 0}}, Ipv4Addr{{240, 0, 0, 0}}};
constexpr Ipv4Net kFakeIpRange{Ipv4Addr{{198, 18, 0, 0}}, Ipv4Addr{{255, 254, 0, 0}}};
}  // namespace

// A second call replaces the earlier subnet, whereas add_on_link adds to what is already there.
void HostRouteFilter::set_adapter_subnet(Ipv4Addr address, unsigned prefix) { adapter_ = ipv4_net(address, prefix); }

void HostRouteFilter::add_on_link(const std::vector<Ipv4Net>& nets) {
    on_link_.insert(on_link_.end(), nets.begin(), nets.end());
}

bool HostRouteFilter::reenters_adapter(Ipv4Addr a) const {
    // Until a subnet has been set, only the fixed range counts.
    return kFakeIpRange.contains(a) || (adapter_ && adapter_->contains(a));
}

bool HostRouteFilter::excluded(Ipv4Addr a) const {
    if (kLoopback.contains(a) || kMulticast.contains(a) || reenters_adapter(a)) return true;
    return std::any_of(on_link_.begin(), on_link_.end(), [&](const Ipv4Net& n) { return n.contains(a); });
}

}  // namespace tun_win
