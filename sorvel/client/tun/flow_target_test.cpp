/*
 * Checks target mapping, the route cache, the drop lines and the reply sources against exact
 * expected results. The cache tests share a fixture that compiles rules, builds pools and counts
 * log lines: a new line means the rules were asked again, an unchanged count means a hit. Time
 * moves only through advance on a fake clock, so expiry is tested to the second without waiting.
 * The drop-line tests build their own clock and sink, and the reply tests need neither.
 */
#include "sorvel/client/tun/flow_target.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::TargetAddr;

constexpr std::uint16_t kAppPort = 50000;
const Ipv4Addr kApp{{10, 7, 0, 2}};

tun_win::TunUdpDatagram datagram(base::IpAddr dst, std::uint16_t dst_port, std::uint16_t src_port = kAppPort) {
    tun_win::TunUdpDatagram d;
    d.payload = {1, 2, 3};
    d.destination = base::SocketAddr{dst, dst_port};
    d.source = base::SocketAddr{kApp, src_port};
    return d;
}

Ipv4Addr v4(const char* text) { return base::parse_ipv4(text).value(); }

TEST(TargetForDatagram, MapsOrDropsEachDestination) {
    // A pool of one: the second name evicts the first, whose address it then no longer knows.
    dns::FakeIpPool fake_ips(1, 30);
    const Ipv4Addr evicted = fake_ips.allocate("old.example");
    const Ipv4Addr known = fake_ips.allocate("Game.Example");
    // Were the two addresses equal, the evicted case would map to the second name and prove
    // nothing about forgotten addresses.
    ASSERT_NE(evicted, known);

    struct Case {
        std::string name;
        tun_win::TunUdpDatagram d;
        std::optional<TargetAddr> want;
    };
    std::vector<Case> cases = {
        {"another source port", datagram(v4("203.0.113.7"), 3074, kAppPort + 1), std::nullopt},
        {"IPv6", datagram(base::parse_ipv6("2001:db8::7").value(), 3074), std::nullopt},
        {"multicast", datagram(v4("239.255.255.250"), 9000), std::nullopt},
        {"multicast, lowest", datagram(v4("224.0.0.1"), 9000), std::nullopt},
        {"adapter subnet broadcast", datagram(v4("10.7.0.255"), 9000), std::nullopt},
        {"limited broadcast", datagram(v4("255.255.255.255"), 9000), std::nullopt},
        {"evicted fake IP", datagram(evicted, 443), std::nullopt},
        {"fake IP never handed out", datagram(v4("198.19.200.1"), 443), std::nullopt},
        {"loopback", datagram(v4("127.0.0.1"), 9000), std::nullopt},
        {"loopback, whole block", datagram(v4("127.9.8.7"), 9000), std::nullopt},
        {"known fake IP", datagram(known, 27015), TargetAddr::domain("game.example")},
        {"plain IPv4", datagram(v4("203.0.113.7"), 3074), TargetAddr::ipv4(v4("203.0.113.7"))},
        {"private IPv4 is a target", datagram(v4("192.168.1.10"), 9000), TargetAddr::ipv4(v4("192.168.1.10"))},
        {"own subnet, not broadcast", datagram(v4("10.7.0.254"), 9000), TargetAddr::ipv4(v4("10.7.0.254"))},
        {"just below multicast", datagram(v4("223.255.255.255"), 9000), TargetAddr::ipv4(v4("223.255.255.255"))},
    };
    for (const std::uint16_t port : {137, 138, 139, 1900, 3702, 5353, 5355, 27036}) {
        cases.push_back({"discovery port " + std::to_string(port), datagram(v4("203.0.113.7"), port), std::nullopt});
    }
    // These neighbours catch a check widened by one: 136 and 140 enclose 137 to 139, and 27035 and
    // 27037 enclose 27036.
    for (const std::uint16_t port : {136, 140, 27035, 27037}) {
        cases.push_back({"next to a discovery port " + std::to_string(port), datagram(v4("203.0.113.7"), port),
                         TargetAddr::ipv4(v4("203.0.113.7"))});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = target_for_datagram(c.d, fake_ips, kAppPort);
        if (!c.want) {
            EXPECT_FALSE(got) << got->target.debug();
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->target, *c.want) << got->target.debug();
        // For the known fake IP this is still the fake address, although target holds the name.
        EXPECT_EQ(got->orig_dst_addr, c.d.destination.ip.v4());
        EXPECT_EQ(got->orig_dst_port, c.d.destination.port);
        EXPECT_EQ(got->port, c.d.destination.port);
    }
}

