/*
 * Runs real DNS requests through handle_dns_query and checks the reply bytes, the lookups made and
 * the routes pinned. A PolicyTest test takes a state from make_state, sends a query with ask or
 * ask_raw, and compares the reply with what two scripted resolvers, the fake-address pool and the
 * recorded hook calls show. Those helpers belong to the fixture and are shared by all states a
 * test builds, so their counts add up within a test. The DnsServerStateFromConfig tests build the
 * state from settings instead, and the last table checks suffix matching alone.
 */
#include "dns/policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "dns/testing/resolver.hpp"
#include "dns/wire.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"

namespace dns {
namespace {

using base::Ipv4Addr;
using testing::a_record;
using testing::make_query;
using testing::make_reply;
using testing::ParsedReply;
using testing::ScriptedResolver;
using testing::ScriptedSend;
using testing::SeenQuery;

// Differs from kVoiceMediaTtlSecs (15), so the TTL of an answer shows which of the two was used.
// Real answers are expected to carry this value too.
constexpr std::uint32_t kPoolTtl = 42;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kTypeTxt = 16;
// The two resolvers answer with different addresses, so a reply shows which one was asked. None of
// the three lies in the range that is_fake accepts.
const Ipv4Addr kReal1{{203, 0, 113, 7}};
const Ipv4Addr kReal2{{203, 0, 113, 8}};
const Ipv4Addr kGeoReal{{192, 0, 2, 55}};

std::shared_ptr<const routing::RuleSet> test_rules() {
    using config::ActionConfig;
    using config::RuleConfig;
    config::RoutingConfig cfg;
    cfg.default_action = ActionConfig{"proxy", "up"};
    auto rule = [](std::vector<std::string> exact, std::vector<std::string> suffix, ActionConfig action,
                   std::vector<std::uint16_t> ports = {}) {
        RuleConfig r;
        r.match_domain_exact = std::move(exact);
        r.match_domain_suffix = std::move(suffix);
        r.match_port = std::move(ports);
        r.action = std::move(action);
        return r;
    };
    const ActionConfig direct{"direct", std::nullopt};
    const ActionConfig block{"block", std::nullopt};
    // The exact block for blocked.discord.media stands ahead of the wider discord.media suffix,
    // and the table expects NXDOMAIN for it. That suffix is direct on purpose: a fake address for
    // eu1.discord.media with fake_direct off can then only come from the voice media exception,
    // not from the rules.
    cfg.rules = {
        rule({"blocked.discord.media"}, {}, block),
        rule({}, {"discord.media"}, direct),
        rule({}, {"blocked.test"}, block),
        rule({}, {"direct.test", "geo.test"}, direct),
        rule({}, {"chained.test"}, ActionConfig{"chain", "up"}),
        // A port never holds for a question, so this rule never decides a name.
        rule({}, {"portonly.test"}, block, {443}),
    };
    // The proxy and chain actions above refer to this upstream id.
    const std::vector<std::string> ids{"up"};
    auto set = routing::RuleSet::compile(cfg, ids, {}, std::nullopt);
    EXPECT_TRUE(set.has_value());
    return std::make_shared<const routing::RuleSet>(std::move(*set));
}

// The real resolvers: the direct one answers a CNAME and two A records, or NXDOMAIN for
// names starting with "fail."; the geo-local one answers one A record.
std::vector<ScriptedSend> direct_script(const SeenQuery& q) {
    // The client is not meant to see this NXDOMAIN: the table expects SERVFAIL for
    // fail.direct.test.
    if (q.name.starts_with("fail.")) return {{make_reply(q.bytes, kRcodeNxDomain, {})}};
    // The CNAME comes first so that the tests notice if anything but the A records reaches the
    // client or the hook.
    return {{make_reply(q.bytes, 0, {testing::cname_record("edge.cdn.test"), a_record(kReal1), a_record(kReal2)})}};
}
std::vector<ScriptedSend> geo_script(const SeenQuery& q) { return {{make_reply(q.bytes, 0, {a_record(kGeoReal)})}}; }

class PolicyTest : public ::testing::Test {
protected:
    // Cases fill this by position: {false, true} means fake_direct off and split_direct_real_dns
    // on.
    struct Flags {
        bool fake_direct = false;
        bool split_direct_real_dns = false;
    };

