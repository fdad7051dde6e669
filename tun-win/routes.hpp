#pragma once
// Route commands: the system's routing table is changed only by running route.exe and
// netsh.exe (platform/system_tools.hpp), each run judged by its exit code. This header has
// the error of every route operation, the translation of a CIDR text into route.exe's
// arguments, adding and deleting a route through a gateway, reading route.exe's printouts
// (the physical default gateway and its on-link networks), and the filter that keeps
// host routes away from addresses that must not go through the gateway.
//
// Every tool run happens on the blocking pool and is awaited; no runtime worker waits
// on a tool. A run is bounded by RoutesTiming::tool_limit, because locks are held across
// runs (the DNS hook's list, a host route's per-key turn).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "platform/system_tools.hpp"
#include "rt/runtime.hpp"

namespace tun_win {

// The error of every route operation.
//   ToolMissing     "{} not found in PATH" (never produced: a tool that cannot start is Io)
//   CommandFailed   "command failed (exit {}): {}" (exit code, cmd)
//   AdapterMissing  "io: TUN adapter `{}` did not appear in the Windows interface list"
//   Io              "io: {}"
class RoutesError {
public:
    struct ToolMissing {
        std::string_view program;
        friend bool operator==(const ToolMissing&, const ToolMissing&) = default;
    };
    struct CommandFailed {
        std::string cmd;  // the bare program name and its arguments, joined by single spaces
        std::int32_t exit_code = 0;
        friend bool operator==(const CommandFailed&, const CommandFailed&) = default;
    };
    struct AdapterMissing {
        std::string interface_name;
        friend bool operator==(const AdapterMissing&, const AdapterMissing&) = default;
    };
    using Value = std::variant<ToolMissing, CommandFailed, AdapterMissing, base::IoError>;

    RoutesError(Value v) : value_(std::move(v)) {}  // NOLINT: each variant is a RoutesError
    // An Io error of kind InvalidInput with this message.
    static RoutesError invalid_input(std::string message);

