/*
 * Feeds TOML text to parse_client_config and pins down what comes back, either a filled
 * ClientConfig or a TomlError, to exact values and exact wording. Small helpers load fixture
 * files, turn address text into values and unwrap a successful parse, so that a test can build the
 * record it expects and compare it whole. The success tests cover complete files, defaults, the
 * array form of records and values at the edge of their range. The failure tests cover the
 * message, which of two faults is reported, the key path and position, and the printed forms. The
 * key lists those failure tests share must follow the reader's field order, because the messages
 * are built from it.
 */
#include "config/parse.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace config {
namespace {

// Binary mode hands the parser the file's own bytes, line endings included. If the file can't be
// opened, the expectation fails with its name but the function still returns, with empty text.
// Empty text parses to a record of defaults, so the calling test then reports mismatches as well;
// the failure naming the file is the one to look at first.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(TAVO_CONFIG_TESTDATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Both helpers unwrap the result without checking it, so pass them only literals that are well
// formed. Text that is meant to be refused belongs in the error tests, which go through
// parse_client_config.
base::SocketAddr sa(std::string_view s) { return base::parse_socket_addr(s).value(); }
base::IpAddr ip(std::string_view s) { return base::parse_ip(s).value(); }

// Uses EXPECT rather than ASSERT because an ASSERT can only be used in a function returning void.
// On a failed parse it records the full display text of the error and hands back a default
// ClientConfig, so the caller keeps running and may report further mismatches that follow from the
// first.
ClientConfig parse_ok(std::string_view text) {
    auto parsed = parse_client_config(text);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display());
    return parsed.value_or(ClientConfig{});
}

// Sets just the four required keys and leaves the other members at the defaults of UpstreamConfig,
// so a test spells out only what its file adds. The parameters are four strings in a row, in the
// same order as the array form; swapping two of them still compiles.
UpstreamConfig upstream(std::string id, std::string server, std::string sni, std::string uuid) {
    UpstreamConfig u;
    u.id = std::move(id);
    u.server = std::move(server);
    u.sni = std::move(sni);
    u.uuid = std::move(uuid);
    return u;
}

// Compares one whole record, so a key that is dropped or stored in the wrong member shows up. The
// scalar values here differ from the defaults on purpose of that check: zero_rtt_max is 2048 where
// the default is 1024, so a key the reader skipped could not pass unnoticed. A new key is covered
// only once it is added both to the fixture and here.
TEST(ParseFixtures, EveryKeyOfEveryRecord) {
    ClientConfig want;
    want.mixed_listen = sa("[::1]:1081");
    want.socks5_listen = sa("127.0.0.1:1082");
    want.http_proxy_listen = sa("127.0.0.1:1083");
    want.server = "legacy.example.net:8443";
    want.sni = "legacy.example.net";
    want.uuid = "00112233-4455-6677-8899-aabbccddeeff";
    want.verify_cert = true;
    want.default_upstream = "edge";
    want.fallback_upstream = "backup";
    want.zero_rtt_max = 2048;
    want.pool_min_size = 2;
    want.pool_max_size = 6;
    want.pool_max_streams_per_conn = 300;
    want.pool_idle_timeout_secs = 120;
    want.session_rotation_secs = 3600;
    want.block_udp_443_quic = true;
    want.native_udp_enabled = true;
    want.native_udp_max_payload = 1350;
    want.native_udp_oversized_policy = NativeUdpOversizedPolicy::Drop;
    want.game_p2p_fallback_policy = GameP2pFallbackPolicy::LowPing;
    // The largest value a 32-bit unsigned field accepts. One more, 4294967296, is refused in
    // ExactMessages.
    want.game_p2p_no_reply_packets = 4294967295u;
    // TOML integers are signed 64-bit, so this is the largest number the file can carry, even for
    // an unsigned field. The next one, 9223372036854775808, already fails as a syntax error.
    want.game_p2p_no_reply_timeout_ms = std::numeric_limits<std::int64_t>::max();
    // An explicit zero must be kept as zero and not be taken for a missing key, which would give
    // 60.
    want.game_p2p_suppress_ttl_secs = 0;
    want.game_services_direct_by_default = false;
    want.playrush_requires_explicit_opt_in = false;
    want.native_udp_game_realtime_enabled = true;
    want.game_realtime_udp_over_tunnel = true;
    want.native_udp_duplicate_realtime = true;
    // The spaces around the first name are part of the value: list entries are neither trimmed nor
    // changed in case.
    want.playrush_process_names = {" Game.exe ", "other.exe"};
    want.gpu_offload_experimental = true;

    UpstreamConfig edge = upstream("edge", "edge.example.net:443", "cdn.example.net", "0123456789abcdef0123456789abcdef");
    edge.verify_cert = true;
    edge.mode = "reality";
    edge.masquerade_domain = "www.example.org";
    edge.reality_public_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    edge.trusted_cert_der_path = "certs/edge.der";
    want.upstreams = {edge};

    RoutingConfig routing;
    // The second part of an action is the upstream id. The parser stores both as text.
    routing.default_action = {"proxy", "edge"};
    routing.strict = true;
    routing.geosite_files = {"geo/ads.txt", "geo/cn.dat"};
    routing.geoip_db_path = "geo/country.mmdb";
    RuleConfig rule;
    rule.match_domain_exact = {"a.example"};
    rule.match_domain_suffix = {"example.org"};
    rule.match_cidr = {"10.0.0.0/8", "2001:db8::/32"};
    // 0 and 65535 are the two ends of the 16-bit range, and both are accepted as ports to match.
    rule.match_port = {0, 443, 65535};
    rule.match_process_name = {"Browser.exe"};
    rule.match_geosite = {"ads"};
    rule.match_geoip = {"NL"};
    rule.action = {"direct", std::nullopt};
    routing.rules = {rule};
    want.routing = routing;

    DnsConfig dns;
    dns.listen = "127.0.0.1:53";
    dns.upstream_direct = "192.0.2.1:53";
    // The DNS upstreams stay plain text at this stage, so even a value that is no address parses.
    // Code that uses the member can't assume that its form was checked here.
    dns.upstream_proxy = "anything at all";
    dns.fake_ip_capacity = 1024;
    dns.fake_ip_ttl_secs = 4294967295u;
    dns.fake_direct = true;
    dns.split_direct_real_dns = true;
    dns.geo_local_suffixes = {"local.example"};
    dns.upstream_geo_local = "192.0.2.2:53";
    want.dns = dns;

    TunConfig tun;
    tun.enabled = true;
    tun.interface_name = "Tavo";
    tun.address = "10.9.0.2/24";
    tun.mtu = 65535;
    tun.bypass_routes = {"192.0.2.0/24"};
    // These entries are parsed into IP addresses, so a malformed one fails the parse, while
    // bypass_routes above is kept as text.
    tun.dns_servers = {ip("127.0.0.1"), ip("::1")};
    tun.split_direct = true;
    want.tun = tun;

    EXPECT_EQ(parse_ok(read_fixture("every_key.toml")), want);
}

