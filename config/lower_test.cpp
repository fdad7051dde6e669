/*
 * Checks how client settings are lowered from TOML text to a ResolvedClientConfig: which settings
 * are refused and with what text, which deprecated keys still work, and which values change on the
 * way. Most cases join small TOML pieces, send them through `parse_client_config` and then
 * `lower_client_config`, and look at the result together with the warnings emitted meanwhile.
 * Top-level keys have to stand before the first table header in such a text. Where a case breaks
 * two rules at once, the expected message also fixes the order of the lowering steps. The
 * saturation test skips the text and fills a ClientConfig directly.
 */
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "config/parse.hpp"
#include "config/resolved.hpp"
#include "config/resolver_addr.hpp"

namespace config {
namespace {

// Keeps both outputs of one lowering run, since warnings can be present whether `result` holds a
// value or an error. `warnings` is in order of emission, and the deprecation tests compare the
// whole list, so an extra, missing or swapped line fails them.
struct Outcome {
    std::expected<ResolvedClientConfig, base::TextError> result;
    std::vector<std::string> warnings;
};

// Takes the settings by value because lowering consumes them; a caller that passes an lvalue keeps
// its own copy. The callback copies every line into a string, so nothing depends on how long the
// viewed text lives.
Outcome lower(ClientConfig cfg) {
    std::vector<std::string> warnings;
    auto result = lower_client_config(std::move(cfg), [&](std::string_view line) { warnings.emplace_back(line); });
    // The callback refers to the local `warnings`, so the list may be moved out only now that
    // lowering has returned.
    return {std::move(result), std::move(warnings)};
}

// Runs the full path from text to result. The parse check is an EXPECT because the ASSERT macros
// return without a value and cannot be used in a function that returns one. After a parse error
// the run goes on with an empty ClientConfig, so a broken snippet shows the parser's message first
// and then whatever lowering makes of empty settings.
Outcome lower_text(const std::string& toml) {
    auto parsed = parse_client_config(toml);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display());
    return lower(parsed.value_or(ClientConfig{}));
}

// `id` is pasted between the quotes as it is, so it must already be escaped for TOML: the
// characters `q\"x` give the id `q"x`. `extra` lands inside the same `[[upstreams]]` entry, which
// stays open, so top-level keys must be placed before this piece, and other tables after it under
// their own header.
std::string up(const std::string& id, const std::string& extra = "") {
    return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"s\"\nsni = \"n\"\nuuid = \"u\"\n" + extra;
}

// Bare top-level keys without a header, so this goes before the tables of a case; more top-level
// keys such as `verify_cert` may follow it directly.
const std::string kLegacy = "server = \"legacy:443\"\nsni = \"legacy.example\"\nuuid = \"u1\"\n";
// Two halves of 32 hex characters, the first in lower and the second in upper case, so accepting
// it covers both. `substr(1)` leaves 63 characters, and a `g` put in front of those makes 64 again
// with one that is not hex.
const std::string kKey64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// Leaves the `[tun]` table open: a `dns_servers` line added right after it belongs to `[tun]`, up
// to the next header.
const std::string kTun = "[tun]\nenabled = true\n";

// One valid and one refused case per rule, each refused case with its exact text. Cases
// in a group differ only in the rule they exercise.
TEST(LowerRules, TextsOfEveryRule) {
    struct Case {
        const char* name;
        std::string toml;
        std::string error;  // empty: lowering succeeds
    };
    // Complete for reality mode except for the key, so the key cases differ in the key alone.
    const std::string reality = "mode = \"reality\"\nmasquerade_domain = \"www.example\"\n";
    const Case cases[] = {
        {"unique ids", "default_upstream = \"a\"\n" + up("a") + up("b"), ""},
        {"repeated id", up("a") + up("b") + up("a"), "duplicate upstream id `a`"},
        {"repeated id before legacy checks", "sni = \"x\"\n" + up("a") + up("a"), "duplicate upstream id `a`"},
        {"no upstreams", "", "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
                             "`server`/`sni`/`uuid` fields"},
        {"verify_cert alone is no legacy upstream", "verify_cert = true\n",
         "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
         "`server`/`sni`/`uuid` fields"},
        {"legacy complete", kLegacy, ""},
        {"legacy without server", "sni = \"x\"\n", "legacy config: `server` is required when sni/uuid are set"},
        {"legacy without sni", "server = \"x\"\nuuid = \"u\"\n", "legacy config: `sni` is required when server is set"},
        {"legacy without uuid", "server = \"x\"\nsni = \"n\"\n", "legacy config: `uuid` is required when server is set"},
        {"legacy collides with declared default", kLegacy + up("default"),
         "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] \u2014 drop "
         "the legacy fields"},
        {"one upstream needs no default_upstream", up("only"), ""},
        {"legacy plus one entry without default_upstream", kLegacy + up("b"),
         "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
         "[\"default\", \"b\"]"},
        {"ids listed with escapes", up("q\\\"x") + up("back\\\\slash"),
         "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
         "[\"q\\\"x\", \"back\\\\slash\"]"},
        {"default_upstream names the implicit upstream", kLegacy + "default_upstream = \"default\"\n" + up("b"), ""},
        {"default_upstream unknown", "default_upstream = \"A\"\n" + up("a"),
         "config: default_upstream `A` is not in [[upstreams]]"},
        {"reality complete", up("r", reality + "reality_public_key = \"" + kKey64 + "\"\n"), ""},
        {"reality without masquerade", up("r", "mode = \"reality\"\n"),
         "upstream `r`: mode = \"reality\" requires `masquerade_domain`"},
        {"reality with empty masquerade", up("r", "mode = \"reality\"\nmasquerade_domain = \"\"\n"),
         "upstream `r`: mode = \"reality\" requires `masquerade_domain`"},
        {"reality without key", up("r", reality),
         "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 0 chars"},
        {"reality with 63 chars", up("r", reality + "reality_public_key = \"" + kKey64.substr(1) + "\"\n"),
         "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 63 chars"},
        {"reality key length in bytes", up("r", reality + "reality_public_key = \"" + kKey64.substr(1) + "\u00e9\"\n"),
         "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 65 chars"},
        {"reality key with g", up("r", reality + "reality_public_key = \"g" + kKey64.substr(1) + "\"\n"),
         "upstream `r`: `reality_public_key` is not valid hex"},
        {"standard ignores a malformed key", up("s", "reality_public_key = \"xyz\"\n"), ""},
        {"capitalised mode", up("r", "mode = \"Reality\"\n"),
         "upstream `r`: unknown mode `Reality`; expected \"standard\" or \"reality\""},
        {"modes of later entries", kLegacy + "default_upstream = \"default\"\n" + up("x", "mode = \"tls\"\n"),
         "upstream `x`: unknown mode `tls`; expected \"standard\" or \"reality\""},
        {"pool_min_size 0", "pool_min_size = 0\n" + up("a"), ""},
        {"pool_max_size 0", "pool_max_size = 0\npool_min_size = 0\n" + up("a"), "pool_max_size must be >= 1"},
        {"pool_min_size above max", "pool_min_size = 5\npool_max_size = 4\n" + up("a"),
         "pool_min_size cannot exceed pool_max_size"},
        {"streams 1", "pool_max_streams_per_conn = 1\n" + up("a"), ""},
        {"streams 256", "pool_max_streams_per_conn = 256\n" + up("a"), ""},
        {"streams 0", "pool_max_streams_per_conn = 0\n" + up("a"), "pool_max_streams_per_conn must be in 1..=256"},
        {"streams 257", "pool_max_streams_per_conn = 257\n" + up("a"), "pool_max_streams_per_conn must be in 1..=256"},
        {"idle timeout 0", "pool_idle_timeout_secs = 0\n" + up("a"), "pool_idle_timeout_secs must be >= 1"},
        {"fallback equals default", "fallback_upstream = \"a\"\n" + up("a"), ""},
        {"fallback unknown", "fallback_upstream = \"z\"\n" + up("a"),
         "config: fallback_upstream `z` is not in [[upstreams]]"},
        {"tun disabled needs no dns", "[tun]\nenabled = false\n" + up("a"), ""},
        {"tun with loopback dns on 53", kTun + "[dns]\nlisten = \"127.0.0.1:53\"\n" + up("a"), ""},
        {"tun on ::1", kTun + "dns_servers = [\"127.0.0.1\", \"::1\"]\n[dns]\nlisten = \"[::1]:53\"\n" + up("a"), ""},
        {"tun without dns", kTun + up("a"),
         "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally"},
        {"dns listen not an address", kTun + "[dns]\nlisten = \"localhost:53\"\n" + up("a"),
         "config: dns.listen is not a valid socket address: invalid socket address syntax"},
        {"dns listen on default port", kTun + "[dns]\n" + up("a"),
         "config: [tun].enabled = true requires dns.listen on port 53, got `127.0.0.1:5353`; Windows adapter DNS "
         "cannot specify a custom port"},
        {"dns listen not loopback", kTun + "[dns]\nlisten = \"10.0.0.1:53\"\n" + up("a"),
         "config: [tun].enabled = true requires dns.listen on loopback, got `10.0.0.1:53`"},
        {"v4-mapped loopback is not loopback", kTun + "[dns]\nlisten = \"[::ffff:127.0.0.1]:53\"\n" + up("a"),
         "config: [tun].enabled = true requires dns.listen on loopback, got `[::ffff:127.0.0.1]:53`"},
        {"no dns servers", kTun + "dns_servers = []\n[dns]\nlisten = \"127.0.0.1:53\"\n" + up("a"),
         "config: [tun].dns_servers must contain the local DNS listener IP"},
        {"public dns server", kTun + "dns_servers = [\"127.0.0.1\", \"192.0.2.1\"]\n[dns]\nlisten = \"127.0.0.1:53\"\n" + up("a"),
         "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks"},
        {"listener missing from servers", kTun + "[dns]\nlisten = \"127.0.0.2:53\"\n" + up("a"),
         "config: [tun].dns_servers must include dns.listen IP `127.0.0.2`"},
        {"v6 listener missing from servers", kTun + "[dns]\nlisten = \"[::1]:53\"\n" + up("a"),
         "config: [tun].dns_servers must include dns.listen IP `::1`"},
        {"several faults: first in step order", "pool_max_size = 0\nfallback_upstream = \"z\"\n" + up("r", "mode = \"x\"\n"),
         "upstream `r`: unknown mode `x`; expected \"standard\" or \"reality\""},
    };
    for (const Case& c : cases) {
        // Puts the case name into failure messages; the table shares the same few expectation
        // lines, so a line number alone would not tell the cases apart.
        SCOPED_TRACE(c.name);
        const Outcome o = lower_text(c.toml);
        if (c.error.empty()) {
            // The message reads the error only when there is one, because `error()` on an expected
            // that holds a value is undefined.
            EXPECT_TRUE(o.result.has_value()) << (o.result ? "" : o.result.error().text);
        } else {
            // An ASSERT, because the next lines call `error()`. It leaves the whole test, so cases
            // after a wrongly accepted one are not run.
            ASSERT_FALSE(o.result.has_value());
            EXPECT_EQ(o.result.error().text, c.error);
            EXPECT_EQ(o.result.error().debug().front(), '"');  // start-up prints the quoted text
        }
    }
}

// The split-DNS resolvers: what lowering accepts is exactly what the resolver lists use,
// so a check that passes never hides a resolver that the run would drop.
TEST(LowerRules, DnsResolverAddresses) {
    struct Case {
        std::string text;
        std::optional<std::string> used;  // the address the resolver list starts with
    };
    // The port limits are tested from both sides: 65535 passes, 65536 and 0 are refused. A bare
    // address gets port 53, so `::1` becomes `[::1]:53`, while `[::1]` is refused, since brackets
    // belong to the form with a port. A leading space is refused and not trimmed.
    const Case cases[] = {
        {"192.168.1.1", "192.168.1.1:53"},  // the port forgotten
        {"::1", "[::1]:53"},
        {"127.0.0.1:5353", "127.0.0.1:5353"},
        {"[2001:db8::1]:1", "[2001:db8::1]:1"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        {"garbage", std::nullopt},
        {"", std::nullopt},
        {"127.0.0.1:99999", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"[::1]:0", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"[::1]", std::nullopt},
        {"dns.example:53", std::nullopt},
        {" 127.0.0.1", std::nullopt},
    };
    // Both keys follow the same rule, so the 15 texts run once for either, 30 passes in all, and
    // the key name becomes part of the expected message.
    for (const char* key : {"upstream_direct", "upstream_geo_local"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " = " + c.text);
            // The address parser gets the same text as lowering, and both are held to the one
            // expected value; if they drifted apart, one of the checks would fail.
            const auto parsed = parse_resolver_addr(c.text);
            // Turns a refusal into an empty optional, so accepted and refused texts go through a
            // single comparison.
            EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, c.used);
            // There is no `[tun]` table here, so the rules tying it to the listener stay out of
            // the way and the resolver address decides the outcome.
            const Outcome o = lower_text(up("a") + "[dns]\n" + key + " = \"" + c.text + "\"\n");
            if (c.used) {
                EXPECT_TRUE(o.result.has_value()) << (o.result ? "" : o.result.error().text);
            } else {
                ASSERT_FALSE(o.result.has_value());
                EXPECT_EQ(o.result.error().text,
                          "config: dns." + std::string(key) +
                              " must be an IP address, optionally with a port in 1..=65535, got `" + c.text + "`");
            }
        }
    }
    // Read and kept, used by nothing: any text passes.
    EXPECT_TRUE(lower_text(up("a") + "[dns]\nupstream_proxy = \"garbage\"\n").result.has_value());
    // The TUN coupling of the listener comes first.
    const Outcome both = lower_text(kTun + "[dns]\nupstream_direct = \"x\"\n" + up("a"));
    ASSERT_FALSE(both.result.has_value());
    EXPECT_TRUE(both.result.error().text.starts_with("config: [tun].enabled = true requires dns.listen on port 53"));
}

