// serve_mixed_connection through a real listener: the backoff under a made-up client
// address, the active flag, the first-byte choice, the owner lookup and the
// end-of-connection line. HTTP clients meet the real handler: a request without a Host
// is answered 400 before anything is routed, and a request for "app.test" is refused 403
// when its owner is blocked by name, which shows the owner's name reached the routing.

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/process_lookup.hpp"
#include "sorvel/client/http/head.hpp"
#include "sorvel/client/inbound/backoff.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/client/inbound/mixed.hpp"
#include "sorvel/client/inbound/testing/fixture.hpp"

namespace client::inbound {
namespace {

using namespace std::chrono_literals;
using testing::AppConn;
using testing::Bytes;
using testing::eventually;
using testing::InboundFixture;
using testing::to_bytes;
using testing::to_string;

// A whole SOCKS5 exchange that ends quietly: BIND, refused with reply 7.
const Bytes kGreeting = {5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80};
const Bytes kAccepted = {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

const Bytes kNoHost = to_bytes("GET / HTTP/1.1\r\n\r\n");
const Bytes kForApp = to_bytes("GET http://app.test/ HTTP/1.1\r\n\r\n");
std::string answer(std::string_view status) { return http::proxy_response(status); }

class MixedTest : public InboundFixture {
protected:
    // A process rule makes every client's owner wanted: it blocks the application `owner`.
    static config::RoutingConfig with_process_rule(std::string owner = "testapp") {
        auto routing = proxy_all();
        auto named = rule("block");
        named.match_process_name = {std::move(owner)};
        routing.rules.push_back(named);
        return routing;
    }

    void start(std::optional<config::RoutingConfig> routing = with_process_rule(),
               const std::function<void(config::ResolvedClientConfig&)>& tweak = {}) {
        shared_.timing.classify = 200ms;
        // The HTTP refusals wait for the client's close no longer than this.
        shared_.timing.refusal_drain = 200ms;
        start_listener(std::move(routing), tweak);
    }

    // Sends `bytes` as a new client and returns what came back before the close.
    Bytes exchange(const Bytes& bytes, std::chrono::milliseconds limit = 2000ms) {
        auto conn = connect();
        if (!bytes.empty()) {
            EXPECT_TRUE(conn.write(bytes));
        }
        return conn.read_to_end(limit);
    }

};

TEST(FirstByte, PicksTheProtocol) {
    EXPECT_EQ(classify_first_byte(0x05), FirstByte::Socks5);
    EXPECT_EQ(classify_first_byte('G'), FirstByte::Http);
    EXPECT_EQ(classify_first_byte('A'), FirstByte::Http);
    EXPECT_EQ(classify_first_byte('Z'), FirstByte::Http);
    EXPECT_EQ(classify_first_byte('a'), FirstByte::Other);
    EXPECT_EQ(classify_first_byte(0x04), FirstByte::Other);
    EXPECT_EQ(classify_first_byte('['), FirstByte::Other);
}

TEST_F(MixedTest, FirstByteDispatchesOrCloses) {
    start();
    EXPECT_EQ(exchange(kGreeting), kAccepted);
    EXPECT_EQ(to_string(exchange(kNoHost)), answer(http::kStatusBadRequest));
    EXPECT_EQ(to_string(exchange(kForApp)), answer(http::kStatusForbidden));
    for (const Bytes& other : {to_bytes("get"), Bytes{0x04, 1, 0}, Bytes{0x16, 3, 1}}) {
        EXPECT_TRUE(exchange(other).empty());
    }
    // Silence past the first-byte limit is closed too.
    auto quiet = connect();
    EXPECT_TRUE(quiet.closed_within(2s));
    EXPECT_TRUE(err_lines().empty());
    // The process lookup is asked for the client's own address.
    std::lock_guard lk(lookup_->mu);
    ASSERT_FALSE(lookup_->asked.empty());
    EXPECT_EQ(lookup_->asked.front().ip, base::IpAddr(base::Ipv4Addr{{127, 0, 0, 1}}));
}

struct OwnerCase {
    const char* what;
    bool process_rule;
    bool game_names;
    bool looked_up;  // whether the owner was asked for
};

class OwnerLookupTest : public MixedTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerLookupTest, RunsOnlyWhenSomethingReadsTheName) {
    const OwnerCase& c = GetParam();
    start(c.process_rule ? with_process_rule() : proxy_all(), [&](config::ResolvedClientConfig& cfg) {
        if (c.game_names) cfg.playrush_process_names = {"marathon.exe"};
    });
    EXPECT_EQ(to_string(exchange(kNoHost)), answer(http::kStatusBadRequest));
    std::lock_guard lk(lookup_->mu);
    EXPECT_EQ(lookup_->asked.size(), c.looked_up ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnerLookupTest,
                         ::testing::Values(OwnerCase{"nothing reads the name", false, false, false},
                                           OwnerCase{"a process rule", true, false, true},
                                           OwnerCase{"the game lists", false, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.process_rule ? "ProcessRule"
                                                                   : param_info.param.game_names  ? "GameNames"
                                                                                            : "Nothing"); });

TEST_F(MixedTest, ProcessRuleGetsTheClientsOwnerFromTheSystem) {
    // This test process is the client: its executable's name is the owner's.
    shared_.process_lookup = platform::SocketProcessResolver::create();
    const std::string self = base::ascii_lower(std::filesystem::read_symlink("/proc/self/exe").filename().string());
    start(with_process_rule(self));
    EXPECT_EQ(to_string(exchange(kForApp)), answer(http::kStatusForbidden));
}

TEST_F(MixedTest, OnlyAFewOwnerLookupsRunAtOnce) {
    lookup_->delay = 40ms;
    start();
    std::vector<AppConn> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect());
        EXPECT_TRUE(clients.back().write(kNoHost));
    }
    for (auto& client : clients) EXPECT_EQ(to_string(client.read_to_end(5000ms)), answer(http::kStatusBadRequest));
    std::lock_guard lk(lookup_->mu);
    EXPECT_EQ(lookup_->asked.size(), 16u);
    EXPECT_GE(lookup_->most_at_once, 2);
    EXPECT_LE(lookup_->most_at_once, 4);
}

TEST_F(MixedTest, GarbageFromOneNetworkEngagesItsBackoffOnce) {
    start();
    const base::SocketAddr made_up{base::Ipv4Addr{{203, 0, 113, 7}}, 40000};
    pose_as(made_up);
    // A client that closes without sending counts nothing.
    connect().close();
    ASSERT_TRUE(eventually([&] { return finished() == 1; }));
    EXPECT_FALSE(static_cast<InboundBackoff&>(*shared_.backoff).entry({203, 0, 113}).has_value());

    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(exchange(to_bytes("x")).empty());
    }
    ASSERT_TRUE(eventually([&] { return finished() == 21; }));
    EXPECT_TRUE(err_lines().empty());
    EXPECT_EQ(exchange(kGreeting), kAccepted);  // still served: 20 is the limit
    EXPECT_TRUE(exchange(Bytes{0x04}).empty());
    ASSERT_TRUE(eventually([&] { return !err_lines().empty(); }));
    EXPECT_EQ(err_lines(), std::vector<std::string>{"warn: per-/24 mixed-inbound backoff engaged for 203.0.113.0/24 "
                                                    "(20 classifying errors in 60 s window)"});

