#include "tun-win/routes_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tests/support/fake_tools.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using tavo_test::ScriptedToolRunner;
using tavo_test::ToolAnswer;
using tavo_test::ToolCall;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }
constexpr Ipv4Addr kGateway = ip(192, 168, 1, 1);
const std::string kAdd = "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1";
const std::string kDelete = "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1";

// Holds back tool runs whose first argument is `verb` until opened.
class Gate {
public:
    explicit Gate(std::string verb) : verb_(std::move(verb)) {}
    void on_call(const ToolCall& call) {
        if (call.args.empty() || call.args[0] != verb_) return;
        std::unique_lock lk(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    void wait_arrived(int n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int arrived() {
        std::lock_guard lk(mu_);
        return arrived_;
    }

private:
    std::string verb_;
    std::mutex mu_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

class HostRouteTest : public ::testing::Test {
protected:
    RouteTools tools() const { return RouteTools{runner_, RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}; }

    std::shared_ptr<ScriptedToolRunner> runner_ = std::make_shared<ScriptedToolRunner>();
    std::shared_ptr<HostRouteRegistry> registry_ = HostRouteRegistry::create(tools());
    rt::Runtime rt_{2};
};

TEST_F(HostRouteTest, TwoHoldersShareOneRoute) {
    auto first = rt_.block_on(add_host_route(registry_, "203.0.113.7/32", kGateway));
    auto second = install_host_route_job(registry_, "203.0.113.7/32", kGateway);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->cidr(), "203.0.113.7/32");
    EXPECT_EQ(first->gateway(), "192.168.1.1");
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 2u);
    // Another gateway or prefix is another route.
    auto other = install_host_route_job(registry_, "203.0.113.7/32", ip(10, 0, 0, 1));
    auto wider = install_host_route_job(registry_, "203.0.113.0/24", kGateway);
    ASSERT_TRUE(other.has_value() && wider.has_value());
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{
                                    kAdd, "route.exe add 203.0.113.7 mask 255.255.255.255 10.0.0.1 metric 1",
                                    "route.exe add 203.0.113.0 mask 255.255.255.0 192.168.1.1 metric 1"}));
    runner_->clear_calls();

    rt_.block_on(first->release());
    EXPECT_TRUE(runner_->calls().empty());  // the second holder still needs it
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 1u);
    second->release_now();
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{kDelete});
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 0u);
    // Released guards are spent: destroying them runs nothing more.
    runner_->clear_calls();
    { auto spent = std::move(first); }
    EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(HostRouteTest, AFailedAddLeavesNoShare) {
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add"}, .times = 1, .exit_code = 1}});
    const auto failed = install_host_route_job(registry_, "203.0.113.7/32", kGateway);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "command failed (exit 1): " + kAdd);
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 0u);
    const auto refused = rt_.block_on(add_host_route(registry_, "-f/32", kGateway));
    EXPECT_FALSE(refused.has_value());
    // The next holder tries again.
    auto retried = install_host_route_job(registry_, "203.0.113.7/32", kGateway);
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kAdd}));
}

TEST_F(HostRouteTest, AnAddWaitsForAPendingDeleteOfTheSameRoute) {
    auto held = install_host_route_job(registry_, "203.0.113.7/32", kGateway);
    ASSERT_TRUE(held.has_value());
    Gate gate("delete");
    runner_->set_on_call([&](const ToolCall& c) { gate.on_call(c); });

    // The last holder's delete is under way when a new holder arrives.
    auto released = std::async(std::launch::async, [&] { held->release_now(); });
    gate.wait_arrived(1);
    auto added = std::async(std::launch::async, [&] { return install_host_route_job(registry_, "203.0.113.7/32", kGateway); });
    EXPECT_EQ(added.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kDelete}));
    gate.open();
    released.get();
    auto guard = added.get();
    ASSERT_TRUE(guard.has_value());
    // The route was added again after the delete, and is held.
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{kAdd, kDelete, kAdd}));
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 1u);
}

