/*
 * Runs route setup, teardown and stale-route cleanup against scripted tools and compares the exact
 * command lines they issue, in order. The fixture's registry and each `tools()` value share one
 * runner, so calls from setup, from teardown and from a manager's destructor land in the same log.
 * Tests clear that log between phases, so an expectation covers one phase at a time. The command
 * constants are joined into the expected sequences, which makes a change of order fail just as a
 * change of wording does. The last test repeats setup and teardown through `SystemToolRunner` with
 * fake executables.
 */
#include "tun-win/routes_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "diag/log.hpp"
#include "rt/runtime.hpp"
#include "tests/support/fake_tools.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;
using base::Ipv4Addr;
using tavo_test::ScriptedToolRunner;
using tavo_test::ToolAnswer;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }

// The adapter is index 17. The physical adapter is listed first and its description
// holds the configured name too: a match by name would reconfigure it.
const std::string kPrintout =
    "===========================================================================\r\n"
    "Interface List\r\n"
    "  9...00 1a 2b 3c 4d 5e ......Intel(R) Ethernet (korvane-ready)\r\n"
    " 17...00 ff 6a 7b 8c 9d ......Korvane Tunnel\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "\xff\xfe bad bytes\r\n"
    "IPv4 Route Table\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "      192.168.1.0    255.255.255.0         On-link     192.168.1.20    281\r\n";
// The physical adapter stays in this listing with the configured name in its description, so a
// wait that matched by name would end too early instead of asking again.
const std::string kWithoutAdapter =
    "Interface List\r\n"
    "  9...00 1a 2b 3c 4d 5e ......Intel(R) Ethernet (korvane-ready)\r\n"
    "  1...........................Software Loopback Interface 1\r\n";

// The script tries up to 10 times with 200 ms between tries, so it sleeps 2 seconds at most. It
// leaves the loop at the first profile it finds, and a profile that does not exist yet is no
// error. Tests compare this text character by character.
const std::string kPrivateScript =
    "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceIndex 17 -ErrorAction "
    "SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile -NetworkCategory Private -ErrorAction "
    "SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }";

// These calls come first once the adapter is listed: one printout, the address set by index 17,
// then the network category. The mask follows from the plan's prefix: 24 gives 255.255.255.0.
const std::vector<std::string> kSetupHead = {
    "route.exe PRINT -4",
    "netsh.exe interface ip set address name=17 static 10.7.0.2 255.255.255.0",
    "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command " + kPrivateScript,
};
const std::string kAddServer1 = "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1";
const std::string kAddServer2 = "route.exe add 198.51.100.9 mask 255.255.255.255 192.168.1.1 metric 1";
// A /10 sets eight bits in the first octet and two in the second, and 128 + 64 = 192, hence
// 255.192.0.0.
const std::string kAddBypass = "route.exe add 100.64.0.0 mask 255.192.0.0 192.168.1.1 metric 1";
const std::string kSetDns1 = "netsh.exe interface ip set dns name=17 static 10.7.0.53";
const std::string kAddDns2 = "netsh.exe interface ip add dns name=17 10.7.0.54 index=2";
const std::string kAddHalf1 =
    "netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=17 nexthop=0.0.0.0 metric=1 store=active";
const std::string kAddHalf2 =
    "netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=17 nexthop=0.0.0.0 metric=1 store=active";
// A delete names the gateway as well as the destination and mask, but leaves out the metric that
// the add carried.
const std::string kDelServer1 = "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1";
const std::string kDelServer2 = "route.exe delete 198.51.100.9 mask 255.255.255.255 192.168.1.1";
const std::string kDelBypass = "route.exe delete 100.64.0.0 mask 255.192.0.0 192.168.1.1";
const std::string kDelHalf1 =
    "netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=17 nexthop=0.0.0.0 store=active";
const std::string kDelHalf2 =
    "netsh.exe interface ipv4 delete route prefix=128.0.0.0/1 interface=17 nexthop=0.0.0.0 store=active";

