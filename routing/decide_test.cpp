/*
 * Table-driven checks that compile small rule sets and compare each decision with the expected
 * rule index, action and step. A Scenario pairs rules with queries; run() passes the rules to
 * build(), which adds a fixed default action, two geosite tags and a geoip test database, and then
 * asks decide() about each Check. The suffix test at the end needs no rule set and calls
 * matches_domain_suffix directly. Expected indexes are positions in a scenario's own rule list, so
 * inserting or moving a rule shifts them.
 */
#include <gtest/gtest.h>

#include "routing/rule_set.hpp"

namespace routing {
namespace {

using config::ActionConfig;
using config::RoutingConfig;
using config::RuleConfig;
using base::TargetAddr;

// The upstream ids handed to compile with each rule set. kProxyA and kChainB name one each, so an
// id changed here has to change there too, and "b" also in run().
const std::vector<std::string> kUpstreams = {"a", "b"};
const ActionConfig kDirect{"direct", std::nullopt};
const ActionConfig kBlock{"block", std::nullopt};
const ActionConfig kProxyA{"proxy", "a"};
// Serves as the default action in build() and is used by no rule in the tables, so a fall-through
// cannot pass for a rule's own action.
const ActionConfig kChainB{"chain", "b"};

TargetAddr dom(std::string name) { return TargetAddr::domain(std::move(name)); }
TargetAddr ip(std::string_view text) { return TargetAddr::from_ip(*base::parse_ip(text)); }

// The text holds just the entries, so the name is set separately. A parse error is reported with
// EXPECT because ASSERT needs a function returning void; the test is then marked failed but goes
// on.
GeositeTag tag_from(std::string name, std::string_view text) {
    GeositeTag tag;
    tag.name = std::move(name);
    auto ok = parse_geosite_text(text, tag);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return tag;
}

struct Check {
    TargetAddr target;
    std::optional<std::string> process;
    // 0 meets no port condition, so rows that do not depend on the port use it.
    std::uint16_t port;
    int rule;  // -1: the default action
    // The step that found the rule, not each condition that held: a rule with a suffix and a port,
    // found through its suffix, expects Suffix.
    MatchKind reason;
};

struct Scenario {
    const char* name;
    std::vector<RuleConfig> rules;
    std::vector<Check> checks;
};

RuleSet build(const std::vector<RuleConfig>& rules) {
    RoutingConfig config;
    config.default_action = kChainB;
    config.rules = rules;
    std::vector<GeositeTag> tags;
    // The C++ escape leaves the pattern ^track\. in the list. Its anchor and literal dot let
    // track.me match but not notrack.me, while the suffix entry covers a.ads.example. and other
    // names below ads.example.
    tags.push_back(tag_from("ads", "suffix:ads.example\nregex:^track\\.\n"));
    // An exact entry covers no subdomains, so x.static.cdn.test is expected to miss.
    tags.push_back(tag_from("cdn", "exact:static.cdn.test\n"));
    auto db = open_geoip_database(TAVO_ROUTING_TESTDATA "/geoip-country.mmdb");
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
    // The tags and the database are moved into the set, so each call has to make its own.
    auto set = RuleSet::compile(config, kUpstreams, std::move(tags), std::move(*db));
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().display());
    return std::move(*set);
}

// The EXPECT lines are shared by all rows, so the two traces are what tell a failure's scenario
// and query apart.
void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    const RuleSet set = build(s.rules);
    for (const auto& c : s.checks) {
        SCOPED_TRACE(c.target.debug() + " port " + std::to_string(c.port) + " process " + c.process.value_or("-"));
        const RuleMatch m = set.decide(RouteQuery{c.target, c.process, c.port});
        EXPECT_EQ(m.reason, c.reason);
        // A negative index means no rule matched: the action must then be the default from
        // build(), and rule_index is left unchecked.
        if (c.rule < 0) {
            EXPECT_FALSE(m.matched);
            EXPECT_EQ(m.action, RouteAction::chain("b"));
        } else {
            EXPECT_TRUE(m.matched);
            EXPECT_EQ(m.rule_index, static_cast<std::size_t>(c.rule));
            // Comparing with the compiled rule at the configured index also requires compile to
            // keep the rules in their configured order.
            EXPECT_EQ(m.action, set.rules()[c.rule].action);
        }
    }
}