config::RuleConfig exact(std::string name, std::string kind) {
    config::RuleConfig r;
    r.match_domain_exact = {std::move(name)};
    r.action.kind = std::move(kind);
    return r;
}

// Route decisions over a rule set with a direct, a block and a default proxy action;
// every route line is recorded (verbose routes on, so tunnel lines show too).
class RouteTargetCached : public ::testing::Test {
protected:
    // The id x has to agree in the default action, the id list given to compile and the upstream
    // entry, so that a target neither rule names is decided as tunnel x. cfg_ is filled in before
    // the pools are built from it.
    RouteTargetCached() {
        env_.set("TAVO_VERBOSE_ROUTES", "1");
        config::RoutingConfig rc;
        rc.default_action.kind = "proxy";
        rc.default_action.upstream = "x";
        rc.rules.push_back(exact("direct.test", "direct"));
        rc.rules.push_back(exact("block.test", "block"));
        const std::vector<std::string> ids{"x"};
        rules_ = std::make_unique<::routing::RuleSet>(::routing::RuleSet::compile(rc, ids, {}, std::nullopt).value());
        config::UpstreamConfig u;
        u.id = "x";
        cfg_->upstreams.push_back(u);
        cfg_->default_upstream = "x";
        pools::PoolEnv penv;
        penv.clock = &clock_;
        penv.diag = &diag_;
        penv.err = [](std::string_view) {};
        pools_ = pools::UpstreamPools::build(cfg_, std::move(penv));
    }

    routing::RouteDecision decide(const TargetAddr& target, std::uint16_t port,
                                  const std::optional<std::string>& app = std::nullopt) {
        return route_target_cached(cache_, target, port, app, false, *rules_, *cfg_, *pools_);
    }

    std::size_t route_lines() {
        std::lock_guard lk(mu_);
        return lines_.size();
    }

    // Declaration order matters: members are built top to bottom and destroyed in reverse. The
    // sink in diag_ uses mu_ and lines_, so both come before it; the pools are given pointers to
    // clock_ and diag_ and so come after them; cache_ keeps a pointer to clock_.
    base::FakeClock clock_;
    base::FakeEnv env_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    diag::Diag diag_{env_, clock_, [this](std::string_view line) {
                         std::lock_guard lk(mu_);
                         lines_.emplace_back(line);
                     }};
    std::unique_ptr<::routing::RuleSet> rules_;
    std::shared_ptr<config::ResolvedClientConfig> cfg_ = std::make_shared<config::ResolvedClientConfig>();
    std::shared_ptr<pools::UpstreamPools> pools_;
    FlowRouteCache cache_{clock_};
};

