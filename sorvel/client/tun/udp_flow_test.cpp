// The flow task's path choice: for each configuration, target, first payload and route
// decision, which path starts (and with what), which lines are written and how many
// Playrush refusals are counted. The paths are recording starters; the process lookup
// answers only for the wildcard socket on the application's port, as an application's
// UDP socket bound to 0.0.0.0 does.

#include "sorvel/client/tun/udp_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "diag/log.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using base::TargetAddr;
using Bytes = std::vector<std::uint8_t>;

// Both application addresses below share this port, because the recording lookup matches by whole
// address and the wildcard must carry the port of the flow's source.
constexpr std::uint16_t kAppPort = 50000;
const SocketAddr kApp{Ipv4Addr{{10, 7, 0, 2}}, kAppPort};
const SocketAddr kAppWildcard{Ipv4Addr{}, kAppPort};

// Takes IPv4 and IPv6 literals alike. The parse result is dereferenced without a check, so ip must
// be a well-formed address literal, never a host name.
SocketAddr at(const char* ip, std::uint16_t port) { return {*base::parse_ip(ip), port}; }

// Four bytes that stand for no particular protocol: cases using them turn on the address, port,
// application and route alone. The size shows up as payload=4 in the expected paths.
const Bytes kPlain{1, 2, 3, 4};
const Bytes kQuic{0xC3, 0, 0, 0, 1, 8};
// A complete 20-byte STUN header with no attributes after it, which is why the STUN case expects
// payload=20.
const Bytes kStun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Four 0xFF bytes and seven letters, so the handshake case expects payload=11.
const Bytes kSourceQuery{0xFF, 0xFF, 0xFF, 0xFF, 'T', 'S', 'o', 'u', 'r', 'c', 'e'};

// Answers for the application's wildcard socket only; records every question.
class RecordingLookup final : public platform::ProcessLookup {
public:
    // No value means that no process owns the socket. An empty string means that an owner is found
    // but has no name, which the flow must report as app=none all the same.
    explicit RecordingLookup(std::optional<std::string> app) : app_(std::move(app)) {}
    std::optional<platform::ProcessOwner> lookup(platform::SocketProtocol protocol,
                                                 const SocketAddr& addr) override {
        // The flow task asks from a runtime thread while the test reads the list from its own, so
        // both go through the mutex.
        std::lock_guard lk(mu_);
        asked_.push_back(fmt::format("{}{}", protocol == platform::SocketProtocol::Udp ? "udp " : "tcp ",
                                     addr.to_string()));
        if (app_ && addr == kAppWildcard) return platform::ProcessOwner{*app_, 4242};
        return std::nullopt;
    }
    std::vector<std::string> asked() {
        std::lock_guard lk(mu_);
        return asked_;
    }

private:
    std::optional<std::string> app_;
    std::mutex mu_;
    std::vector<std::string> asked_;
};

// The fake addresses: the pool hands out 198.18.0.2 and .3 in this order; 198.19.200.1
// it never handed out (as after an eviction).
const SocketAddr kUnknownFake = at("198.19.200.1", 9000);
// This address and the next hold only while FlowRun's constructor allocates game.example first and
// printer.local second from a fresh pool; the constructor checks both.
const SocketAddr kGameFake = at("198.18.0.2", 9000);
const SocketAddr kLocalFake = at("198.18.0.3", 9000);

// The rule set is compiled against these ids. They must match the upstreams FlowRun configures,
// since a decision such as "proxy:v6" names one of them.
const std::vector<std::string> kUpstreamIds{"x", "v6"};

// The switches a case may turn on, copied one by one into the configuration by FlowRun. Everything
// starts off, so a case names only what it depends on.
struct Flags {
    bool block_udp_443_quic = false;
    bool native = false;
    bool native_realtime = false;
    bool over_tunnel = false;
    std::vector<std::string> playrush;
};

// One row of the tables below. Rows are filled by position, so a new field belongs at the end with
// a default, or the existing rows shift. A row ending in "0, false, true" sets refusals,
// path_fails and dropped_early.
struct Case {
    std::string name;
    Flags flags;
    std::optional<std::string> app;  // the owner of the application's socket
    bool game_source = false;
    SocketAddr dst;
    Bytes payload;
    std::string decision;  // the rule set's default action: "direct", "block" or "proxy:<upstream>"
    std::string path;      // what was started, as the recording starters describe it; empty: nothing
    std::vector<std::string> lines;  // each is part of one written line, in this order
    std::uint64_t refusals = 0;
    bool path_fails = false;  // the started path returns an error
    bool dropped_early = false;  // dropped before the owner lookup
};

