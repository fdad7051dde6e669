/*
 * Exercises load_routing on real files in temporary folders, first with hand-built tables and then
 * with a TOML text that goes through the parser and the lowering step. The hand-built cases pin
 * down the exact error text and which of several faults is reported. The TOML case goes on to
 * query the compiled rules, checking both the action and the kind of match that chose it. The
 * small builders at the top give each test a configuration whose default can be told apart from
 * the implicit one.
 */
#include "sorvel/client/routing/load.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/target_addr.hpp"
#include "routing/testing/files.hpp"
#include "config/parse.hpp"

namespace client::routing {
namespace {

using config::ActionConfig;
using config::ResolvedClientConfig;
using config::RoutingConfig;
using config::RuleConfig;
using base::TargetAddr;
using ::routing::MatchKind;
using ::routing::RouteAction;
using ::routing::RouteQuery;
using ::routing::testing::TempDir;

const std::string kFixture = TAVO_ROUTING_TESTDATA "/geoip-country.mmdb";
// The upstreams that compilation accepts in the hand-built tables; a rule naming another id, such
// as "nowhere", must fail.
const std::vector<std::string> kIds = {"eu", "us"};

// Passing nullopt stands for a configuration without a routing table, the one case in which
// default_upstream decides the default action.
ResolvedClientConfig with_routing(std::optional<RoutingConfig> routing) {
    ResolvedClientConfig cfg;
    cfg.default_upstream = "eu";
    cfg.routing = std::move(routing);
    return cfg;
}

// The default action is direct, which names no upstream, so an unknown upstream error can come
// only from a rule passed in. It also differs from the implicit proxy(eu), so the two defaults
// cannot be confused.
RoutingConfig table(std::vector<std::string> geosite_files = {}, std::optional<std::string> geoip = std::nullopt,
                    std::vector<RuleConfig> rules = {}) {
    RoutingConfig r;
    r.default_action = ActionConfig{"direct", std::nullopt};
    r.geosite_files = std::move(geosite_files);
    // nullopt and an empty string stay distinct here, because load_routing must treat both as no
    // database.
    r.geoip_db_path = std::move(geoip);
    r.rules = std::move(rules);
    return r;
}

TEST(LoadRouting, WithoutRoutingTableEverythingGoesToTheDefaultUpstream) {
    auto set = load_routing(with_routing(std::nullopt), kIds);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(::routing::fmt_route_action(set->default_action()), "proxy(eu)");
    EXPECT_TRUE(set->rules().empty());
    // One domain and one address: with no rules, both must fall through to the default even though
    // the query also carries a process name and a port.
    for (const auto& target : {TargetAddr::domain("a.example"), TargetAddr::from_ip(*base::parse_ip("10.0.0.1"))}) {
        const auto m = set->decide(RouteQuery{target, "x.exe", 443});
        EXPECT_FALSE(m.matched);
        EXPECT_EQ(m.reason, MatchKind::Default);
        EXPECT_EQ(m.action, RouteAction::proxy("eu"));
    }
    // The default upstream must still be a configured one.
    auto unknown = load_routing(with_routing(std::nullopt), std::vector<std::string>{"us"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "routing: unknown upstream `eu`");
}

// The first failure in load order (geosite files in list order, duplicate tags, the GeoIP
// database, then compilation) is the one reported.
TEST(LoadRouting, FailuresAndTheirOrder) {
    TempDir dir;
    // The tag name is the file name without folder and extension, so a/ads.txt and b/ads.list both
    // give `ads`, just as cn.txt and c/cn.dat below both give `cn`.
    const std::string a_ads = dir.write("a/ads.txt", "ads.example\n");
    const std::string b_ads = dir.write("b/ads.list", "more.example\n");
    const std::string cn = dir.write("cn.txt", "cn\n");
    const std::string cn2 = dir.write("c/cn.dat", "cn\n");
    const std::string bad_regex = dir.write("bad.txt", "ok.example\n\nregex:(unclosed\n");
    // Only the path is made and nothing is written there, so reading it fails with error 2.
    const std::string missing = dir.file("missing.txt");
    // The file exists and can be read, so the failure comes from its content and not from a
    // missing path.
    const std::string not_mmdb = dir.write("text.mmdb", "not a database");
    // Needs a database to compile, which shows whether one was really opened.
    const RuleConfig geoip_rule{.match_geoip = {"NL"}, .action = ActionConfig{"direct", std::nullopt}};
    // Can fail only in compilation, because "nowhere" is not in kIds; seeing a different error
    // proves that an earlier step stopped the load.
    const RuleConfig bad_action{.match_port = {1}, .action = ActionConfig{"proxy", "nowhere"}};

    struct Case {
        const char* name;
        RoutingConfig routing;
        std::string error;  // ends in ": " when only the prefix is fixed
    };
    // Several rows hold two faults at once, so the expected text shows which step ran first. For
    // a_ads, b_ads, missing the third file is reported although the first two share a tag, because
    // all files are read before tags are compared. An empty error means that the load must
    // succeed.
    const Case cases[] = {
        {"duplicate tag names the later file", table({a_ads, b_ads}),
         "routing: failed to load geosite `" + b_ads + "`: duplicate tag `ads`"},
        {"earliest repeated tag first", table({cn, a_ads, b_ads, cn2}),
         "routing: failed to load geosite `" + cn2 + "`: duplicate tag `cn`"},
        {"files load before tags are compared", table({a_ads, b_ads, missing}),
         "routing: failed to load geosite `" + missing + "`: read: No such file or directory (os error 2)"},
        {"first file failure wins", table({bad_regex, missing}),
         "routing: failed to load geosite `" + bad_regex + "`: line 3: invalid regex: "},
        {"duplicate tags before the database", table({a_ads, b_ads}, dir.file("none.mmdb")),
         "routing: failed to load geosite `" + b_ads + "`: duplicate tag `ads`"},
        {"missing database", table({}, dir.file("none.mmdb")),
         "routing: failed to load geoip `" + dir.file("none.mmdb") + "`: IoError: No such file or directory (os error 2)"},
        {"not a database", table({}, not_mmdb),
         "routing: failed to load geoip `" + not_mmdb +
             "`: InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
        {"database before compilation", table({}, not_mmdb, {bad_action}),
         "routing: failed to load geoip `" + not_mmdb +
             "`: InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
        {"empty database path is no database", table({}, "", {geoip_rule}),
         "routing: match_geoip used but `geoip_db_path` is not set"},
        {"absent database path", table({}, std::nullopt, {geoip_rule}),
         "routing: match_geoip used but `geoip_db_path` is not set"},
        {"compilation errors come last", table({a_ads}, kFixture, {bad_action}), "routing: unknown upstream `nowhere`"},
        {"empty database path without geoip rules", table({}, ""), ""},
        {"same stem in two folders only once", table({a_ads, cn}, kFixture, {geoip_rule}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = load_routing(with_routing(c.routing), kIds);
        if (c.error.empty()) {
            // The error is read only on failure, since calling error() on an expected that holds a
            // value is undefined.
            EXPECT_TRUE(set.has_value()) << (set ? "" : set.error());
        } else if (c.error.ends_with(": ")) {
            // A fatal assertion leaves the whole test, so the rows after a wrong success are not
            // run; going on would read an error that does not exist.
            ASSERT_FALSE(set.has_value());
            EXPECT_TRUE(set.error().starts_with(c.error)) << set.error();
            // The text after the prefix comes from the regex library and is not fixed, but some
            // detail must follow.
            EXPECT_GT(set.error().size(), c.error.size());
        } else {
            ASSERT_FALSE(set.has_value());
            EXPECT_EQ(set.error(), c.error);
        }
    }
}

// A configuration file with every rule kind, read and lowered as the program does, loads
// and decides.
TEST(LoadRouting, ConfigurationWithEveryRuleKind) {
    TempDir dir;
    // Its stem makes the tag `ads`, which the match_geosite rule below refers to. The doubled
    // backslash reaches the file as a single one, so the expression asks for a literal dot after a
    // leading "pixel".
    const std::string ads = dir.write("lists/ads.txt", "# blocked\nexact:ads.example\nsuffix:tracker.test\nregex:^pixel\\.\n");
    // The raw string is closed and reopened twice to splice in the two paths, which are known only
    // at run time or through the macro.
    const std::string toml = R"(
default_upstream = "eu"

[[upstreams]]
id = "eu"
server = "eu.example:443"
sni = "eu.example"
uuid = "00112233-4455-6677-8899-aabbccddeeff"

[[upstreams]]
id = "us"
server = "us.example:443"
sni = "us.example"
uuid = "00112233-4455-6677-8899-aabbccddeeff"

[routing]
default_action = { kind = "proxy", upstream = "eu" }
strict = true
geosite_files = [")" + ads + R"("]
geoip_db_path = ")" + kFixture + R"("

[[routing.rules]]
match_process_name = ["Game.EXE"]
action = { kind = "direct" }

[[routing.rules]]
match_domain_exact = ["Bank.Example"]
action = { kind = "chain", upstream = "us" }

[[routing.rules]]
match_domain_suffix = ["corp.test"]
match_port = [443]
action = { kind = "direct" }

[[routing.rules]]
match_geosite = ["ads"]
action = { kind = "block" }

[[routing.rules]]
match_cidr = ["10.0.0.0/8", "2001:db8:1::/48"]
action = { kind = "direct" }

[[routing.rules]]
match_geoip = ["jp"]
action = { kind = "proxy", upstream = "us" }

[[routing.rules]]
match_port = [25]
action = { kind = "block" }
)";
    auto parsed = config::parse_client_config(toml);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    // Consumes the parsed configuration, so `parsed` must not be used afterwards. Whatever text
    // lowering passes to the callback is dropped here.
    auto lowered = config::lower_client_config(std::move(*parsed), [](std::string_view) {});
    ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
    std::vector<std::string> ids;
    // Taken from the lowered configuration instead of kIds, so the rules are checked against the
    // upstreams that the TOML text itself declares.
    for (const auto& u : lowered->upstreams) ids.push_back(u.id);

    auto set = load_routing(*lowered, ids);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(::routing::fmt_route_action(set->default_action()), "proxy(eu)");

    auto dom = [](const char* n) { return TargetAddr::domain(n); };
    // The parse result is dereferenced unchecked, so pass only valid address literals.
    auto ip = [](const char* a) { return TargetAddr::from_ip(*base::parse_ip(a)); };
    // The reason is kept beside the action because different rules share an action: direct alone
    // can come from the process, the domain suffix or the CIDR rule.
    struct Case {
        TargetAddr target;
        std::optional<std::string> process;
        std::uint16_t port;
        std::string action;
        MatchKind reason;
    };
    const Case cases[] = {
        {dom("bank.example"), "game.exe", 443, "direct", MatchKind::Process},
        {dom("BANK.example"), std::nullopt, 443, "chain(us)", MatchKind::DomainExact},
        {dom("git.corp.test"), std::nullopt, 443, "direct", MatchKind::DomainSuffix},
        {dom("git.corp.test"), std::nullopt, 80, "proxy(eu)", MatchKind::Default},
        {dom("pixel.news.test"), std::nullopt, 443, "block", MatchKind::Geosite},
        {dom("x.tracker.test."), std::nullopt, 443, "block", MatchKind::Geosite},
        {ip("10.20.30.40"), std::nullopt, 443, "direct", MatchKind::Cidr},
        {ip("2001:db8:1::7"), std::nullopt, 443, "direct", MatchKind::Cidr},
        {ip("198.51.100.9"), std::nullopt, 443, "proxy(us)", MatchKind::Geoip},
        {ip("192.0.2.9"), std::nullopt, 25, "block", MatchKind::Port},
        {ip("192.0.2.9"), std::nullopt, 443, "proxy(eu)", MatchKind::Default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.debug() + ":" + std::to_string(c.port));
        const auto m = set->decide(RouteQuery{c.target, c.process, c.port});
        // Compared as text, which carries the kind and the upstream together, so chain(us) and
        // proxy(us) stay different.
        EXPECT_EQ(::routing::fmt_route_action(m.action), c.action);
        EXPECT_EQ(m.reason, c.reason);
    }
}

}  // namespace
}  // namespace client::routing