    // Each call gives a new state over the same pool, rules, resolvers and call list. The result
    // is const, so a test that needs another setting copies the struct first; the copy still
    // shares everything held by pointer, including the in-flight count.
    std::shared_ptr<const DnsServerState> make_state(Flags flags) {
        auto state = std::make_shared<DnsServerState>();
        // The suffix that matters stands second, so a geo.test name is found only if the search
        // goes past the first entry.
        state->geo_local_suffixes = {"nothing.example", "geo.test"};
        state->rules = rules_;
        state->pool = pool_;
        const DnsClientTiming timing{.per_server = std::chrono::milliseconds(500)};
        state->direct_resolver = std::make_shared<UdpDnsClient>(std::vector{direct_.addr()}, timing);
        state->geo_local_resolver = std::make_shared<UdpDnsClient>(std::vector{geo_.addr()}, timing);
        // The coroutine reaches the fixture through the closure, which lives in the state's
        // std::function, so the state has to stay alive until the hook has finished. Nothing is
        // awaited while mu_ is held.
        state->pin_host_routes = [this](std::vector<Ipv4Addr> addrs) -> rt::Task<void> {
            std::lock_guard lk(mu_);
            hook_calls_.push_back(std::move(addrs));
            co_return;
        };
        state->fake_direct = flags.fake_direct;
        state->split_direct_real_dns = flags.split_direct_real_dns;
        return state;
    }

    // Blocks the calling thread until the reply is ready. An empty result means that the request
    // gets no reply at all, which differs from a reply with no answers.
    std::optional<std::vector<std::uint8_t>> ask_raw(std::shared_ptr<const DnsServerState> state,
                                                     std::vector<std::uint8_t> request) {
        return rt_.block_on(handle_dns_query(std::move(state), std::move(request)));
    }

    // Also checks what each reply must keep from its query: the id and the exact question bytes.
    // Failures are recorded with EXPECT and an empty ParsedReply is returned, because the ASSERT
    // macros cannot be used in a function that returns a value.
    ParsedReply ask(std::shared_ptr<const DnsServerState> state, const std::string& name, std::uint16_t qtype) {
        const auto query = make_query(0x2345, name, qtype);
        const auto reply = ask_raw(std::move(state), query);
        EXPECT_TRUE(reply.has_value());
        if (!reply) return {};
        const auto parsed = testing::parse_reply(*reply);
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) return {};
        EXPECT_EQ(parsed->id, 0x2345);
        EXPECT_EQ(parsed->question, testing::question_bytes(query));
        return *parsed;
    }

    // Returns a copy taken under the lock, since the hook may append from a runtime thread while
    // the test reads.
    std::vector<std::vector<Ipv4Addr>> hook_calls() {
        std::lock_guard lk(mu_);
        return hook_calls_;
    }

    rt::Runtime rt_{2};
    std::shared_ptr<const routing::RuleSet> rules_ = test_rules();
    std::shared_ptr<FakeIpPool> pool_ = std::make_shared<FakeIpPool>(1000, kPoolTtl);
    ScriptedResolver direct_{direct_script};
    ScriptedResolver geo_{geo_script};
    std::mutex mu_;
    std::vector<std::vector<Ipv4Addr>> hook_calls_;
};

bool is_fake(Ipv4Addr a) { return (a.to_u32() & 0xFFFE0000) == 0xC6120000; }

TEST_F(PolicyTest, RequestsWithoutOneReadableQuestion) {
    const auto state = make_state({});
    // Five bytes cannot hold the 12-byte DNS header.
    EXPECT_FALSE(ask_raw(state, {0, 1, 2, 3, 4}));
    // A whole header that announces one question (the bytes 0, 1 after the flags), with nothing
    // behind it.
    EXPECT_FALSE(ask_raw(state, {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));

    auto compressed = make_query(1, "a.proxied.test", kTypeA);
    compressed.resize(12);
    // Only the header is kept, then a question whose name is the compression pointer 0xC00C. It
    // points to offset 12, where the pointer itself stands, so following it would never reach the
    // end of a name.
    compressed.insert(compressed.end(), {0xC0, 0x0C, 0, 1, 0, 1});
    EXPECT_FALSE(ask_raw(state, compressed));

    // A response (QR set) is never answered, whatever it asks: no fake address is taken
    // and no resolver is asked.
    for (const auto& [name, qtype] : {std::pair{"a.proxied.test", kTypeA}, std::pair{"www.direct.test", kTypeA},
                                      std::pair{"www.direct.test", kTypeAaaa}, std::pair{"x.blocked.test", kTypeA},
                                      std::pair{"a.proxied.test", std::uint16_t{15}}}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(qtype));
        auto response = make_query(0x99, name, qtype);
        // The top bit of the third header byte is QR; setting it turns the query into a response
        // and leaves the other flags as they were.
        response[2] |= 0x80;
        EXPECT_FALSE(ask_raw(state, response));
        response[2] = 0x80;  // QR alone, RD clear
        EXPECT_FALSE(ask_raw(state, response));
    }
    // The list above holds direct names, which as queries would have reached this resolver.
    EXPECT_TRUE(direct_.seen().empty());

    // Here the question itself is readable but the header's count is not one. Such a query is
    // refused rather than ignored, and the reply counts one question and repeats it even when the
    // query's header said zero.
    for (const std::uint16_t qdcount : {0, 2}) {
        SCOPED_TRACE(qdcount);
        const auto query = make_query(0x77, "a.proxied.test", kTypeA, qdcount);
        const auto reply = ask_raw(state, query);
        ASSERT_TRUE(reply);
        const auto parsed = testing::parse_reply(*reply);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->rcode, kRcodeRefused);
        EXPECT_EQ(parsed->qdcount, 1);
        EXPECT_EQ(parsed->question, testing::question_bytes(query));
        EXPECT_TRUE(parsed->answers.empty());
    }
    // Checked last so that it covers the refused queries as well as the ignored responses:
    // a.proxied.test would take an address from the pool if either were handled as a normal query.
    EXPECT_TRUE(pool_->size() == 0);
}

