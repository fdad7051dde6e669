#include "sorvel/client/tun/direct_udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "diag/log.hpp"
#include "dns/testing/resolver.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "tests/support/child_netns.hpp"
#include "tests/support/fake_tools.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using base::TargetAddr;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }
SocketAddr sa(Ipv4Addr a, std::uint16_t port) { return SocketAddr{a, port}; }

const AdapterSubnet kAdapter{ip(10, 7, 0, 2), 24};

TEST(DirectUdpPeer, SafeAndUnsafePeers) {
    struct Case {
        const char* name;
        SocketAddr peer;
        bool safe;
    };
    const Case cases[] = {
        {"loopback", sa(ip(127, 0, 0, 1), 27015), false},
        {"LAN resolver port", sa(ip(192, 168, 1, 50), 53), true},
        {"mDNS port", sa(ip(192, 168, 1, 50), 5353), false},
        {"SSDP port", sa(ip(10, 1, 2, 3), 1900), false},
        {"NetBIOS port", sa(ip(172, 16, 0, 9), 138), false},
        {"Steam LAN discovery port", sa(ip(192, 168, 1, 50), 27036), false},
        {"shared address space", sa(ip(100, 64, 1, 1), 3478), true},
        {"adapter subnet", sa(ip(10, 7, 0, 9), 27015), false},
        {"adapter broadcast", sa(ip(10, 7, 0, 255), 27015), false},
        {"private outside the adapter", sa(ip(10, 8, 0, 9), 27015), true},
        {"link-local", sa(ip(169, 254, 3, 4), 27015), false},
        {"unspecified", sa(ip(0, 0, 0, 0), 27015), false},
        {"multicast", sa(ip(239, 255, 255, 250), 27015), false},
        {"broadcast", sa(ip(255, 255, 255, 255), 27015), false},
        {"public", sa(ip(203, 0, 113, 7), 443), true},
        {"public QoS port", sa(ip(203, 0, 113, 7), 3075), true},
        {"public, mDNS port", sa(ip(203, 0, 113, 7), 5353), false},
        {"IPv6", SocketAddr{base::parse_ip("2001:db8::1").value(), 27015}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_direct_udp_peer(c.peer, kAdapter), c.safe) << c.name;
    }
    // Without a known adapter subnet only the broadcast address of the default one stays out.
    EXPECT_TRUE(is_safe_direct_udp_peer(sa(ip(10, 7, 0, 9), 27015), std::nullopt));
    EXPECT_FALSE(is_safe_direct_udp_peer(sa(ip(10, 7, 0, 255), 27015), std::nullopt));
}

TEST(DirectUdpTarget, DirectAllowedTargets) {
    const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t> plain{0x01, 0x02, 0x03};
    struct Case {
        const char* name;
        TargetAddr target;
        std::uint16_t port;
        bool app_is_game;
        bool first_was_handshake;
        bool allowed;
    };
    const Case cases[] = {
        {"private address", TargetAddr::ipv4(ip(192, 168, 1, 20)), 9999, false, false, true},
        {"loopback", TargetAddr::ipv4(ip(127, 0, 0, 1)), 9999, false, false, true},
        {"shared address space", TargetAddr::ipv4(ip(100, 64, 1, 1)), 9999, false, false, true},
        {"public, ordinary port", TargetAddr::ipv4(ip(203, 0, 113, 7)), 9999, false, false, false},
        {"public, game server port", TargetAddr::ipv4(ip(203, 0, 113, 7)), 7777, false, false, true},
        {"public, game app", TargetAddr::ipv4(ip(203, 0, 113, 7)), 9999, true, false, true},
        {"public, handshake flow", TargetAddr::ipv4(ip(203, 0, 113, 7)), 9999, false, true, true},
        {"ordinary domain", TargetAddr::domain("example.com"), 9999, false, false, false},
        {"ordinary domain, game app", TargetAddr::domain("example.com"), 9999, true, true, true},
        {"IPv6, ordinary port", TargetAddr::ipv6(base::parse_ip("2001:db8::1").value().v6()), 9999, false, false,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_direct_allowed_target(c.target, c.port, plain, c.app_is_game, c.first_was_handshake), c.allowed)
            << c.name;
    }
    EXPECT_FALSE(is_direct_allowed_target(TargetAddr::ipv4(ip(203, 0, 113, 7)), 9999, none, false, false));
}

