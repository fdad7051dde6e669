/*
 * Checks the profile rules, the exact log text, the throttle table, the refusal count, use from
 * several threads and the text form of targets. The log tests build a Recorder, which joins a
 * GamePolicyLog to a fake clock and a sink that stores lines. A test logs, moves the clock by hand
 * where time matters, and calls take() to fetch and clear what was written. Nothing sleeps, so a
 * window ends only when the test advances the clock.
 */
#include "sorvel/client/game/policy.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/target_addr.hpp"
#include "base/target_fmt.hpp"

namespace client::game {
namespace {

using namespace std::chrono_literals;
using base::TargetAddr;

// The parse result is dereferenced at once, so the text must be a valid IPv4 literal; v6 needs a
// valid IPv6 literal in the same way.
TargetAddr v4(const char* text) { return TargetAddr::ipv4(*base::parse_ipv4(text)); }
TargetAddr v6(const char* text) { return TargetAddr::ipv6(*base::parse_ipv6(text)); }
// The name is passed as written. Tests rely on capitals and a trailing dot surviving into the log
// text.
TargetAddr dom(const char* name) { return TargetAddr::domain(name); }

// Sets only the two fields these tests depend on. The game_policy tests can pass an empty name
// list because that line reads nothing but the flag from the configuration.
config::ResolvedClientConfig make_config(std::initializer_list<const char*> names, bool realtime) {
    config::ResolvedClientConfig cfg;
    for (const char* n : names) cfg.playrush_process_names.emplace(n);
    cfg.native_udp_game_realtime_enabled = realtime;
    return cfg;
}

// A policy log over a fake clock whose sink keeps every line.
struct Recorder {
    base::FakeClock clock;
    std::mutex mutex;
    std::vector<std::string> lines;
    // Declared after clock, mutex and lines because the log points to the clock and its sink uses
    // the other two; members are destroyed in reverse, so the log goes first. The sink copies each
    // line, since the view refers to a string local to write_line.
    GamePolicyLog log{clock, [this](std::string_view line) {
                          std::lock_guard lock(mutex);
                          lines.emplace_back(line);
                      }};

    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Leaves an empty vector behind, so each check sees only the lines written since the
        // previous take().
        return std::exchange(lines, {});
    }
};

// Fixed decisions let the log tests run without the profile rules, so a change of rule order does
// not disturb them.
const GamePolicyDecision kNative{reason::kMarathonProfileNativeUdp, GamePolicyAction::NativeUdp};
const GamePolicyDecision kDrop{reason::kLegacyForbidden, GamePolicyAction::Drop};

// ---- Profiles ----

TEST(NativeUdpProfile, RulesInOrder) {
    const PlayrushNames marathon = {"marathon.exe"};
    // The name without its .exe suffix is here to show that it does not count as a Marathon
    // executable: both cases with this set expect no profile, even when the app itself is
    // marathon.exe.
    const PlayrushNames others = {"game.exe", "marathon"};
    const TargetAddr realtime = v4("35.217.10.20");
    struct Case {
        const char* label;
        const PlayrushNames* names;
        AppName app;
        TargetAddr target;
        std::uint16_t port;
        std::optional<std::string_view> reason;  // none: no profile
    };
    // Many cases sit in pairs on either side of a limit: ports 50004 and 50005 for the realtime
    // block, 27200 and 27201 for Steam domains, 1024 and 1023 for the fallback. The realtime
    // address at 50005 appears with and without an app, which shows that missing the first rule
    // does not end the search: with marathon.exe the fallback still takes it.
    const Case cases[] = {
        {"no Marathon name, realtime prefix", &others, "marathon.exe", realtime, 50001, std::nullopt},
        {"no Marathon name, steam relay", &others, std::nullopt, v4("155.133.1.1"), 27015, std::nullopt},
        {"realtime prefix", &marathon, std::nullopt, realtime, 50001, reason::kMarathonProfileNativeUdp},
        {"realtime prefix, last port", &marathon, "game.exe", realtime, 50004, reason::kMarathonProfileNativeUdp},
        {"realtime prefix, other port, no app", &marathon, std::nullopt, realtime, 50005, std::nullopt},
        {"realtime prefix, other port, marathon app", &marathon, "marathon.exe", realtime, 50005,
         reason::kMarathonNativeUdpFallback},
        {"qos host", &marathon, std::nullopt, dom("qos-server.eastus.cloudapp.azure.com"), 3075,
         reason::kMarathonQosNativeUdp},
        {"valve relay", &marathon, std::nullopt, v4("155.133.1.1"), 27015, reason::kValveRelayNativeUdp},
        {"steam domain", &marathon, std::nullopt, dom("CM.SteamServer.NET."), 27200, reason::kValveRelayNativeUdp},
        {"steam domain off range", &marathon, std::nullopt, dom("cm.steamserver.net"), 27201, std::nullopt},
        {"ipv6 steam port", &marathon, "marathon.exe", v6("2001:db8::1"), 27015, std::nullopt},
        {"public, other app", &marathon, "game.exe", v4("8.8.8.8"), 6000, std::nullopt},
        {"public, no app", &marathon, std::nullopt, v4("8.8.8.8"), 6000, std::nullopt},
        {"public, marathon app", &marathon, "marathon.exe", v4("8.8.8.8"), 6000,
         reason::kMarathonNativeUdpFallback},
        {"public, app in other case", &marathon, "MarathonEAC.EXE", v4("8.8.8.8"), 6000,
         reason::kMarathonNativeUdpFallback},
        {"public, shipping app", &marathon, "marathon-win64-shipping.exe", dom("example.com"), 6000,
         reason::kMarathonNativeUdpFallback},
        {"port 1024", &marathon, "marathon.exe", v4("8.8.8.8"), 1024, reason::kMarathonNativeUdpFallback},
        {"port 1023", &marathon, "marathon.exe", v4("8.8.8.8"), 1023, std::nullopt},
        {"port 1900", &marathon, "marathon.exe", v4("8.8.8.8"), 1900, std::nullopt},
        {"port 5353", &marathon, "marathon.exe", v4("8.8.8.8"), 5353, std::nullopt},
        {"fake ip", &marathon, "marathon.exe", v4("198.18.0.1"), 6000, std::nullopt},
        {"fake ip top", &marathon, "marathon.exe", v4("198.19.255.255"), 6000, std::nullopt},
        {"private ip", &marathon, "marathon.exe", v4("192.168.1.1"), 6000, std::nullopt},
        {"lan domain", &marathon, "marathon.exe", dom("box.lan"), 6000, std::nullopt},
        {"local domain, trailing dot", &marathon, "marathon.exe", dom("box.local."), 6000, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = native_udp_profile_for(*c.names, c.app, c.target, c.port);
        if (!c.reason) {
            // The streamed text is evaluated only when the check fails, and then got holds a
            // value, so reading its reason is valid.
            EXPECT_FALSE(got.has_value()) << c.label << ": " << got->reason;
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference got and must not run when
        // it is empty.
        ASSERT_TRUE(got.has_value()) << c.label;
        EXPECT_EQ(got->reason, *c.reason) << c.label;
        EXPECT_EQ(got->action, GamePolicyAction::NativeUdp) << c.label;
    }
}

// ---- game_policy lines ----

TEST(GamePolicyLine, TextForEachDecisionAndFlag) {
    // The three calls have different keys, so none is throttled and one take() returns them in
    // call order. Between them they cover both flag values, both actions, a missing app and all
    // three address forms.
    Recorder r;
    r.log.log_game_policy(make_config({}, true), "Marathon.exe", v4("35.217.1.2"), 50001, kNative);
    r.log.log_game_policy(make_config({}, false), std::nullopt, v6("2001:db8::1"), 443, kDrop);
    r.log.log_game_policy(make_config({}, false), "a.exe", dom("Host.Example."), 7777,
                          {reason::kDirectEgressUnavailable, GamePolicyAction::Drop});
    // The comparison is exact, including the final newline, so a change of kPolicyVersion or the
    // build id must be repeated in these strings.
    EXPECT_EQ(r.take(), (std::vector<std::string>{
                            "game_policy app=Marathon.exe target=35.217.1.2:50001 decision=NATIVE_UDP "
                            "reason=marathon_profile_native_udp policy_version=playrush_reliable_udp_proxy_v22 "
                            "build_id=2026-06-11-raknet-direct-v39 native_udp_game_realtime_enabled=true\n",
                            "game_policy app=unknown target=[2001:db8::1]:443 decision=DROP reason=legacy_forbidden "
                            "policy_version=playrush_reliable_udp_proxy_v22 build_id=2026-06-11-raknet-direct-v39 "
                            "native_udp_game_realtime_enabled=false\n",
                            "game_policy app=a.exe target=Host.Example.:7777 decision=DROP "
                            "reason=direct_egress_unavailable policy_version=playrush_reliable_udp_proxy_v22 "
                            "build_id=2026-06-11-raknet-direct-v39 native_udp_game_realtime_enabled=false\n",
                        }));
}

TEST(GamePolicyLine, ThrottledPerKeyForTenWholeSeconds) {
    Recorder r;
    const auto cfg = make_config({}, true);
    // Returns how many lines this one call wrote: 1 when it claimed the window, 0 when it was
    // throttled.
    const auto log = [&](AppName app, const char* ip, const GamePolicyDecision& d) {
        r.log.log_game_policy(cfg, app, v4(ip), 50001, d);
        return r.take().size();
    };
    EXPECT_EQ(log("m.exe", "35.217.1.1", kNative), 1u);
    // 9900 ms is cut to 9 whole seconds, which is below the window of 10.
    r.clock.advance(9900ms);
    EXPECT_EQ(log("m.exe", "35.217.1.1", kNative), 0u);  // 9.9 s: same key, suppressed
    // Every part of the key makes its own window.
    EXPECT_EQ(log("m.exe", "35.217.1.2", kNative), 1u);
    EXPECT_EQ(log("other.exe", "35.217.1.1", kNative), 1u);
    EXPECT_EQ(log(std::nullopt, "35.217.1.1", kNative), 1u);
    // Same app, target and reason as the first call; only the action differs. The next call keeps
    // the action and changes the reason.
    EXPECT_EQ(log("m.exe", "35.217.1.1", {reason::kMarathonProfileNativeUdp, GamePolicyAction::Drop}), 1u);
    EXPECT_EQ(log("m.exe", "35.217.1.1", {reason::kRouteBlock, GamePolicyAction::NativeUdp}), 1u);
    // Brings the clock to exactly 10 s after the first write. The throttled call at 9.9 s must not
    // have moved the stored time, or only 0.1 s would have passed and this line would be held
    // back.
    r.clock.advance(100ms);
    EXPECT_EQ(log("m.exe", "35.217.1.1", kNative), 1u);  // 10 s after the first
    // Counted from the write at 10 s, 9999 ms is still 9 whole seconds; the extra millisecond
    // below completes the tenth.
    r.clock.advance(9999ms);
    EXPECT_EQ(log("m.exe", "35.217.1.1", kNative), 0u);  // the window restarted at the last write
    r.clock.advance(1ms);
    EXPECT_EQ(log("m.exe", "35.217.1.1", kNative), 1u);
}

TEST(GamePolicyLine, TableDropsOnlyExpiredKeysOncePastItsLimit) {
    Recorder r;
    const auto cfg = make_config({}, false);
    const auto log_port = [&](std::uint16_t port) { r.log.log_game_policy(cfg, "a.exe", v4("8.8.8.8"), port, kDrop); };

    // Past the limit with every key still live: nothing is dropped and they keep throttling.
    for (std::uint16_t p = 1; p <= GamePolicyLog::kPruneThreshold + 1; ++p) log_port(p);
    EXPECT_EQ(r.take().size(), GamePolicyLog::kPruneThreshold + 1);
    // The 4097th insert goes past the limit and starts a pass, but the clock has not moved, so no
    // key has expired and all stay. The next pass is then due above 8194 keys.
    EXPECT_EQ(r.log.throttle_entries(), GamePolicyLog::kPruneThreshold + 1);
    // The oldest key is the one a wrong eviction would most likely lose; if it were gone, this
    // call would write a line.
    log_port(1);
    EXPECT_TRUE(r.take().empty());

    // Under a steady stream of new keys the table stays near the number of live keys.
    std::size_t most = 0;
    // Adds 1000 new keys per fake second for 60 s. Ports run from 5000 to 64999, so the cast does
    // not wrap, no port repeats, and none meets the ports 1 to 4097 used above.
    for (std::uint32_t i = 0; i < 60000; ++i) {
        if (i % 1000 == 0) r.clock.advance(1s);
        log_port(static_cast<std::uint16_t>(i + 5000));
        most = std::max(most, r.log.throttle_entries());
    }
    r.take();
    // A pass in this loop leaves at most 10000 keys, those stored in the last ten one-second
    // steps, so the next limit is at most 20000, well inside the bound of 44000. Without pruning
    // the table would end at 64097 keys and fail.
    EXPECT_LE(most, 4 * 11000u);  // about 11 s of keys are live at any moment
}

TEST(GamePolicyLine, ExpiredKeysGoWhenTheTablePassesItsLimit) {
    Recorder r;
    const auto cfg = make_config({}, false);
    // Fills the table to exactly 4096 keys. The limit test is a strict greater-than, so no pass
    // runs yet.
    for (std::uint16_t p = 1; p <= GamePolicyLog::kPruneThreshold; ++p) {
        r.log.log_game_policy(cfg, "a.exe", v4("8.8.8.8"), p, kDrop);
    }
    // An age of exactly 10 s already counts as expired. The next new key makes 4097 entries and
    // starts the pass, which removes the 4096 old ones and keeps the new one, whose stored time is
    // now.
    r.clock.advance(10s);
    r.log.log_game_policy(cfg, "a.exe", v4("8.8.8.8"), 60000, kDrop);
    EXPECT_EQ(r.log.throttle_entries(), 1u);
}

// ---- Refusals ----

TEST(GameRefusals, LegacyAssociateCountsOnlyMarathonRealtimeTargets) {
    struct Case {
        const char* label;
        config::ResolvedClientConfig cfg;
        TargetAddr target;
        std::uint16_t port;
        std::string line;
        // The refusal count expected after the single call: 1 for a Marathon realtime target, 0
        // when only the drop line is written.
        std::uint64_t counted;
    };
    const std::string playrush_35_217 =
        "Playrush UDP unavailable for 35.217.1.2:50003; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping "
        "(Marathon realtime UDP must not use legacy UDP_ASSOCIATE)\n";
    // The cases "realtime off" and "no marathon name" reuse the address and port of the first
    // case, so the configuration alone moves them from the counted line to the plain drop line.
    const Case cases[] = {
        {"marathon realtime", make_config({"marathon.exe"}, true), v4("35.217.1.2"), 50003, playrush_35_217, 1},
        {"marathon qos host", make_config({"marathoneac.exe"}, true), dom("qosping-1.x.cloudapp.azure.com"), 30000,
         "Playrush UDP unavailable for qosping-1.x.cloudapp.azure.com:30000; legacy UDP_ASSOCIATE fallback is "
         "forbidden to avoid high ping (Marathon realtime UDP must not use legacy UDP_ASSOCIATE)\n",
         1},
        {"steam game target", make_config({"marathon.exe"}, true), v4("155.133.1.1"), 27015,
         "tun-udp: drop game UDP target 155.133.1.1:27015; legacy UDP_ASSOCIATE is disabled for game traffic\n", 0},
        {"realtime off", make_config({"marathon.exe"}, false), v4("35.217.1.2"), 50003,
         "tun-udp: drop game UDP target 35.217.1.2:50003; legacy UDP_ASSOCIATE is disabled for game traffic\n", 0},
        {"no marathon name", make_config({"game.exe"}, true), v4("35.217.1.2"), 50003,
         "tun-udp: drop game UDP target 35.217.1.2:50003; legacy UDP_ASSOCIATE is disabled for game traffic\n", 0},
        {"ipv6", make_config({"marathon.exe"}, true), v6("::1"), 50003,
         "tun-udp: drop game UDP target [::1]:50003; legacy UDP_ASSOCIATE is disabled for game traffic\n", 0},
    };
    for (const Case& c : cases) {
        // A fresh Recorder for each case starts the count at zero, so the expected values do not
        // add up across the table.
        Recorder r;
        r.log.log_legacy_udp_associate_refused(c.cfg, c.target, c.port);
        EXPECT_EQ(r.take(), std::vector<std::string>{c.line}) << c.label;
        EXPECT_EQ(r.log.playrush_refusal_count(), c.counted) << c.label;
    }
}

TEST(GameRefusals, PlayrushUnavailableCountsEveryCallAndIsNotThrottled) {
    Recorder r;
    EXPECT_EQ(r.log.playrush_refusal_count(), 0u);
    r.log.log_playrush_udp_unavailable(dom("Qos.Example."), 3075, unavailable::kNativeUdpDisabled);
    // Repeats the previous call with the clock unmoved. A throttled line would vanish here; this
    // one must be written and counted again.
    r.log.log_playrush_udp_unavailable(dom("Qos.Example."), 3075, unavailable::kNativeUdpDisabled);
    // The temporary reason string lives until the call returns, which is enough because the line
    // is formatted and written within the call.
    r.log.log_playrush_udp_unavailable(v4("35.217.0.1"), 50001, unavailable::side_channel_unavailable("early eof"));
    EXPECT_EQ(r.log.playrush_refusal_count(), 3u);
    const std::string disabled =
        "Playrush UDP unavailable for Qos.Example.:3075; legacy UDP_ASSOCIATE fallback is forbidden to avoid high "
        "ping (native UDP is disabled for Playrush)\n";
    EXPECT_EQ(r.take(), (std::vector<std::string>{
                            disabled,
                            disabled,
                            "Playrush UDP unavailable for 35.217.0.1:50001; legacy UDP_ASSOCIATE fallback is forbidden "
                            "to avoid high ping (native UDP side-channel unavailable: early eof)\n",
                        }));
    // game_policy lines never touch the count.
    r.log.log_game_policy(make_config({}, true), std::nullopt, v4("35.217.0.1"), 50001, kDrop);
    // The decision just logged was a Drop, so this shows that only the refusal path adds to the
    // count, not the action in a game_policy line.
    EXPECT_EQ(r.log.playrush_refusal_count(), 3u);
}

// ---- Concurrency ----

TEST(GameConcurrency, OneLinePerWindowAndEveryRefusalCounted) {
    Recorder r;
    const auto cfg = make_config({"marathon.exe"}, true);
    // Being constexpr lets the braced conversions to unsigned types below compile; a product of
    // non-constant ints would be a narrowing error.
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // All threads compete for this one key while the fake clock stands still, so
                // exactly one of the 4000 calls may win the window.
                r.log.log_game_policy(cfg, "marathon.exe", v4("35.217.1.1"), 50001, kNative);
                // Each thread owns a block of 500 ports, so no key repeats: thread 2 in round 7
                // uses 1007, and the whole range is 0 to 3999. With the shared key the table holds
                // 4001 entries, below the pruning limit.
                r.log.log_game_policy(cfg, "marathon.exe", v4("8.8.8.8"), static_cast<std::uint16_t>(t * kRounds + i),
                                      kDrop);
                r.log.log_legacy_udp_associate_refused(cfg, v4("35.217.1.1"), 50002);
            }
        });
    }
    // Every thread must finish before take(), or lines still being written would be missing from
    // the counts.
    for (auto& th : threads) th.join();
    const auto lines = r.take();
    std::size_t shared_key = 0, distinct = 0, refusals = 0;
    for (const auto& line : lines) {
        // Tested first because the shared line also starts with game_policy and would otherwise be
        // counted as distinct.
        if (line.find("target=35.217.1.1:50001") != std::string::npos) ++shared_key;
        else if (line.starts_with("game_policy")) ++distinct;
        else if (line.starts_with("Playrush UDP unavailable for 35.217.1.1:50002")) ++refusals;
    }
    EXPECT_EQ(shared_key, 1u);
    EXPECT_EQ(distinct, std::size_t{kThreads * kRounds});
    EXPECT_EQ(refusals, std::size_t{kThreads * kRounds});
    EXPECT_EQ(r.log.playrush_refusal_count(), std::uint64_t{kThreads * kRounds});
    // The total of 8001 is one shared line, 4000 distinct ones and 4000 refusals. It also catches
    // a stray or damaged line that matched none of the three patterns.
    EXPECT_EQ(lines.size(), 1u + 2u * kThreads * kRounds);
}

// ---- Target text ----

TEST(FmtTarget, EachAddressForm) {
    struct Case {
        TargetAddr target;
        std::uint16_t port;
        const char* text;
    };
    // Brackets keep the colons of an IPv6 address apart from the one before the port. Of two
    // equally long zero runs the first is shortened, a mapped IPv4 address keeps its dotted tail,
    // and an empty domain leaves just the colon and port.
    const Case cases[] = {
        {v6("::1"), 443, "[::1]:443"},
        {v6("2001:db8:0:0:1:0:0:1"), 0, "[2001:db8::1:0:0:1]:0"},
        {v6("::ffff:10.0.0.1"), 53, "[::ffff:10.0.0.1]:53"},
        {v4("10.0.0.1"), 53, "10.0.0.1:53"},
        {v4("0.0.0.0"), 65535, "0.0.0.0:65535"},
        {dom("A.B."), 80, "A.B.:80"},
        {dom(""), 1, ":1"},
    };
    // This text is also part of the throttle key, so two targets that print alike would share one
    // window.
    for (const Case& c : cases) EXPECT_EQ(base::fmt_target(c.target, c.port), c.text);
}

}  // namespace
}  // namespace client::game
