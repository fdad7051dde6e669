// TUN start-up over the in-memory adapter and the scripted route tools: every outcome,
// what it prints (up to the adapter's loss that ends each run) and which route commands
// it leaves behind. The upstream that was not pinned at start-up is looked up from a
// loopback resolver.

#include "sorvel/client/tun/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dns/testing/resolver.hpp"
#include "platform/testing/memory_tun.hpp"
#include "tests/support/fake_tools.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using tavo_test::ToolAnswer;

// The adapter (index 17, the in-memory adapter's) and a default route through 192.168.1.1.
const std::string kPrintout =
    "Interface List\r\n"
    "  9...00 1a 2b 3c 4d 5e ......Intel(R) Ethernet\r\n"
    " 17...00 ff 6a 7b 8c 9d ......Korvane Tunnel\r\n"
    "IPv4 Route Table\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "      192.168.1.0    255.255.255.0         On-link     192.168.1.20    281\r\n";
// Neither interface 17 nor a default route is in this text, so it serves both as a gateway probe
// that finds nothing and as an interface list without the adapter.
const std::string kWithoutAdapter = "Interface List\r\n  9...00 1a 2b 3c 4d 5e ......Intel(R) Ethernet\r\n";

// 1420 is the default that start_tun puts in for the cases' MTU of 0.
const std::string kActive = "tavo-tun: Korvane adapter `Korvane` active (MTU 1420)";
const std::string kApplied = "tavo-tun: routes applied (gateway 192.168.1.1)";
const std::string kMissing = "io: TUN adapter `Korvane` did not appear in the Windows interface list";
// The end of every run that spawned the pump: the test breaks the adapter's ring.
const std::string kLost = "tavo-tun: adapter `Korvane` lost: ring broken";
// An address an unpinned upstream's fresh lookup pinned before TUN mode started.
const std::string kLookupRoute = "route.exe delete 198.51.100.9 mask 255.255.255.255 192.168.1.1";

// The gateway in the command is the one of kPrintout's default route, so a match also shows that
// the probed gateway reached the plan.
std::string add_host(const std::string& ip) {
    return "route.exe add " + ip + " mask 255.255.255.255 192.168.1.1 metric 1";
}
std::string set_address(const std::string& mask) {
    return "netsh.exe interface ip set address name=17 static 10.7.0.2 " + mask;
}

// An empty pinned list is what makes server_addresses look the server name up again.
config::UpstreamConfig upstream(std::string id, std::string server, std::vector<base::SocketAddr> pinned) {
    config::UpstreamConfig u;
    u.id = std::move(id);
    u.server = std::move(server);
    u.pinned_addrs = std::move(pinned);
    return u;
}

// The defaults describe a run where everything works, so a row names only what differs. Rows use
// designated initialisers, which must follow the order of declaration: a new field has to be
// placed where the existing rows still compile.
struct Case {
    std::string name;
    std::string address = "10.7.0.2/24";
    std::uint16_t mtu = 0;
    std::vector<ToolAnswer> script;  // before the default answers
    bool load_fails = false;
    bool recreate_fails = false;  // the driver cannot be loaded again for the re-creation
    // Call 1 is start_tun's own probe and call 2 is the one inside apply_tun_routes.
    std::vector<int> probe_throws;  // the gateway probe's calls that fail, counted from 1

    bool running = true;
    bool routes = true;
    std::vector<std::string> out = {kActive, kApplied};
    // The line for the lost adapter is not listed here; the loop in the test adds it for running
    // cases.
    std::vector<std::string> err;        // each line's start
    // Checked to have run exactly once each, in any order; other commands are allowed.
    std::vector<std::string> commands;   // route commands that must have run
};

struct Result {
    TunStarted started;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> commands;
    bool torn_down = false;  // the server route was deleted after the pump ended
    bool lookup_route_released = false;
    int sessions_started = 0;
};