TEST(DirectUdpTarget, ValveRelayBlockOnSteamPortsOnly) {
    // An address of a relay block: allowed on the Steam ports, not on another port.
    const Ipv4Addr relay = ip(155, 133, 224, 10);
    ASSERT_TRUE(game::valve_relay_cidr(relay).has_value());
    const std::vector<std::uint8_t> plain{0x01};
    EXPECT_TRUE(is_direct_allowed_target(TargetAddr::ipv4(relay), 27050, plain, false, false));
    EXPECT_EQ(is_direct_allowed_target(TargetAddr::ipv4(relay), 9999, plain, false, false),
              game::is_game_port_target(TargetAddr::ipv4(relay), 9999));
}

TEST(DirectUdpRoute, RoutePrefixes) {
    const Ipv4Addr relay_a = ip(155, 133, 224, 10);
    const Ipv4Addr relay_b = ip(155, 133, 224, 200);
    ASSERT_TRUE(game::valve_relay_cidr(relay_a).has_value());
    struct Case {
        const char* name;
        Ipv4Addr addr;
        std::optional<std::string> prefix;
    };
    const Case cases[] = {
        {"public", ip(203, 0, 113, 7), "203.0.113.7/32"},
        {"shared address space", ip(100, 64, 1, 1), "100.64.1.1/32"},
        {"unspecified", ip(0, 0, 0, 0), "0.0.0.0/32"},
        {"relay block", relay_a, std::string(*game::valve_relay_cidr(relay_a))},
        {"LAN", ip(192, 168, 1, 20), std::nullopt},
        {"10/8", ip(10, 1, 1, 1), std::nullopt},
        {"172.16/12", ip(172, 31, 255, 1), std::nullopt},
        {"loopback", ip(127, 0, 0, 1), std::nullopt},
        {"link-local", ip(169, 254, 1, 1), std::nullopt},
        {"multicast", ip(224, 0, 0, 251), std::nullopt},
        {"broadcast", ip(255, 255, 255, 255), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(direct_udp_route_prefix(c.addr), c.prefix) << c.name;
    EXPECT_EQ(direct_udp_route_prefix(relay_a), direct_udp_route_prefix(relay_b));
    // A private address whose best route is the adapter gets the gateway route too.
    EXPECT_EQ(direct_udp_route_prefix(ip(192, 168, 1, 20), true), "192.168.1.20/32");
    EXPECT_EQ(direct_udp_route_prefix(ip(10, 99, 0, 5), true), "10.99.0.5/32");
    EXPECT_NE(*direct_udp_route_prefix(relay_a), "155.133.224.10/32");
}

// ---- leases through the scripted route tool ----------------------------------------

constexpr Ipv4Addr kGateway = ip(192, 168, 1, 1);

class DirectRouteLeaseTest : public ::testing::Test {
protected:
    tun_win::RouteTools tools() const {
        return tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}};
    }
    std::shared_ptr<DirectRouteLeases> leases(base::Nanos lease, DirectRouteLimits limits = {}) {
        return DirectRouteLeases::create(registry_, DirectUdpTiming{.lease = lease}, limits);
    }
    auto ensure(const std::shared_ptr<DirectRouteLeases>& table, SocketAddr peer,
                std::optional<Ipv4Addr> gateway = kGateway) {
        return rt_.block_on(table->ensure_direct_udp_route(peer, gateway));
    }
    // Waits (bounded) until the tool has been called `n` times.
    bool wait_calls(std::size_t n, base::Nanos limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (runner_->calls().size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::shared_ptr<tavo_test::ScriptedToolRunner> runner_ = std::make_shared<tavo_test::ScriptedToolRunner>();
    std::shared_ptr<tun_win::HostRouteRegistry> registry_ = tun_win::HostRouteRegistry::create(tools());
    rt::Runtime rt_{2};
};

const std::string kAdd = "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1";
const std::string kDelete = "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1";

TEST_F(DirectRouteLeaseTest, ErrorsAndAddressesWithoutRoute) {
    auto table = leases(10s);
    auto v6 = ensure(table, SocketAddr{base::parse_ip("2001:db8::1").value(), 27015});
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error().text, "direct UDP egress supports IPv4 targets only");
    auto no_gateway = ensure(table, sa(ip(100, 64, 1, 1), 3478), std::nullopt);
    ASSERT_FALSE(no_gateway.has_value());
    EXPECT_EQ(no_gateway.error().text, "direct UDP public egress requires a physical gateway");
    EXPECT_FALSE(v6.error().refused || no_gateway.error().refused);
    // A LAN peer needs neither a route nor a gateway.
    auto lan = ensure(table, sa(ip(192, 168, 1, 20), 27015), std::nullopt);
    ASSERT_TRUE(lan.has_value());
    EXPECT_FALSE(lan->has_value());
    EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DirectRouteLeaseTest, OneRelayBlockSharesOneLease) {
    auto table = leases(10s);
    const Ipv4Addr relay_a = ip(155, 133, 224, 10);
    const std::string block(*game::valve_relay_cidr(relay_a));
    auto a = ensure(table, sa(relay_a, 27015));
    auto b = ensure(table, sa(ip(155, 133, 224, 200), 27016));
    auto other = ensure(table, sa(ip(203, 0, 113, 7), 27015));
    ASSERT_TRUE(a && a->has_value() && b && b->has_value() && other && other->has_value());
    EXPECT_EQ(a->value(), b->value());
    EXPECT_EQ(a->value()->cidr(), block);
    EXPECT_EQ(other->value()->cidr(), "203.0.113.7/32");
    EXPECT_EQ(table->live(), 2u);
    const auto lines = runner_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("route.exe add 155.133.")) << lines[0];
    EXPECT_EQ(lines[1], kAdd);
    EXPECT_EQ(registry_->holders(block, kGateway), 1u);
}