// One flow per case, each with fresh writers, configuration, rules and pools.
class FlowRun {
public:
    // Keeps a reference to the case, which must therefore outlive the run. The configuration is
    // finished before the pools are built from it, and the fake addresses are handed out before
    // any flow can look them up.
    explicit FlowRun(const Case& c) : case_(c) {
        auto cfg = std::make_shared<config::ResolvedClientConfig>();
        config::UpstreamConfig x;
        x.id = "x";
        x.server = "up.example:443";
        x.uuid = "6b1c2f40-1122-4388-9abc-def001234567";
        x.pinned_addrs = {at("203.0.113.50", 443), at("2001:db8::50", 443)};
        // A copy of x with its addresses replaced by a single IPv6 one. This gives the native path
        // an upstream it cannot use, while an association through it still starts.
        config::UpstreamConfig v6 = x;
        v6.id = "v6";
        v6.pinned_addrs = {at("2001:db8::51", 443)};
        cfg->upstreams = {x, v6};
        // A "direct" decision names no upstream, yet some of those flows are expected on the
        // native or association path; their expected text names x.
        cfg->default_upstream = "x";
        cfg->block_udp_443_quic = c.flags.block_udp_443_quic;
        cfg->native_udp_enabled = c.flags.native;
        cfg->native_udp_game_realtime_enabled = c.flags.native_realtime;
        cfg->game_realtime_udp_over_tunnel = c.flags.over_tunnel;
        for (const auto& name : c.flags.playrush) cfg->playrush_process_names.insert(name);
        config_ = cfg;

        config::RoutingConfig rc;
        // Splits the decision at the colon: "proxy:v6" gives kind "proxy" and upstream "v6".
        // Without a colon the position is npos, so substr takes the whole text, as in "direct",
        // and the upstream stays unset.
        const auto colon = c.decision.find(':');
        rc.default_action.kind = c.decision.substr(0, colon);
        if (colon != std::string::npos) rc.default_action.upstream = c.decision.substr(colon + 1);
        rules_ = std::make_shared<::routing::RuleSet>(
            ::routing::RuleSet::compile(rc, kUpstreamIds, {}, std::nullopt).value());

        // The pools keep company with pointers to clock_ and quiet_. Both members are declared
        // before pools_, so they are destroyed after it. The separate quiet writer keeps the
        // pools' lines out of the count of the flow's own lines.
        pools::PoolEnv penv;
        penv.clock = &clock_;
        penv.diag = &quiet_;
        penv.err = [](std::string_view) {};
        pools_ = pools::UpstreamPools::build(config_, std::move(penv));

        // The order of these two calls fixes which name each fake address stands for. Port 9000 is
        // added only so that the result can be compared with the whole socket address.
        EXPECT_EQ(SocketAddr(fake_ips_->allocate("game.example"), 9000), kGameFake);
        EXPECT_EQ(SocketAddr(fake_ips_->allocate("printer.local"), 9000), kLocalFake);
        lookup_ = std::make_shared<RecordingLookup>(c.app);
    }

    // The flow's first datagram to the case's destination, from `source`.
    // Without `send` the queue closes before a first datagram.
    void run(rt::Runtime& rt, SocketAddr source = kApp, bool send = true) {
        // The capacity does not matter here, since at most one datagram is sent before the queue
        // closes.
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        tun_win::TunUdpDatagram d;
        d.payload = case_.payload;
        d.destination = case_.dst;
        d.source = source;
        // The sender is destroyed right after this block, whether or not it sent. The task
        // therefore sees either one datagram and then the end of the queue, or the end at once,
        // and cannot wait for more.
        if (send) {
            ASSERT_EQ(tx.try_send(std::move(d)), rt::SendResult::Ok);
        }
        { auto closing = std::move(tx); }

        // The gateway, the reply sender and the activity record keep their defaults: the recording
        // paths send no replies, and no other flow competes by activity in these runs.
        UdpFlowInputs in;
        in.lookup = lookup_;
        in.queue = std::move(rx);
        in.config = config_;
        in.pools = pools_;
        in.routing = rules_;
        in.fake_ips = fake_ips_;
        in.game_source = case_.game_source;

        UdpFlowEnv env;
        // The policy writer also counts the refusals, so its count after the run belongs to this
        // single flow.
        env.policy = &policy_;
        env.diag = &diag_;
        // With default_err set, the environment's own default sink is left in place, and the
        // flow's lines reach the real standard error instead of lines_.
        if (!default_err) env.err = [this](std::string_view line) { record(line); };
        // Records what it was given and returns at once without touching the queue. The start is
        // noted before a failure is returned, so a case with path_fails still expects its path.
        env.paths.direct = [this](DirectUdpFirstDatagram first, std::optional<std::string> app,
                                  rt::Receiver<tun_win::TunUdpDatagram>) -> rt::Task<std::expected<void, std::string>> {
            started(fmt::format("direct app={} target={}:{} from={} orig_dst={} payload={}", app.value_or("none"),
                                first.target.debug(), first.port, first.app_addr.to_string(),
                                first.orig_dst.to_string(), first.payload.size()));
            if (case_.path_fails) co_return std::unexpected(std::string("no route"));
            co_return std::expected<void, std::string>{};
        };
        // The description includes whether a cipher was supplied, not its value, because the path
        // needs one to be set up before it starts.
        env.paths.native = [this](NativeRelayParams p) -> rt::Task<std::expected<void, base::BoxError>> {
            started(fmt::format("native {} via {} app={} target={}:{} game_source={} payload={} cipher={}",
                                p.upstream_id, p.upstream_addr.to_string(), p.app.value_or("none"),
                                p.target.debug(), p.port, p.flow.game_source, p.first.payload.size(),
                                p.cipher != nullptr));
            // The native path reports a boxed error rather than a string; its text must still come
            // out in the flow's line as "socket gone".
            if (case_.path_fails) co_return std::unexpected(base::BoxError(base::TextError{"socket gone"}));
            co_return std::expected<void, base::BoxError>{};
        };
        // As the program wires it: a dedicated association's connection gets the flow's place.
        env.sockets = DescriptorBudget::create(8);
        // This path returns no result, so path_fails has no effect on it. The idle time is printed
        // in seconds, which lets the cases tell 180 for an ordinary association from 240 for one
        // that carries realtime traffic over the tunnel.
        env.paths.assoc = [this](UdpAssocParams p) -> rt::Task<void> {
            // The place must be present exactly when the association is dedicated. A shared
            // association with a place would use up the budget, and a dedicated one without a
            // place would escape it.
            EXPECT_EQ(static_cast<bool>(p.connection_place), p.dedicated);
            started(fmt::format("assoc {} {}{} idle={}s target={}:{} orig_dst={} from={} payload={}", p.upstream_id,
                                p.dedicated ? "dedicated" : "shared", p.realtime_over_tunnel ? " over-tunnel" : "",
                                std::chrono::duration_cast<std::chrono::seconds>(p.idle_timeout).count(),
                                p.target.debug(), p.port, p.orig_dst.to_string(), p.app_addr.to_string(),
                                p.first_payload.size()));
            co_return;
        };
        // Hands back the pinned addresses in their configured order, so that no case depends on a
        // name lookup or the network.
        env.paths.resolve_upstream = [](const config::UpstreamConfig& u, const pools::UpstreamPools&)
            -> rt::Task<std::expected<std::vector<SocketAddr>, base::TextError>> {
            co_return u.pinned_addrs;
        };
        // Blocks until the flow task has finished, so a test can read the paths, lines and
        // questions straight afterwards without polling.
        rt.block_on(udp_flow_task(std::move(in), std::move(env)));
    }

    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // The flow's own lines go to the real standard error.
    bool default_err = false;
    std::vector<std::string> paths() {
        std::lock_guard lk(mu_);
        return paths_;
    }
    std::uint64_t refusals() const { return policy_.playrush_refusal_count(); }
    std::vector<std::string> asked() { return lookup_->asked(); }

private:
    // The flow's error sink, the policy log and diag_ all end here. One shared list keeps the
    // order between the writers, which cases need when they expect a game_policy line followed by
    // a "Playrush UDP unavailable" line.
    void record(std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
    }
    // Adds to the list instead of overwriting, so a flow that started two paths would show both
    // and fail its case.
    void started(std::string what) {
        std::lock_guard lk(mu_);
        paths_.push_back(std::move(what));
    }