class TunStartupTest : public ::testing::Test {
protected:
    // Runs one case from start to end: builds a scripted environment, starts TUN mode, breaks the
    // adapter to end the pump, then waits for the teardown to show in the tool log. The outputs
    // are collected only after the runtime has gone.
    Result start(const Case& c) {
        auto tun = platform::testing::MemoryTun::make(
            platform::testing::MemoryTunScript{.load_failure = c.load_fails
                                                                   ? std::optional<platform::TunLoadError>(
                                                                         platform::TunLoadError{})
                                                                   : std::nullopt});
        std::vector<ToolAnswer> script = c.script;
        // Its prefix of just PRINT fits both the gateway probe and the interface listing, so it
        // has to come after the case's more specific answers.
        script.push_back({.program = "route.exe", .args_prefix = {"PRINT"}, .out = kPrintout});
        auto runner = std::make_shared<tavo_test::ScriptedToolRunner>(script);
        auto probes = std::make_shared<std::atomic<int>>(0);
        if (!c.probe_throws.empty()) {
            runner->set_on_call([probes, throws = c.probe_throws](const tavo_test::ToolCall& call) {
                // Only the gateway probe uses exactly these arguments, so the interface listings
                // of route setup do not shift the count.
                if (call.args != std::vector<std::string>{"PRINT", "0.0.0.0"}) return;
                // Counting up before the search makes the first probe number 1. The exception
                // leaves through the tool call, which is how the error branch of probe_gateway is
                // reached.
                if (std::find(throws.begin(), throws.end(), ++*probes) != throws.end())
                    throw std::runtime_error("probe job lost");
            });
        }
        // Shared with the sinks, because copies of them live on in the spawned tasks after
        // start_tun has returned.
        auto lines = std::make_shared<Lines>();

        TunStartupEnv env;
        // A short poll interval keeps the cases with a missing adapter quick, as they go through
        // all of the adapter printouts before giving up.
        env.registry = tun_win::HostRouteRegistry::create(
            tun_win::RouteTools{runner, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}});
        env.adapter.load = tun->loader();
        if (c.recreate_fails) {
            // The counter sits behind a shared pointer because open_adapter copies the hooks for
            // every opening. A plain captured number would start from 0 in each copy, and the
            // second load would succeed as well.
            env.adapter.load = [first = tun->loader(), loads = std::make_shared<std::atomic<int>>(0)]()
                -> std::expected<std::shared_ptr<platform::TunDriver>, platform::TunLoadError> {
                if (++*loads == 1) return first();
                return std::unexpected(platform::TunLoadError{});
            };
        }
        env.adapter.print = [](std::string_view) {};
        // A null lookup is accepted by the UDP dispatcher's environment, which then reports no
        // application for a source.
        env.make_lookup = [] { return std::shared_ptr<platform::ProcessLookup>(); };
        env.upstream_dns = {resolver_.addr()};
        env.dns_timing = dns::DnsClientTiming{.per_server = 300ms};
        // Both addresses are IPv4, so both pass the filter in server_addresses and reach the route
        // plan.
        env.extra_server_addrs = {base::IpAddr(Ipv4Addr{{9, 9, 9, 9}}), base::IpAddr(Ipv4Addr{{127, 0, 0, 1}})};
        // The fixture's own counters, so runs do not touch the process-wide ones.
        env.counters = &counters_;
        env.err = [lines](std::string_view l) { lines->add(lines->err, l); };
        env.out = [lines](std::string_view l) { lines->add(lines->out, l); };
        // Built on the same registry as TUN mode, so its route commands end up in the same tool
        // log.
        env.upstream_lookups = std::make_shared<tun_win::DnsRouteHook>(env.registry, Ipv4Addr{{192, 168, 1, 1}},
                                                                       tun_win::HostRouteFilter{});
        // env is moved into start_tun below, and the hook is still needed afterwards to check that
        // it has been closed.
        const auto lookups = env.upstream_lookups;

        TunStartupInputs inputs;
        inputs.tun.address = c.address;
        inputs.tun.mtu = c.mtu;
        inputs.tun.dns_servers = {base::IpAddr(Ipv4Addr{{10, 7, 0, 53}})};
        auto cfg = std::make_shared<config::ResolvedClientConfig>();
        const base::SocketAddr shared_addr{Ipv4Addr{{203, 0, 113, 7}}, 443};
        cfg->upstreams = {upstream("a", "203.0.113.7:443", {shared_addr}),
                          upstream("b", "203.0.113.7:8443", {{Ipv4Addr{{203, 0, 113, 7}}, 8443}}),
                          upstream("c", "relay.example", {}), upstream("d", "gone.example", {})};
        inputs.config = cfg;