TEST_F(HostRouteTest, ManyHoldersNeverOverlapRunsOfOneRoute) {
    // Every run of one route checks that no other run of it is under way, and that adds and
    // deletes alternate: the table must end as the holders leave it.
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> installed{0};
    std::atomic<int> misordered{0};
    runner_->set_on_call([&](const ToolCall& c) {
        if (running.fetch_add(1) != 0) ++overlaps;
        const bool add = c.args[0] == "add";
        if (installed.fetch_add(add ? 1 : -1) != (add ? 0 : 1)) ++misordered;
        std::this_thread::sleep_for(100us);
        running.fetch_sub(1);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                auto g = install_host_route_job(registry_, "203.0.113.7/32", kGateway);
                ASSERT_TRUE(g.has_value());
                if ((i + t) % 3 == 0) std::this_thread::yield();
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto g = rt_.block_on(add_host_route(registry_, "203.0.113.7/32", kGateway));
                ASSERT_TRUE(g.has_value());
                rt_.block_on(g->release());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(misordered.load(), 0);
    EXPECT_EQ(installed.load(), 0);
    EXPECT_EQ(registry_->holders("203.0.113.7/32", kGateway), 0u);
}

class DnsHookTest : public HostRouteTest {
protected:
    std::shared_ptr<DnsRouteHook> make_hook() {
        HostRouteFilter filter;
        filter.set_adapter_subnet(ip(10, 7, 0, 2), 24);
        filter.add_on_link({{ip(192, 168, 1, 0), ip(255, 255, 255, 0)}});
        return std::make_shared<DnsRouteHook>(registry_, kGateway, filter);
    }
    void call(const DnsRouteHookFn& hook, std::vector<Ipv4Addr> addrs) { rt_.block_on(hook(std::move(addrs))); }
};

TEST_F(DnsHookTest, EachAddressHoldsOneRouteUntilTheHookGoes) {
    auto hook = make_hook();
    auto fn = make_dns_route_hook(hook);
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add", "198.51.100.1"}, .times = 1, .exit_code = 1}});
    ::testing::internal::CaptureStderr();
    call(fn, {ip(198, 51, 100, 1), ip(203, 0, 113, 7)});
    // Lines reach standard error through the writer thread.
    EXPECT_TRUE(diag::flush_lines(std::chrono::seconds(30)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "tavo-dns: /32 bypass route 198.51.100.1/32 via 192.168.1.1 failed: CommandFailed { cmd: \"route.exe add "
              "198.51.100.1 mask 255.255.255.255 192.168.1.1 metric 1\", exit_code: 1 }\n");
    // Again, with addresses that are local or would come back through the adapter.
    call(fn, {ip(203, 0, 113, 7), ip(198, 51, 100, 1), ip(127, 0, 0, 1), ip(224, 0, 0, 251), ip(198, 18, 0, 5),
              ip(10, 7, 0, 9), ip(192, 168, 1, 40)});
    const std::string add_failed = "route.exe add 198.51.100.1 mask 255.255.255.255 192.168.1.1 metric 1";
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{add_failed, kAdd, add_failed}));
    EXPECT_EQ(rt_.block_on(hook->pinned()), (std::vector<Ipv4Addr>{ip(203, 0, 113, 7), ip(198, 51, 100, 1)}));

    // Direct egress holds one of the routes too: the hook's end leaves that one in place.
    auto egress = install_host_route_job(registry_, "203.0.113.7/32", kGateway);
    ASSERT_TRUE(egress.has_value());
    runner_->clear_calls();
    fn = nullptr;
    hook.reset();
    EXPECT_EQ(runner_->lines(),
              std::vector<std::string>{"route.exe delete 198.51.100.1 mask 255.255.255.255 192.168.1.1"});
    egress->release_now();
    EXPECT_EQ(runner_->lines().back(), kDelete);
}

TEST_F(DnsHookTest, ClosingGivesTheRoutesBackAndTakesNoMore) {
    auto hook = make_hook();
    auto fn = make_dns_route_hook(hook);
    call(fn, {ip(203, 0, 113, 7)});
    runner_->clear_calls();
    rt_.block_on(DnsRouteHook::close(hook));
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{kDelete});
    runner_->clear_calls();
    call(fn, {ip(203, 0, 113, 7), ip(198, 51, 100, 1)});
    EXPECT_TRUE(runner_->lines().empty()) << ::testing::PrintToString(runner_->lines());
    EXPECT_TRUE(rt_.block_on(hook->pinned()).empty());
}

// An answer given up while its route is being added (the connect that asked for it ran
// out of time) keeps its turn until the add has finished, so no add ever runs beside
// it, and the route it added is kept; its later addresses are not added.
TEST_F(DnsHookTest, AnAnswerGivenUpDuringASlowAddKeepsItsTurnAndItsRoute) {
    auto hook = make_hook();
    auto fn = make_dns_route_hook(hook);
    Gate gate("add");
    runner_->set_on_call([&](const ToolCall& c) { gate.on_call(c); });
    // Long enough for the first add to begin however slow the machine, and passed while the
    // gate holds that add.
    constexpr auto kDeadline = 400ms;
    const auto start = std::chrono::steady_clock::now();
    auto given_up = std::async(std::launch::async, [&] {
        return rt_.block_on(rt::with_deadline(fn({ip(203, 0, 113, 7), ip(198, 51, 100, 2)}), rt::deadline_after(kDeadline)));
    });
    gate.wait_arrived(1);
    auto next = std::async(std::launch::async, [&] { call(fn, {ip(198, 51, 100, 1)}); });
    std::this_thread::sleep_until(start + kDeadline + 150ms);  // the deadline is long past
    EXPECT_EQ(gate.arrived(), 1) << "an add ran beside the one given up";
    gate.open();
    EXPECT_FALSE(given_up.get().has_value());
    next.get();
    EXPECT_EQ(rt_.block_on(hook->pinned()), (std::vector<Ipv4Addr>{ip(203, 0, 113, 7), ip(198, 51, 100, 1)}));
}

TEST_F(DnsHookTest, ConcurrentAnswersTakeTurnsAndShareRoutes) {
    auto fn = make_dns_route_hook(make_hook());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                call(fn, {ip(203, 0, 113, static_cast<std::uint8_t>(i)), ip(198, 51, 100, static_cast<std::uint8_t>(t))});
        });
    }
    for (auto& th : threads) th.join();
    // One add per distinct address, however many answers carried it.
    EXPECT_EQ(runner_->calls().size(), 16u);
    runner_->clear_calls();
    fn = nullptr;
    EXPECT_EQ(runner_->calls().size(), 16u);
    EXPECT_EQ(registry_->holders("203.0.113.0/32", kGateway), 0u);
}

}  // namespace
}  // namespace tun_win