    // A reference, not a copy: a FlowRun must not be given a temporary case.
    const Case& case_;
    base::FakeClock clock_;
    base::FakeEnv env_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<std::string> paths_;
    // The callbacks of this log and of diag_ write to lines_ under mu_, so both of those are
    // declared above and outlive them.
    game::GamePolicyLog policy_{clock_, [this](std::string_view line) { record(line); }};
    diag::Diag diag_{env_, clock_, [this](std::string_view line) { record(line); }};
    diag::Diag quiet_{env_, clock_, [](std::string_view) {}};
    std::shared_ptr<const config::ResolvedClientConfig> config_;
    std::shared_ptr<const ::routing::RuleSet> rules_;
    std::shared_ptr<pools::UpstreamPools> pools_;
    std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>(16, 30);
    std::shared_ptr<RecordingLookup> lookup_;
};


// The owner lookup asks for the exact source, then the wildcard sockets on its port.
const std::string kLookedUp = "udp 10.7.0.2:50000|udp 0.0.0.0:50000";
// Without an owner the task goes on to the IPv6 wildcard. This list is expected when a case has no
// app at all; an app that is present but empty counts as found and stops at kLookedUp.
const std::string kLookedUpInVain = kLookedUp + "|udp [::]:50000";

// Puts "|" between entries and gives an empty string for an empty list. Whole lists can then be
// compared in one check, and "nothing started" is simply "".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
}