// One text names all four keys, whichever of them were set. It is also expected when lowering then
// fails over a missing legacy field.
const char* kLegacyWarning =
    "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
    "`default`.  Migrate to the [[upstreams]] array.";

TEST(LowerDeprecated, ListenerKeys) {
    struct Case {
        const char* name;
        std::string keys;
        const char* listen;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"none", "", "127.0.0.1:1080", {}},
        {"mixed only", "mixed_listen = \"127.0.0.1:7000\"\n", "127.0.0.1:7000", {}},
        {"mixed with socks5",
         "mixed_listen = \"127.0.0.1:7000\"\nsocks5_listen = \"127.0.0.1:7001\"\n",
         "127.0.0.1:7000",
         {"warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`"}},
        {"mixed with both",
         "mixed_listen = \"127.0.0.1:7000\"\nsocks5_listen = \"127.0.0.1:7001\"\nhttp_proxy_listen = \"127.0.0.1:7002\"\n",
         "127.0.0.1:7000",
         {"warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`"}},
        {"socks5 and http",
         "socks5_listen = \"[::1]:7001\"\nhttp_proxy_listen = \"127.0.0.1:7002\"\n",
         "[::1]:7001",
         {"warn: `socks5_listen` is deprecated; using [::1]:7001 as the unified port. Migrate to `mixed_listen` in "
          "the next config update."}},
        {"http only",
         "http_proxy_listen = \"127.0.0.1:7002\"\n",
         "127.0.0.1:7002",
         {"warn: `http_proxy_listen` is deprecated; using 127.0.0.1:7002 as the unified port. Migrate to "
          "`mixed_listen` in the next config update."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The listener keys are top-level and so go in front of the upstream entry, which is
        // needed because lowering refuses settings without an upstream.
        const Outcome o = lower_text(c.keys + up("a"));
        ASSERT_TRUE(o.result.has_value());
        EXPECT_EQ(o.result->listen.to_string(), c.listen);
        // Whole lists are compared, so the cases with an empty list also prove that nothing was
        // emitted.
        EXPECT_EQ(o.warnings, c.warnings);
    }
}

// Follows the four old keys into the implicit upstream and checks that its other fields look
// untouched: standard mode, no reality values, no certificate path.
TEST(LowerDeprecated, SingleUpstreamKeysBecomeUpstreamDefault) {
    const Outcome o = lower_text(kLegacy + "verify_cert = true\n");
    ASSERT_TRUE(o.result.has_value());
    // Four deprecated keys are set, yet a single warning is expected, not one per key.
    EXPECT_EQ(o.warnings, std::vector<std::string>{kLegacyWarning});
    // Ends the test unless there is exactly one entry, since index 0 would be out of bounds on an
    // empty list.
    ASSERT_EQ(o.result->upstreams.size(), 1u);
    const UpstreamConfig& u = o.result->upstreams[0];
    EXPECT_EQ(u.id, "default");
    EXPECT_EQ(u.server, "legacy:443");
    EXPECT_EQ(u.sni, "legacy.example");
    EXPECT_EQ(u.uuid, "u1");
    EXPECT_TRUE(u.verify_cert);
    EXPECT_EQ(u.mode, "standard");
    EXPECT_FALSE(u.masquerade_domain || u.reality_public_key || u.trusted_cert_der_path);
    // No `default_upstream` was given; with a single upstream, its id is taken.
    EXPECT_EQ(o.result->default_upstream, "default");

    // The implicit upstream goes first; verify_cert defaults to false.
    const Outcome two = lower_text(kLegacy + "default_upstream = \"b\"\n" + up("b"));
    ASSERT_TRUE(two.result.has_value());
    ASSERT_EQ(two.result->upstreams.size(), 2u);
    EXPECT_EQ(two.result->upstreams[0].id, "default");
    EXPECT_FALSE(two.result->upstreams[0].verify_cert);
    EXPECT_EQ(two.result->upstreams[1].id, "b");
    // The default names the second entry, so the position in the list does not decide it.
    EXPECT_EQ(two.result->default_upstream, "b");
}

// Warnings go to the callback while lowering runs and are no part of the result, so those emitted
// before the failing step still reach the caller. The last case also fixes their order: listener
// first, then legacy upstream, both ahead of the pool check.
TEST(LowerDeprecated, WarningsPrecedeALaterError) {
    struct Case {
        const char* name;
        std::string toml;
        std::vector<std::string> warnings;
    };
    // The address in this text comes from the setting, so it has to match the `socks5_listen`
    // value of the case below.
    const std::string socks_warning =
        "warn: `socks5_listen` is deprecated; using 127.0.0.1:7001 as the unified port. Migrate to `mixed_listen` in "
        "the next config update.";
    const Case cases[] = {
        {"collision", kLegacy + up("default"), {kLegacyWarning}},
        {"missing server", "sni = \"x\"\n", {kLegacyWarning}},
        {"listener and legacy, then a pool error",
         "socks5_listen = \"127.0.0.1:7001\"\npool_max_size = 0\n" + kLegacy,
         {socks_warning, kLegacyWarning}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = lower_text(c.toml);
        // Which error it is does not matter here; the messages are compared in the rule table.
        EXPECT_FALSE(o.result.has_value());
        EXPECT_EQ(o.warnings, c.warnings);
    }
}

TEST(LowerBuild, CarriesValuesAndRaisesZeros) {
    // Zero is treated in three ways. Rotation 0 comes out empty, meaning no rotation; packet
    // count, reply timeout and suppress time are raised to 1 packet, 1 ms and 1 s; `pool_min_size`
    // and `native_udp_max_payload` stay 0. The tables stand at the end because a key after a
    // header would belong to that table.
    const Outcome o = lower_text(
        "session_rotation_secs = 0\ngame_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\n"
        "game_p2p_suppress_ttl_secs = 0\nplayrush_process_names = [\"  PlayRush.EXE\\t\", \"playrush.exe\", "
        "\"\\u3000 \", \"\", \"\\u00a0Ünï.exe\"]\n"
        "zero_rtt_max = 7\npool_min_size = 0\npool_max_size = 9\npool_idle_timeout_secs = 5\n"
        "native_udp_max_payload = 0\nnative_udp_oversized_policy = \"drop\"\ngame_p2p_fallback_policy = \"privacy\"\n"
        "block_udp_443_quic = true\ngame_services_direct_by_default = false\ngpu_offload_experimental = true\n" +
        up("a") + "[routing]\ndefault_action = [\"direct\"]\n[dns]\nfake_direct = true\n[tun]\nmtu = 1280\n");
    ASSERT_TRUE(o.result.has_value());
    const ResolvedClientConfig& r = *o.result;
    EXPECT_FALSE(r.session_rotation.has_value());
    EXPECT_FALSE(r.session_rotation_interval().has_value());
    EXPECT_EQ(r.game_p2p_no_reply_packets, 1u);
    EXPECT_EQ(r.game_p2p_no_reply_timeout, std::chrono::milliseconds(1));
    EXPECT_EQ(r.game_p2p_suppress_ttl, std::chrono::seconds(1));
    // Five names become two. The first is trimmed and lower-cased to `playrush.exe` and merges
    // with the second; the third holds nothing but spaces, U+3000 included, and the fourth is
    // empty, so both are dropped. The fifth loses its no-break space but keeps the capital `Ü`, so
    // lower-casing is limited to ASCII letters.
    EXPECT_EQ(r.playrush_process_names, (std::unordered_set<std::string>{"playrush.exe", "Ünï.exe"}));
    EXPECT_EQ(r.zero_rtt_max, 7u);
    EXPECT_EQ(r.pool_min_size, 0u);
    EXPECT_EQ(r.pool_max_size, 9u);
    EXPECT_EQ(r.pool_idle_timeout(), std::chrono::seconds(5));
    EXPECT_EQ(r.native_udp_max_payload, 0u);
    EXPECT_EQ(r.native_udp_oversized_policy, NativeUdpOversizedPolicy::Drop);
    EXPECT_EQ(r.game_p2p_fallback_policy, GameP2pFallbackPolicy::Privacy);
    EXPECT_TRUE(r.block_udp_443_quic);
    EXPECT_FALSE(r.game_services_direct_by_default);
    // Absent from the text above, so this is the default.
    EXPECT_TRUE(r.playrush_requires_explicit_opt_in);
    EXPECT_TRUE(r.gpu_offload_experimental);
    // The text gives the action as the array `["direct"]`; its first element fills the first field
    // in the action's table, which is `kind`.
    EXPECT_EQ(r.routing->default_action.kind, "direct");
    EXPECT_TRUE(r.dns->fake_direct);
    EXPECT_EQ(r.tun->mtu, 1280);
    EXPECT_FALSE(r.fallback_upstream.has_value());

    // A second run for a rotation other than zero and for the defaults of the three raised
    // settings: 3 packets, 2500 ms and 60 s.
    const Outcome d = lower_text("session_rotation_secs = 600\n" + up("a"));
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->session_rotation, 600u);
    EXPECT_EQ(d.result->session_rotation_interval(), std::chrono::seconds(600));
    EXPECT_EQ(d.result->game_p2p_no_reply_packets, 3u);
    EXPECT_EQ(d.result->game_p2p_no_reply_timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(d.result->game_p2p_suppress_ttl, std::chrono::seconds(60));
    EXPECT_TRUE(d.result->playrush_process_names.empty());
}

// Durations from the largest u64 settings saturate at the far-future cap instead of
// overflowing the clock arithmetic of their users.
TEST(LowerBuild, LargestDurationsSaturate) {
    // Filled directly because TOML integers are signed 64-bit, so 2^64-1 cannot be written as
    // text. The upstream has just an id, which is enough for lowering in standard mode.
    ClientConfig cfg;
    UpstreamConfig u;
    u.id = "a";
    cfg.upstreams = {u};
    // Taken as seconds, this is far beyond the roughly 292 years that a signed 64-bit count of
    // nanoseconds can hold, so a plain conversion would overflow.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    cfg.game_p2p_no_reply_timeout_ms = kMax;
    cfg.game_p2p_suppress_ttl_secs = kMax;
    cfg.session_rotation_secs = kMax;
    cfg.pool_idle_timeout_secs = kMax;
    const Outcome o = lower(cfg);
    ASSERT_TRUE(o.result.has_value());
    const ResolvedClientConfig& r = *o.result;

    // The cap is taken from the conversion helper and not written out, so the test follows a
    // change of its value, as long as it stays above ten years.
    const base::Nanos cap = base::saturating_secs(kMax);
    EXPECT_GT(cap, std::chrono::hours(24 * 365 * 10));
    // This setting is in milliseconds and the other three in seconds, yet all meet at the same cap
    // because the value exceeds it in either unit.
    EXPECT_EQ(r.game_p2p_no_reply_timeout, cap);
    EXPECT_EQ(r.game_p2p_suppress_ttl, cap);
    EXPECT_EQ(r.pool_idle_timeout(), cap);
    EXPECT_EQ(r.session_rotation_interval(), cap);
    EXPECT_EQ(r.session_rotation, kMax);  // the setting itself is kept as written
    // A deadline from the capped duration stays in range.
    const base::MonoTime now = base::MonoClock::now();
    EXPECT_GT(base::saturating_add(now, r.pool_idle_timeout()), now);
    // Plain addition without saturation, unlike the check before it, so this one relies on the cap
    // leaving room above the current clock reading.
    EXPECT_GT(now + r.game_p2p_no_reply_timeout, now);
}

}  // namespace
}  // namespace config