constexpr auto Process = MatchKind::Process;
constexpr auto Exact = MatchKind::DomainExact;
constexpr auto Suffix = MatchKind::DomainSuffix;
constexpr auto Cidr = MatchKind::Cidr;
constexpr auto Port = MatchKind::Port;
constexpr auto Geosite = MatchKind::Geosite;
constexpr auto Geoip = MatchKind::Geoip;
constexpr auto Default = MatchKind::Default;
const std::optional<std::string> kNoProcess;

// The fixed order of the steps, not the order of the rules, decides.
TEST(RuleDecision, StepOrder) {
    const Scenario scenarios[] = {
        {"process step runs before the domain steps",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .action = kDirect},
          RuleConfig{.match_process_name = {"x.exe"}, .action = kBlock}},
         {{dom("a.b.c"), "x.exe", 443, 1, Process}, {dom("a.b.c"), kNoProcess, 443, 0, Suffix}}},
        {"exact step runs before the suffix step",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .action = kProxyA},
          RuleConfig{.match_domain_exact = {"a.b.c"}, .action = kDirect}},
         {{dom("a.b.c"), kNoProcess, 0, 1, Exact}, {dom("x.b.c"), kNoProcess, 0, 0, Suffix}}},
        {"longer suffixes first",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .action = kProxyA},
          RuleConfig{.match_domain_suffix = {"a.b.c"}, .action = kDirect}},
         {{dom("a.b.c"), kNoProcess, 0, 1, Suffix}, {dom("z.a.b.c"), kNoProcess, 0, 1, Suffix},
          {dom("z.b.c"), kNoProcess, 0, 0, Suffix}}},
        {"suffix step runs before the geosite step",
         {RuleConfig{.match_geosite = {"ads"}, .action = kBlock},
          RuleConfig{.match_domain_suffix = {"example"}, .action = kDirect}},
         {{dom("x.ads.example"), kNoProcess, 0, 1, Suffix}, {dom("track.x"), kNoProcess, 0, 0, Geosite}}},
        {"only the longest network's rules take part",
         {RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = kBlock},
          RuleConfig{.match_cidr = {"10.1.0.0/16"}, .match_port = {443}, .action = kProxyA}},
         {{ip("10.1.2.3"), kNoProcess, 80, -1, Default}, {ip("10.1.2.3"), kNoProcess, 443, 1, Cidr},
          {ip("10.2.0.1"), kNoProcess, 80, 0, Cidr}}},
        {"the port step can find what the cidr step passed over",
         {RuleConfig{.match_cidr = {"10.0.0.0/8"}, .match_port = {80}, .action = kBlock},
          RuleConfig{.match_cidr = {"10.1.0.0/16"}, .match_port = {443}, .action = kProxyA}},
         {{ip("10.1.2.3"), kNoProcess, 80, 0, Port}, {ip("10.1.2.3"), kNoProcess, 443, 1, Cidr}}},
        {"cidr step runs before the geoip step",
         {RuleConfig{.match_geoip = {"NL"}, .action = kBlock},
          RuleConfig{.match_cidr = {"192.0.2.128/25"}, .action = kDirect}},
         {{ip("192.0.2.200"), kNoProcess, 0, 1, Cidr}, {ip("192.0.2.7"), kNoProcess, 0, 0, Geoip}}},
        {"a rule with a process and a suffix is found in the process step",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .action = kDirect},
          RuleConfig{.match_domain_suffix = {"b.c"}, .match_process_name = {"Foo.exe"}, .action = kBlock}},
         {{dom("a.b.c"), "foo.exe", 0, 1, Process}, {dom("a.b.c"), "bar.exe", 0, 0, Suffix}}},
        {"same exact name: the lower rule if its other conditions hold",
         {RuleConfig{.match_domain_exact = {"x.y"}, .match_port = {443}, .action = kBlock},
          RuleConfig{.match_domain_exact = {"X.Y"}, .action = kDirect}},
         {{dom("x.y"), kNoProcess, 443, 0, Exact}, {dom("x.y"), kNoProcess, 80, 1, Exact}}},
        {"a process rule passed over lets the scan go on",
         {RuleConfig{.match_port = {443}, .match_process_name = {"x.exe"}, .action = kBlock},
          RuleConfig{.match_process_name = {"X.EXE"}, .action = kDirect}},
         {{ip("10.0.0.1"), "x.exe", 80, 1, Process}, {ip("10.0.0.1"), "x.exe", 443, 0, Process}}},
    };
    for (const auto& s : scenarios) run(s);
}