// Each row runs alone in a fresh FlowRun, so counts and lines never carry over from one row to the
// next. The rows follow the order of the decision: early drops, then block, direct and tunnel.
TEST(UdpFlowTask, ChoosesOnePathPerFlowWithItsLinesAndRefusals) {
    const Flags none{};
    // Names the game but leaves native UDP off, so a flow of this process has neither the native
    // path nor the over-tunnel one and must be refused.
    const Flags marathon{.playrush = {"marathon.exe"}};
    // The same game with both native switches on. Comparing its rows with those of the plain
    // marathon flags shows that the switches, not the process name, open the native path.
    const Flags marathon_rt{.native = true, .native_realtime = true, .playrush = {"marathon.exe"}};
    const Flags game_app{.playrush = {"game.exe"}};
    const Flags native_rt{.native = true, .native_realtime = true};
    const Flags over{.over_tunnel = true};
    const std::vector<Case> cases = {
        // First-datagram drops, before any lookup.
        {"multicast", none, {}, false, at("239.255.255.250", 9000), kPlain, "proxy:x", "",
         {"tun-udp: drop local discovery/broadcast packet to 239.255.255.250:9000"}, 0, false, true},
        {"adapter subnet broadcast", none, {}, false, at("10.7.0.255", 9000), kPlain, "proxy:x", "",
         {"tun-udp: drop local discovery/broadcast packet to 10.7.0.255:9000"}, 0, false, true},
        {"discovery port", none, {}, false, at("203.0.113.7", 5353), kPlain, "proxy:x", "",
         {"tun-udp: drop local discovery/broadcast packet to 203.0.113.7:5353"}, 0, false, true},
        {"fake IP the pool does not know", none, {}, false, kUnknownFake, kPlain, "proxy:x", "", {}, 0, false, true},
        {"loopback", none, {}, false, at("127.0.0.1", 9000), kPlain, "proxy:x", "", {}, 0, false, true},
        {"QUIC to 443 in stable mode", {.block_udp_443_quic = true}, {}, false, at("203.0.113.5", 443), kQuic,
         "proxy:x", "", {"tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS"}, 0, false,
         true},
        // STUN to 443 is voice, not QUIC: it takes a dedicated association.
        {"STUN to 443 in stable mode", {.block_udp_443_quic = true}, {}, false, at("203.0.113.5", 443), kStun,
         "proxy:x", "assoc x dedicated idle=180s target=Ipv4(203.0.113.5):443 orig_dst=203.0.113.5:443 "
                  "from=10.7.0.2:50000 payload=20",
         {"tun-udp: realtime target Ipv4(203.0.113.5):443 is using TAVO UDP_ASSOCIATE (reliable tunnel)"}},
        {"profiled flow, native and over-tunnel off", marathon, "marathon.exe", false, at("35.217.1.1", 50001),
         kPlain, "proxy:x", "",
         {"game_policy app=marathon.exe target=35.217.1.1:50001 decision=DROP reason=native_udp_disabled",
          "Playrush UDP unavailable for 35.217.1.1:50001; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
          "high ping (native UDP is unavailable)"},
         1},
        // Block.
        {"block, profiled", marathon_rt, "marathon.exe", false, at("35.217.1.1", 50001), kPlain, "block", "",
         {"game_policy app=marathon.exe target=35.217.1.1:50001 decision=DROP reason=route_block"}},
        {"block, not profiled", none, {}, false, at("203.0.113.5", 9000), kPlain, "block", "", {}},
        // Direct.
        {"direct to a private address", none, "app.exe", false, at("192.168.1.10", 53), kPlain, "direct",
         "direct app=app.exe target=Ipv4(192.168.1.10):53 from=10.7.0.2:50000 orig_dst=192.168.1.10:53 payload=4",
         {}},
        // The process ended during the lookup: no name, as for no owner at all.
        {"direct, empty owner name", none, std::string(), false, at("192.168.1.10", 53), kPlain, "direct",
         "direct app=none target=Ipv4(192.168.1.10):53 from=10.7.0.2:50000 orig_dst=192.168.1.10:53 payload=4",
         {}},
        {"direct to a private address fails", none, {}, false, at("192.168.1.10", 53), kPlain, "direct",
         "direct app=none target=Ipv4(192.168.1.10):53 from=10.7.0.2:50000 orig_dst=192.168.1.10:53 payload=4",
         {"tun-udp: direct UDP egress failed for Ipv4(192.168.1.10):53: no route"}, 0, true},
        // Over the tunnel on purpose, but a private address goes direct all the same.
        {"direct, private, realtime over tunnel", over, {}, true, at("192.168.1.20", 9000), kPlain, "direct",
         "direct app=none target=Ipv4(192.168.1.20):9000 from=10.7.0.2:50000 orig_dst=192.168.1.20:9000 "
         "payload=4",
         {}},
        {"direct, public, realtime over tunnel", over, {}, true, at("203.0.113.9", 9000), kPlain, "direct",
         "assoc x dedicated over-tunnel idle=240s target=Ipv4(203.0.113.9):9000 orig_dst=203.0.113.9:9000 "
         "from=10.7.0.2:50000 payload=4",
         {"tun-udp: realtime target Ipv4(203.0.113.9):9000 is using TAVO UDP_ASSOCIATE (reliable tunnel)"}},
        {"direct, game source with native realtime", native_rt, {}, true, at("203.0.113.9", 9000), kPlain,
         "direct",
         "native x via 203.0.113.50:443 app=none target=Ipv4(203.0.113.9):9000 game_source=true payload=4 "
         "cipher=true",
         {}},
        {"direct, Discord with native", {.native = true}, "discord.exe", false, at("203.0.113.9", 50010), kPlain,
         "direct",
         "native x via 203.0.113.50:443 app=discord.exe target=Ipv4(203.0.113.9):50010 game_source=false "
         "payload=4 cipher=true",
         {}},
        {"direct, game source without native realtime", {.native = true}, {}, true, at("203.0.113.9", 9000),
         kPlain, "direct",
         "direct app=none target=Ipv4(203.0.113.9):9000 from=10.7.0.2:50000 orig_dst=203.0.113.9:9000 payload=4",
         {}},
        {"direct, Steam game server", none, {}, false, at("155.133.1.1", 27015), kPlain, "direct",
         "direct app=none target=Ipv4(155.133.1.1):27015 from=10.7.0.2:50000 orig_dst=155.133.1.1:27015 "
         "payload=4",
         {}},
        {"direct, game handshake", none, {}, false, at("203.0.113.5", 9000), kSourceQuery, "direct",
         "direct app=none target=Ipv4(203.0.113.5):9000 from=10.7.0.2:50000 orig_dst=203.0.113.5:9000 payload=11",
         {}},
        {"direct, realtime, not allowed", game_app, "game.exe", false, kLocalFake, kPlain, "direct", "",
         {"game_policy app=game.exe target=printer.local:9000 decision=DROP reason=direct_egress_unavailable",
          "(direct egress unavailable)"},
         1},
        {"direct, public web port", none, "browser.exe", false, at("203.0.113.5", 80), kPlain, "direct", "",
         {"tun-udp: direct UDP requested for target 203.0.113.5:80; dropped because direct UDP egress is not "
          "implemented"}},
        // Tunnel.
        {"tunnel to a private address", none, {}, false, at("10.0.0.5", 9000), kPlain, "proxy:x", "",
         {"tun-udp: direct UDP requested for private/local target 10.0.0.5:9000; dropped because direct UDP "
          "egress is not implemented"}},
        {"tunnel, Steam game server, no game configured", none, {}, false, at("155.133.1.1", 27015), kPlain,
         "proxy:x",
         "direct app=none target=Ipv4(155.133.1.1):27015 from=10.7.0.2:50000 orig_dst=155.133.1.1:27015 "
         "payload=4",
         {"tun-udp: direct game UDP egress failed for Ipv4(155.133.1.1):27015: no route"}, 0, true},
        {"tunnel, Steam game server, a game configured", game_app, {}, false, at("155.133.1.1", 27015), kPlain,
         "proxy:x", "",
         {"Playrush UDP unavailable for 155.133.1.1:27015; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
          "high ping (native UDP is disabled for Playrush)"},
         1},
        {"tunnel, plain", none, {}, false, at("203.0.113.5", 9000), kPlain, "proxy:x",
         "assoc x shared idle=180s target=Ipv4(203.0.113.5):9000 orig_dst=203.0.113.5:9000 from=10.7.0.2:50000 "
         "payload=4",
         {}},
        {"tunnel, a known fake IP goes by name", none, {}, false, kGameFake, kPlain, "proxy:v6",
         "assoc v6 shared idle=180s target=Domain(\"game.example\"):9000 orig_dst=198.18.0.2:9000 "
         "from=10.7.0.2:50000 payload=4",
         {}},
        {"tunnel, Discord with native off", none, "discord.exe", false, at("203.0.113.9", 50010), kPlain,
         "proxy:x",
         "assoc x dedicated idle=180s target=Ipv4(203.0.113.9):50010 orig_dst=203.0.113.9:50010 "
         "from=10.7.0.2:50000 payload=4",
         {"tun-udp: realtime target Ipv4(203.0.113.9):50010 is using TAVO UDP_ASSOCIATE (reliable tunnel)"}},
        {"tunnel, profiled, native", marathon_rt, "marathon.exe", false, at("35.217.1.1", 50001), kPlain,
         "proxy:x",
         "native x via 203.0.113.50:443 app=marathon.exe target=Ipv4(35.217.1.1):50001 game_source=false "
         "payload=4 cipher=true",
         {"game_policy app=marathon.exe target=35.217.1.1:50001 decision=NATIVE_UDP "
          "reason=marathon_profile_native_udp"}},
        {"tunnel, native to an upstream without IPv4", marathon_rt, "marathon.exe", false, at("35.217.1.1", 50001),
         kPlain, "proxy:v6", "",
         {"game_policy app=marathon.exe target=35.217.1.1:50001 decision=DROP reason=native_udp_unavailable",
          "(native UDP side-channel unavailable: native UDP: upstream has no IPv4 address)"},
         1},
        {"tunnel, native loop fails", native_rt, {}, true, at("203.0.113.9", 9000), kPlain, "proxy:x",
         "native x via 203.0.113.50:443 app=none target=Ipv4(203.0.113.9):9000 game_source=true payload=4 "
         "cipher=true",
         {"tun-udp: native UDP side-channel failed for Ipv4(203.0.113.9):9000: socket gone"}, 0, true},
        {"tunnel, realtime, native off", {.native_realtime = true}, {}, true, at("203.0.113.9", 9000), kPlain,
         "proxy:x", "",
         {"game_policy app=unknown target=203.0.113.9:9000 decision=DROP reason=native_udp_disabled",
          "(native UDP is unavailable)"},
         1},
        // Over the tunnel on purpose: the relay is told, so it does not refuse the
        // Marathon realtime target either.
        {"tunnel, Marathon realtime over tunnel", {.native = true, .native_realtime = true, .over_tunnel = true,
                                                   .playrush = {"marathon.exe"}},
         "marathon.exe", false, at("35.217.1.1", 50001), kPlain, "proxy:x",
         "assoc x dedicated over-tunnel idle=240s target=Ipv4(35.217.1.1):50001 orig_dst=35.217.1.1:50001 "
         "from=10.7.0.2:50000 payload=4",
         {"tun-udp: realtime target Ipv4(35.217.1.1):50001 is using TAVO UDP_ASSOCIATE (reliable tunnel)"}},
    };

    // One runtime serves every row; this works because run returns only after that row's flow has
    // ended.
    rt::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRun run(c);
        run.run(rt);
        // Compares the full list of starts, so a missing path, a second path or a wrong argument
        // fails alike.
        EXPECT_EQ(joined(run.paths()), c.path);
        const auto lines = run.lines();
        // A difference in count does not stop the row, so the loop below goes only as far as the
        // shorter list and never reads past the end of either one.
        EXPECT_EQ(lines.size(), c.lines.size()) << joined(lines);
        for (std::size_t i = 0; i < std::min(lines.size(), c.lines.size()); ++i) {
            EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
        }
        // The expected texts are only parts of lines and could not show a missing line end, hence
        // this separate check on every written line.
        for (const auto& line : lines) EXPECT_TRUE(line.ends_with('\n')) << "one whole line: " << line;
        // A drop is not always a refusal: the profiled flow stopped by a block rule writes its
        // DROP line but expects a count of 0.
        EXPECT_EQ(run.refusals(), c.refusals);
        // One owner lookup for every flow whose first datagram got past the early drops.
        EXPECT_EQ(joined(run.asked()), c.dropped_early ? "" : c.app ? kLookedUp : kLookedUpInVain);
    }
}

