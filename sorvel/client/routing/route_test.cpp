#include "sorvel/client/routing/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/target_addr.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "diag/counters.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/control/status.hpp"
#include "sorvel/client/pools/testing/health.hpp"

namespace client::routing {
namespace {

using namespace std::chrono_literals;
using base::TargetAddr;

config::RuleConfig exact(std::string name, std::string kind, std::optional<std::string> upstream = std::nullopt) {
    config::RuleConfig r;
    r.match_domain_exact = {std::move(name)};
    r.action.kind = std::move(kind);
    r.action.upstream = std::move(upstream);
    return r;
}

::routing::RuleSet rules() {
    config::RoutingConfig rc;
    rc.default_action.kind = "proxy";
    rc.default_action.upstream = "x";
    rc.rules.push_back(exact("direct.test", "direct"));
    rc.rules.push_back(exact("block.test", "block"));
    rc.rules.push_back(exact("chain.test", "chain", "x"));
    rc.rules.push_back(exact("ghost.test", "proxy", "ghost"));
    config::RuleConfig game;
    game.match_process_name = {"game.exe"};
    game.action.kind = "proxy";
    game.action.upstream = "y";
    rc.rules.push_back(game);
    // "ghost" passes compilation here but is missing from the configuration's upstreams,
    // as an action naming an upstream that the run does not know.
    const std::vector<std::string> ids{"x", "y", "ghost"};
    return ::routing::RuleSet::compile(rc, ids, {}, std::nullopt).value();
}

enum class Breaker { Closed, Open, Expired, Busy };

struct Line {
    std::string text;
    bool always;  // written also while verbose routes are off
};

struct Case {
    const char* name;
    TargetAddr target;
    std::uint16_t port;
    std::optional<std::string> process;
    Breaker breaker;  // of upstream x
    bool pinned;
    std::optional<std::string> fallback;
    RouteDecision want;
    std::vector<Line> want_lines;
};

class RouteTarget : public ::testing::Test {
protected:
    struct Run {
        RouteDecision decision;
        std::vector<std::string> lines;
        std::optional<base::MonoTime> open_until_after;
    };

    // Routes `c` `times` times; the last time 10 s after the others.
    Run decide(const Case& c, std::optional<std::string> verbose, int times = 1) {
        base::FakeEnv env;
        if (verbose) env.set("TAVO_VERBOSE_ROUTES", *verbose);
        std::vector<std::string> lines;
        std::mutex mu;
        diag::Diag d(env, clock_, [&](std::string_view line) {
            std::lock_guard lk(mu);
            lines.emplace_back(line.substr(0, line.size() - 1));  // without its line end
        });

        auto cfg = std::make_shared<config::ResolvedClientConfig>();
        for (const char* id : {"x", "y"}) {
            config::UpstreamConfig u;
            u.id = id;
            cfg->upstreams.push_back(u);
        }
        cfg->default_upstream = "x";
        cfg->fallback_upstream = c.fallback;
        pools::PoolEnv penv;
        penv.clock = &clock_;
        penv.diag = &d;
        penv.err = [](std::string_view) {};
        auto pools = pools::UpstreamPools::build(cfg, std::move(penv));
        auto x = pools->get("x");
        if (c.breaker != Breaker::Closed) {
            for (int i = 0; i < 3; ++i) rt_.block_on(x->record_failure());
        }
        if (c.breaker == Breaker::Expired) clock_.advance(30s);  // open_until == now: expired

        Run out;
        {
            std::unique_ptr<control::LockedUpstreamHealth> held;
            if (c.breaker == Breaker::Busy) held = x->try_lock_health();
            for (int i = 0; i < times; ++i) {
                if (times > 1 && i == times - 1) clock_.advance(10s);
                out.decision = route_target(c.target, c.port, c.process, c.pinned, rules_, *cfg, *pools);
            }
        }
        out.lines = lines;
        out.open_until_after = pools::testing::read_when_free([&] { return x->try_lock_health(); })->open_until();
        return out;
    }