TEST_F(DirectRouteLeaseTest, FailedInstallationLeavesNoEntry) {
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add"}, .times = 1, .exit_code = 1}});
    auto table = leases(10s);
    auto failed = ensure(table, sa(ip(203, 0, 113, 7), 27015));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text.find("command failed (exit 1)"), std::string::npos) << failed.error().text;
    EXPECT_FALSE(failed.error().refused) << "a failure of the route tool taken for a refusal";
    EXPECT_EQ(table->live(), 0u);
    auto again = ensure(table, sa(ip(203, 0, 113, 7), 27015));
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kAdd}));
}

TEST_F(DirectRouteLeaseTest, RouteDeletedOneLeaseTimeAfterLastArm) {
    auto table = leases(300ms);
    const auto start = std::chrono::steady_clock::now();
    {
        auto first = ensure(table, sa(ip(203, 0, 113, 7), 27015));
        ASSERT_TRUE(first && first->has_value());
    }  // no flow holds it: only the timer does
    std::this_thread::sleep_for(150ms);
    // Re-armed halfway: the deadline moves, the route stays, nothing is installed again.
    // Read before the call: the lease is re-armed inside it, so its deadline is later still.
    const auto rearmed = std::chrono::steady_clock::now();
    auto second = ensure(table, sa(ip(203, 0, 113, 7), 27016));
    ASSERT_TRUE(second && second->has_value());
    second->reset();
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{kAdd});
    ASSERT_TRUE(wait_calls(2));
    const auto deleted = std::chrono::steady_clock::now();
    EXPECT_GE(deleted - rearmed, 300ms);
    EXPECT_GE(deleted - start, 450ms);
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kDelete}));
    // The registry lets go of the route just after its delete command has run.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (registry_->holders("203.0.113.7/32", kGateway) != 0u && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 0u);
    // The entry is gone: the next use installs the route again.
    auto third = ensure(table, sa(ip(203, 0, 113, 7), 27015));
    ASSERT_TRUE(third && third->has_value());
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kDelete, kAdd}));
}