TEST_F(RouteTargetCached, EveryKindOfDecisionIsKeptAMinuteWithoutARouteLine) {
    const struct {
        TargetAddr target;
        routing::RouteDecision want;
    } cases[] = {
        {TargetAddr::domain("direct.test"), routing::RouteDecision::direct()},
        {TargetAddr::domain("block.test"), routing::RouteDecision::block()},
        {TargetAddr::ipv4(v4("203.0.113.7")), routing::RouteDecision::tunnel("x")},
    };
    // Each pass moves the clock by 60 s, so the three targets are first decided at 0, 60 and 120
    // s. After 59 s an entry has a second left; after 60 s its expiry equals now, which no longer
    // counts as live.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.debug());
        const std::size_t before = route_lines();
        EXPECT_EQ(decide(c.target, 443, "game.exe"), c.want);
        EXPECT_EQ(route_lines(), before + 1);
        clock_.advance(59s);
        EXPECT_EQ(decide(c.target, 443, "game.exe"), c.want);
        EXPECT_EQ(route_lines(), before + 1) << "a hit writes no route line";
        // Exactly a minute after the decision the entry has expired.
        clock_.advance(1s);
        EXPECT_EQ(decide(c.target, 443, "game.exe"), c.want);
        EXPECT_EQ(route_lines(), before + 2);
    }
    // Expired entries still count, because purging starts only at capacity: the direct entry,
    // renewed at 60 s, ran out at 120 s, yet remains when the test ends at 180 s. Renewal replaces
    // an entry, so three targets give three entries.
    EXPECT_EQ(cache_.size(), 3u);
}

// The clock stands still here, so a repeated key must hit and a new line can only mean a different
// key.
TEST_F(RouteTargetCached, TargetPortAndApplicationMakeTheKey) {
    const auto target = TargetAddr::ipv4(v4("203.0.113.7"));
    decide(target, 3074, "game.exe");
    ASSERT_EQ(route_lines(), 1u);

    const struct {
        const char* name;
        TargetAddr target;
        std::uint16_t port;
        std::optional<std::string> app;
    } others[] = {
        {"another application", target, 3074, "voice.exe"},
        {"no application", target, 3074, std::nullopt},
        {"another port", target, 3075, "game.exe"},
        {"the name of the address", TargetAddr::domain("203.0.113.7"), 3074, "game.exe"},
        {"application names keep their case", target, 3074, "Game.exe"},
    };
    std::size_t want = 1;
    for (const auto& o : others) {
        SCOPED_TRACE(o.name);
        decide(o.target, o.port, o.app);
        // Counts from 2 to 6, one new line per variant; a field left out of the key would give a
        // hit and no line.
        EXPECT_EQ(route_lines(), ++want);
    }
    // Each of them is now a hit of its own.
    for (const auto& o : others) decide(o.target, o.port, o.app);
    decide(target, 3074, "game.exe");
    EXPECT_EQ(route_lines(), want);
}

// Builds names that match neither rule, such as old3.test, so each new one falls to the default
// action and takes its own cache entry.
TargetAddr numbered(const char* prefix, std::size_t i) {
    return TargetAddr::domain(std::string(prefix) + std::to_string(i) + ".test");
}

// The ten old entries expire at 60 s and the 246 live ones at 90 s. At 61 s the insert finds 256
// entries, erases the ten and adds one, which leaves 247.
TEST_F(RouteTargetCached, FullCacheDropsExpiredEntriesFirst) {
    for (std::size_t i = 0; i < 10; ++i) decide(numbered("old", i), 443);
    clock_.advance(30s);
    for (std::size_t i = 0; i < FlowRouteCache::kCapacity - 10; ++i) decide(numbered("live", i), 443);
    ASSERT_EQ(cache_.size(), FlowRouteCache::kCapacity);

    clock_.advance(31s);  // the ten old entries have expired, the rest live 29 s more
    decide(numbered("new", 0), 443);
    EXPECT_EQ(cache_.size(), FlowRouteCache::kCapacity - 10 + 1);
    const std::size_t lines = route_lines();
    for (std::size_t i = 0; i < FlowRouteCache::kCapacity - 10; ++i) decide(numbered("live", i), 443);
    EXPECT_EQ(route_lines(), lines) << "a live entry was evicted";
}