TEST_F(PolicyTest, AnswersByActionTypeAndFlags) {
    // NoAnswer is a successful reply with no records, as opposed to NxDomain, which denies the
    // name itself.
    enum class Expect { Fake, Real, GeoReal, NxDomain, NoAnswer, ServFail };
    struct Case {
        const char* name;
        std::uint16_t qtype;
        Flags flags;
        Expect expect;
        std::uint32_t ttl = kPoolTtl;
    };
    // The rows also fix which setting wins. With both flags on, a direct name gets its real
    // address, so split_direct_real_dns overrides fake_direct. A blocked name gets NXDOMAIN for A
    // and AAAA but an empty success for MX. AAAA for a direct name stays empty without any lookup,
    // even with split_direct_real_dns on.
    const Case cases[] = {
        {"www.proxied.test", kTypeA, {}, Expect::Fake},
        {"x.chained.test", kTypeA, {}, Expect::Fake},
        {"a.portonly.test", kTypeA, {}, Expect::Fake},
        {"www.proxied.test", kTypeAaaa, {}, Expect::NoAnswer},
        {"www.proxied.test", kTypeMx, {}, Expect::NoAnswer},
        {"www.direct.test", kTypeTxt, {}, Expect::NoAnswer},
        {"www.direct.test", kTypeAaaa, {false, true}, Expect::NoAnswer},
        {"ads.blocked.test", kTypeA, {}, Expect::NxDomain},
        {"ads.blocked.test", kTypeAaaa, {}, Expect::NxDomain},
        {"ads.blocked.test", kTypeMx, {}, Expect::NoAnswer},
        // The voice service's media servers always go through a fake address, briefly.
        {"eu1.discord.media", kTypeA, {false, true}, Expect::Fake, kVoiceMediaTtlSecs},
        {"eu1.discord.media", kTypeA, {}, Expect::Fake, kVoiceMediaTtlSecs},
        {"blocked.discord.media", kTypeA, {}, Expect::NxDomain},
        {"www.direct.test", kTypeA, {true, false}, Expect::Fake},
        {"www.direct.test", kTypeA, {false, false}, Expect::Real},
        {"www.direct.test", kTypeA, {true, true}, Expect::Real},
        {"www.direct.test", kTypeA, {false, true}, Expect::Real},
        {"fail.direct.test", kTypeA, {false, true}, Expect::ServFail},
        {"fail.direct.test", kTypeA, {false, false}, Expect::ServFail},
        {"cdn.geo.test", kTypeA, {}, Expect::GeoReal},
        {"geo.test", kTypeA, {false, true}, Expect::GeoReal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " type " << c.qtype << " fake_direct " << c.flags.fake_direct
                                          << " split " << c.flags.split_direct_real_dns);
        // The resolvers and the call list keep what earlier rows did, so each row is judged by the
        // difference from these counts.
        const auto direct_before = direct_.seen().size();
        const auto geo_before = geo_.seen().size();
        const auto hooks_before = hook_calls().size();
        const auto reply = ask(make_state(c.flags), c.name, c.qtype);
        // A failed lookup still reaches the direct resolver once; the failure shows only in the
        // reply code.
        const bool real_lookup = c.expect == Expect::Real || c.expect == Expect::ServFail;
        EXPECT_EQ(direct_.seen().size() - direct_before, real_lookup ? 1u : 0u);
        EXPECT_EQ(geo_.seen().size() - geo_before, c.expect == Expect::GeoReal ? 1u : 0u);
        // Pinning needs both real addresses and split_direct_real_dns. So geo.test with {false,
        // true} calls the hook once, cdn.geo.test with no flags does not, and fail.direct.test has
        // no address to pin.
        const bool pinned = (c.expect == Expect::Real || c.expect == Expect::GeoReal) && c.flags.split_direct_real_dns;
        EXPECT_EQ(hook_calls().size() - hooks_before, pinned ? 1u : 0u);

        switch (c.expect) {
            case Expect::Fake: {
                EXPECT_EQ(reply.rcode, kRcodeNoError);
                // Has to stop the test on failure, because the lines below read the first answer.
                ASSERT_EQ(reply.answers.size(), 1u);
                EXPECT_EQ(reply.answers[0].type, kTypeA);
                EXPECT_EQ(reply.answers[0].ttl, c.ttl);
                const auto addr = testing::answer_v4(reply.answers[0]);
                EXPECT_TRUE(is_fake(addr)) << addr.to_string();
                // The pool must be able to turn the address back into the name, which is how a
                // later connection to it can be tied to what was asked.
                EXPECT_EQ(pool_->reverse_lookup(addr), std::optional<std::string>(c.name));
                break;
            }
            case Expect::Real:
            case Expect::GeoReal: {
                EXPECT_EQ(reply.rcode, kRcodeNoError);
                const auto expected = c.expect == Expect::Real ? std::vector{kReal1, kReal2} : std::vector{kGeoReal};
                std::vector<Ipv4Addr> got;
                for (const auto& a : reply.answers) {
                    EXPECT_EQ(a.type, kTypeA);
                    EXPECT_EQ(a.ttl, kPoolTtl);
                    got.push_back(testing::answer_v4(a));
                }
                // Compares order as well as content, and the CNAME from direct_script must be
                // gone.
                EXPECT_EQ(got, expected);
                if (pinned) {
                    EXPECT_EQ(hook_calls().back(), expected);
                }
                break;
            }
            case Expect::NxDomain:
                EXPECT_EQ(reply.rcode, kRcodeNxDomain);
                EXPECT_TRUE(reply.answers.empty());
                break;
            case Expect::NoAnswer:
                EXPECT_EQ(reply.rcode, kRcodeNoError);
                EXPECT_TRUE(reply.answers.empty());
                break;
            case Expect::ServFail:
                EXPECT_EQ(reply.rcode, kRcodeServFail);
                EXPECT_TRUE(reply.answers.empty());
                break;
        }
    }
}