// The first list is taken by value, so a shared constant such as `kSetupHead` can be passed in and
// stays unchanged for the next test.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Member order matters here. `registry_` is built from `tools()`, which reads `runner_`, so the
// runner has to be declared first. Members are destroyed in reverse order, after the test body's
// own locals, so a manager left in a test still finds the registry and the runner when its
// destructor runs.
class RouteSetupTest : public ::testing::Test {
protected:
    // The 1 ms poll keeps the test that uses up the whole adapter wait short. Each call returns a
    // new value that points to the same runner.
    RouteTools tools() const { return RouteTools{runner_, RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}; }

    // Two upstreams (plus an IPv6 one and a loopback one, which get no route), one bypass
    // network, three DNS servers.
    static RoutePlan plan() {
        RoutePlan p;
        // The two routable servers stand first and last, with the skipped ones between them, so
        // the expected adds also show that skipping an address does not end the loop or change the
        // order.
        p.server_addrs = {IpAddr(ip(203, 0, 113, 7)), IpAddr(base::Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8}}),
                          IpAddr(ip(127, 0, 0, 1)), IpAddr(ip(198, 51, 100, 9))};
        p.bypass_routes = {"100.64.0.0/10"};
        p.dns_servers = {IpAddr(ip(10, 7, 0, 53)), IpAddr(ip(10, 7, 0, 54)), IpAddr(ip(10, 7, 0, 55))};
        p.interface_name = "Korvane";
        p.interface_index = 17;
        p.gateway = ip(192, 168, 1, 1);
        p.tun_address = ip(10, 7, 0, 2);
        p.tun_prefix = 24;
        return p;
    }

    // Blocks until setup has finished, so the runner's log is complete when this returns. The plan
    // comes in by value, and a test can keep its own copy.
    std::expected<RouteManager, RoutesError> setup(RoutePlan p) {
        return rt_.block_on(setup_routes(registry_, std::move(p)));
    }

    // This answer has no argument prefix, so it matches `route.exe add` and `delete` as well as
    // the printout. Nothing is scripted for netsh and PowerShell: the tests rely on an unscripted
    // call counting as a success.
    std::shared_ptr<ScriptedToolRunner> runner_ =
        std::make_shared<ScriptedToolRunner>(std::vector<ToolAnswer>{{.program = "route.exe", .out = kPrintout}});
    std::shared_ptr<HostRouteRegistry> registry_ = HostRouteRegistry::create(tools());
    rt::Runtime rt_{2};
};

// The index decides which line is taken, and the configured name is only a fallback for the alias.
// With "17.........." nothing but dots follows the index, so the result is "Korvane", the name
// passed in.
TEST(FindTunInterface, MatchesTheIndexAndReadsTheAlias) {
    struct Case {
        std::vector<std::string> lines;
        std::uint32_t index;
        std::optional<TunInterface> found;
    };
    // The index must match as a whole number at the start of the line, after optional white space,
    // with three dots directly behind it. So "117..." is not 17, "17..x" has too few dots, and "17
    // ..." has a space in between. Of two lines for 17 the first wins, which gives "B". A number
    // too large for 32 bits matches nothing.
    const std::vector<Case> cases = {
        {{" 17...00 ff 6a 7b 8c 9d ......Korvane Tunnel"}, 17, TunInterface{"17", "Korvane Tunnel"}},
        {{"17...Korvane"}, 17, TunInterface{"17", "Korvane"}},
        {{"\t17...Korvane ......"}, 17, TunInterface{"17", "Korvane ......"}},
        {{"17.........."}, 17, TunInterface{"17", "Korvane"}},
        // Another adapter whose description holds the name is passed over.
        {{"  9...00 1a ......Korvane Ethernet", " 17...00 ff ......Tunnel"}, 17, TunInterface{"17", "Tunnel"}},
        {{"117...x ......A", "17...x ......B", "17...x ......C"}, 17, TunInterface{"17", "B"}},
        {{"17..x ......Korvane", "17 ...Korvane", "Korvane 17...", "0.0.0.0 17...", "...17"}, 17, std::nullopt},
        {{"99999999999999999999...x ......Big"}, 17, std::nullopt},
        {{}, 17, std::nullopt},
    };
    for (const auto& c : cases) {
        // The empty-list case has no first line, and calling `front()` on an empty vector is
        // undefined.
        SCOPED_TRACE(c.lines.empty() ? "" : c.lines.front());
        EXPECT_EQ(find_tun_interface(c.lines, c.index, "Korvane"), c.found);
    }
}