// Through the default sink, one flow's line after another's: each is whole, with its line end.
TEST(UdpFlowTask, LinesThroughTheDefaultSinkEndWithALineEnd) {
    const Flags over{.over_tunnel = true};
    // Path and lines stay empty in these rows because nothing here reads them; the test checks
    // only what arrives on standard error.
    const std::vector<Case> cases = {
        {"broadcast", {}, {}, false, at("10.7.0.255", 9000), kPlain, "proxy:x", "", {}, 0, false, true},
        {"direct fails", {}, {}, false, at("192.168.1.10", 53), kPlain, "direct", "", {}, 0, true},
        {"native fails", {.native = true, .native_realtime = true}, {}, true, at("203.0.113.9", 9000), kPlain,
         "direct", "", {}, 0, true},
        {"realtime over the tunnel", over, {}, true, at("203.0.113.9", 9000), kPlain, "direct", "", {}},
    };
    rt::Runtime rt(1);
    ::testing::internal::CaptureStderr();
    // The flows run strictly one after another, so their lines have a fixed order and the captured
    // text can be compared as a whole.
    for (const auto& c : cases) {
        FlowRun run(c);
        // Must be set before run, which reads it while it builds the flow's environment.
        run.default_err = true;
        run.run(rt);
    }
    // Lines reach standard error through the writer thread.
    EXPECT_TRUE(diag::flush_lines(std::chrono::seconds(30)));
    // Ends the capture, so it has to come after the flush; a line still waiting in the writer
    // thread would be missing from the text.
    const std::string written = ::testing::internal::GetCapturedStderr();
    // An exact comparison: a lost line end, a doubled one or two lines run together would all
    // fail, which a search for parts would not notice.
    EXPECT_EQ(written,
              "tun-udp: drop local discovery/broadcast packet to 10.7.0.255:9000\n"
              "tun-udp: direct UDP egress failed for Ipv4(192.168.1.10):53: no route\n"
              "tun-udp: native UDP side-channel failed for Ipv4(203.0.113.9):9000: socket gone\n"
              "tun-udp: realtime target Ipv4(203.0.113.9):9000 is using TAVO UDP_ASSOCIATE (reliable tunnel)\n");
}