// Checks a file that sets only part of the keys, member by member, so that values from the file
// and untouched defaults can be seen side by side. Upstreams are compared as whole records, which
// also proves that their unmentioned members stayed at the defaults.
TEST(ParseFixtures, RealisticConfiguration) {
    const ClientConfig got = parse_ok(read_fixture("realistic.toml"));

    EXPECT_EQ(got.mixed_listen, sa("127.0.0.1:1080"));
    EXPECT_EQ(got.default_upstream, "ams");
    EXPECT_EQ(got.fallback_upstream, "fra");
    EXPECT_EQ(got.pool_max_size, 8u);
    EXPECT_EQ(got.pool_max_streams_per_conn, 16);
    EXPECT_EQ(got.pool_min_size, 1u);  // untouched keys keep their defaults
    EXPECT_EQ(got.playrush_process_names, (std::vector<std::string>{"Playrush.exe", "playrush-launcher.exe"}));

    UpstreamConfig ams = upstream("ams", "ams.relay.example:443", "static.example.com",
                                  "6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e");
    // The server has no port and the uuid has no hyphens. Both come through as written, because
    // parsing does not normalise or check these texts.
    UpstreamConfig fra = upstream("fra", "203.0.113.10", "unused.example", "6f1b0c4e2d3a4b5c8d9e0f1a2b3c4d5f");
    fra.mode = "reality";
    fra.masquerade_domain = "www.example.com";
    fra.reality_public_key = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
    UpstreamConfig lab = upstream("lab", "[2001:db8::10]:8443", "lab.example", "00000000000000000000000000000001");
    lab.verify_cert = true;
    lab.trusted_cert_der_path = "C:/tavo/lab.der";
    // Vector comparison also fixes the order: upstreams must come out in the order in which the
    // file lists them.
    EXPECT_EQ(got.upstreams, (std::vector<UpstreamConfig>{ams, fra, lab}));

    // ASSERT is needed before the optional is dereferenced; with EXPECT the test would go on and
    // read an empty optional. The same holds for the size check before the rules are indexed.
    ASSERT_TRUE(got.routing.has_value());
    const RoutingConfig& r = *got.routing;
    EXPECT_EQ(r.default_action, (ActionConfig{"proxy", "ams"}));
    EXPECT_FALSE(r.strict);
    EXPECT_EQ(r.geosite_files, (std::vector<std::string>{"geosite/ads.txt"}));
    EXPECT_EQ(r.geoip_db_path, "GeoLite2-Country.mmdb");
    ASSERT_EQ(r.rules.size(), 6u);
    EXPECT_EQ(r.rules[0].match_geosite, (std::vector<std::string>{"ads"}));
    EXPECT_EQ(r.rules[0].action, (ActionConfig{"block", std::nullopt}));
    EXPECT_EQ(r.rules[1].match_domain_suffix, (std::vector<std::string>{"bank.example"}));
    EXPECT_EQ(r.rules[2].match_domain_exact, (std::vector<std::string>{"video.example.com"}));
    EXPECT_EQ(r.rules[2].action, (ActionConfig{"proxy", "fra"}));  // written as [word, upstream]
    EXPECT_EQ(r.rules[3].match_cidr, (std::vector<std::string>{"192.168.0.0/16", "fd00::/8"}));
    EXPECT_EQ(r.rules[4].match_port, (std::vector<std::uint16_t>{25, 465}));
    EXPECT_EQ(r.rules[5].match_process_name, (std::vector<std::string>{"steam.exe"}));
    EXPECT_EQ(r.rules[5].match_geoip, (std::vector<std::string>{"DE"}));
    EXPECT_EQ(r.rules[5].action, (ActionConfig{"proxy", "lab"}));
    // A matcher list that the rule leaves out stays empty; the two lists this rule does set have
    // no effect on the others.
    EXPECT_TRUE(r.rules[5].match_domain_exact.empty());

    ASSERT_TRUE(got.dns.has_value());
    EXPECT_EQ(got.dns->listen, "127.0.0.1:53");
    EXPECT_EQ(got.dns->upstream_direct, "192.0.2.53:53");
    EXPECT_EQ(got.dns->geo_local_suffixes, (std::vector<std::string>{"example.de"}));
    // This matches the default of 65536, so it holds whether or not the fixture spells the key
    // out.
    EXPECT_EQ(got.dns->fake_ip_capacity, 65536u);
    ASSERT_TRUE(got.tun.has_value());
    EXPECT_TRUE(got.tun->enabled);
    EXPECT_EQ(got.tun->bypass_routes, (std::vector<std::string>{"198.51.100.0/24"}));
    EXPECT_EQ(got.tun->dns_servers, (std::vector<base::IpAddr>{ip("127.0.0.1")}));
}