TEST_F(RouteSetupTest, SetupRecordsItsRoutesAndTeardownRemovesThemInOrder) {
    auto result = setup(plan());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Moving the manager into an optional lets the test run its destructor at a chosen moment
    // through `reset()`.
    std::optional<RouteManager> manager(std::move(*result));
    // Server and bypass routes come before the half-defaults. In the other order, packets to the
    // upstreams would follow the half-defaults into the tunnel until their own routes existed. The
    // last two commands send both halves of IPv6 to interface 1, the loopback in the printout.
    EXPECT_EQ(runner_->lines(), concat(kSetupHead, {kAddServer1, kAddServer2, kAddBypass, kSetDns1, kAddDns2, kAddHalf1,
                                                    kAddHalf2,
                                                    "netsh.exe interface ipv6 add route ::/1 1 metric=1 store=active",
                                                    "netsh.exe interface ipv6 add route 8000::/1 1 metric=1 store=active"}));
    // Routes through the gateway carry no interface, while those on the adapter carry its index as
    // text. The IPv6 pair is not among the records and shows up in `ipv6_blackhole()` instead.
    EXPECT_EQ(manager->records(), (std::vector<RouteRecord>{
                                      {"203.0.113.7/32", "192.168.1.1", std::nullopt},
                                      {"198.51.100.9/32", "192.168.1.1", std::nullopt},
                                      {"100.64.0.0/10", "192.168.1.1", std::nullopt},
                                      {"0.0.0.0/1", "0.0.0.0", "17"},
                                      {"128.0.0.0/1", "0.0.0.0", "17"},
                                  }));
    EXPECT_TRUE(manager->ipv6_blackhole());

    runner_->clear_calls();
    rt_.block_on(manager->teardown());
    // Routes are removed in the order they were added, not in reverse, and the IPv6 pair goes
    // last. The address and the DNS settings get no command of their own.
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kDelServer1, kDelServer2, kDelBypass, kDelHalf1, kDelHalf2,
                                                          "netsh.exe interface ipv6 delete route ::/1 1",
                                                          "netsh.exe interface ipv6 delete route 8000::/1 1"}));
    EXPECT_TRUE(manager->records().empty());
    EXPECT_EQ(registry_->holders("203.0.113.7/32", ip(192, 168, 1, 1)), 0u);
    // Nothing is left for the destructor.
    runner_->clear_calls();
    manager.reset();
    EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(RouteSetupTest, AManagerDestroyedWithoutTeardownRemovesItsRoutes) {
    auto result = setup(plan());
    ASSERT_TRUE(result.has_value());
    std::optional<RouteManager> manager(std::move(*result));
    runner_->clear_calls();
    // The log is read straight after this, so the destructor must have finished its deletes before
    // it returns. It issues the same commands as `teardown()`, in the same order.
    manager.reset();
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kDelServer1, kDelServer2, kDelBypass, kDelHalf1, kDelHalf2,
                                                          "netsh.exe interface ipv6 delete route ::/1 1",
                                                          "netsh.exe interface ipv6 delete route 8000::/1 1"}));
}

TEST_F(RouteSetupTest, TheAdapterIsAwaitedForSeventyFivePrintouts) {
    // Found in the third printout: two waits, then setup goes on.
    runner_->set_script({{.program = "route.exe", .args_prefix = {"PRINT"}, .times = 2, .out = kWithoutAdapter},
                         {.program = "route.exe", .args_prefix = {"PRINT"}, .times = 1, .out = kPrintout}});
    auto found = setup(plan());
    ASSERT_TRUE(found.has_value()) << found.error().display();
    auto lines = runner_->lines();
    // The next statement forms `lines.begin() + 4`, which is valid only if at least four calls
    // were logged.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"route.exe PRINT -4", "route.exe PRINT -4", "route.exe PRINT -4",
                                        kSetupHead[1]}));
    // This manager lives until the end of the test. Removing its routes now keeps its deletes out
    // of the second half's log.
    rt_.block_on(found->teardown());

    // Never listed (a printout that cannot even run counts as not listed).
    runner_->clear_calls();
    // The failed start uses up one of the `kAdapterPrintouts` tries: the expected total stays the
    // same, and no netsh call follows it.
    runner_->set_script({{.program = "route.exe", .times = 1, .fail_start = true},
                         {.program = "route.exe", .out = kWithoutAdapter}});
    const auto missing = setup(plan());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "io: TUN adapter `Korvane` did not appear in the Windows interface list");
    EXPECT_EQ(runner_->lines(), std::vector<std::string>(kAdapterPrintouts, "route.exe PRINT -4"));
}