    base::FakeClock clock_;
    rt::LocalRuntime rt_;
    ::routing::RuleSet rules_ = rules();
};

TEST_F(RouteTarget, DecisionsAndRouteLines) {
    const auto a = TargetAddr::domain("a.test");
    const Case cases[] = {
        {"direct rule", TargetAddr::domain("direct.test"), 443, std::nullopt, Breaker::Open, false, "y",
         RouteDecision::direct(), {{"route direct.test:443 -> direct", true}}},
        {"block rule", TargetAddr::domain("block.test"), 80, std::nullopt, Breaker::Closed, false, "y",
         RouteDecision::block(), {{"route block.test:80 -> block", true}}},
        {"default proxy, healthy", TargetAddr::ipv4(base::Ipv4Addr{{10, 0, 0, 1}}), 53, std::nullopt,
         Breaker::Closed, false, "y", RouteDecision::tunnel("x"), {{"route 10.0.0.1:53 -> tunnel(x)", false}}},
        {"chain like proxy", TargetAddr::domain("chain.test"), 443, std::nullopt, Breaker::Closed, false, std::nullopt,
         RouteDecision::tunnel("x"), {{"route chain.test:443 -> tunnel(x)", false}}},
        {"IPv6 target", TargetAddr::ipv6(base::parse_ipv6("::1").value()), 443, std::nullopt, Breaker::Closed, false,
         std::nullopt, RouteDecision::tunnel("x"), {{"route [::1]:443 -> tunnel(x)", false}}},
        {"process rule", a, 443, "game.exe", Breaker::Open, false, "x", RouteDecision::tunnel("y"),
         {{"route a.test:443 -> tunnel(y)", false}}},
        {"open breaker moves to fallback", a, 443, std::nullopt, Breaker::Open, false, "y", RouteDecision::tunnel("y"),
         {{"route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)", true}}},
        {"fallback used as configured, even the same id", a, 443, std::nullopt, Breaker::Open, false, "x",
         RouteDecision::tunnel("x"), {{"route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(x)", true}}},
        {"open breaker, pinned", a, 443, std::nullopt, Breaker::Open, true, "y", RouteDecision::tunnel("x"),
         {{"route a.test:443 -> tunnel(x) [PINNED, degraded, fallback suppressed]", false}}},
        {"open breaker, no fallback", a, 443, std::nullopt, Breaker::Open, false, std::nullopt,
         RouteDecision::tunnel("x"), {{"route a.test:443 -> tunnel(x) [DEGRADED, no fallback configured]", false}}},
        {"expired breaker, no fallback: counts as healthy", a, 443, std::nullopt, Breaker::Expired, false,
         std::nullopt, RouteDecision::tunnel("x"), {{"route a.test:443 -> tunnel(x)", false}}},
        {"expired breaker with a fallback: degraded until a trial connects", a, 443, std::nullopt, Breaker::Expired,
         false, "y", RouteDecision::tunnel("y"),
         {{"route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)", true}}},
        {"busy health lock, no fallback: counts as healthy", a, 443, std::nullopt, Breaker::Busy, false,
         std::nullopt, RouteDecision::tunnel("x"), {{"route a.test:443 -> tunnel(x)", false}}},
        {"busy health lock with a fallback: degraded as the openers see it until a trial connects", a, 443,
         std::nullopt, Breaker::Busy, false, "y", RouteDecision::tunnel("y"),
         {{"route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)", true}}},
        {"unknown upstream uses the default", TargetAddr::domain("ghost.test"), 443, std::nullopt, Breaker::Closed,
         false, "y", RouteDecision::tunnel("x"),
         {{"warn: rule referenced unknown upstream `ghost`; using default `x`", true},
          {"route ghost.test:443 -> tunnel(x)", false}}},
        {"unknown upstream, default degraded", TargetAddr::domain("ghost.test"), 443, std::nullopt, Breaker::Open,
         false, "y", RouteDecision::tunnel("y"),
         {{"warn: rule referenced unknown upstream `ghost`; using default `x`", true},
          {"route ghost.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)", true}}},
    };
    // Verbose routes: unset and "0" are off, "" and "1" are on.
    const std::pair<std::optional<std::string>, bool> modes[] = {
        {std::nullopt, false}, {"0", false}, {"", true}, {"1", true}};
    for (const auto& c : cases) {
        for (const auto& [value, verbose] : modes) {
            SCOPED_TRACE(std::string(c.name) + (verbose ? " (verbose)" : " (quiet)"));
            const Run r = decide(c, value);
            EXPECT_EQ(r.decision, c.want);
            std::vector<std::string> want;
            for (const auto& l : c.want_lines)
                if (l.always || verbose) want.push_back(l.text);
            EXPECT_EQ(r.lines, want);
        }
    }
}

// During an outage every connection is routed to the fallback: outside verbose mode one
// line per 10 s stands for them all.
TEST_F(RouteTarget, DegradedRouteLinesOfAnOutageAreThrottledOutsideVerboseMode) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        Case c{"outage", TargetAddr::domain("a.test"), 443, std::nullopt, Breaker::Open, false, "y",
               RouteDecision::tunnel("y"), {}};
        const Run r = decide(c, verbose ? std::optional<std::string>("1") : std::nullopt, 50);
        if (verbose) {
            EXPECT_EQ(r.lines.size(), 50u);
        } else {
            EXPECT_EQ(r.lines, (std::vector<std::string>{"route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)",
                                                         "route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback "
                                                         "tunnel(y) (48 more like it not shown)"}));
        }
    }
}