TEST(UdpFlowTask, EndsWithoutALineOnAnIpv6SourceOrAnEmptyQueue) {
    // The application has an owner and the route is an ordinary tunnel, so with an IPv4 source and
    // a datagram this flow would start a path. The empty results below then come from the source
    // or the queue alone.
    const Case c{"plain", {}, "app.exe", false, at("203.0.113.5", 9000), kPlain, "proxy:x", "", {}};
    rt::Runtime rt(1);
    // Each round changes one thing: the first sends a datagram from fd00::2, the second keeps the
    // IPv4 source and sends nothing.
    for (const bool send : {true, false}) {
        SCOPED_TRACE(send ? "IPv6 source" : "no datagram");
        FlowRun run(c);
        run.run(rt, send ? at("fd00::2", kAppPort) : kApp, send);
        EXPECT_TRUE(run.paths().empty());
        EXPECT_TRUE(run.lines().empty());
        // The flow must end before the owner lookup, not merely before a path starts.
        EXPECT_TRUE(run.asked().empty());
    }
}

// Flows whose direct path runs until its queue ends, as the real one does, over a socket
// budget of a few places; a flow on a port in `hanging_` instead holds its place without
// looking at its queue until the test lets it go, as one held in a route install does.
class UdpFlowSockets : public ::testing::Test {
protected:
    // Every flow here is routed direct and gets no process lookup, so the socket budget alone
    // decides who runs. The budget is left to each test, which must set env_.sockets before its
    // first flow.
    UdpFlowSockets() {
        config::RoutingConfig rc;
        rc.default_action.kind = "direct";
        rules_ = std::make_shared<::routing::RuleSet>(::routing::RuleSet::compile(rc, {}, {}, std::nullopt).value());
        pools::PoolEnv penv;
        penv.err = [](std::string_view) {};
        pools_ = pools::UpstreamPools::build(cfg_, std::move(penv));
        env_.err = [](std::string_view) {};
        env_.diag = &diag_;
        env_.paths.direct = [this](DirectUdpFirstDatagram first, std::optional<std::string>,
                                   rt::Receiver<tun_win::TunUdpDatagram> queue)
            -> rt::Task<std::expected<void, std::string>> {
            // Each flow has its own source port, so the port serves as its name in the recorded
            // events.
            const auto port = first.app_addr.port;
            record(fmt::format("start {}", port));
            // Runtime threads read hanging_ without a lock, so a test has to fill it before
            // starting any flow and leave it alone afterwards.
            if (hanging_.contains(port)) {
                while (!let_go_.load()) co_await rt::sleep(5ms);
            } else {
                // Discards datagrams until recv yields nothing. That happens when the test drops
                // the sender, but also when the flow is asked to give up its place while the
                // sender is still held.
                while (co_await queue.recv()) {
                }
            }
            record(fmt::format("end {}", port));
            co_return std::expected<void, std::string>{};
        };
    }
    // The running paths use this object, so they must finish before it goes. The flag frees the
    // hanging ones, clearing flows_ drops the senders that keep the others reading, and the wait
    // lasts until every place is back. A test that set no budget has nothing to wait for.
    ~UdpFlowSockets() override {
        let_go_ = true;
        flows_.clear();
        eventually([&] { return !env_.sockets || env_.sockets->held() == 0; });
    }