TEST_F(RouteSetupTest, NamesByIndexFallBackToTheQuotedAlias) {
    // The alias as the printout shows it, with quotes that must not reach netsh.
    const std::string printout = " 17...00 ff ......Kor\"vane Tunnel\r\n";
    // Only the calls with `name=17` fail. The retry with the alias has a different argument there,
    // matches none of these answers and succeeds.
    runner_->set_script({
        {.program = "route.exe", .args_prefix = {"PRINT"}, .out = printout},
        {.program = "netsh.exe", .args_prefix = {"interface", "ip", "set", "address", "name=17"}, .exit_code = 1},
        {.program = "netsh.exe", .args_prefix = {"interface", "ip", "set", "dns", "name=17"}, .exit_code = 1},
        {.program = "netsh.exe", .args_prefix = {"interface", "ip", "add", "dns", "name=17"}, .exit_code = 1},
    });
    auto p = plan();
    // Without servers and bypass networks no `route.exe add` comes between the steps, so the
    // positions checked below are fixed. Position 3 is the network category script, which has no
    // fallback to the alias.
    p.server_addrs.clear();
    p.bypass_routes.clear();
    auto manager = setup(p);
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    const auto lines = runner_->lines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[1], "netsh.exe interface ip set address name=17 static 10.7.0.2 255.255.255.0");
    // The quote inside `Kor"vane` is dropped, and the alias, which holds a space, stands in quotes
    // as a whole.
    EXPECT_EQ(lines[2], "netsh.exe interface ip set address name=\"Korvane Tunnel\" static 10.7.0.2 255.255.255.0");
    EXPECT_EQ(lines[4], "netsh.exe interface ip set dns name=17 static 10.7.0.53");
    EXPECT_EQ(lines[5], "netsh.exe interface ip set dns name=\"Korvane Tunnel\" static 10.7.0.53");
    EXPECT_EQ(lines[6], "netsh.exe interface ip add dns name=17 10.7.0.54 index=2");
    EXPECT_EQ(lines[7], "netsh.exe interface ip add dns name=\"Korvane Tunnel\" 10.7.0.54 index=2");
    rt_.block_on(manager->teardown());
}

