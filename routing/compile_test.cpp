/*
 * Checks how a routing configuration is turned into a RuleSet: which inputs are refused and with
 * what text, what CIDR texts parse to, what strict mode adds, and what the finished indexes hold.
 * Small builders make a configuration, and the local compile helper feeds it to RuleSet::compile
 * with a fixed set of upstream ids and geosite tags. The refusal tests are tables run by one loop
 * each, and they compare whole messages, so both the wording and the order of the checks are
 * pinned.
 */
#include <gtest/gtest.h>

#include "routing/rule_set.hpp"

namespace routing {
namespace {

using config::ActionConfig;
using config::RoutingConfig;
using config::RuleConfig;

// The ids that proxy and chain actions may name in these tests; "B" and "a " are refused below
// because ids are compared exactly.
const std::vector<std::string> kUpstreams = {"a", "b"};

ActionConfig act(std::string kind, std::optional<std::string> upstream = std::nullopt) {
    return ActionConfig{std::move(kind), std::move(upstream)};
}

// The default action is a valid one, so a fault found by a test comes from its rules unless the
// test replaces the default.
RoutingConfig routing_with(std::vector<RuleConfig> rules, bool strict = false) {
    RoutingConfig r;
    r.default_action = act("direct");
    r.rules = std::move(rules);
    r.strict = strict;
    return r;
}

// Opens the database anew on each call, because compile moves it into the rule set it builds.
GeoipDatabase fixture_db() {
    auto db = open_geoip_database(TAVO_ROUTING_TESTDATA "/geoip-country.mmdb");
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
    return std::move(*db);
}

GeositeTag tag_named(std::string name) {
    GeositeTag tag;
    tag.name = std::move(name);
    // Reads tag.name, since the parameter was moved from on the line before.
    tag.path = tag.name + ".txt";
    return tag;
}

// The order of the tags matters: "ads" is tag 0 and "cn" is tag 1, and the index test expects
// those numbers. Without with_db the database stays empty, which makes any use of match_geoip an
// error.
std::expected<RuleSet, RoutingError> compile(const RoutingConfig& r, bool with_db = false) {
    std::vector<GeositeTag> tags;
    tags.push_back(tag_named("ads"));
    tags.push_back(tag_named("cn"));
    std::optional<GeoipDatabase> db;
    if (with_db) db = fixture_db();
    return RuleSet::compile(r, kUpstreams, std::move(tags), std::move(db));
}

TEST(RouteActionText, DisplayForms) {
    EXPECT_EQ(fmt_route_action(RouteAction::direct()), "direct");
    EXPECT_EQ(fmt_route_action(RouteAction::proxy("eu-1")), "proxy(eu-1)");
    EXPECT_EQ(fmt_route_action(RouteAction::chain("b")), "chain(b)");
    EXPECT_EQ(fmt_route_action(RouteAction::block()), "block");
    // Going through from_config as well shows that the textual kind and the factory functions give
    // equal actions.
    EXPECT_EQ(RouteAction::from_config(act("chain", "b")), RouteAction::chain("b"));
    EXPECT_EQ(RouteAction::from_config(act("proxy", "a")), RouteAction::proxy("a"));
}

// Every refusal of compilation with its exact text; also which of two faults is reported
// first. An empty `error` means the configuration compiles.
TEST(RuleSetCompile, RefusalsAndTheirTexts) {
    struct Case {
        const char* name;
        RoutingConfig config;
        bool with_db;
        std::string error;
    };
    // Replaces the default action after the rules are set, so that a faulty default can be paired
    // with faulty rules.
    auto with_default = [](ActionConfig a, std::vector<RuleConfig> rules = {}) {
        RoutingConfig r = routing_with(std::move(rules));
        r.default_action = std::move(a);
        return r;
    };
    auto one = [](RuleConfig r, bool strict = false) { return routing_with({std::move(r)}, strict); };
    // A valid rule to stand in front of a faulty one, so that the message has to say #1 rather
    // than #0.
    const RuleConfig ok_rule{.match_port = {443}, .action = act("block")};
    // Rows named "checked before" carry two faults and expect the text of the first. In the "geoip
    // without database" row "XYZ" is also a bad code, yet the missing database is reported. Within
    // a rule the order is action, emptiness, database, CIDR, port, geosite, country; a fault in an
    // earlier rule comes before any in a later one. Rows about country codes need the database, or
    // they would stop at its absence.
    const Case cases[] = {
        {"default capitalised kind", with_default(act("Direct")), false, "routing: unknown action kind `Direct`"},
        {"default empty kind", with_default(act("")), false, "routing: unknown action kind ``"},
        {"default kind with blanks", with_default(act(" direct")), false, "routing: unknown action kind ` direct`"},
        {"direct with upstream", with_default(act("direct", "a")), false,
         "routing: `upstream` only applies to proxy/chain actions"},
        {"block with upstream", one({.match_port = {1}, .action = act("block", "a")}), false,
         "routing: `upstream` only applies to proxy/chain actions"},
        {"proxy without upstream", one({.match_port = {1}, .action = act("proxy")}), false,
         "routing: proxy/chain action without `upstream`"},
        {"chain with unknown id", one({.match_port = {1}, .action = act("chain", "B")}), false,
         "routing: unknown upstream `B`"},
        {"proxy with id prefix", one({.match_port = {1}, .action = act("proxy", "a ")}), false,
         "routing: unknown upstream `a `"},
        {"default checked before rules", with_default(act("proxy"), {RuleConfig{.action = act("direct")}}), false,
         "routing: proxy/chain action without `upstream`"},
        {"first rule empty", one({.action = act("direct")}), false, "routing: rule #0 declares no match_* fields"},
        {"second rule empty", routing_with({ok_rule, RuleConfig{.action = act("direct")}}), false,
         "routing: rule #1 declares no match_* fields"},
        {"action checked before emptiness", one({.action = act("drop")}), false, "routing: unknown action kind `drop`"},
        {"geoip without database", one({.match_geoip = {"XYZ"}, .action = act("direct")}), false,
         "routing: match_geoip used but `geoip_db_path` is not set"},
        {"port zero", one({.match_port = {0}, .action = act("direct")}), false,
         "routing: invalid port `0` (expected 1..65535)"},
        {"port zero after a valid port", one({.match_port = {80, 0}, .action = act("direct")}), false,
         "routing: invalid port `0` (expected 1..65535)"},
        {"cidr checked before port", one({.match_cidr = {"10.0.0.0"}, .match_port = {0}, .action = act("direct")}),
         false, "routing: invalid CIDR `10.0.0.0`"},
        {"port checked before geosite", one({.match_port = {0}, .match_geosite = {"nope"}, .action = act("direct")}),
         false, "routing: invalid port `0` (expected 1..65535)"},
        {"geosite tag names are case-sensitive", one({.match_geosite = {"Ads"}, .action = act("direct")}), false,
         "routing: match_geosite references unknown tag `Ads`"},
        {"geosite checked before country", one({.match_geosite = {"x"}, .match_geoip = {"1"}, .action = act("direct")}),
         true, "routing: match_geosite references unknown tag `x`"},
        {"three-letter country", one({.match_geoip = {"usa"}, .action = act("direct")}), true,
         "routing: invalid ISO 3166-1 country code `usa` (expected two letters)"},
        {"one-letter country", one({.match_geoip = {"u"}, .action = act("direct")}), true,
         "routing: invalid ISO 3166-1 country code `u` (expected two letters)"},
        {"country with a digit", one({.match_geoip = {"u1"}, .action = act("direct")}), true,
         "routing: invalid ISO 3166-1 country code `u1` (expected two letters)"},
        {"one two-byte letter", one({.match_geoip = {"\u00e9"}, .action = act("direct")}), true,
         "routing: invalid ISO 3166-1 country code `\u00e9` (expected two letters)"},
        {"blanks inside the code", one({.match_geoip = {"u s"}, .action = act("direct")}), true,
         "routing: invalid ISO 3166-1 country code `u s` (expected two letters)"},
        {"first faulty rule wins",
         routing_with({RuleConfig{.match_port = {0}, .action = act("direct")}, RuleConfig{.action = act("x")}}), false,
         "routing: invalid port `0` (expected 1..65535)"},
        {"country trimmed and upper-cased", one({.match_geoip = {" nl\t", "\u3000Jp"}, .action = act("direct")}), true,
         ""},
        {"geosite and upstream ids resolve", one({.match_geosite = {"cn", "ads"}, .action = act("chain", "b")}), false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rule set per row, so no row can affect another.
        auto result = compile(c.config, c.with_db);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
        } else {
            // The assertion ends the whole test, not just this row, because error() must not be
            // read from a result that holds a value. Rows after a failing one are then not run.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}

TEST(ParseCidr, AcceptedAndRefusedTexts) {
    struct Case {
        const char* text;
        const char* addr;  // null: refused
        // An int, so that a failure prints it as a number and not as a character. It is ignored
        // for refused texts, as is the family.
        int prefix;
        std::uint8_t family;
    };
    const Case cases[] = {
        {"10.1.2.3/8", "10.0.0.0", 8, CidrEntry::kIpv4},
        {"10.0.0.0/+8", "10.0.0.0", 8, CidrEntry::kIpv4},
        {"10.0.0.0/008", "10.0.0.0", 8, CidrEntry::kIpv4},
        {"192.168.1.255/0", "0.0.0.0", 0, CidrEntry::kIpv4},
        {"192.168.1.255/32", "192.168.1.255", 32, CidrEntry::kIpv4},
        {"2001:DB8::1/32", "2001:db8::", 32, CidrEntry::kIpv6},
        {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1", 128, CidrEntry::kIpv6},
        {"::/0", "::", 0, CidrEntry::kIpv6},
        {"10.0.0.0", nullptr, 0, 0},
        {"10.0.0.0/", nullptr, 0, 0},
        {"10.0.0.0/33", nullptr, 0, 0},
        {"::/129", nullptr, 0, 0},
        {"10.0.0.0/-1", nullptr, 0, 0},
        {"10.0.0.0/ 8", nullptr, 0, 0},
        {"10.0.0.0/8 ", nullptr, 0, 0},
        {" 10.0.0.0/8", nullptr, 0, 0},
        {"10.0.0.0/+", nullptr, 0, 0},
        {"10.0.0.0/256", nullptr, 0, 0},
        {"10.0.0.0/8/8", nullptr, 0, 0},
        {"10.0.0/8", nullptr, 0, 0},
        {"example.com/8", nullptr, 0, 0},
        {"[::1]/128", nullptr, 0, 0},
        {"/8", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto entry = parse_cidr(c.text);
        if (!c.addr) {
            ASSERT_FALSE(entry.has_value());
            // Compares the error as a value, which includes the whole input text and not only the
            // part that failed.
            EXPECT_EQ(entry.error(), RoutingError::invalid_cidr(c.text));
            continue;
        }
        ASSERT_TRUE(entry.has_value());
        // The text form is compared rather than the bytes, so this also covers addr_text,
        // including lower-case hex digits and the "::" shortening.
        EXPECT_EQ(entry->addr_text(), c.addr);
        EXPECT_EQ(entry->prefix, c.prefix);
        EXPECT_EQ(entry->family, c.family);
    }
}

// Each rule list is compiled twice, and only the strict flag differs between the two.
TEST(RuleSetCompile, StrictModeRefusesClaimedValues) {
    struct Case {
        const char* name;
        std::vector<RuleConfig> rules;
        std::string error;  // empty: compiles under strict too
    };
    const ActionConfig d = act("direct");
    const Case cases[] = {
        {"exact name twice in one rule", {RuleConfig{.match_domain_exact = {"a.b", "a.b"}, .action = d}},
         "routing: rule #0 is unreachable: domain_exact `a.b` already claimed"},
        {"exact name in another case",
         {RuleConfig{.match_domain_exact = {"A.b"}, .action = d}, RuleConfig{.match_domain_exact = {"a.B"}, .action = d}},
         "routing: rule #1 is unreachable: domain_exact `a.b` already claimed"},
        {"same network, different host bits",
         {RuleConfig{.match_cidr = {"10.0.0.1/8"}, .action = d}, RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = d}},
         "routing: rule #1 is unreachable: CIDR `10.0.0.0/8` already claimed"},
        {"ipv6 network in its standard form",
         {RuleConfig{.match_cidr = {"2001:DB8::1/32"}, .action = d},
          RuleConfig{.match_cidr = {"2001:db8:0::/32"}, .action = d}},
         "routing: rule #1 is unreachable: CIDR `2001:db8::/32` already claimed"},
        {"exact pass runs before the cidr pass",
         {RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = d}, RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = d},
          RuleConfig{.match_domain_exact = {"x"}, .action = d}, RuleConfig{.match_domain_exact = {"x"}, .action = d}},
         "routing: rule #3 is unreachable: domain_exact `x` already claimed"},
        {"cidr pass runs before the suffix pass",
         {RuleConfig{.match_domain_suffix = {"b.c"}, .action = d}, RuleConfig{.match_domain_suffix = {"B.C"}, .action = d},
          RuleConfig{.match_cidr = {"::/0"}, .action = d}, RuleConfig{.match_cidr = {"::/0"}, .action = d}},
         "routing: rule #3 is unreachable: CIDR `::/0` already claimed"},
        {"suffix repeated", {RuleConfig{.match_domain_suffix = {"b.c"}, .action = d},
                             RuleConfig{.match_domain_suffix = {"B.C"}, .action = d}},
         "routing: rule #1 is unreachable: domain_suffix `b.c` already claimed"},
        {"same address, other prefix or family",
         {RuleConfig{.match_cidr = {"10.0.0.0/8", "::ffff:10.0.0.0/104"}, .action = d},
          RuleConfig{.match_cidr = {"10.0.0.0/16"}, .action = d}},
         ""},
        {"exact and suffix may share a name",
         {RuleConfig{.match_domain_exact = {"b.c"}, .action = d}, RuleConfig{.match_domain_suffix = {"b.c"}, .action = d}},
         ""},
        {"other kinds and shadowing are not checked",
         {RuleConfig{.match_domain_suffix = {"c"}, .match_port = {443}, .match_process_name = {"x.exe"},
                     .match_geosite = {"ads"}, .action = d},
          RuleConfig{.match_domain_suffix = {"b.c"}, .match_port = {443}, .match_process_name = {"x.exe"},
                     .match_geosite = {"ads"}, .action = d}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must succeed for every row; otherwise a refusal under strict could come from ordinary
        // validation.
        auto relaxed = compile(routing_with(c.rules, false));
        EXPECT_TRUE(relaxed.has_value()) << (relaxed ? "" : relaxed.error().display());
        auto strict = compile(routing_with(c.rules, true));
        if (c.error.empty()) {
            EXPECT_TRUE(strict.has_value()) << (strict ? "" : strict.error().display());
        } else {
            ASSERT_FALSE(strict.has_value());
            EXPECT_EQ(strict.error().display(), c.error);
        }
    }
}

TEST(RuleSetCompile, BuildsOneIndexPerKind) {
    const ActionConfig d = act("direct");
    // The numbers in the comments are the rule indexes expected below. Rule 5 uses all seven
    // kinds, and it repeats a name, a network and a port-bearing shape of earlier rules so that
    // shared entries can be seen.
    std::vector<RuleConfig> rules = {
        /*0*/ RuleConfig{.match_domain_exact = {"A.B.", "x"}, .action = act("proxy", "a")},
        /*1*/ RuleConfig{.match_domain_suffix = {"Q.R", "b.c"}, .match_port = {443}, .action = d},
        /*2*/ RuleConfig{.match_cidr = {"10.0.0.1/8", "2001:db8::/32"}, .action = d},
        /*3*/ RuleConfig{.match_domain_suffix = {"b.c"}, .action = d},
        /*4*/ RuleConfig{.match_process_name = {"Chrome.EXE"}, .action = act("block")},
        /*5*/ RuleConfig{.match_domain_exact = {"x", "x"}, .match_domain_suffix = {"a.b.c"}, .match_cidr = {"10.0.0.0/8"},
                         .match_port = {80}, .match_process_name = {"p"}, .match_geosite = {"cn", "ads"},
                         .match_geoip = {"de"}, .action = d},
    };
    auto set = compile(routing_with(rules), true);
    ASSERT_TRUE(set.has_value()) << set.error().display();
    const auto& r = set->rules();
    // Stops here if rules are missing, since the checks below index up to r[5].
    ASSERT_EQ(r.size(), 6u);

    // Rule 0 has names only, and a single kind leaves the list empty.
    EXPECT_TRUE(r[0].kinds.empty());
    EXPECT_EQ(r[0].domain_exact, (std::vector<std::string>{"a.b.", "x"}));
    EXPECT_EQ(r[1].kinds, (std::vector<MatchKind>{MatchKind::DomainSuffix, MatchKind::Port}));
    // Unlike domain names, process names keep their case.
    EXPECT_EQ(r[4].process_names, (std::vector<std::string>{"Chrome.EXE"}));
    // The kinds come in the fixed order of kinds_of, whatever the rule contains.
    EXPECT_EQ(r[5].kinds, (std::vector<MatchKind>{MatchKind::DomainExact, MatchKind::DomainSuffix, MatchKind::Cidr,
                                                  MatchKind::Port, MatchKind::Process, MatchKind::Geosite,
                                                  MatchKind::Geoip}));
    // Positions in the tag list, in the order the rule wrote them: "cn" is 1 and "ads" is 0.
    EXPECT_EQ(r[5].geosite, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(r[5].geoip, (std::vector<std::string>{"DE"}));
    EXPECT_EQ(r[5].index, 5u);

    // Longest suffix first; equal lengths by rule, then by position.
    const std::vector<SuffixEntry> suffixes = {{"a.b.c", 5, 0}, {"q.r", 1, 0}, {"b.c", 1, 1}, {"b.c", 3, 0}};
    // "a.b.c" comes first with five characters although its rule is the last. The other three have
    // three characters each: rule 1 precedes rule 3, and within rule 1 "q.r" at position 0
    // precedes "b.c" at position 1.
    EXPECT_EQ(set->suffix_index(), suffixes);

    EXPECT_EQ(set->exact_index().at("a.b."), (RuleList{0}));
    // Rule 5 lists "x" twice and so appears twice; repeats are kept outside strict mode.
    EXPECT_EQ(set->exact_index().at("x"), (RuleList{0, 5, 5}));
    EXPECT_FALSE(set->exact_index().contains("A.B."));

    const RuleList* ten = set->cidr_rules(*parse_cidr("10.0.0.0/8"));
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(*ten, (RuleList{2, 5}));
    ASSERT_NE(set->cidr_rules(*parse_cidr("2001:db8::/32")), nullptr);
    // The stored /8 contains this /9, but cidr_rules wants the same prefix length.
    EXPECT_EQ(set->cidr_rules(*parse_cidr("10.0.0.0/9")), nullptr);

    EXPECT_EQ(set->process_rules(), (RuleList{4, 5}));
    EXPECT_EQ(set->port_rules(), (RuleList{1, 5}));
    // Pairs of rule and tag, one for each tag a rule names, in written order.
    const std::vector<std::pair<std::size_t, std::size_t>> geosite = {{5, 1}, {5, 0}};
    EXPECT_EQ(set->geosite_index(), geosite);
    // One entry per rule, not per code, in contrast to the geosite index.
    ASSERT_EQ(set->geoip_index().size(), 1u);
    EXPECT_EQ(set->geoip_index()[0].rule, 5u);
    EXPECT_EQ(set->default_action(), RouteAction::direct());
    EXPECT_EQ(set->rules()[0].action, RouteAction::proxy("a"));
}

}  // namespace
}  // namespace routing
