/*
 * Tests the steps that route setup is built from, without running a whole setup. One group turns
 * CIDR text into route.exe arguments, runs the command and checks which error comes back. The
 * other follows a printout on its way from raw bytes to lines, to columns and rows, and on to the
 * gateway and its on-link networks, the kind of networks the host route filter takes. Parsing is
 * tested by direct calls, while whatever starts a tool goes through the fixture's scripted runner
 * and is awaited with `block_on`.
 */
#include "tun-win/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "tests/support/fake_tools.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using tavo_test::ScriptedToolRunner;
using tavo_test::ToolAnswer;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }

// A route table as route.exe prints it: CRLF line ends, a line that is not UTF-8, the
// physical interface 192.168.1.20 behind 192.168.1.1, and another VPN's on-link network.
const std::string kRouteTable =
    "===========================================================================\r\n"
    "Interface List\r\n"
    "  9...00 1a 2b 3c 4d 5e ......Intel(R) Ethernet Connection\r\n"
    " 17...00 ff 6a 7b 8c 9d ......Korvane Tunnel\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "\xff\xfe\xfd garbage\r\n"
    "IPv4 Route Table\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0         On-link        10.99.0.5     5\r\n"
    "          0.0.0.0          0.0.0.0        127.0.0.1       127.0.0.1     9\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "        10.99.0.0      255.255.0.0         On-link        10.99.0.5      5\r\n"
    "      192.168.1.0    255.255.255.0         On-link     192.168.1.20    281\r\n"
    "     192.168.1.20  255.255.255.255         ON-LINK     192.168.1.20    281\r\n"
    "        224.0.0.0        240.0.0.0         On-link     192.168.1.20    281\r\n"
    "Persistent Routes:\r\n"
    "  Network Address          Netmask  Gateway Address  Metric\r\n"
    "          0.0.0.0        128.0.0.0         10.7.0.1       1\r\n"
    "  None";

// The runner starts without a script, so a test sets the answers it needs and other calls succeed.
// `set_script` replaces the answers but leaves the call log alone, so calls from several steps add
// up in `lines()`.
class RouteCommandTest : public ::testing::Test {
protected:
    RouteTools tools() const { return RouteTools{runner_, RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}; }

    std::shared_ptr<ScriptedToolRunner> runner_ = std::make_shared<ScriptedToolRunner>();
    rt::Runtime rt_{2};
};