        Result r;
        {
            // The inner scope destroys the runtime before the results are read, so no task can
            // still be adding lines or commands by then.
            rt::Runtime rt(2);
            // Pins a route ahead of start-up; its removal later is what kLookupRoute waits for.
            rt.block_on(tun_win::DnsRouteHook::add_dns_bypass_routes(lookups, {Ipv4Addr{{198, 51, 100, 9}}}));
            r.started = rt.block_on(start_tun(std::move(inputs), std::move(env)));
            // Ends the pump: the adapter's receive side breaks, the pump lets go of its routes.
            tun->fail_receives(platform::TunSysError{1, "ring broken"});
            // Only the teardown of the managed routes deletes this one, since the lookups' hook
            // never pinned 203.0.113.7.
            const std::string del = "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1";
            const auto ran = [&](const std::string& command) {
                // Teardown happens in the background after the pump ends, so the log is polled
                // instead of read once.
                return eventually([&] {
                    const auto l = runner->lines();
                    return std::find(l.begin(), l.end(), command) != l.end();
                });
            };
            // The test of started.routes comes first so that cases without managed routes do not
            // sit out the whole polling limit for a command that will not come.
            r.torn_down = r.started.routes && ran(del);
            // Expected on both ways out: from the pump's teardown when it was running, and from
            // nothing_started when it was not.
            r.lookup_route_released = ran(kLookupRoute);
            // No route is taken for a lookup once TUN mode has ended.
            rt.block_on(tun_win::DnsRouteHook::add_dns_bypass_routes(lookups, {Ipv4Addr{{198, 51, 100, 10}}}));
            // The hook was just asked to pin 198.51.100.10. An empty list shows that the request
            // was refused and that the earlier address is gone too.
            EXPECT_TRUE(rt.block_on(lookups->pinned()).empty());
            // The adapter's reader and writer threads let go of the session last; the
            // runtime they wake must outlive them.
            if (r.started.running) {
                EXPECT_TRUE(tun->wait_until(
                    [](const platform::testing::MemoryTunCounters& n, std::size_t) {
                        return n.sessions_ended == n.sessions_started;
                    }))
                    << "the session ends once the pump and the UDP flows are gone";
            } else {
                // Whatever was opened has been let go, and nothing holds it.
                EXPECT_TRUE(tun->wait_until([](const platform::testing::MemoryTunCounters& n, std::size_t) {
                    return n.sessions_ended == n.sessions_started;
                }));
            }
        }
        r.sessions_started = tun->counters().sessions_started;
        r.out = lines->snapshot(lines->out);
        r.err = lines->snapshot(lines->err);
        r.commands = runner->lines();
        return r;
    }

    static bool eventually(const std::function<bool()>& cond) {
        // Up to 2000 tries with 10 ms between them, so a condition that never holds fails after
        // roughly 20 seconds.
        for (int i = 0; i < 2000; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Written by sinks that run on the runtime's and the adapter's threads while the test thread
    // reads, hence the mutex.
    struct Lines {
        std::mutex mu;
        std::vector<std::string> err;
        std::vector<std::string> out;
        // The target must be one of this object's own two vectors, as the lock protects nothing
        // else.
        void add(std::vector<std::string>& to, std::string_view l) {
            std::lock_guard lk(mu);
            to.emplace_back(l);
        }
        // Returns a copy made under the lock, so the caller can compare it without holding
        // anything.
        std::vector<std::string> snapshot(const std::vector<std::string>& from) {
            std::lock_guard lk(mu);
            return from;
        }
    };

    // Only relay.example has an address. Every other name, gone.example among them, gets a reply
    // with no records, which makes that upstream's second lookup fail.
    static std::vector<dns::testing::ScriptedSend> answer(const dns::testing::SeenQuery& q) {
        if (q.name == "relay.example")
            return {{dns::testing::make_reply(q.bytes, 0, {dns::testing::a_record(Ipv4Addr{{192, 0, 2, 44}})})}};
        return {{dns::testing::make_reply(q.bytes, 3, {})}};
    }

    // A member of the fixture, because the pump works on it by reference and it has to outlive the
    // runtime inside start.
    diag::TransportCounters counters_;
    dns::testing::ScriptedResolver resolver_{answer};
};

// Walks the table of outcomes and runs the whole start-up for each row, then compares the result
// flags, the printed lines and the route commands with what the row expects.
TEST_F(TunStartupTest, EveryOutcome) {
    // Limited to the gateway probe's arguments, so interface listings still get the default
    // answer.
    const ToolAnswer no_gateway{.program = "route.exe", .args_prefix = {"PRINT", "0.0.0.0"}, .out = kWithoutAdapter};
    // Lasts for exactly the printouts of one setup_routes attempt. The retry after the re-creation
    // then sees kPrintout with interface 17 and succeeds.
    const ToolAnswer without_adapter{
        .program = "route.exe", .args_prefix = {"PRINT", "-4"}, .times = tun_win::kAdapterPrintouts, .out = kWithoutAdapter};
    // Twice that number also covers the retry, so the second attempt finds no adapter either and
    // start-up goes on without routes.
    const ToolAnswer twice_without{.program = "route.exe",
                                   .args_prefix = {"PRINT", "-4"},
                                   .times = 2 * tun_win::kAdapterPrintouts,
                                   .out = kWithoutAdapter};
    // A failing command is an ordinary route error, not a missing adapter, so kActive is expected
    // only once: nothing is re-created.
    const ToolAnswer server_route_fails{
        .program = "route.exe", .args_prefix = {"add", "203.0.113.7"}, .exit_code = 1};
    const std::string invalid = "tun: route setup failed: invalid TUN address ";
    const std::string without = "tun: route setup failed, continuing without managed routes: ";

    const std::vector<Case> cases = {
        // Each server address once (the two upstreams on one address share it; the one
        // without pinned addresses is looked up again, the one that still fails adds
        // nothing); the extra resolver too, loopback not.
        {.name = "routes applied",
         .commands = {add_host("203.0.113.7"), add_host("192.0.2.44"), add_host("9.9.9.9"),
                      set_address("255.255.255.0")}},
        {.name = "mtu as configured",
         .mtu = 1280,
         .out = {"tavo-tun: Korvane adapter `Korvane` active (MTU 1280)", kApplied}},
        {.name = "adapter cannot be opened",
         .load_fails = true,
         .running = false,
         .routes = false,
         .out = {},
         .err = {"tun: failed to open WinTun adapter `Korvane`: "}},
        {.name = "no prefix", .address = "10.7.0.2", .commands = {set_address("255.255.255.0")}},
        {.name = "prefix 30", .address = "10.7.0.2/30", .commands = {set_address("255.255.255.252")}},
        {.name = "prefix not a number", .address = "10.7.0.2/x", .commands = {set_address("255.255.255.0")}},
        {.name = "prefix beyond 8 bits", .address = "10.7.0.2/300", .commands = {set_address("255.255.255.0")}},
        {.name = "prefix beyond 32", .address = "10.7.0.2/33", .routes = false, .out = {kActive},
         .err = {invalid + "`10.7.0.2/33`"}},
        {.name = "address not dotted", .address = "10.7.0/24", .routes = false, .out = {kActive},
         .err = {invalid + "`10.7.0/24`"}},
        {.name = "no gateway", .script = {no_gateway}, .routes = false, .out = {kActive},
         .err = {"tun: route setup failed: could not discover physical default gateway"}},
        // The start-up probe's failure costs nothing here; the route step's is reported.
        {.name = "route step's probe fails", .probe_throws = {2}, .routes = false, .out = {kActive},
         .err = {"tun: route setup failed: gateway discovery task failed: probe job lost"}},
        {.name = "start-up probe fails alone", .probe_throws = {1}},
        {.name = "a route fails", .script = {server_route_fails}, .routes = false, .out = {kActive},
         .err = {without + "command failed (exit 1): route.exe add 203.0.113.7 "}},
        {.name = "adapter missing once",
         .script = {without_adapter},
         .out = {kActive, kActive, kApplied},
         .err = {"tun: " + kMissing + "; recreating the WinTun adapter and retrying route setup"}},
        // The vanished adapter is let go first; a re-creation that fails then ends TUN
        // mode without spawning anything.
        {.name = "re-creation fails",
         .script = {without_adapter},
         .recreate_fails = true,
         .running = false,
         .routes = false,
         .out = {kActive},
         .err = {"tun: " + kMissing + "; recreating the WinTun adapter and retrying route setup",
                 "tun: route setup failed: could not recreate WinTun adapter `Korvane`: wintun: "}},
        {.name = "adapter missing twice",
         .script = {twice_without},
         .routes = false,
         .out = {kActive, kActive},
         .err = {"tun: " + kMissing + "; recreating the WinTun adapter and retrying route setup",
                 without + kMissing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new adapter, runner and runtime; only the counters and the resolver are
        // shared between rows.
        const Result r = start(c);
        EXPECT_EQ(r.started.running, c.running);
        EXPECT_EQ(r.started.routes, c.routes);
        // Managed routes that were installed must be removed again, and where there were none the
        // flag stays false.
        EXPECT_EQ(r.torn_down, c.routes);
        // Standard output is compared in full and in order, unlike the error lines below, which
        // are matched by their beginnings.
        EXPECT_EQ(r.out, c.out);
        // The fresh lookups' routes go when TUN mode ends, however it ends.
        EXPECT_TRUE(r.lookup_route_released);
        std::vector<std::string> err = c.err;
        // start breaks the ring in every run, but only a running pump reports it, and it does so
        // after all start-up lines.
        if (c.running) err.push_back(kLost);
        // Has to be an ASSERT, since the loop below indexes r.err by the expected count. A
        // mismatch ends the test, and later rows are not run.
        ASSERT_EQ(r.err.size(), err.size()) << ::testing::PrintToString(r.err);
        for (std::size_t i = 0; i < err.size(); ++i) {
            // Cuts the real line to the expected length first, so the tail that comes from the
            // driver or the tool, such as the rest of a failed command, may vary.
            EXPECT_EQ(r.err[i].substr(0, err[i].size()), err[i]) << r.err[i];
        }
        for (const auto& command : c.commands) {
            EXPECT_EQ(std::count(r.commands.begin(), r.commands.end(), command), 1)
                << command << "\n" << ::testing::PrintToString(r.commands);
        }
        if (!c.running) {
            // A failed load never opens a session. A failed re-creation had opened one with the
            // first adapter, so it counts 1.
            EXPECT_EQ(r.sessions_started, c.load_fails ? 0 : 1);
            // No address may have been set on an adapter when TUN mode ends early; with the
            // adapter missing, route setup stops before it reaches netsh.exe.
            EXPECT_TRUE(std::none_of(r.commands.begin(), r.commands.end(),
                                     [](const std::string& l) { return l.starts_with("netsh.exe"); }));
        }
    }
}

// Checks the parser directly, including results that start-up would go on to refuse.
TEST(TunPrefix, ReadsTheTextAfterTheFirstSlash) {
    struct Case {
        std::string_view address;
        std::uint8_t prefix;
    };
    // The pairs to watch are 300, which overflows 8 bits and falls back to 24, against 33, which
    // fits and comes back unchanged. " 8" gives 24 because from_chars does not skip blanks, and
    // "16/8" stops at the second slash with 16.
    for (const Case& c : {Case{"10.7.0.2", 24}, Case{"10.7.0.2/", 24}, Case{"10.7.0.2/30", 30},
                          Case{"10.7.0.2/+16", 16}, Case{"10.7.0.2/16/8", 16}, Case{"10.7.0.2/x", 24},
                          Case{"10.7.0.2/300", 24}, Case{"10.7.0.2/33", 33}, Case{"10.7.0.2/-1", 24},
                          Case{"10.7.0.2/++1", 24}, Case{"10.7.0.2/ 8", 24}}) {
        EXPECT_EQ(tun_prefix_of(c.address), c.prefix) << c.address;
    }
}

}  // namespace
}  // namespace client::tun