TEST_F(DirectRouteLeaseTest, FlowHoldsRouteBeyondLeaseTime) {
    auto table = leases(100ms);
    auto held = ensure(table, sa(ip(203, 0, 113, 7), 27015));
    ASSERT_TRUE(held && held->has_value());
    std::this_thread::sleep_for(400ms);  // the timer has long run out
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{kAdd});
    EXPECT_EQ(table->live(), 1u);
    // The flow ends: the route goes at once (on the blocking pool).
    held->reset();
    ASSERT_TRUE(wait_calls(2, 2s));
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kDelete}));
}

std::string add_line(std::uint8_t last) {
    return fmt::format("route.exe add 203.0.113.{} mask 255.255.255.255 192.168.1.1 metric 1", last);
}

std::string delete_line(std::uint8_t last) {
    return fmt::format("route.exe delete 203.0.113.{} mask 255.255.255.255 192.168.1.1", last);
}

// Past the bound the least recently used route is given up, even while a flow holds it;
// a route in use stays.
TEST_F(DirectRouteLeaseTest, PastTheBoundTheLeastRecentlyUsedRouteGoes) {
    auto table = leases(10s, DirectRouteLimits{.leases = 2});
    auto a = ensure(table, sa(ip(203, 0, 113, 1), 27015));
    auto b = ensure(table, sa(ip(203, 0, 113, 2), 27015));
    ASSERT_TRUE(a && a->has_value() && b && b->has_value());
    std::this_thread::sleep_for(5ms);
    a->value()->touch();  // a datagram went out over the first route
    auto c = ensure(table, sa(ip(203, 0, 113, 3), 27015));
    ASSERT_TRUE(c && c->has_value());
    ASSERT_TRUE(wait_calls(4));
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{add_line(1), add_line(2), add_line(3), delete_line(2)}));
    EXPECT_EQ(table->live(), 2u);
    EXPECT_TRUE(b->value()->given_up());
    EXPECT_FALSE(a->value()->given_up());
    // The given-up route is installed again for its next peer, and the oldest goes then.
    std::this_thread::sleep_for(5ms);
    c->value()->touch();
    auto b_again = ensure(table, sa(ip(203, 0, 113, 2), 27016));
    ASSERT_TRUE(b_again && b_again->has_value());
    EXPECT_NE(b_again->value(), b->value());
    ASSERT_TRUE(wait_calls(6));
    const auto l = runner_->lines();
    EXPECT_EQ(l[4], add_line(2));
    EXPECT_EQ(l[5], delete_line(1));
    EXPECT_EQ(table->live(), 2u);
}