// What each condition kind matches, on its own and inside a rule of several kinds.
TEST(RuleDecision, ConditionsOfEachKind) {
    const Scenario scenarios[] = {
        {"no rules", {},
         {{dom("a.b"), "x.exe", 443, -1, Default}, {ip("10.0.0.1"), kNoProcess, 80, -1, Default},
          {ip("::1"), kNoProcess, 0, -1, Default}}},
        {"process names ignore ASCII case and need a name",
         {RuleConfig{.match_process_name = {"Chrome.EXE"}, .action = kBlock}},
         {{dom("a.b"), "chrome.exe", 0, 0, Process}, {dom("a.b"), kNoProcess, 0, -1, Default},
          {dom("a.b"), "chrome", 0, -1, Default}}},
        {"port 0 never matches", {RuleConfig{.match_port = {443, 80}, .action = kBlock}},
         {{dom("a.b"), kNoProcess, 0, -1, Default}, {dom("a.b"), kNoProcess, 80, 0, Port},
          {ip("::1"), kNoProcess, 443, 0, Port}}},
        {"exact names keep trailing dots", {RuleConfig{.match_domain_exact = {"a.b.c"}, .action = kBlock}},
         {{dom("A.B.C"), kNoProcess, 0, 0, Exact}, {dom("A.B.C."), kNoProcess, 0, -1, Default},
          {dom("x.a.b.c"), kNoProcess, 0, -1, Default}}},
        {"suffixes and a name with a trailing dot",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .match_port = {1}, .action = kBlock},
          RuleConfig{.match_domain_suffix = {"a.b.c"}, .match_port = {2}, .action = kBlock}},
         {{dom("A.B.C."), kNoProcess, 1, 0, Suffix}, {dom("A.B.C."), kNoProcess, 2, 1, Suffix},
          {dom("ab.c"), kNoProcess, 1, -1, Default}, {dom("b.c"), kNoProcess, 1, 0, Suffix}}},
        {"a suffix with a trailing dot", {RuleConfig{.match_domain_suffix = {"a.b.c."}, .action = kBlock}},
         {{dom("a.b.c"), kNoProcess, 0, -1, Default}, {dom("x.a.b.c"), kNoProcess, 0, 0, Suffix},
          {dom("a.b.c."), kNoProcess, 0, 0, Suffix}}},
        {"a suffix with a leading dot", {RuleConfig{.match_domain_suffix = {".b.c"}, .action = kBlock}},
         {{dom(".b.c"), kNoProcess, 0, 0, Suffix}, {dom("a.b.c"), kNoProcess, 0, -1, Default},
          {dom("a..b.c"), kNoProcess, 0, 0, Suffix}}},
        {"suffix and port must both hold",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .match_port = {443}, .action = kProxyA}},
         {{dom("a.b.c"), kNoProcess, 443, 0, Suffix}, {dom("a.b.c"), kNoProcess, 80, -1, Default},
          {ip("10.0.0.1"), kNoProcess, 443, -1, Default}}},
        {"a domain that spells an address is a name",
         {RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = kBlock}},
         {{dom("10.1.2.3"), kNoProcess, 0, -1, Default}, {ip("10.1.2.3"), kNoProcess, 0, 0, Cidr}}},
        {"families stay apart",
         {RuleConfig{.match_cidr = {"0.0.0.0/0"}, .action = kBlock},
          RuleConfig{.match_cidr = {"2001:db8::/32"}, .action = kDirect}},
         {{ip("::ffff:10.0.0.1"), kNoProcess, 0, -1, Default}, {ip("2001:db9::1"), kNoProcess, 0, -1, Default},
          {ip("2001:db8:ffff::1"), kNoProcess, 0, 1, Cidr}, {ip("255.255.255.255"), kNoProcess, 0, 0, Cidr}}},
        {"longest ipv6 network",
         {RuleConfig{.match_cidr = {"2001:db8::/32"}, .action = kBlock},
          RuleConfig{.match_cidr = {"2001:db8:1::/48"}, .action = kDirect}, RuleConfig{.match_cidr = {"::/0"}, .action = kProxyA}},
         {{ip("2001:db8:1::5"), kNoProcess, 0, 1, Cidr}, {ip("2001:db8:2::5"), kNoProcess, 0, 0, Cidr},
          {ip("::1"), kNoProcess, 0, 2, Cidr}}},
        {"a cidr condition checks every listed network",
         {RuleConfig{.match_cidr = {"10.0.0.0/8", "2001:db8::/32"}, .match_port = {53}, .action = kBlock}},
         {{ip("2001:db8::1"), kNoProcess, 53, 0, Cidr}, {ip("10.9.9.9"), kNoProcess, 53, 0, Cidr},
          {ip("11.0.0.1"), kNoProcess, 53, -1, Default}}},
        {"geosite lists", {RuleConfig{.match_geosite = {"cdn", "ads"}, .action = kBlock}},
         {{dom("Static.CDN.test"), kNoProcess, 0, 0, Geosite}, {dom("x.static.cdn.test"), kNoProcess, 0, -1, Default},
          {dom("a.ads.example."), kNoProcess, 0, 0, Geosite}, {dom("track.me"), kNoProcess, 0, 0, Geosite},
          {dom("notrack.me"), kNoProcess, 0, -1, Default}, {ip("10.0.0.1"), kNoProcess, 0, -1, Default}}},
        {"geosite inside a rule of several kinds",
         {RuleConfig{.match_port = {443}, .match_geosite = {"ads"}, .action = kBlock}},
         {{dom("track.x"), kNoProcess, 443, 0, Geosite}, {dom("track.x"), kNoProcess, 80, -1, Default},
          {ip("10.0.0.1"), kNoProcess, 443, -1, Default}}},
        {"countries",
         {RuleConfig{.match_geoip = {"NL", "fr"}, .action = kBlock},
          RuleConfig{.match_geoip = {" SE "}, .action = kDirect}},
         {{ip("192.0.2.7"), kNoProcess, 0, 0, Geoip}, {ip("2001:db8:1::9"), kNoProcess, 0, 0, Geoip},
          {ip("203.0.113.5"), kNoProcess, 0, 1, Geoip}, {ip("203.0.113.200"), kNoProcess, 0, -1, Default},
          {ip("2001:db8:2::1"), kNoProcess, 0, -1, Default}, {ip("10.0.0.1"), kNoProcess, 0, -1, Default},
          {dom("192.0.2.7"), kNoProcess, 0, -1, Default}}},
        {"a geoip entry passed over lets the scan go on",
         {RuleConfig{.match_port = {443}, .match_geoip = {"JP"}, .action = kBlock},
          RuleConfig{.match_geoip = {"JP"}, .action = kDirect}},
         {{ip("198.51.100.1"), kNoProcess, 80, 1, Geoip}, {ip("198.51.100.1"), kNoProcess, 443, 0, Geoip}}},
        {"a geoip condition inside a cidr rule",
         {RuleConfig{.match_cidr = {"192.0.0.0/8"}, .match_geoip = {"JP"}, .action = kBlock}},
         {{ip("192.0.2.7"), kNoProcess, 0, -1, Default}, {ip("192.51.100.1"), kNoProcess, 0, -1, Default}}},
        {"a geoip condition that holds",
         {RuleConfig{.match_cidr = {"198.51.0.0/16"}, .match_geoip = {"JP"}, .action = kBlock}},
         {{ip("198.51.100.1"), kNoProcess, 0, 0, Cidr}}},
    };
    for (const auto& s : scenarios) run(s);
}

TEST(RuleDecision, DomainSuffixTest) {
    struct Case {
        const char* name;
        const char* suffix;
        bool matches;
    };
    // A match must start at a label boundary, so ab.c is not under b.c. Trailing dots on the name
    // are ignored, even two of them, as b.c.. against b.c shows. A trailing dot on the suffix
    // makes a difference: a.b.c. accepts the subdomain x.a.b.c but not the bare a.b.c. An empty
    // suffix matches the empty name and is no catch-all, since a and a. both miss.
    const Case cases[] = {
        {"b.c", "b.c", true},     {"a.b.c", "b.c", true},   {"a.b.c.", "b.c", true},   {"ab.c", "b.c", false},
        {"b.c", "a.b.c", false},  {"a.b.c", "a.b.c.", false}, {"x.a.b.c", "a.b.c.", true}, {"b.c.", "b.c..", false},
        {"b.c..", "b.c", true},   {"", "", true},           {"a", "", false},          {"a.", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_domain_suffix(c.name, c.suffix), c.matches) << c.name << " / " << c.suffix;
    }
}

}  // namespace
}  // namespace routing