// The second query differs only in letter case. It must get the same address and add no entry to
// the pool, so names are compared without regard to case.
TEST_F(PolicyTest, ANameKeepsItsFakeAddress) {
    const auto state = make_state({});
    const auto first = ask(state, "www.proxied.test", kTypeA);
    const auto again = ask(state, "WWW.Proxied.Test", kTypeA);
    ASSERT_EQ(first.answers.size(), 1u);
    ASSERT_EQ(again.answers.size(), 1u);
    EXPECT_EQ(first.answers[0].data, again.answers[0].data);
    EXPECT_EQ(pool_->size(), 1u);
}

TEST_F(PolicyTest, WithoutAHookRealAnswersStillGoOut) {
    // Copied because make_state returns a pointer to const; split_direct_real_dns stays on while
    // the hook is removed below.
    auto state = std::make_shared<DnsServerState>(*make_state({false, true}));
    state->pin_host_routes.reset();
    const auto reply = ask(state, "www.direct.test", kTypeA);
    EXPECT_EQ(reply.answers.size(), 2u);
    EXPECT_TRUE(hook_calls().empty());
}

TEST_F(PolicyTest, TheReplyWaitsForTheHookToFinish) {
    // A hook that suspends (its route commands run elsewhere): the reply must not exist
    // before the routes do, and must carry every address the hook was given.
    auto state = std::make_shared<DnsServerState>(*make_state({false, true}));
    auto gate = std::make_shared<rt::Notify>();
    // Tells the test thread that the hook has begun, so the wait for the reply below is measured
    // while the hook is held at the gate and not before the lookup has finished.
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    // Captures the flags by reference, so they must outlive the query; reply_ready.get() below
    // waits for it before the test can return.
    state->pin_host_routes = [&, gate](std::vector<Ipv4Addr> addrs) -> rt::Task<void> {
        entered = true;
        co_await gate->notified();
        {
            // The lock is taken only after the wait at the gate, in a scope of its own, so it is
            // never held while the coroutine is suspended.
            std::lock_guard lk(mu_);
            hook_calls_.push_back(std::move(addrs));
        }
        finished = true;
    };
    // ask_raw blocks its thread, so it runs on another one while this thread keeps the gate shut
    // and opens it later.
    auto reply_ready = std::async(std::launch::async, [&] {
        auto reply = ask_raw(state, make_query(0x77, "www.direct.test", kTypeA));
        // Read as soon as the reply is out: if the reply did not wait for the hook, this flag
        // could still be false.
        EXPECT_TRUE(finished.load());
        return reply;
    });
    while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // With the gate shut the reply must still be missing after 100 ms. A ready future here would
    // mean that the reply went out before the routes.
    EXPECT_EQ(reply_ready.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate->notify_one();
    const auto reply = reply_ready.get();
    ASSERT_TRUE(reply.has_value());
    const auto parsed = testing::parse_reply(*reply);
    ASSERT_TRUE(parsed.has_value());
    std::vector<Ipv4Addr> answered;
    for (const auto& a : parsed->answers) answered.push_back(testing::answer_v4(a));
    EXPECT_EQ(answered, (std::vector{kReal1, kReal2}));
    EXPECT_EQ(hook_calls(), (std::vector<std::vector<Ipv4Addr>>{{kReal1, kReal2}}));
}

TEST_F(PolicyTest, WithoutAGeoLocalResolverEveryRealLookupIsDirect) {
    auto state = std::make_shared<DnsServerState>(*make_state({}));
    // The suffixes stay configured, so cdn.geo.test still matches geo.test but has no resolver of
    // its own. Two addresses instead of the one from geo_script show that the direct resolver
    // answered.
    state->geo_local_resolver.reset();
    const auto reply = ask(state, "cdn.geo.test", kTypeA);
    EXPECT_EQ(reply.answers.size(), 2u);
    EXPECT_EQ(direct_.seen_names(), std::vector<std::string>{"cdn.geo.test"});
    EXPECT_TRUE(geo_.seen().empty());
}

TEST(DnsServerStateFromConfig, ResolversAndHookFollowTheSettings) {
    const HostRouteHook hook = [](std::vector<Ipv4Addr>) -> rt::Task<void> { co_return; };
    // Lists a resolver's servers in order, as address and port. The cast to a reference throws
    // std::bad_cast if the resolver is not a UdpDnsClient, which fails the test.
    auto servers = [](const std::shared_ptr<const UpstreamResolver>& r) {
        std::vector<std::string> out;
        for (const auto& a : dynamic_cast<const UdpDnsClient&>(*r).servers()) out.push_back(a.to_string());
        return out;
    };
    config::DnsConfig plain;
    plain.upstream_direct = "127.0.0.1:5300";
    plain.upstream_geo_local = "127.0.0.2:53";
    const auto a = make_dns_server_state(plain, test_rules(), std::make_shared<FakeIpPool>(), hook);
    // The configured server comes first, with the public ones behind it.
    EXPECT_EQ(servers(a->direct_resolver),
              (std::vector<std::string>{"127.0.0.1:5300", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}));
    EXPECT_FALSE(a->geo_local_resolver);  // no suffixes configured
    EXPECT_FALSE(a->pin_host_routes);     // split_direct_real_dns off

    // Starts from the same addresses, so the geo-local resolver that now appears is due to the
    // suffixes, and the hook to split_direct_real_dns; the hook was passed in both times.
    config::DnsConfig split = plain;
    split.geo_local_suffixes = {"geo.test"};
    split.split_direct_real_dns = true;
    split.fake_direct = true;
    const auto b = make_dns_server_state(split, test_rules(), std::make_shared<FakeIpPool>(), hook);
    ASSERT_TRUE(b->geo_local_resolver);
    EXPECT_EQ(servers(b->geo_local_resolver),
              (std::vector<std::string>{"127.0.0.2:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}));
    EXPECT_EQ(b->geo_local_suffixes, std::vector<std::string>{"geo.test"});
    EXPECT_TRUE(b->pin_host_routes);
    EXPECT_TRUE(b->fake_direct);
    EXPECT_TRUE(b->split_direct_real_dns);
    // No gateway, no hook.
    const auto no_gateway = make_dns_server_state(split, test_rules(), std::make_shared<FakeIpPool>(), std::nullopt);
    EXPECT_FALSE(no_gateway->pin_host_routes);
}

// The socket hook keeps real lookups off the adapter; a resolver on loopback must not get
// it (its socket, held to another interface, could not reach the resolver).
TEST(DnsServerStateFromConfig, SocketHookOnlyForResolversOffLoopback) {
    rt::Runtime rt{1};
    // Atomic because the hook may run on a runtime thread while the test reads the count.
    std::atomic<int> hooked{0};
    // Refuses every socket, so no query ever leaves this machine.
    const UdpSocketHook refuse = [&](asio::ip::udp::socket&) -> std::expected<void, base::IoError> {
        ++hooked;
        return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, "held back"));
    };
    // One local server stands for both the direct and the geo-local upstream, so it should see two
    // queries in all.
    ScriptedResolver local([](const SeenQuery& q) {
        return std::vector<ScriptedSend>{{make_reply(q.bytes, 0, {a_record(Ipv4Addr{{192, 0, 2, 7}})})}};
    });

    config::DnsConfig on_loopback;
    on_loopback.upstream_direct = local.addr().to_string();
    on_loopback.upstream_geo_local = local.addr().to_string();
    on_loopback.geo_local_suffixes = {"geo.test"};
    // Each list here holds the loopback server and also the public ones, as in the test above. One
    // loopback server is enough to keep the hook away from the whole resolver.
    const auto a = make_dns_server_state(on_loopback, test_rules(), std::make_shared<FakeIpPool>(), std::nullopt, refuse);
    for (const auto& r : {a->direct_resolver, a->geo_local_resolver}) {
        const auto got = rt.block_on(r->resolve("local.test", 1));
        ASSERT_TRUE(got) << got.error().display();
    }
    // The refusing hook was passed in, so both the successful lookups and this zero show that it
    // was not handed to the resolvers.
    EXPECT_EQ(hooked.load(), 0);
    EXPECT_EQ(local.seen_names().size(), 2u);

    // Keeps the suffixes from the copy, without which there would be no geo-local resolver to
    // test.
    config::DnsConfig off_loopback = on_loopback;
    off_loopback.upstream_direct = "192.0.2.53";
    off_loopback.upstream_geo_local = "192.0.2.54";
    const auto b = make_dns_server_state(off_loopback, test_rules(), std::make_shared<FakeIpPool>(), std::nullopt, refuse);
    for (const auto& r : {b->direct_resolver, b->geo_local_resolver}) {
        // Fails because the hook refuses the socket for each server in turn; a refusal moves the
        // lookup on to the next server instead of ending it.
        const auto got = rt.block_on(r->resolve("far.test", 1));
        EXPECT_FALSE(got);
    }
    // Every server of both lists was held back: the configured one and the three public ones.
    EXPECT_EQ(hooked.load(), 8);
}

TEST(NameHasSuffix, Table) {
    struct Case {
        const char* name;
        const char* suffix;
        bool expected;
    };
    // A suffix must begin at a label boundary: in wwwexample.com the character before example.com
    // is a w, not a dot, so it does not match. All trailing dots of the name are dropped, not just
    // one. Two empty strings match because they are equal.
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"www.example.com", "example.com", true},
        {"wwwexample.com", "example.com", false},
        {"www.example.com...", "example.com", true},
        {"WWW.Example.COM", "example.com", true},
        {"example.com", "Example.com", false},   // the suffix is used as given
        {"example.com", "example.com.", false},  // trailing dots are stripped from the name only
        {"com", "example.com", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_has_suffix(c.name, c.suffix), c.expected) << c.name << " / " << c.suffix;
    }
}

}  // namespace
}  // namespace dns