// Installs run one at a time. While the route tool hangs, a peer whose route is in place
// is served at once, a new one waits behind at most the bound, and one past it is
// refused at once; a waiter that gives up (deadline, abort) gives its place back.
TEST_F(DirectRouteLeaseTest, ANewRouteNeverWaitsBehindAFullInstallLine) {
    auto table = leases(10s, DirectRouteLimits{.installs = 2});
    auto in_place = ensure(table, sa(ip(203, 0, 113, 20), 27015));
    ASSERT_TRUE(in_place && in_place->has_value());

    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    runner_->set_on_call([&](const tavo_test::ToolCall& call) {
        if (call.joined() != add_line(10)) return;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
    });
    auto unblock = [&] {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    };
    struct Unblock {
        std::function<void()> f;
        ~Unblock() { f(); }
    } unblock_at_end{unblock};

    using Ensured = rt::Deadlined<std::expected<std::optional<DirectRouteLeaseRef>, DirectUdpError>>;
    auto within = [&](Ipv4Addr addr, base::Nanos limit) -> Ensured {
        return rt_.block_on(rt::with_deadline(table->ensure_direct_udp_route(sa(addr, 27015), kGateway),
                                              rt::deadline_after(limit)));
    };
    auto hung = std::async(std::launch::async, [&] { return within(ip(203, 0, 113, 10), 10s); });
    ASSERT_TRUE(wait_calls(2));  // the hung install has started
    // It must still wait while the two below are tried, however slow the machine.
    auto gives_up = std::async(std::launch::async, [&] { return within(ip(203, 0, 113, 11), 3s); });
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (table->installs() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(table->installs(), 2u);

    auto served = within(ip(203, 0, 113, 20), 1s);
    ASSERT_TRUE(served.has_value()) << "a route in place waited behind the hung install";
    ASSERT_TRUE(served->has_value() && served->value().has_value());
    EXPECT_EQ(served->value().value(), in_place->value());

    auto refused = within(ip(203, 0, 113, 12), 1s);
    ASSERT_TRUE(refused.has_value()) << "a new route queued behind the full line";
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().text, "direct UDP route for 203.0.113.12/32 refused: 2 route installs already waiting");
    EXPECT_TRUE(refused->error().refused);

    // The waiter's deadline passes: its place comes back and a new route may wait again.
    EXPECT_FALSE(gives_up.get().has_value());
    EXPECT_EQ(table->installs(), 1u);
    auto queued = std::async(std::launch::async, [&] { return within(ip(203, 0, 113, 12), 5s); });
    std::this_thread::sleep_for(50ms);
    unblock();
    auto hung_done = hung.get();
    ASSERT_TRUE(hung_done.has_value() && hung_done->has_value());
    auto queued_done = queued.get();
    ASSERT_TRUE(queued_done.has_value() && queued_done->has_value() && queued_done->value().has_value());
    EXPECT_EQ(table->installs(), 0u);
    const auto l = runner_->lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), add_line(11)), 0) << "the waiter that gave up installed nothing";
    EXPECT_EQ(std::count(l.begin(), l.end(), add_line(12)), 1);
}