// The defaults are checked against the documented values one by one rather than
// against a default-constructed record, which would only restate the code.
TEST(ParseDefaults, EmptyFileTakesEveryDefault) {
    // Empty text is a valid TOML document with an empty top-level table, and no top-level key is
    // required, so the parse must succeed.
    const ClientConfig c = parse_ok("");
    // The operands are optionals, and the expression is true as soon as one of them holds a value.
    // An absent key must leave its optional empty, so that later code can tell "not configured"
    // from a configured value.
    EXPECT_FALSE(c.mixed_listen || c.socks5_listen || c.http_proxy_listen);
    EXPECT_FALSE(c.server || c.sni || c.uuid || c.verify_cert);
    EXPECT_FALSE(c.default_upstream || c.fallback_upstream);
    EXPECT_TRUE(c.upstreams.empty());
    EXPECT_EQ(c.zero_rtt_max, 1024u);
    EXPECT_EQ(c.pool_min_size, 1u);
    EXPECT_EQ(c.pool_max_size, 4u);
    EXPECT_EQ(c.pool_max_streams_per_conn, 8);
    EXPECT_EQ(c.pool_idle_timeout_secs, 90u);
    EXPECT_EQ(c.session_rotation_secs, 0u);
    EXPECT_FALSE(c.block_udp_443_quic);
    EXPECT_FALSE(c.native_udp_enabled);
    EXPECT_EQ(c.native_udp_max_payload, 1200u);
    EXPECT_EQ(c.native_udp_oversized_policy, NativeUdpOversizedPolicy::Log);
    EXPECT_EQ(c.game_p2p_fallback_policy, GameP2pFallbackPolicy::Balanced);
    EXPECT_EQ(c.game_p2p_no_reply_packets, 3u);
    EXPECT_EQ(c.game_p2p_no_reply_timeout_ms, 2500u);
    EXPECT_EQ(c.game_p2p_suppress_ttl_secs, 60u);
    EXPECT_TRUE(c.game_services_direct_by_default);
    EXPECT_TRUE(c.playrush_requires_explicit_opt_in);
    EXPECT_FALSE(c.native_udp_game_realtime_enabled);
    EXPECT_FALSE(c.game_realtime_udp_over_tunnel);
    EXPECT_FALSE(c.native_udp_duplicate_realtime);
    EXPECT_TRUE(c.playrush_process_names.empty());
    EXPECT_FALSE(c.gpu_offload_experimental);
    EXPECT_FALSE(c.routing || c.dns || c.tun);
    // read_variant returns the position of a word in its list, and these numbers agree with those
    // positions: `drop` is the second of two words, giving 1, and `privacy` is the third of three,
    // giving 2. Reordering the enumerators or the words alone would break that match, even though
    // the names would still look right.
    EXPECT_EQ(static_cast<int>(NativeUdpOversizedPolicy::Drop), 1);
    EXPECT_EQ(static_cast<int>(GameP2pFallbackPolicy::Privacy), 2);
}