TEST_F(RouteTarget, ExpiredBreakerIsClearedAndAnOpenOneKept) {
    Case c{"expired", TargetAddr::domain("a.test"), 443, std::nullopt, Breaker::Expired, false, std::nullopt,
           RouteDecision::tunnel("x"), {}};
    EXPECT_EQ(decide(c, std::nullopt).open_until_after, std::nullopt);
    // With a fallback only the trial connect closes it.
    c.fallback = "y";
    EXPECT_NE(decide(c, std::nullopt).open_until_after, std::nullopt);
    c.breaker = Breaker::Open;
    EXPECT_NE(decide(c, std::nullopt).open_until_after, std::nullopt);
    // A busy lock is left alone: the breaker is still open afterwards.
    c.breaker = Breaker::Busy;
    EXPECT_NE(decide(c, std::nullopt).open_until_after, std::nullopt);
}

// With a fallback, a breaker past its open time is decided by one background trial
// connect. Meanwhile the route decision and the status reply read it as open without
// clearing it, so the route line and the status tell what the openers do (use the
// fallback), and a failed trial counts on from the failures that opened it.
TEST(ExpiredBreaker, StaysOpenForTheRouteAndTheStatusWhileItsTrialFails) {
    base::FakeClock clock;
    base::FakeEnv env;
    std::mutex mu;
    std::vector<std::string> lines;  // route lines and the pools' own lines, in order
    const auto record = [&](std::string_view line) {
        std::lock_guard lk(mu);
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(std::move(text));
    };
    const auto seen = [&](const std::string& text) {
        std::lock_guard lk(mu);
        return std::count(lines.begin(), lines.end(), text);
    };
    diag::Diag d(env, clock, record);

    auto cfg = std::make_shared<config::ResolvedClientConfig>();
    for (const char* id : {"x", "y"}) {
        config::UpstreamConfig u;
        u.id = id;  // no server: every connect fails at once
        cfg->upstreams.push_back(u);
    }
    cfg->default_upstream = "x";
    cfg->fallback_upstream = "y";
    pools::PoolEnv penv;
    penv.clock = &clock;
    penv.diag = &d;
    penv.err = record;
    auto pools = pools::UpstreamPools::build(cfg, std::move(penv));
    const auto rules_set = std::make_shared<const ::routing::RuleSet>(rules());
    control::ControlHandles handles{pools, cfg, rules_set, std::make_shared<std::atomic<bool>>(true)};
    const diag::TransportCounters counters;
    const auto status_of_x = [&] {
        return control::build_status_report(handles, clock, counters, 0).upstreams.at(0).last_error;
    };

    rt::Runtime runtime(2);
    auto x = pools->get("x");
    for (int i = 0; i < 3; ++i) runtime.block_on(x->record_failure());
    EXPECT_EQ(seen("upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s"), 1);
    clock.advance(31s);

    // Past the open time: still open, for the status reply as for the route decision,
    // which starts the trial (on the runtime, as in a connection's task).
    EXPECT_EQ(status_of_x(), "circuit breaker open");
    const RouteDecision decided = runtime.block_on([&]() -> rt::Task<RouteDecision> {
        co_return route_target(TargetAddr::domain("a.test"), 443, std::nullopt, false, *rules_set, *cfg, *pools);
    }());
    EXPECT_EQ(decided, RouteDecision::tunnel("y"));
    EXPECT_EQ(seen("route a.test:443 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)"), 1);

    // The trial fails: the breaker opens again, counting the failures that opened it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen("upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s") == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen("upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s"), 1);
    EXPECT_EQ(seen("upstream health: circuit breaker tripped after 1 consecutive failures; retrying in 30 s"), 0);
    {
        // The trip's line is written under the health lock: once the test holds it, the
        // trial has let go of it for good, and the status reply reads it too.
        auto health = pools::testing::read_when_free([&] { return x->try_lock_health(); });
        ASSERT_TRUE(health);
        EXPECT_EQ(health->open_until(), clock.now() + 30s);
    }
    EXPECT_EQ(status_of_x(), "circuit breaker open");
}

}  // namespace
}  // namespace client::routing