    // Now even a valid SOCKS5 client from that network is closed before it is read.
    EXPECT_TRUE(exchange(kGreeting).empty());
    pose_as(base::SocketAddr{base::Ipv4Addr{{203, 0, 114, 7}}, 40000});
    EXPECT_EQ(exchange(kGreeting), kAccepted);
    EXPECT_EQ(err_lines().size(), 1u);
}

TEST_F(MixedTest, LoopbackClientsAreNeverBackedOff) {
    start();
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(exchange(Bytes{'x'}).empty());
    EXPECT_EQ(exchange(kGreeting), kAccepted);
    EXPECT_TRUE(err_lines().empty());
}

TEST_F(MixedTest, InactiveListenerClosesNewClientsWithoutAReply) {
    start();
    shared_.active->store(false);
    EXPECT_TRUE(exchange(kGreeting).empty());
    EXPECT_TRUE(exchange(kNoHost).empty());
    {
        std::lock_guard lk(lookup_->mu);
        EXPECT_TRUE(lookup_->asked.empty());
    }
    shared_.active->store(true);
    EXPECT_EQ(exchange(kGreeting), kAccepted);
}

TEST_F(MixedTest, EndOfConnectionLineHidesOrdinaryDisconnectsUnlessVerbose) {
    start();
    // A client that resets while its request is awaited: an ordinary disconnect.
    auto reset_mid_request = [&] {
        auto conn = connect();
        EXPECT_TRUE(conn.write(Bytes{5, 1, 0}));
        EXPECT_EQ(conn.read_n(2), (Bytes{5, 0}));
        conn.reset();
    };
    // A request of version 4 after a version-5 greeting: an error worth a line.
    const Bytes bad_request = {5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    reset_mid_request();
    exchange(bad_request);
    ASSERT_TRUE(eventually([&] { return finished() == 2; }));
    EXPECT_EQ(err_lines(), std::vector<std::string>{"client conn ended: invalid SOCKS5 request"});

    inbound_env_->set("TAVO_VERBOSE_ROUTES", "1");
    reset_mid_request();
    ASSERT_TRUE(eventually([&] { return err_lines().size() == 2; }));
    EXPECT_EQ(err_lines().back(), "client conn ended: Connection reset by peer (os error 104)");
    // A handler that ends without an error writes nothing.
    exchange(kGreeting);
    ASSERT_TRUE(eventually([&] { return finished() == 4; }));
    EXPECT_EQ(err_lines().size(), 2u);
}

}  // namespace
}  // namespace client::inbound