// Gives each nested record no more than its required keys. [dns] and [tun] have no required keys,
// so a bare header is enough to create the record with its defaults, whereas leaving the header
// out keeps the optional empty, as the empty file above shows.
TEST(ParseDefaults, NestedRecordsWithOnlyRequiredKeys) {
    const ClientConfig c = parse_ok(R"(
[[upstreams]]
id = "a"
server = "s"
sni = "n"
uuid = "u"
[routing]
default_action = { kind = "direct" }
[[routing.rules]]
action = { kind = "block" }
[dns]
[tun]
)");
    ASSERT_EQ(c.upstreams.size(), 1u);
    const UpstreamConfig& u = c.upstreams[0];
    EXPECT_FALSE(u.verify_cert);
    EXPECT_EQ(u.mode, "standard");
    EXPECT_FALSE(u.masquerade_domain || u.reality_public_key || u.trusted_cert_der_path);
    // pinned_addrs is a member of the record but not a key of the file; writing it is an unknown
    // field error. After a parse it is therefore empty.
    EXPECT_TRUE(u.pinned_addrs.empty());

    ASSERT_TRUE(c.routing.has_value());
    EXPECT_EQ(c.routing->default_action, (ActionConfig{"direct", std::nullopt}));
    EXPECT_FALSE(c.routing->strict);
    EXPECT_TRUE(c.routing->geosite_files.empty());
    EXPECT_FALSE(c.routing->geoip_db_path);
    ASSERT_EQ(c.routing->rules.size(), 1u);
    const RuleConfig& rule = c.routing->rules[0];
    // Rules with no matcher at all are accepted by the parser. The action is the only key a rule
    // must have.
    EXPECT_TRUE(rule.match_domain_exact.empty() && rule.match_domain_suffix.empty() && rule.match_cidr.empty() &&
                rule.match_port.empty() && rule.match_process_name.empty() && rule.match_geosite.empty() &&
                rule.match_geoip.empty());

    ASSERT_TRUE(c.dns.has_value());
    EXPECT_EQ(c.dns->listen, "127.0.0.1:5353");
    EXPECT_FALSE(c.dns->upstream_direct || c.dns->upstream_proxy || c.dns->upstream_geo_local);
    EXPECT_EQ(c.dns->fake_ip_capacity, 65536u);
    EXPECT_EQ(c.dns->fake_ip_ttl_secs, 30u);
    EXPECT_FALSE(c.dns->fake_direct || c.dns->split_direct_real_dns);
    EXPECT_TRUE(c.dns->geo_local_suffixes.empty());

    ASSERT_TRUE(c.tun.has_value());
    EXPECT_FALSE(c.tun->enabled);
    EXPECT_EQ(c.tun->interface_name, "Korvane");
    EXPECT_EQ(c.tun->address, "10.7.0.2/24");
    EXPECT_EQ(c.tun->mtu, 0);
    EXPECT_TRUE(c.tun->bypass_routes.empty());
    // Unlike the other lists, this one is not empty by default. A file that gives dns_servers
    // replaces the loopback entry instead of adding to it, which AcceptedEdgeValues checks.
    EXPECT_EQ(c.tun->dns_servers, (std::vector<base::IpAddr>{ip("127.0.0.1")}));
    EXPECT_FALSE(c.tun->split_direct);
}