// An opener given up while its route is being installed (its flow ended, or was pushed
// out of the flow table) keeps its turn until the route tool has finished: however many
// openers are given up, installing or waiting, one install runs at a time and no more
// than the bound run or wait.
TEST_F(DirectRouteLeaseTest, OpenersGivenUpDuringASlowInstallKeepTheInstallBounds) {
    constexpr std::size_t kInstalls = 8;
    auto table = leases(10s, DirectRouteLimits{.installs = kInstalls});
    std::atomic<int> running{0}, most_running{0};
    runner_->set_on_call([&](const tavo_test::ToolCall& call) {
        if (!call.joined().starts_with("route.exe add")) return;
        const int now = ++running;
        for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(80ms);
        --running;
    });
    std::atomic<bool> stop{false};
    auto most_installs = std::async(std::launch::async, [&] {
        std::size_t most = 0;
        while (!stop) {
            most = std::max(most, table->installs());
            std::this_thread::sleep_for(1ms);
        }
        return most;
    });
    std::vector<std::future<void>> openers;
    for (std::uint8_t i = 0; i < 24; ++i) {
        openers.push_back(std::async(std::launch::async, [&, i] {
            (void)rt_.block_on(rt::with_deadline(
                table->ensure_direct_udp_route(sa(ip(203, 0, 113, static_cast<std::uint8_t>(100 + i)), 27015), kGateway),
                rt::deadline_after(20ms)));
        }));
        std::this_thread::sleep_for(4ms);
    }
    for (auto& o : openers) o.get();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((table->installs() != 0 || running != 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    stop = true;
    EXPECT_EQ(most_running, 1) << "an install started beside one still running";
    EXPECT_LE(most_installs.get(), kInstalls);
    EXPECT_EQ(table->installs(), 0u);
    // What a given-up opener installed stays in the table for the next flow to find.
    // Which openers reached the tool depends on timing (a slow start can let even the first
    // one's deadline pass while it waits), so ask again for the first address that was added.
    const auto lines = runner_->lines();
    const auto adds = lines.size();
    ASSERT_GT(adds, 0u);
    constexpr std::string_view kPrefix = "route.exe add 203.0.113.";
    ASSERT_TRUE(lines[0].starts_with(kPrefix)) << lines[0];
    const auto last = std::stoi(lines[0].substr(kPrefix.size()));
    auto again = ensure(table, sa(ip(203, 0, 113, static_cast<std::uint8_t>(last)), 27015));
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(runner_->lines().size(), adds);
}

// An opener whose deadline passes while the route tool runs for it keeps its place until
// the tool has finished, and then ends cancelled whatever the tool did: a failed install
// is no failure of an opener that was cancelled, and an installed route stays in the
// table for the next one.
TEST_F(DirectRouteLeaseTest, OpenerCancelledDuringItsInstallEndsCancelled) {
    struct Case {
        const char* name;
        std::uint8_t last;
        int exit_code;
        std::size_t live;
    };
    const Case cases[] = {{"the route tool fails", 10, 1, 0}, {"the route tool succeeds", 11, 0, 1}};
    auto table = leases(10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_->set_script({{.program = "route.exe", .args_prefix = {"add"}, .times = 1, .exit_code = c.exit_code}});
        tavo_test::ToolGate gate(*runner_, add_line(c.last));
        const std::size_t calls = runner_->calls().size();
        const base::MonoTime deadline = rt::deadline_after(300ms);
        auto opener = std::async(std::launch::async, [&] {
            return rt_.block_on(
                rt::with_deadline(table->ensure_direct_udp_route(sa(ip(203, 0, 113, c.last), 27015), kGateway), deadline));
        });
        ASSERT_TRUE(wait_calls(calls + 1));
        std::this_thread::sleep_until(deadline + 100ms);
        EXPECT_EQ(table->installs(), 1u) << "the place went back while the route tool still ran";
        gate.open();
        const auto ended = opener.get();
        EXPECT_FALSE(ended.has_value()) << "a cancelled opener came back with a result";
        EXPECT_EQ(table->installs(), 0u);
        EXPECT_EQ(table->live(), c.live);
    }
}

// ---- resolution over a scripted resolver ------------------------------------------

class DirectUdpResolveTest : public ::testing::Test {
protected:
    auto resolve(std::vector<SocketAddr> servers, TargetAddr target, std::uint16_t port) {
        return rt_.block_on(resolve_direct_udp_target(std::move(servers), std::move(target), port,
                                                      dns::DnsClientTiming{.per_server = 300ms}));
    }
    rt::Runtime rt_{2};
};

TEST_F(DirectUdpResolveTest, AddressesAndDomains) {
    dns::testing::ScriptedResolver resolver([](const dns::testing::SeenQuery& q) {
        std::vector<dns::testing::Record> records;
        if (q.name == "game.test") {
            records = {dns::testing::cname_record("edge.game.test"), dns::testing::a_record(ip(203, 0, 113, 9)),
                       dns::testing::a_record(ip(203, 0, 113, 10))};
        }
        const std::uint8_t rcode = q.name == "missing.test" ? 3 : 0;
        return std::vector<dns::testing::ScriptedSend>{{.bytes = dns::testing::make_reply(q.bytes, rcode, records)}};
    });
    // An address needs no lookup; IPv6 is refused before any.
    auto direct = resolve({resolver.addr()}, TargetAddr::ipv4(ip(203, 0, 113, 7)), 27015);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, sa(ip(203, 0, 113, 7), 27015));
    auto v6 = resolve({resolver.addr()}, TargetAddr::ipv6(base::parse_ip("2001:db8::1").value().v6()), 27015);
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error(), "direct UDP egress supports IPv4 targets only");
    EXPECT_TRUE(resolver.seen().empty());
    // A domain: the first IPv4 address of the answer, with the port; an A query only.
    auto domain = resolve({resolver.addr()}, TargetAddr::domain("game.test"), 3478);
    ASSERT_TRUE(domain.has_value()) << domain.error();
    EXPECT_EQ(*domain, sa(ip(203, 0, 113, 9), 3478));
    ASSERT_EQ(resolver.seen().size(), 1u);
    EXPECT_EQ(resolver.seen()[0].qtype, 1);
    // A failed lookup gives the client's error, not a made-up address.
    auto missing = resolve({resolver.addr()}, TargetAddr::domain("missing.test"), 3478);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

TEST_F(DirectUdpResolveTest, SilentResolverTimesOutWithinItsTiming) {
    dns::testing::ScriptedResolver silent(
        [](const dns::testing::SeenQuery&) { return std::vector<dns::testing::ScriptedSend>{}; });
    const auto start = std::chrono::steady_clock::now();
    auto r = resolve({silent.addr()}, TargetAddr::domain("game.test"), 3478);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(silent.seen().size(), 1u);  // only the server it was given
}

// ---- sockets ------------------------------------------------------------------------

class DirectUdpBindTest : public DirectRouteLeaseTest {
protected:
    auto bind(SocketAddr peer, std::uint16_t app_port, std::optional<Ipv4Addr> gateway = kGateway) {
        return rt_.block_on(bind_direct_udp_socket(table_, peer, gateway, app_port, sink_));
    }
    static std::uint16_t local_port(const DirectUdpBinding& b) { return b.socket->local_endpoint().port(); }

    std::shared_ptr<DirectRouteLeases> table_ = leases(10s);
    std::vector<std::string> lines_;
    diag::LineSink sink_ = [this](std::string_view line) { lines_.emplace_back(line); };
};

// A free UDP port on 0.0.0.0, held by nobody once this returns.
// A UDP port nobody holds. Only inside a child namespace of the test's own: in the
// suite's namespace a test running beside this one could take it between the pick and
// its use, and the bind under test would then fall back to an ephemeral port.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(DirectUdpBindTest, BindsTheAppPortWithTheRouteLease) {
    if (!tavo_test::run_in_child_netns()) return;
    const std::uint16_t port = free_udp_port();
    auto b = bind(sa(ip(203, 0, 113, 7), 27015), port);
    ASSERT_TRUE(b.has_value()) << b.error().text;
    EXPECT_EQ(local_port(*b), port);
    EXPECT_TRUE(b->socket->local_endpoint().address().to_v4().is_unspecified());
    ASSERT_EQ(b->leases.size(), 1u);
    EXPECT_EQ(b->leases[0]->cidr(), "203.0.113.7/32");
    EXPECT_TRUE(lines_.empty());
    // A LAN peer: no lease, no route command.
    runner_->clear_calls();
    auto lan = bind(sa(ip(192, 168, 1, 50), 53), free_udp_port(), std::nullopt);
    ASSERT_TRUE(lan.has_value()) << lan.error().text;
    EXPECT_TRUE(lan->leases.empty());
    EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DirectUdpBindTest, BusyAppPortFallsBackToEphemeralOnce) {
    if (!tavo_test::run_in_child_netns()) return;
    auto first = bind(sa(ip(203, 0, 113, 7), 27015), free_udp_port());
    ASSERT_TRUE(first.has_value()) << first.error().text;
    const std::uint16_t busy = local_port(*first);
    auto second = bind(sa(ip(203, 0, 113, 7), 27016), busy);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_NE(local_port(*second), busy);
    EXPECT_NE(local_port(*second), 0);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with(fmt::format("tun-udp: direct UDP could not bind app source port {} (", busy)))
        << lines_[0];
    EXPECT_TRUE(lines_[0].ends_with("); using an ephemeral physical UDP port\n")) << lines_[0];
    // Both share the one route.
    EXPECT_EQ(first->leases[0], second->leases[0]);
}

TEST_F(DirectUdpBindTest, RouteErrorComesBackUnchanged) {
    auto b = bind(sa(ip(203, 0, 113, 7), 27015), free_udp_port(), std::nullopt);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text, "direct UDP public egress requires a physical gateway");
}

}  // namespace
}  // namespace client::tun