// Entry e0 expires at 60.000 s and e255 at 60.255 s. The extra insert comes at 0.256 s, when none
// has expired, so e0 has to go.
TEST_F(RouteTargetCached, FullCacheWithoutExpiredEntriesDropsTheOneThatExpiresFirst) {
    for (std::size_t i = 0; i < FlowRouteCache::kCapacity; ++i) {
        decide(numbered("e", i), 443);
        // Gives each entry its own expiry. With equal ones, the victim would depend on the map's
        // iteration order.
        clock_.advance(1ms);
    }
    decide(numbered("new", 0), 443);
    EXPECT_EQ(cache_.size(), FlowRouteCache::kCapacity);

    // Hits first (they change nothing), then the evicted one, decided afresh.
    const std::size_t lines = route_lines();
    for (std::size_t i = 1; i < FlowRouteCache::kCapacity; ++i) decide(numbered("e", i), 443);
    decide(numbered("new", 0), 443);
    EXPECT_EQ(route_lines(), lines);
    // Has to come last: bringing e0 back into the full cache evicts e1, by then the first to
    // expire, and a later check of e1 would miss.
    decide(numbered("e", 0), 443);
    EXPECT_EQ(route_lines(), lines + 1);
}

TEST(UdpDropLines, TextsKeysAndTargets) {
    const struct {
        const char* name;
        void (*log)(const TargetAddr&, std::uint16_t, diag::Diag&);
        TargetAddr target;
        std::uint16_t port;
        std::string want;
    } cases[] = {
        {"direct, private target", log_direct_udp_drop, TargetAddr::ipv4(v4("192.168.1.5")), 3074,
         "tun-udp: direct UDP requested for private/local target 192.168.1.5:3074; dropped because direct UDP "
         "egress is not implemented\n"},
        {"direct, multicast counts as local", log_direct_udp_drop, TargetAddr::ipv4(v4("239.1.2.3")), 5000,
         "tun-udp: direct UDP requested for private/local target 239.1.2.3:5000; dropped because direct UDP "
         "egress is not implemented\n"},
        {"direct, public target", log_direct_udp_drop, TargetAddr::ipv4(v4("203.0.113.9")), 27015,
         "tun-udp: direct UDP requested for target 203.0.113.9:27015; dropped because direct UDP egress is not "
         "implemented\n"},
        {"direct, a name is never private", log_direct_udp_drop, TargetAddr::domain("Printer.local"), 9100,
         "tun-udp: direct UDP requested for target Printer.local:9100; dropped because direct UDP egress is not "
         "implemented\n"},
        {"never tunnel", log_never_tunnel_udp_drop, TargetAddr::ipv4(v4("10.1.2.3")), 53,
         "tun-udp: direct UDP requested for private/local target 10.1.2.3:53; dropped because direct UDP egress "
         "is not implemented\n"},
        {"never tunnel, whatever the target", log_never_tunnel_udp_drop, TargetAddr::ipv4(v4("203.0.113.9")), 53,
         "tun-udp: direct UDP requested for private/local target 203.0.113.9:53; dropped because direct UDP "
         "egress is not implemented\n"},
    };
    // A fresh clock and Diag per case keep the throttle windows apart; with shared ones, the
    // second case under a key would write nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::FakeEnv env;
        base::FakeClock clock;
        std::vector<std::string> lines;
        diag::Diag d(env, clock, [&](std::string_view line) { lines.emplace_back(line); });
        c.log(c.target, c.port, d);
        c.log(c.target, c.port, d);
        ASSERT_EQ(lines.size(), 1u) << "the second line falls in the first one's window";
        EXPECT_EQ(lines[0], c.want);
    }
}

TEST(UdpDropLines, EachLineHasAThrottleWindowOfItsOwn) {
    base::FakeEnv env;
    base::FakeClock clock;
    std::vector<std::string> lines;
    diag::Diag d(env, clock, [&](std::string_view line) { lines.emplace_back(line); });
    const auto target = TargetAddr::ipv4(v4("10.1.2.3"));
    // The port marks which call wrote a line. The third call falls in the window opened by the
    // first, while the second passes because its key differs. After 10 s the direct key is open
    // again, so the lines carry ports 1, 2 and 4.
    log_direct_udp_drop(target, 1, d);
    log_never_tunnel_udp_drop(target, 2, d);
    log_direct_udp_drop(target, 3, d);
    clock.advance(10s);
    log_direct_udp_drop(target, 4, d);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("10.1.2.3:2"), std::string::npos);
    EXPECT_NE(lines[2].find("10.1.2.3:4"), std::string::npos);
}