// The array-of-values form of the nested records reads like the table form.
TEST(ParseSequenceForm, ReadsLikeTheTableForm) {
    // Each case holds two texts for the same configuration, one with a record written as an array
    // and one as a table. The name only labels the trace of a failing case.
    struct Case {
        const char* name;
        const char* seq;
        const char* table;
    };
    // Array values fill the fields in declaration order, and the array may stop early once the
    // required fields are covered. Routing has its required action first, so one value is enough;
    // a rule has its action last, so seven lists must come before it, even if empty; dns requires
    // nothing, so [] works. With eleven values for an upstream, the first nine are stored and the
    // trailing 1 and 2 are ignored without being read.
    const Case cases[] = {
        {"upstream of four texts", R"(upstreams = [["a", "s", "n", "u"]])",
         R"(upstreams = [{ id = "a", server = "s", sni = "n", uuid = "u" }])"},
        {"upstream of eleven values keeps nine",
         R"(upstreams = [["a", "s", "n", "u", true, "reality", "m", "k", "p", 1, 2]])",
         "[[upstreams]]\nid = 'a'\nserver = 's'\nsni = 'n'\nuuid = 'u'\nverify_cert = true\nmode = 'reality'\n"
         "masquerade_domain = 'm'\nreality_public_key = 'k'\ntrusted_cert_der_path = 'p'"},
        {"action of word and upstream", R"(routing = { default_action = ["proxy", "a"] })",
         R"(routing = { default_action = { kind = "proxy", upstream = "a" } })"},
        {"action of word only", R"(routing = { default_action = ["direct"] })",
         R"(routing = { default_action = { kind = "direct" } })"},
        {"routing of one value", R"(routing = [{ kind = "direct" }])",
         R"(routing = { default_action = { kind = "direct" } })"},
        {"rule of eight values", R"(routing = { default_action = ["direct"], rules = [[[], [], [], [80], [], [], [], ["block"]]] })",
         R"(routing = { default_action = ["direct"], rules = [{ match_port = [80], action = ["block"] }] })"},
        {"dns of one text", R"(dns = ["127.0.0.1:53"])", R"(dns = { listen = "127.0.0.1:53" })"},
        {"dns empty array", R"(dns = [])", R"(dns = {})"},
        {"tun of two values", R"(tun = [true, "T"])", R"(tun = { enabled = true, interface_name = "T" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two texts that both failed would compare equal as default records, but parse_ok has
        // recorded a failure for each by then, so such a case can't pass silently.
        EXPECT_EQ(parse_ok(c.seq), parse_ok(c.table));
    }
}

// Values that sit on a limit or look doubtful but must be accepted. Their refused neighbours are
// in ExactMessages, for example 65536 beside the 65535 used here.
TEST(ParseValues, AcceptedEdgeValues) {
    EXPECT_EQ(parse_ok("mixed_listen = \"[::1]:1080\"").mixed_listen, sa("[::1]:1080"));
    EXPECT_EQ(parse_ok("pool_max_streams_per_conn = 65535").pool_max_streams_per_conn, 65535);
    EXPECT_EQ(parse_ok("native_udp_oversized_policy = \"log\"").native_udp_oversized_policy,
              NativeUdpOversizedPolicy::Log);
    EXPECT_EQ(parse_ok("game_p2p_fallback_policy = \"privacy\"").game_p2p_fallback_policy,
              GameP2pFallbackPolicy::Privacy);
    EXPECT_EQ(parse_ok("verify_cert = true").verify_cert, true);
    // An mtu of 0 gives the same record as no mtu at all, so code after the parse can't tell the
    // two apart.
    EXPECT_EQ(parse_ok("[tun]\nmtu = 0").tun, parse_ok("[tun]").tun);
    // The result holds ::1 alone, without the default 127.0.0.1.
    EXPECT_EQ(parse_ok("[tun]\ndns_servers = [\"::1\"]").tun->dns_servers, (std::vector<base::IpAddr>{ip("::1")}));
    // Texts are kept exactly as written.
    EXPECT_EQ(parse_ok("[[upstreams]]\nid=\" A \"\nserver=\"s\"\nsni=\"n\"\nuuid=\"u\"\nmode=\"Reality\"").upstreams[0].mode,
              "Reality");
    // The kind of an action is free text to the parser, so a capitalised word passes unchanged.
    // This differs from the two policy keys, whose words are checked against a list, with case
    // mattering.
    EXPECT_EQ(parse_ok("[routing]\ndefault_action = { kind = \"Proxy\" }").routing->default_action.kind, "Proxy");
}

// The text that follows "expected" in an unknown field error at the top level. The reader joins
// its field names in declaration order, so adding, renaming or moving a field changes the message
// and needs the same edit here.
const std::string kTopLevelKeys =
    "one of `mixed_listen`, `socks5_listen`, `http_proxy_listen`, `server`, `sni`, `uuid`, `verify_cert`, "
    "`default_upstream`, `fallback_upstream`, `upstreams`, `zero_rtt_max`, `pool_min_size`, `pool_max_size`, "
    "`pool_max_streams_per_conn`, `pool_idle_timeout_secs`, `session_rotation_secs`, `block_udp_443_quic`, "
    "`native_udp_enabled`, `native_udp_max_payload`, `native_udp_oversized_policy`, `game_p2p_fallback_policy`, "
    "`game_p2p_no_reply_packets`, `game_p2p_no_reply_timeout_ms`, `game_p2p_suppress_ttl_secs`, "
    "`game_services_direct_by_default`, `playrush_requires_explicit_opt_in`, `native_udp_game_realtime_enabled`, "
    "`game_realtime_udp_over_tunnel`, `native_udp_duplicate_realtime`, `playrush_process_names`, "
    "`gpu_offload_experimental`, `routing`, `dns`, `tun`";
// Holds nine names, the same nine that the length errors for an upstream count. pinned_addrs is
// absent because the file can't set it.
const std::string kUpstreamKeys =
    "one of `id`, `server`, `sni`, `uuid`, `verify_cert`, `mode`, `masquerade_domain`, `reality_public_key`, "
    "`trusted_cert_der_path`";
// The order doubles as the order of values in the array form, which is why default_action comes
// first.
const std::string kRoutingKeys = "one of `default_action`, `rules`, `strict`, `geosite_files`, `geoip_db_path`";
// The required action stands last, so a rule written as an array needs all eight values.
const std::string kRuleKeys =
    "one of `match_domain_exact`, `match_domain_suffix`, `match_cidr`, `match_port`, `match_process_name`, "
    "`match_geosite`, `match_geoip`, `action`";
// No name here is required; in the array form the first value is `listen`.
const std::string kDnsKeys =
    "one of `listen`, `upstream_direct`, `upstream_proxy`, `fake_ip_capacity`, `fake_ip_ttl_secs`, `fake_direct`, "
    "`split_direct_real_dns`, `geo_local_suffixes`, `upstream_geo_local`";
// In the array form, `enabled` comes first and `interface_name` second.
const std::string kTunKeys =
    "one of `enabled`, `interface_name`, `address`, `mtu`, `bypass_routes`, `dns_servers`, `split_direct`";

// A complete upstream, ending in a newline, so a case can append one more line that still belongs
// to the same table. The appended line is then the only fault in the text.
constexpr const char* kUp = "[[upstreams]]\nid = \"a\"\nserver = \"s\"\nsni = \"n\"\nuuid = \"u\"\n";

// Compares the entire message, since users see this wording. Position and key path have their own
// test below.
TEST(ParseErrors, ExactMessages) {
    struct Case {
        std::string toml;
        std::string message;
    };
    // Some rows depend on how the reader orders its checks. Unknown keys are reported while the
    // entries are walked, before missing ones are looked for. The type is checked before the
    // range, so "1" is an invalid type and -1 an invalid value. Lengths give the values present
    // and then the number of fields: three texts for an upstream yield 3 and 9, as uuid, the
    // fourth, is required. The literal string a"\b appears with its quote and backslash escaped.
    const Case cases[] = {
        // unknown keys, with each record's own list
        {"mixed_listenx = \"127.0.0.1:1\"", "unknown field `mixed_listenx`, expected " + kTopLevelKeys},
        {"pinned_addrs = []", "unknown field `pinned_addrs`, expected " + kTopLevelKeys},
        {std::string(kUp) + "name = \"b\"", "unknown field `name`, expected " + kUpstreamKeys},
        {std::string(kUp) + "pinned_addrs = []", "unknown field `pinned_addrs`, expected " + kUpstreamKeys},
        {"[[upstreams]]\nname = \"a\"", "unknown field `name`, expected " + kUpstreamKeys},  // before missing `id`
        {"[routing]\ndefault_action = [\"direct\"]\nstrictly = true", "unknown field `strictly`, expected " + kRoutingKeys},
        {"[routing]\ndefault_action = [\"direct\"]\n[[routing.rules]]\nmatch_domains = []\naction = [\"direct\"]",
         "unknown field `match_domains`, expected " + kRuleKeys},
        {"[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\", extra = 1 }",
         "unknown field `extra`, expected `kind` or `upstream`"},
        {"[dns]\nListen = \"127.0.0.1:53\"", "unknown field `Listen`, expected " + kDnsKeys},
        {"[tun]\nenable = true", "unknown field `enable`, expected " + kTunKeys},
        // missing required keys, in declaration order
        {"[[upstreams]]\nid = \"a\"\nserver = \"s\"", "missing field `sni`"},
        {"[[upstreams]]\nsni = \"n\"\nuuid = \"u\"", "missing field `id`"},
        {"[routing]\n[[routing.rules]]\naction = [\"direct\"]", "missing field `default_action`"},
        {"[routing]\ndefault_action = [\"direct\"]\n[[routing.rules]]\nmatch_port = [1]", "missing field `action`"},
        {"[routing]\ndefault_action = { upstream = \"a\" }", "missing field `kind`"},
        // wrong types
        {"server = 5", "invalid type: integer `5`, expected a string"},
        {"sni = 1.5", "invalid type: floating point `1.5`, expected a string"},
        {"uuid = 2.0", "invalid type: floating point `2.0`, expected a string"},
        {"verify_cert = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"mixed_listen = 1080", "invalid type: integer `1080`, expected socket address"},
        {"zero_rtt_max = \"1\"", "invalid type: string \"1\", expected usize"},
        {"pool_idle_timeout_secs = true", "invalid type: boolean `true`, expected u64"},
        {"pool_max_streams_per_conn = [1]", "invalid type: sequence, expected u16"},
        {"playrush_process_names = \"game.exe\"", "invalid type: string \"game.exe\", expected a sequence"},
        {"playrush_process_names = [1]", "invalid type: integer `1`, expected a string"},
        {"upstreams = { id = \"a\" }", "invalid type: map, expected a sequence"},
        {"upstreams = [\"a\"]", "invalid type: string \"a\", expected struct UpstreamConfig"},
        {std::string(kUp) + "verify_cert = \"true\"", "invalid type: string \"true\", expected a boolean"},
        {std::string(kUp) + "trusted_cert_der_path = 1", "invalid type: integer `1`, expected path string"},
        {"routing = \"direct\"", "invalid type: string \"direct\", expected struct RoutingConfig"},
        {"routing = { default_action = \"direct\" }", "invalid type: string \"direct\", expected struct ActionConfig"},
        {"routing = { default_action = [\"direct\"], rules = { action = [\"direct\"] } }",
         "invalid type: map, expected a sequence"},
        {"routing = { default_action = [\"direct\"], rules = [5] }", "invalid type: integer `5`, expected struct RuleConfig"},
        {"routing = { default_action = [\"direct\"], rules = [{ match_cidr = \"10.0.0.0/8\", action = [\"direct\"] }] }",
         "invalid type: string \"10.0.0.0/8\", expected a sequence"},
        {"routing = { default_action = [\"direct\"], geosite_files = [1] }", "invalid type: integer `1`, expected path string"},
        {"routing = { default_action = [\"direct\"], strict = 1 }", "invalid type: integer `1`, expected a boolean"},
        {"dns = true", "invalid type: boolean `true`, expected struct DnsConfig"},
        {"tun = 1", "invalid type: integer `1`, expected struct TunConfig"},
        {"[dns]\nfake_ip_ttl_secs = \"30\"", "invalid type: string \"30\", expected u32"},
        {"[tun]\ndns_servers = [1]", "invalid type: integer `1`, expected IP address"},
        {"native_udp_oversized_policy = 1", "invalid type: integer `1`, expected enum NativeUdpOversizedPolicy"},
        {"server = 1979-05-27", "invalid type: datetime `1979-05-27`, expected a string"},
        {"dns = 1979-05-27T07:32:00Z", "invalid type: datetime `1979-05-27T07:32:00Z`, expected struct DnsConfig"},
        {"zero_rtt_max = 'a\"\\b'",
         "invalid type: string \"a\\\"\\\\b\", expected usize"},
        // integers outside their width
        {"zero_rtt_max = -1", "invalid value: integer `-1`, expected usize"},
        {"session_rotation_secs = -5", "invalid value: integer `-5`, expected u64"},
        {"pool_max_streams_per_conn = 65536", "invalid value: integer `65536`, expected u16"},
        {"game_p2p_no_reply_packets = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"[tun]\nmtu = 70000", "invalid value: integer `70000`, expected u16"},
        {"[dns]\nfake_ip_ttl_secs = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"[dns]\nfake_ip_capacity = -1", "invalid value: integer `-1`, expected usize"},
        {"routing = { default_action = [\"direct\"], rules = [{ match_port = [65536], action = [\"direct\"] }] }",
         "invalid value: integer `65536`, expected u16"},
        {"routing = { default_action = [\"direct\"], rules = [{ match_port = [-1], action = [\"direct\"] }] }",
         "invalid value: integer `-1`, expected u16"},
        // addresses
        {"mixed_listen = \"localhost:1080\"", "invalid socket address syntax"},
        {"mixed_listen = \"::1:1080\"", "invalid socket address syntax"},
        {"socks5_listen = \"127.0.0.1\"", "invalid socket address syntax"},
        {"[tun]\ndns_servers = [\"127.0.0.1:53\"]", "invalid IP address syntax"},
        {"[tun]\ndns_servers = [\"[::1]\"]", "invalid IP address syntax"},
        // enumeration words
        {"native_udp_oversized_policy = \"Drop\"", "unknown variant `Drop`, expected `log` or `drop`"},
        {"game_p2p_fallback_policy = \"LOW_PING\"",
         "unknown variant `LOW_PING`, expected one of `balanced`, `low_ping`, `privacy`"},
        // sequence forms that are too short
        {"routing = { default_action = [] }", "invalid length 0, expected struct ActionConfig with 2 elements"},
        {"routing = []", "invalid length 0, expected struct RoutingConfig with 5 elements"},
        {"upstreams = [[\"a\", \"s\", \"n\"]]", "invalid length 3, expected struct UpstreamConfig with 9 elements"},
        {"upstreams = [[]]", "invalid length 0, expected struct UpstreamConfig with 9 elements"},
        {"routing = { default_action = [\"direct\"], rules = [[[], [], [], [], [], [], []]] }",
         "invalid length 7, expected struct RuleConfig with 8 elements"},
        {"upstreams = [[\"a\", \"s\", \"n\", \"u\", \"no\"]]", "invalid type: string \"no\", expected a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        auto parsed = parse_client_config(c.toml);
        // A text that parses ends the whole test here, because error() may not be read from a
        // successful result. A wrong message only fails its own case, and the loop goes on.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

TEST(ParseErrors, FirstFaultInFileOrderWins) {
    // toml++ sorts keys; the reader must still report the key that comes first in the file.
    auto e1 = parse_client_config("zzz = 1\naaa = 2\n");
    ASSERT_FALSE(e1.has_value());
    // The prefix is 21 characters: 14 for "unknown field ", 5 for the name in backticks and 2 for
    // the comma and space. The list of known keys after it is checked elsewhere.
    EXPECT_EQ(e1.error().message.substr(0, 21), "unknown field `zzz`, ");
    // By name, fake_direct sorts before zeta and has a fault of its own, so reading in sorted
    // order would report the wrong type instead.
    auto e2 = parse_client_config("[dns]\nzeta = 1\nfake_direct = 3\n");
    ASSERT_FALSE(e2.has_value());
    EXPECT_EQ(e2.error().message.substr(0, 22), "unknown field `zeta`, ");
    auto e3 = parse_client_config("[dns]\nfake_direct = 3\nalpha = 1\n");
    ASSERT_FALSE(e3.has_value());
    EXPECT_EQ(e3.error().message, "invalid type: integer `3`, expected a boolean");
}

// Where an error points depends on its kind. An unknown key points at the key, a bad value at the
// value and a missing field at the record that lacks it.
TEST(ParseErrors, CarryKeyPathAndPosition) {
    struct Case {
        std::string toml;
        std::vector<std::string> keys;
        // Both count from one, as editors do.
        std::uint32_t line, column;
    };
    // In the mtu case the value begins after the six characters of "mtu = ", so the column is 7.
    // In the inline table the 5 is the 39th character of the line. The last case shows that array
    // elements add nothing to the path: the rule inside the list appears as routing, rules,
    // action, without an index.
    const Case cases[] = {
        {"a = 1", {"a"}, 1, 1},
        {"[dns]\n  listn = \"x\"", {"dns", "listn"}, 2, 3},
        {"[tun]\nmtu = 70000", {"tun", "mtu"}, 2, 7},
        {"\n[[upstreams]]\nid = \"a\"", {"upstreams"}, 2, 1},
        {"routing = { default_action = { kind = 5 } }", {"routing", "default_action", "kind"}, 1, 39},
        {"[routing]\ndefault_action = [\"direct\"]\n[[routing.rules]]\naction = []",
         {"routing", "rules", "action"}, 4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        auto parsed = parse_client_config(c.toml);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().keys, c.keys);
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().column, c.column);
    }
}

// These texts fail before any record is read, so there is no key path. The wording comes from the
// TOML library, so only its presence is checked.
TEST(ParseErrors, SyntaxErrorsKeepThePosition) {
    // A repeated key, an unclosed table header, an unterminated string and an integer one above
    // the signed 64-bit maximum.
    const char* cases[] = {"a = 1\na = 2", "[dns\nlisten = 1", "x = \"unterminated", "n = 9223372036854775808"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_client_config(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().message.empty());
        EXPECT_TRUE(parsed.error().keys.empty());
        EXPECT_GE(parsed.error().line, 1u);
    }
    // The repeated key is reported where it occurs again, not where it was first set.
    EXPECT_EQ(parse_client_config("a = 1\na = 2").error().line, 2u);
}

// Pins the two printed forms: display for people, with the source line and an underline, and debug
// as a single line of members.
TEST(ParseErrors, DisplayAndDebugForms) {
    auto parsed = parse_client_config("[dns]\nlistn = \"x\"\n");
    ASSERT_FALSE(parsed.has_value());
    const TomlError& err = parsed.error();
    // The error covers the key, so the underline starts in column 1 and has five carets for the
    // five letters of listn.
    EXPECT_EQ(err.display(),
              "TOML parse error at line 2, column 1\n"
              "  |\n"
              "2 | listn = \"x\"\n"
              "  | ^^^^^\n"
              "unknown field `listn`, expected " + kDnsKeys);
    // The debug form gives message, keys, line and column. The source line and the underline
    // width, which display relies on, are left out.
    EXPECT_EQ(err.debug(), "TomlError { message: \"unknown field `listn`, expected " + kDnsKeys +
                               "\", keys: [\"dns\", \"listn\"], line: 2, column: 1 }");

    auto quoted = parse_client_config("\n\n\n\n\n\n\n\n\n\nserver = \"a\"\nsni = false");
    ASSERT_FALSE(quoted.has_value());
    EXPECT_EQ(quoted.error().display(),
              "TOML parse error at line 12, column 7\n"
              "   |\n"
              "12 | sni = false\n"
              "   |       ^^^^^\n"
              "invalid type: boolean `false`, expected a string");
    EXPECT_EQ(quoted.error().debug(),
              "TomlError { message: \"invalid type: boolean `false`, expected a string\", keys: [\"sni\"], "
              "line: 12, column: 7 }");
}

}  // namespace
}  // namespace config