TEST(RoutesError, DisplayAndDebugForms) {
    struct Case {
        RoutesError error;
        std::string display;
        std::string debug;
    };
    // The display form is the short message, and the debug form names the variant and quotes its
    // fields. Exit codes are shown as signed numbers, so a Windows status with its top bit set
    // comes out negative. `AdapterMissing` reads like an I/O error in the display form, but is a
    // variant of its own in the debug form.
    const std::vector<Case> cases = {
        {RoutesError(RoutesError::ToolMissing{"route.exe"}), "route.exe not found in PATH", "ToolMissing(\"route.exe\")"},
        {RoutesError(RoutesError::CommandFailed{"route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1", 1}),
         "command failed (exit 1): route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1",
         "CommandFailed { cmd: \"route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1\", exit_code: 1 }"},
        {RoutesError(RoutesError::CommandFailed{"netsh.exe x", -2147024891}), "command failed (exit -2147024891): netsh.exe x",
         "CommandFailed { cmd: \"netsh.exe x\", exit_code: -2147024891 }"},
        {RoutesError(RoutesError::AdapterMissing{"Korvane"}),
         "io: TUN adapter `Korvane` did not appear in the Windows interface list",
         "AdapterMissing { interface_name: \"Korvane\" }"},
        {RoutesError::invalid_input("TUN mode requires at least one DNS server"),
         "io: TUN mode requires at least one DNS server",
         "Io(Custom { kind: InvalidInput, error: \"TUN mode requires at least one DNS server\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(RouteArgsFromCidr, MasksAndRefusals) {
    struct Case {
        std::string cidr;
        std::string destination;  // empty: refused with `error`
        std::string mask;
        std::string error;
    };
    // The prefix is read as a small number: "08" and "+8" both mean 8, while "-8" and a bare "+"
    // are refused. 256 is rejected as unreadable, but 33 is read first and then refused with its
    // value in the message. The text is split at the first slash, so "8/8" is not a number.
    // Leading zeros are accepted in the prefix and refused in the address. A /0 is an edge case
    // for masks made by shifting, since a 32-bit shift by 32 is undefined in C++.
    const std::vector<Case> cases = {
        {"203.0.113.7/32", "203.0.113.7", "255.255.255.255", ""},
        {"10.0.0.0/24", "10.0.0.0", "255.255.255.0", ""},
        {"0.0.0.0/0", "0.0.0.0", "0.0.0.0", ""},
        {"0.0.0.0/1", "0.0.0.0", "128.0.0.0", ""},
        {"100.64.0.0/10", "100.64.0.0", "255.192.0.0", ""},
        {"10.0.0.0/08", "10.0.0.0", "255.0.0.0", ""},
        {"10.0.0.0/+8", "10.0.0.0", "255.0.0.0", ""},
        {"10.0.0.0", "", "", "io: CIDR `10.0.0.0` is missing `/prefix`"},
        {"10.0.0.0/", "", "", "io: CIDR `10.0.0.0/` has invalid prefix length"},
        {"10.0.0.0/-8", "", "", "io: CIDR `10.0.0.0/-8` has invalid prefix length"},
        {"10.0.0.0/+", "", "", "io: CIDR `10.0.0.0/+` has invalid prefix length"},
        {"10.0.0.0/x", "", "", "io: CIDR `10.0.0.0/x` has invalid prefix length"},
        {"10.0.0.0/8/8", "", "", "io: CIDR `10.0.0.0/8/8` has invalid prefix length"},
        {"10.0.0.0/256", "", "", "io: CIDR `10.0.0.0/256` has invalid prefix length"},
        {"10.0.0.0/33", "", "", "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
        // The destination reaches route.exe as one argument: it must be an address, never
        // an option ("-f" flushes the table) or a name.
        {"-f/24", "", "", "io: CIDR `-f/24` has invalid address"},
        {"example.com/32", "", "", "io: CIDR `example.com/32` has invalid address"},
        {"/32", "", "", "io: CIDR `/32` has invalid address"},
        {"10.0.0.256/32", "", "", "io: CIDR `10.0.0.256/32` has invalid address"},
        {"010.000.000.001/32", "", "", "io: CIDR `010.000.000.001/32` has invalid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidr);
        const auto args = route_args_from_cidr(c.cidr);
        if (c.destination.empty()) {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error().display(), c.error);
            // The text alone does not show the error's type, so the variant and its kind are
            // checked too. The null check must stop the test before the pointer is used.
            const auto* io = std::get_if<base::IoError>(&args.error().value());
            ASSERT_NE(io, nullptr);
            EXPECT_EQ(io->kind(), base::IoErrorKind::InvalidInput);
        } else {
            ASSERT_TRUE(args.has_value()) << args.error().display();
            EXPECT_EQ(args->destination, c.destination);
            EXPECT_EQ(args->mask, c.mask);
        }
    }
}

TEST_F(RouteCommandTest, AddAndDeleteRunRouteExeAndAreJudgedByTheExitCode) {
    runner_->set_script({
        {.program = "route.exe", .args_prefix = {"delete"}, .times = 1, .exit_code = 1},
        {.program = "route.exe", .args_prefix = {"add", "198.51.100.1"}, .fail_start = true},
    });
    const auto added = rt_.block_on(add_route(tools(), "203.0.113.7/32", "192.168.1.1"));
    EXPECT_TRUE(added.has_value());
    const auto deleted = rt_.block_on(delete_route(tools(), "203.0.113.7/32", "192.168.1.1"));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().display(),
              "command failed (exit 1): route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1");
    const auto unstartable = rt_.block_on(add_route(tools(), "198.51.100.1/32", "192.168.1.1"));
    ASSERT_FALSE(unstartable.has_value());
    // A tool that could not be started gives an I/O error, unlike `CommandFailed`, which means
    // that it ran and returned a non-zero code.
    EXPECT_TRUE(std::holds_alternative<base::IoError>(unstartable.error().value()));
    // A refused CIDR never reaches a tool.
    const auto refused = rt_.block_on(add_route(tools(), "-f/24", "192.168.1.1"));
    EXPECT_FALSE(refused.has_value());

    // The failed start is still logged as a call, so three lines are expected from four requests.
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{
                                    "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
                                    "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1",
                                    "route.exe add 198.51.100.1 mask 255.255.255.255 192.168.1.1 metric 1",
                                }));
}