    void record(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
    }
    bool seen(const std::string& e) {
        std::lock_guard lk(mu_);
        return std::ranges::find(events_, e) != events_.end();
    }
    bool seen_part(std::string_view part) {
        std::lock_guard lk(mu_);
        return std::ranges::any_of(events_, [&](const std::string& e) { return e.find(part) != e.npos; });
    }
    // Gives the first match, or the number of events if there is none. An event that never came
    // therefore sorts after all others and cannot pass as the earlier one in a comparison.
    std::ptrdiff_t index_of(const std::string& e) {
        std::lock_guard lk(mu_);
        return std::ranges::find(events_, e) - events_.begin();
    }
    // Polls every 5 ms and asks once more after the deadline, so a condition that came true during
    // the last sleep still counts.
    static bool eventually(auto&& pred, std::chrono::milliseconds within = 10s) {
        for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    // Assigning an empty sender to tx ends the flow's queue. The activity record is the one the
    // flow task was given, so a store here changes how recently active the flow appears.
    struct Flow {
        rt::Sender<tun_win::TunUdpDatagram> tx;  // held, as the dispatcher holds it
        std::shared_ptr<std::atomic<base::Nanos::rep>> activity;
    };
    // A flow from `port` whose first datagram was at `stamp`; the fixture holds it.
    Flow& start(std::uint16_t port, base::Nanos::rep stamp) {
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(8);
        tun_win::TunUdpDatagram d;
        d.source = SocketAddr{Ipv4Addr{{10, 7, 0, 2}}, port};
        // A private destination under a direct rule, which leads to the recording direct path.
        d.destination = at("192.168.1.9", 9000);
        d.payload = kPlain;
        EXPECT_EQ(tx.try_send(std::move(d)), rt::SendResult::Ok);
        UdpFlowInputs in;
        in.queue = std::move(rx);
        in.config = cfg_;
        in.pools = pools_;
        in.routing = rules_;
        in.fake_ips = fake_ips_;
        in.activity = std::make_shared<std::atomic<base::Nanos::rep>>(stamp);
        // The sender is stored before the task is spawned, so the queue stays open from the start.
        // Map entries do not move when others are added, so a returned Flow reference stays valid
        // over later starts; reusing a port would replace its entry and close the earlier queue.
        flows_[port] = Flow{std::move(tx), in.activity};
        // The environment is copied into each task, but the copies share one budget, which is what
        // makes the flows compete for places.
        rt::spawn(rt_.executor(), udp_flow_task(std::move(in), env_));
        return flows_[port];
    }

    std::shared_ptr<config::ResolvedClientConfig> cfg_ = std::make_shared<config::ResolvedClientConfig>();
    std::shared_ptr<::routing::RuleSet> rules_;
    std::shared_ptr<pools::UpstreamPools> pools_;
    std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>(16, 30);
    base::FakeClock clock_;
    base::FakeEnv denv_;
    diag::Diag diag_{denv_, clock_, [this](std::string_view line) { record(std::string(line)); }};
    UdpFlowEnv env_;
    std::set<std::uint16_t> hanging_;
    std::atomic<bool> let_go_{false};
    std::mutex mu_;
    std::vector<std::string> events_;
    std::map<std::uint16_t, Flow> flows_;
    // Declared last so that it is destroyed first, while the events, the flags and the diagnostics
    // that its tasks use still exist.
    rt::Runtime rt_{2};
};

// With every socket place taken, a new flow's path ends the path of the least recently
// active flow (by its last datagram, not its age) and starts once that one has ended and
// given its place back; the others go on.
TEST_F(UdpFlowSockets, ANewFlowAtTheShareEndsTheLeastRecentlyActiveFlowAndIsServed) {
    // Two places for three flows, so the third can start only after one of the others has ended.
    env_.sockets = DescriptorBudget::create(2);
    Flow& a = start(50001, 100);
    start(50002, 200);
    // Both places must really be taken before the third flow arrives, or it could start without
    // ending anyone.
    ASSERT_TRUE(eventually([&] { return seen("start 50001") && seen("start 50002"); }));
    a.activity->store(300);  // a datagram for the older flow: the other is now the idlest
    // The stamps are now 300 for port 50001 and 200 for port 50002. The older flow is the more
    // recently active one, so 50002 has to go; choosing by age would have ended 50001.
    Flow& c = start(50003, 400);
    ASSERT_TRUE(eventually([&] { return seen("start 50003"); }));
    EXPECT_TRUE(seen("end 50002"));
    // The order matters as much as the outcome: starting first and ending afterwards would have
    // held three places for a moment.
    EXPECT_LT(index_of("end 50002"), index_of("start 50003"));
    EXPECT_FALSE(seen("end 50001"));
    // The place of 50002 passed to 50003, so the budget is full again and not over its limit.
    EXPECT_EQ(env_.sockets->held(), 2u);

    // Every flow's place comes back as its path ends.
    a.tx = {};
    // The sender of 50002 is still held, but that flow has already ended, so closing these two
    // queues is enough to bring the count to zero.
    c.tx = {};
    EXPECT_TRUE(eventually([&] { return env_.sockets->held() == 0; }));
    EXPECT_TRUE(seen("end 50001"));
}

// Flows held up in a route install are the least recently active at the share and do
// not let go when asked: a stream of new flows beside them is served all the same, each
// well within its wait, by the idle flows letting go, and none is dropped.
TEST_F(UdpFlowSockets, FlowsThatDoNotLetGoHoldUpNoNewFlow) {
    env_.sockets = DescriptorBudget::create(4);
    // Set before the first start, because the paths read it without a lock. These two flows get
    // the lowest stamps, 100 and 150, so they are the first candidates to be ended and the ones
    // that ignore the request.
    hanging_ = {50001, 50002};
    start(50001, 100);
    start(50002, 150);
    start(50003, 200);
    start(50004, 250);
    ASSERT_TRUE(eventually([&] { return seen("start 50004"); }));
    // Starts above the 250 of the last early flow and grows by 10, so the new flows carry 310 to
    // 380 and each is the most recently active when it arrives.
    base::Nanos::rep stamp = 300;
    // Eight flows pass through the two places that the hanging flows leave over, so from the first
    // one on, each needs another flow to let go.
    for (std::uint16_t port = 50010; port < 50018; ++port) {
        SCOPED_TRACE(port);
        const auto t0 = std::chrono::steady_clock::now();
        start(port, stamp += 10);
        // Allows 3 s, longer than the wait for a place, so that a slow start is still seen here
        // and then judged by the tighter limit below.
        ASSERT_TRUE(eventually([&] { return seen(fmt::format("start {}", port)); }, 3s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the wait for a place is 2 s";
    }
    // Diagnostic lines go into the same list as the start and end events, so this searches for
    // part of a line instead of a whole event.
    EXPECT_FALSE(seen_part("no socket place came free")) << "no flow was dropped for want of a place";
    // Shows that the hanging flow really kept its place throughout, so the new flows were not
    // served by its ending.
    EXPECT_FALSE(seen("end 50001"));
    EXPECT_LE(env_.sockets->held(), 4u);
}

// The native path looks an unpinned upstream up as the pools' connects do: in TUN mode
// its address gets its route past the adapter before the side channel sends to it.
TEST(UdpFlowPaths, NativePathResolvesThroughThePoolsConnectHook) {
    auto cfg = std::make_shared<config::ResolvedClientConfig>();
    config::UpstreamConfig x;
    x.id = "x";
    // The address is given as a literal and no pinned_addrs are set, so the lookup path is taken
    // without needing a name server.
    x.server = "203.0.113.60:8443";
    cfg->upstreams = {x};
    cfg->default_upstream = "x";
    // Filled by the hook through a reference, so it is declared before the pools that keep the
    // hook.
    std::vector<std::string> routed;
    pools::PoolEnv penv;
    penv.err = [](std::string_view) {};
    // Stands in for the route installation by noting each host and changing nothing on the
    // machine.
    penv.connect.route_hosts = [&routed](std::vector<Ipv4Addr> hosts) -> rt::Task<void> {
        for (const auto& h : hosts) routed.push_back(h.to_string());
        co_return;
    };
    const auto pools = pools::UpstreamPools::build(cfg, std::move(penv));
    // The empty arguments suffice because the test calls only resolve_upstream and starts none of
    // the paths.
    const UdpFlowPaths paths = production_udp_flow_paths({}, {}, {});
    rt::Runtime rt(1);
    auto addrs = rt.block_on(paths.resolve_upstream(cfg->upstreams[0], *pools));
    ASSERT_TRUE(addrs.has_value()) << addrs.error().display();
    // The port of the server setting must survive the lookup: 8443 comes back with the address.
    EXPECT_EQ(*addrs, std::vector<SocketAddr>{at("203.0.113.60", 8443)});
    // The hook gets the bare address without a port, and exactly once.
    EXPECT_EQ(routed, std::vector<std::string>{"203.0.113.60"});
}

}  // namespace
}  // namespace client::tun
