// One rule set is read by every connection task at once, without locks. Deciding from
// many threads must give the answers of a lone thread (and run clean under TSan).

#include <thread>

#include <gtest/gtest.h>

#include "routing/rule_set.hpp"

namespace routing {
namespace {

// The answers of one thread are recorded first and serve as the reference for the others. The test
// is about agreement between threads; it does not check that a particular query gets a particular
// rule.
TEST(RuleSetConcurrency, ManyThreadsDecideAlike) {
    config::RoutingConfig cfg;
    cfg.default_action = {"proxy", "a"};
    const config::ActionConfig direct{"direct", std::nullopt};
    const config::ActionConfig block{"block", std::nullopt};
    // The first three rules combine two kinds, so decisions also go through holds_except and not
    // just through the indexes. The first and third need a country as well, which makes threads
    // read the shared database from inside that check.
    cfg.rules = {
        config::RuleConfig{.match_process_name = {"X.exe"}, .match_geoip = {"NL"}, .action = block},
        config::RuleConfig{.match_domain_suffix = {"b.c"}, .match_port = {443}, .action = direct},
        config::RuleConfig{.match_cidr = {"192.0.2.0/25"}, .match_geoip = {"NL"}, .action = block},
        config::RuleConfig{.match_geosite = {"ads"}, .action = block},
        config::RuleConfig{.match_geoip = {"JP", "FR"}, .action = direct},
    };
    GeositeTag ads;
    ads.name = "ads";
    // One regex line and one suffix line, so that the shared tag holds a compiled pattern that
    // many threads match against.
    ASSERT_TRUE(parse_geosite_text("regex:^(ad|px)[0-9]+\\.\nsuffix:ads.test\n", ads).has_value());
    std::vector<GeositeTag> tags;
    tags.push_back(std::move(ads));
    auto db = open_geoip_database(TAVO_ROUTING_TESTDATA "/geoip-country.mmdb");
    ASSERT_TRUE(db.has_value()) << db.error();
    const std::vector<std::string> ids = {"a"};
    auto set = RuleSet::compile(cfg, ids, std::move(tags), std::move(*db));
    ASSERT_TRUE(set.has_value()) << set.error().display();

    std::vector<RouteQuery> queries;
    for (int i = 0; i < 64; ++i) {
        const auto n = static_cast<std::uint8_t>(i * 4);
        // Odd i carry a process name that differs from the rule's only in case; even i carry none
        // and skip the process step.
        queries.push_back({base::TargetAddr::ipv4(base::Ipv4Addr{{192, 0, 2, n}}),
                           i % 2 ? std::optional<std::string>("x.exe") : std::nullopt, 80});
        queries.push_back({base::TargetAddr::ipv4(base::Ipv4Addr{{198, 51, 100, n}}), std::nullopt, 80});
        queries.push_back({base::TargetAddr::domain("ad" + std::to_string(i) + ".example"), std::nullopt, 80});
        // Lower-cased, these names end in ".b.c". Odd i use port 443 and satisfy the whole second
        // rule; even i use port 80, fail its port condition and fall through to the default.
        queries.push_back({base::TargetAddr::domain("Host" + std::to_string(i) + ".B.C"), std::nullopt,
                           static_cast<std::uint16_t>(i % 2 ? 443 : 80)});
    }
    std::vector<RuleMatch> expected;
    for (const auto& q : queries) expected.push_back(set->decide(q));

    constexpr int kThreads = 8;
    // Each thread writes only its own element, so the counters need no lock or atomic and add no
    // race of their own. They are read after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < queries.size(); ++i) {
                    // Each thread starts seven queries further on than the one before (thread 3 at
                    // query 21), so different steps overlap in time. The expected answer has to
                    // use the same shifted index.
                    const RuleMatch m = set->decide(queries[(i + static_cast<std::size_t>(t) * 7) % queries.size()]);
                    const RuleMatch& want = expected[(i + static_cast<std::size_t>(t) * 7) % queries.size()];
                    if (m.matched != want.matched || m.rule_index != want.rule_index || m.reason != want.reason ||
                        !(m.action == want.action)) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;

    // The answers themselves cover every step that touches shared data.
    std::vector<int> by_reason(9, 0);
    for (const auto& m : expected) ++by_reason[static_cast<int>(m.reason)];
    // Guards against a change in rules or fixture that would leave a step untested while the
    // threads still agree. DomainExact and Port are absent because no rule here can be hit through
    // them.
    EXPECT_GT(by_reason[static_cast<int>(MatchKind::Process)], 0);
    EXPECT_GT(by_reason[static_cast<int>(MatchKind::DomainSuffix)], 0);
    EXPECT_GT(by_reason[static_cast<int>(MatchKind::Cidr)], 0);
    EXPECT_GT(by_reason[static_cast<int>(MatchKind::Geosite)], 0);
    EXPECT_GT(by_reason[static_cast<int>(MatchKind::Geoip)], 0);
    EXPECT_GT(by_reason[static_cast<int>(MatchKind::Default)], 0);
}

}  // namespace
}  // namespace routing