TEST_F(RouteCommandTest, ARunPastTheLimitFailsAsTimedOut) {
    // The scripted run takes 5 seconds against a limit of 20 ms, a gap wide enough that a slow
    // machine does not change the outcome.
    runner_->set_script({{.program = "netsh.exe", .sleep_ms = 5'000}});
    // `tools()` returns a value, so shortening the limit here leaves other callers with the usual
    // one.
    RouteTools short_limit = tools();
    short_limit.timing.tool_limit = 20ms;
    const auto r = rt_.block_on(run_route_command(short_limit, "netsh.exe", {"interface"}));
    ASSERT_FALSE(r.has_value());
    const auto* io = std::get_if<base::IoError>(&r.error().value());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), base::IoErrorKind::TimedOut);
}

TEST(PrintoutLines, CrlfAndInvalidUtf8) {
    // Only one carriage return is taken off before the line feed, so "c\r\r\n" keeps the other.
    // The byte FF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD. An empty line is kept,
    // and so is a last line with no line feed.
    const auto lines = printout_lines("a\r\nb\xff\nc\r\r\n\nlast");
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\xEF\xBF\xBD", "c\r", "", "last"}));
}

TEST(SplitColumns, RunsOfNonWhiteSpace) {
    struct Case {
        std::string line;
        std::vector<std::string> columns;
    };
    // The literals are split after some escapes because a hex escape takes in as many hex digits
    // as follow: without the break, the letter "b" would become part of the byte before it. The
    // replacement character in the last case is not white space and stays a column.
    const std::vector<Case> cases = {
        {"", {}},
        {"   \t ", {}},
        {"  0.0.0.0   0.0.0.0  192.168.1.1 ", {"0.0.0.0", "0.0.0.0", "192.168.1.1"}},
        {"a\tb\vc\fd", {"a", "b", "c", "d"}},
        // Unicode white space separates too: no-break space, ideographic space, en quad.
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\x80" "d", {"a", "b", "c", "d"}},
        {"\xEF\xBF\xBD x", {"\xEF\xBF\xBD", "x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto col : split_columns(c.line)) got.emplace_back(col);
        EXPECT_EQ(got, c.columns) << c.line;
    }
}

TEST(ParseCidrAddress, AddressBeforeTheSlash) {
    struct Case {
        std::string text;
        std::optional<Ipv4Addr> addr;
    };
    // What follows the slash is not looked at, so "/x" passes here although `route_args_from_cidr`
    // refuses it. The address itself is read strictly: spaces around it, leading zeros, three
    // octets and IPv6 all give no result.
    const std::vector<Case> cases = {
        {"10.7.0.2/24", ip(10, 7, 0, 2)},   {"10.7.0.2", ip(10, 7, 0, 2)},
        {"10.7.0.2/x", ip(10, 7, 0, 2)},    {"255.255.255.255/1", ip(255, 255, 255, 255)},
        {"10.7.0/24", std::nullopt},        {"fd00::1/64", std::nullopt},
        {"", std::nullopt},                 {" 10.7.0.2/24", std::nullopt},
        {"010.007.000.002", std::nullopt},  {"10.7.0.2 /24", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cidr_address(c.text), c.addr) << c.text;
}

TEST_F(RouteCommandTest, GatewayProbe) {
    struct Case {
        std::string printout;
        std::optional<Ipv4Addr> gateway;
    };
    const std::vector<Case> cases = {
        // On-link and loopback default routes are passed over for the first real gateway.
        {kRouteTable, ip(192, 168, 1, 1)},
        {"0.0.0.0 0.0.0.0 On-link 10.0.0.5 1\r\n0.0.0.0 0.0.0.0 0.0.0.0 10.0.0.5\r\n", std::nullopt},
        {"0.0.0.0 0.0.0.0\n0.0.0.0 0.0.0.0 10.0.0.1.5\n 0.0.0.0   0.0.0.0   10.0.0.1\n", ip(10, 0, 0, 1)},
        {"0.0.0.0 128.0.0.0 10.0.0.1 10.0.0.5\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        runner_->set_script({{.program = "route.exe", .out = c.printout}});
        EXPECT_EQ(rt_.block_on(probe_default_gateway(tools())), c.gateway) << c.printout;
    }
    runner_->set_script({{.program = "route.exe", .fail_start = true}});
    // A tool that cannot start gives the same empty result as a table without a gateway, so a
    // caller cannot tell the two apart.
    EXPECT_EQ(rt_.block_on(probe_default_gateway(tools())), std::nullopt);
    for (const auto& line : runner_->lines()) EXPECT_EQ(line, "route.exe PRINT 0.0.0.0");
}

TEST(OnLinkNetworks, OnlyThePhysicalInterfaceOfTheGateway) {
    const auto rows = route_rows(printout_lines(kRouteTable));
    // The persistent route's fourth column is a metric, not an interface.
    for (const auto& r : rows) EXPECT_NE(r.mask, ip(128, 0, 0, 0));
    const auto nets = on_link_networks(rows, ip(192, 168, 1, 1));
    EXPECT_EQ(nets, (std::vector<Ipv4Net>{{ip(192, 168, 1, 0), ip(255, 255, 255, 0)},
                                          {ip(192, 168, 1, 20), ip(255, 255, 255, 255)},
                                          {ip(224, 0, 0, 0), ip(240, 0, 0, 0)}}));
    EXPECT_TRUE(on_link_networks(rows, ip(192, 168, 1, 254)).empty());
}

TEST(HostRouteFilter, WhereNoHostRouteGoes) {
    HostRouteFilter filter;
    filter.set_adapter_subnet(ip(10, 7, 0, 2), 24);
    filter.add_on_link({{ip(192, 168, 1, 0), ip(255, 255, 255, 0)}});
    struct Case {
        Ipv4Addr addr;
        bool excluded;
        bool reenters;
    };
    const std::vector<Case> cases = {
        {ip(203, 0, 113, 7), false, false},  {ip(127, 0, 0, 1), true, false},   {ip(127, 255, 0, 9), true, false},
        {ip(224, 0, 0, 251), true, false},   {ip(239, 1, 1, 1), true, false},   {ip(198, 18, 0, 1), true, true},
        {ip(198, 19, 255, 255), true, true}, {ip(198, 20, 0, 1), false, false}, {ip(10, 7, 0, 200), true, true},
        {ip(10, 7, 1, 1), false, false},     {ip(192, 168, 1, 77), true, false}, {ip(192, 168, 2, 1), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.excluded(c.addr), c.excluded) << c.addr.to_string();
        EXPECT_EQ(filter.reenters_adapter(c.addr), c.reenters) << c.addr.to_string();
    }
}

}  // namespace
}  // namespace tun_win