    const Value& value() const { return value_; }
    std::string display() const;
    // CommandFailed { cmd: "route.exe ...", exit_code: 1 }, Io(Kind(TimedOut)), ...
    std::string debug() const;
    friend bool operator==(const RoutesError&, const RoutesError&) = default;

private:
    Value value_;
};

using RoutesResult = std::expected<void, RoutesError>;

struct RoutesTiming {
    base::Nanos adapter_poll = std::chrono::milliseconds(200);  // between printouts while the adapter is awaited
    base::Nanos tool_limit = std::chrono::seconds(30);          // one tool run; past it the tool is killed
};

// Printouts read while waiting for the adapter to be listed.
inline constexpr int kAdapterPrintouts = 75;

// How tools are run: shared by every route operation of the process.
struct RouteTools {
    std::shared_ptr<const platform::ToolRunner> runner;
    RoutesTiming timing{};
};

// One tool run on the blocking pool, its output kept.
rt::Task<std::expected<platform::ToolResult, base::IoError>> run_tool(RouteTools tools, std::string program,
                                                                      std::vector<std::string> args);

// A run judged by its exit code: 0 is success, anything else CommandFailed with the whole
// command line; a tool that cannot start (or is killed at its limit) is Io.
rt::Task<RoutesResult> run_route_command(RouteTools tools, std::string program, std::vector<std::string> args);
// The same, blocking the calling thread (for destructors and blocking-pool jobs).
RoutesResult run_route_command_now(const RouteTools& tools, const std::string& program,
                                   const std::vector<std::string>& args);

// route.exe's arguments for a CIDR text "a.b.c.d/n".
struct RouteArgs {
    std::string destination;  // the text before the "/", as it stands
    std::string mask;         // "255.255.255.0"
    base::Ipv4Addr address;
    std::uint8_t prefix = 0;
};
// Errors are Io InvalidInput: "CIDR `{}` is missing `/prefix`", "CIDR `{}` has invalid
// prefix length", "CIDR `{}` has invalid prefix length {} (max 32)" and, since a
// destination such as "-f" would reach route.exe as an option, "CIDR `{}` has invalid
// address" for anything but a dotted IPv4 address.
std::expected<RouteArgs, RoutesError> route_args_from_cidr(std::string_view cidr);

// The dotted mask of a prefix length: 0 gives 0.0.0.0, 24 gives 255.255.255.0; above 32
// counts as 32.
std::string prefix_mask(unsigned prefix);

// route.exe add <destination> mask <mask> <gateway> metric 1
rt::Task<RoutesResult> add_route(RouteTools tools, std::string cidr, std::string gateway);
// route.exe delete <destination> mask <mask> <gateway>
rt::Task<RoutesResult> delete_route(RouteTools tools, std::string cidr, std::string gateway);
RoutesResult add_route_now(const RouteTools& tools, std::string_view cidr, std::string_view gateway);
RoutesResult delete_route_now(const RouteTools& tools, std::string_view cidr, std::string_view gateway);

// A dotted-decimal IPv4 address of at most 15 characters.
std::optional<base::Ipv4Addr> parse_dotted_ipv4(std::string_view text);
// The address before the first "/" (the whole text without one); the prefix is not read.
std::optional<base::Ipv4Addr> parse_cidr_address(std::string_view text);

// A tool's output as lines: invalid UTF-8 replaced, split at LF, a CR before it removed.
std::vector<std::string> printout_lines(std::string_view raw);
// The maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_columns(std::string_view line);

// One row of an IPv4 route table printout: destination, netmask, gateway (or on-link),
// interface address. Rows of any other form are not rows.
struct RouteRow {
    base::Ipv4Addr destination;
    base::Ipv4Addr mask;
    std::optional<base::Ipv4Addr> gateway;  // none: on-link
    base::Ipv4Addr interface;
};
std::vector<RouteRow> route_rows(const std::vector<std::string>& lines);

// The gateway of `route.exe PRINT 0.0.0.0`: the first line whose first two columns are
// 0.0.0.0 and whose third is an address other than 0.0.0.0 and loopback.
std::optional<base::Ipv4Addr> default_gateway_from_printout(const std::vector<std::string>& lines);
// Runs route.exe PRINT 0.0.0.0 on the blocking pool; nothing when it cannot run or shows
// no gateway.
rt::Task<std::optional<base::Ipv4Addr>> probe_default_gateway(RouteTools tools);

struct Ipv4Net {
    base::Ipv4Addr network;
    base::Ipv4Addr mask;
    bool contains(base::Ipv4Addr a) const { return (a.to_u32() & mask.to_u32()) == (network.to_u32() & mask.to_u32()); }
    friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};
Ipv4Net ipv4_net(base::Ipv4Addr address, unsigned prefix);

// The on-link networks of the physical interface: the interfaces of the default routes
// through `gateway`, and every on-link row on them (the LAN, its hosts and broadcasts).
std::vector<Ipv4Net> on_link_networks(const std::vector<RouteRow>& rows, base::Ipv4Addr gateway);
// Runs route.exe PRINT -4 on the blocking pool and reads on_link_networks from it;
// nothing when it cannot run.
rt::Task<std::vector<Ipv4Net>> probe_on_link_networks(RouteTools tools, base::Ipv4Addr gateway);

// Where a host route through the physical gateway must never be added: loopback,
// multicast, the fake-IP range 198.18.0.0/15, the adapter's subnet (once known) and the
// physical interface's on-link networks (a LAN host must not be sent to the router).
class HostRouteFilter {
public:
    void set_adapter_subnet(base::Ipv4Addr address, unsigned prefix);
    void add_on_link(const std::vector<Ipv4Net>& nets);

    bool excluded(base::Ipv4Addr a) const;
    // The adapter's subnet or the fake-IP range: without a route through the gateway a
    // connection there is captured by the adapter again.
    bool reenters_adapter(base::Ipv4Addr a) const;

private:
    std::optional<Ipv4Net> adapter_;
    std::vector<Ipv4Net> on_link_;
};

}  // namespace tun_win