// Replies reach the application from the address it sent to: a fake IP stays the fake IP.
TEST(ReplySourceMap, EachReplyComesFromWhereTheApplicationSent) {
    // No other address here uses port 4000, so a result with it can only come from the branch for
    // named replies, which returns the first destination whole.
    const base::SocketAddr first{v4("198.18.0.5"), 4000};
    ReplySourceMap map(8, first);
    map.remember(TargetAddr::ipv4(v4("1.2.3.4")), 443, v4("198.18.0.9"), 443);
    map.remember(TargetAddr::domain("game.example"), 7777, v4("198.18.0.7"), 7777);

    using Source = std::pair<Ipv4Addr, std::uint16_t>;
    struct Case {
        TargetAddr reply_from;
        std::uint16_t port;
        Source expected;
    };
    const Case cases[] = {
        {TargetAddr::ipv4(v4("1.2.3.4")), 443, {v4("198.18.0.9"), 443}},     // a remembered IPv4 target
        {TargetAddr::ipv4(v4("5.6.7.8")), 7777, {v4("198.18.0.7"), 7777}},   // the port of a remembered name
        {TargetAddr::ipv4(v4("5.6.7.8")), 9000, {v4("198.18.0.5"), 9000}},   // unknown: first address, own port
        {TargetAddr::ipv4(v4("1.2.3.4")), 444, {v4("198.18.0.5"), 444}},     // the same address on another port
        {TargetAddr::domain("game.example"), 7777, {v4("198.18.0.5"), 4000}},  // a name: the first destination
    };
    for (const Case& c : cases) EXPECT_EQ(map.source_of(c.reply_from, c.port), c.expected) << c.reply_from.debug();
}

TEST(ReplySourceMap, EachTableForgetsItsLeastRecentlyUsedEntryPastItsCapacity) {
    ReplySourceMap map(2, base::SocketAddr{v4("10.0.0.1"), 1});
    const auto target = [](int i) { return TargetAddr::ipv4(Ipv4Addr{{1, 1, 1, static_cast<std::uint8_t>(i)}}); };
    map.remember(target(1), 80, v4("198.18.0.1"), 80);
    map.remember(target(2), 80, v4("198.18.0.2"), 80);
    EXPECT_EQ(map.source_of(target(1), 80).first, v4("198.18.0.1"));  // 1 is now the most recent
    map.remember(target(3), 80, v4("198.18.0.3"), 80);                 // 2 goes
    EXPECT_EQ(map.source_of(target(1), 80).first, v4("198.18.0.1"));
    // Port 80 was remembered for IPv4 targets only, so the port table cannot answer and the lookup
    // falls through to the first address.
    EXPECT_EQ(map.source_of(target(2), 80).first, v4("10.0.0.1"));
    EXPECT_EQ(map.source_of(target(3), 80).first, v4("198.18.0.3"));

    // Distinct ports are needed, because names are kept by port alone. The third one pushes out
    // 1001, the oldest; the IPv4 entries above take no room in this table.
    map.remember(TargetAddr::domain("a.example"), 1001, v4("198.18.1.1"), 1001);
    map.remember(TargetAddr::domain("b.example"), 1002, v4("198.18.1.2"), 1002);
    map.remember(TargetAddr::domain("c.example"), 1003, v4("198.18.1.3"), 1003);
    EXPECT_EQ(map.source_of(target(9), 1001).first, v4("10.0.0.1"));
    EXPECT_EQ(map.source_of(target(9), 1003).first, v4("198.18.1.3"));
}

}  // namespace
}  // namespace client::tun