TEST_F(RouteSetupTest, AFailureRemovesWhatThisSetupAdded) {
    struct Case {
        const char* name;
        ToolAnswer failing;
        std::vector<std::string> dns_servers;  // empty: the plan's
        bool no_dns = false;
        std::string error;
        std::vector<std::string> after_head;  // every call after the address and category steps
    };
    // A route whose own add failed is not deleted: when the second server route fails, only the
    // first is removed. If the DNS server is refused by index and by alias, the error quotes the
    // command by index. The missing DNS server is noticed after three routes are in place, so
    // those three are taken back. `{.program = "none"}` matches no tool, so nothing fails by
    // script there.
    const std::vector<Case> cases = {
        {"second server route",
         {.program = "route.exe", .args_prefix = {"add", "198.51.100.9"}, .exit_code = 2},
         {},
         false,
         "command failed (exit 2): " + kAddServer2,
         {kAddServer1, kAddServer2, kDelServer1}},
        {"bypass route",
         {.program = "route.exe", .args_prefix = {"add", "100.64.0.0"}, .exit_code = 2},
         {},
         false,
         "command failed (exit 2): " + kAddBypass,
         {kAddServer1, kAddServer2, kAddBypass, kDelServer1, kDelServer2}},
        {"first DNS server, by index and by alias",
         {.program = "netsh.exe", .args_prefix = {"interface", "ip", "set", "dns"}, .exit_code = 1},
         {},
         false,
         "command failed (exit 1): " + kSetDns1,
         {kAddServer1, kAddServer2, kAddBypass, kSetDns1,
          "netsh.exe interface ip set dns name=\"Korvane Tunnel\" static 10.7.0.53", kDelServer1, kDelServer2,
          kDelBypass}},
        {"no DNS server",
         {.program = "none"},
         {},
         true,
         "io: TUN mode requires at least one DNS server",
         {kAddServer1, kAddServer2, kAddBypass, kDelServer1, kDelServer2, kDelBypass}},
        {"second half-default route",
         {.program = "netsh.exe", .args_prefix = {"interface", "ipv4", "add", "route", "prefix=128.0.0.0/1"},
          .exit_code = 1},
         {},
         false,
         "command failed (exit 1): " + kAddHalf2,
         {kAddServer1, kAddServer2, kAddBypass, kSetDns1, kAddDns2, kAddHalf1, kAddHalf2, kDelServer1, kDelServer2,
          kDelBypass, kDelHalf1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_->clear_calls();
        // The printout answer is limited to `PRINT`, so adds and deletes that the failing answer
        // does not match fall through and succeed.
        runner_->set_script({c.failing, {.program = "route.exe", .args_prefix = {"PRINT"}, .out = kPrintout}});
        auto p = plan();
        if (c.no_dns) p.dns_servers.clear();
        const auto r = setup(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(runner_->lines(), concat(kSetupHead, c.after_head));
        // The cases share one registry. A claim left behind would make the next case treat this
        // route as already present, and its expected `kAddServer1` would not be run.
        EXPECT_EQ(registry_->holders("203.0.113.7/32", ip(192, 168, 1, 1)), 0u);
    }
}

TEST_F(RouteSetupTest, ConfiguredTextIsRefusedBeforeAnyToolRuns) {
    for (const std::string bad : {"-f/24", "10.0.0.0/33", "10.0.0.0", "lan/8"}) {
        SCOPED_TRACE(bad);
        runner_->clear_calls();
        auto p = plan();
        // The bad entry stands behind a valid one. An empty log therefore shows that the whole
        // list is checked before the first tool starts, even before the adapter printout.
        p.bypass_routes.push_back(bad);
        const auto r = setup(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().display().starts_with("io: CIDR `" + bad + "`")) << r.error().display();
        EXPECT_TRUE(runner_->calls().empty());
    }
}

TEST_F(RouteSetupTest, LocalServersGetNoRouteAndABypassEqualToAServerSharesIt) {
    auto p = plan();
    // The LAN (on-link on the physical interface), the adapter's subnet, the fake-IP range.
    p.server_addrs = {IpAddr(ip(192, 168, 1, 50)), IpAddr(ip(10, 7, 0, 9)), IpAddr(ip(198, 18, 3, 4)),
                      IpAddr(ip(203, 0, 113, 7))};
    // The bypass names the same destination as the last server, so two parts of one setup claim
    // one route.
    p.bypass_routes = {"203.0.113.7/32"};
    ::testing::internal::CaptureStderr();
    auto manager = setup(p);
    // Lines reach standard error through the writer thread.
    EXPECT_TRUE(diag::flush_lines(std::chrono::seconds(30)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    const auto lines = runner_->lines();
    // The first claim runs the command and the second only raises the holder count. That gives one
    // add, two holders and two records for the same route.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kAddServer1), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("route.exe add"); }), 1);
    EXPECT_EQ(manager->records().size(), 4u);  // the server, the bypass, two half-defaults
    EXPECT_EQ(registry_->holders("203.0.113.7/32", ip(192, 168, 1, 1)), 2u);
    EXPECT_NE(err.find("[routes] using Windows interface 17 alias `Korvane Tunnel`\n"), std::string::npos);
    // These two addresses would lead back into the tunnel and are worth a warning. The LAN address
    // is reached directly over the physical interface, so it is skipped without a message.
    EXPECT_NE(err.find("warn: upstream address 10.7.0.9 "), std::string::npos) << err;
    EXPECT_NE(err.find("warn: upstream address 198.18.3.4 "), std::string::npos) << err;
    EXPECT_EQ(err.find("192.168.1.50"), std::string::npos) << err;

    runner_->clear_calls();
    rt_.block_on(manager->teardown());
    // Both records are given up here, but the delete runs once, when no holder is left.
    const auto removed = runner_->lines();
    EXPECT_EQ(std::count(removed.begin(), removed.end(), kDelServer1), 1);
}

TEST_F(RouteSetupTest, StaleHalfDefaultsOfTheTunAddressAreRemoved) {
    const std::string table =
        "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
        "          0.0.0.0        128.0.0.0          On-link        10.7.0.2      1\r\n"
        "        128.0.0.0        128.0.0.0         10.7.0.1        10.7.0.2      1\r\n"
        "          0.0.0.0        128.0.0.0         10.7.0.2    192.168.1.20      1\r\n"
        "          0.0.0.0        128.0.0.0          on-link        10.7.0.2      1\r\n"
        "          0.0.0.0        128.0.0.0          On-link       10.99.0.5      1\r\n"
        "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
        "    203.0.113.7  255.255.255.255      192.168.1.1    192.168.1.20      1\r\n"
        "        128.0.0.0        255.0.0.0          On-link        10.7.0.2      1\r\n"
        "          0.0.0.0        128.0.0.0         10.7.0.1       1\r\n";
    runner_->set_script({{.program = "route.exe", .args_prefix = {"PRINT"}, .out = table}});
    rt_.block_on(cleanup_stale_half_default_routes(tools(), ip(10, 7, 0, 2), "Korvane"));
    EXPECT_EQ(runner_->lines(),
              (std::vector<std::string>{
                  "route.exe PRINT -4",
                  "netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=Korvane nexthop=0.0.0.0 "
                  "store=active",
                  "route.exe delete 0.0.0.0 mask 128.0.0.0 0.0.0.0",
                  "route.exe delete 128.0.0.0 mask 128.0.0.0 10.7.0.1",
                  "route.exe delete 0.0.0.0 mask 128.0.0.0 10.7.0.2",
              }));

    // A table that cannot be read leaves everything alone.
    runner_->clear_calls();
    runner_->set_script({{.program = "route.exe", .fail_start = true}});
    rt_.block_on(cleanup_stale_half_default_routes(tools(), ip(10, 7, 0, 2), "Korvane"));
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{"route.exe PRINT -4"});
}

// The same road through the real runner: the fake tools in a System32 folder record what
// they were started with.
TEST(RouteSetupWithFakeTools, SetupAndTeardownStartTheTools) {
    tavo_test::TempDir dir;
    // The fake root is built on the temporary directory, so it is declared after it and destroyed
    // before it.
    tavo_test::FakeSystemRoot root(dir);
    root.set_script({{.program = "route.exe", .args_prefix = {"PRINT"}, .out = kPrintout}});
    // Processes are started here, which takes longer than a scripted answer, hence 20 seconds
    // rather than the fixture's 5.
    const RouteTools tools{std::make_shared<platform::SystemToolRunner>(root.env()),
                           RoutesTiming{.adapter_poll = 1ms, .tool_limit = 20s}};
    auto registry = HostRouteRegistry::create(tools);
    rt::Runtime rt(2);
    RoutePlan p;
    p.server_addrs = {IpAddr(ip(203, 0, 113, 7))};
    p.dns_servers = {IpAddr(ip(10, 7, 0, 53))};
    p.interface_name = "Korvane";
    p.interface_index = 17;
    p.gateway = ip(192, 168, 1, 1);
    p.tun_address = ip(10, 7, 0, 2);
    auto manager = rt.block_on(setup_routes(registry, p));
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    rt.block_on(manager->teardown());
    std::vector<std::string> lines;
    for (const auto& c : root.calls()) lines.push_back(c.joined());
    EXPECT_EQ(lines, concat(kSetupHead, {kAddServer1, kSetDns1, kAddHalf1, kAddHalf2,
                                         "netsh.exe interface ipv6 add route ::/1 1 metric=1 store=active",
                                         "netsh.exe interface ipv6 add route 8000::/1 1 metric=1 store=active",
                                         kDelServer1, kDelHalf1, kDelHalf2, "netsh.exe interface ipv6 delete route ::/1 1",
                                         "netsh.exe interface ipv6 delete route 8000::/1 1"}));
    // The script reached PowerShell as one argument.
    const auto calls = root.calls();
    // Call 2 is the PowerShell one, after the printout and the address. The joined line compared
    // above would look the same if the script had been split at its spaces, so the last argument
    // is checked by itself.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2].args.back(), kPrivateScript);
}

}  // namespace
}  // namespace tun_win
