// The tunnel under clients that hold on or walk away, through the real listener: a full
// pool fails a new SOCKS5 client after the opener's bound instead of holding it for ever,
// and clients that abandon their connections leave no socket waiting for a FIN, neither
// on their side nor between the reference upstream and the target.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/ranges.h>

#include "sorvel/client/inbound/socks.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"
#include "sorvel/client/inbound/testing/fixture.hpp"
#include "tests/support/sockets.hpp"

namespace client::inbound {
namespace {

using namespace std::chrono_literals;
using testing::AppConn;
using testing::Bytes;
using testing::eventually;
using testing::InboundFixture;

using Clock = std::chrono::steady_clock;

// A SOCKS5 CONNECT to 127.0.0.1:`port` without authentication; the reply's code, or -1
// when no whole reply arrives within `limit`.
int socks_connect(AppConn& c, std::uint16_t port, std::chrono::milliseconds limit = 5000ms) {
    if (!c.write(Bytes{0x05, 0x01, 0x00})) return -1;
    if (c.read_n(2, limit) != Bytes{0x05, 0x00}) return -1;
    Bytes req{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1};
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port));
    if (!c.write(req)) return -1;
    const Bytes reply = c.read_n(10, limit);
    return reply.size() == 10 ? reply[1] : -1;
}


using tavo_test::fin_wait2_toward;

class TunnelLimitsTest : public InboundFixture {};

TEST_F(TunnelLimitsTest, AFullPoolFailsNewClientsAfterTheOpenersBound) {
    pool_timing_.acquire_wait_limit = 400ms;
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) {
        c.pool_max_size = 1;
        c.pool_max_streams_per_conn = 1;
    });
    // The only slot, held by a client that stays.
    AppConn holder = connect();
    ASSERT_EQ(socks_connect(holder, target_.addr().port), 0x00);

    const auto t0 = Clock::now();
    AppConn socks = connect();
    EXPECT_EQ(socks_connect(socks, target_.addr().port), socks::kRepGeneralFailure);
    EXPECT_GE(Clock::now() - t0, 400ms);
    EXPECT_LT(Clock::now() - t0, 4s);

    ASSERT_TRUE(eventually([&] { return !err_lines().empty(); }));
    EXPECT_EQ(err_lines().back(),
              "client conn ended: open stream failed: open SOCKS TCP stream: tunnel(edge) failed: open SOCKS TCP "
              "stream: acquire upstream: pool full: no stream slot came free within 400 ms");
}

// 96 idle UDP associations (64 on connections of their own, the rest asking the shared
// pool of 4 x 8 stream slots) take at most half of the pool's slots: the associations past
// that wait and fail after the opener's bound, and a tunnelled CONNECT meanwhile is served.
TEST_F(TunnelLimitsTest, IdleAssociationsLeaveTheSharedPoolToConnects) {
    pool_timing_.acquire_wait_limit = 3s;
    // 64 dedicated connects at once: under a sanitizer on a loaded machine one can outlast
    // the fixture's short connect bounds, and its association then finds the datagram half
    // taken. The client's own bounds keep this test about the shared pool.
    connect_timing_.address_stage = 8s;
    connect_timing_.per_address = 4s;
    connect_timing_.caps_wait = 8s;
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) {
        c.pool_max_size = 4;
        c.pool_max_streams_per_conn = 8;
    });
    constexpr std::size_t kAssociations = 96;
    constexpr std::size_t kPlaces = 16;  // half of 4 x 8
    std::vector<AppConn> assocs;
    for (std::size_t i = 0; i < kAssociations; ++i) {
        assocs.push_back(connect());
        ASSERT_TRUE(assocs.back().write(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) << "association " << i;
    }
    const auto pool = shared_.pools->get("edge");
    EXPECT_TRUE(eventually([&] { return pool->slots().datagram_places_held() == kPlaces; }, 2500ms));

    AppConn socks = connect();
    EXPECT_EQ(socks_connect(socks, target_.addr().port), 0x00);

    std::size_t served = 0;
    for (auto& a : assocs) {
        const Bytes r = a.read_n(12, 6000ms);
        served += r.size() == 12 && r[1] == 0 ? 1 : 0;
    }
    EXPECT_EQ(served, kMaxDedicatedAssociations + kPlaces) << fmt::format("{}", fmt::join(err_lines(), "\n"));
    EXPECT_EQ(pool->slots().datagram_places_held(), kPlaces);
}

// Clients that close their side of a tunnelled connection whose target never finishes:
// each leaves a socket in FIN-WAIT-2 at its own end and one between the reference
// upstream and the target, until the quiet half-closed streams are reset; then none.
TEST_F(TunnelLimitsTest, AbandonedConnectionsLeaveNoSocketWaitingForAFin) {
    connect_timing_.mux.half_closed_idle = 2s;
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) {
        c.pool_max_size = 1;
        c.pool_max_streams_per_conn = 64;
    });
    constexpr std::size_t kClients = 32;
    const std::uint16_t target_port = target_.addr().port;
    const std::uint16_t listener_port = listen_addr().port;
    for (std::size_t i = 0; i < kClients; ++i) {
        AppConn c = connect();
        ASSERT_EQ(socks_connect(c, target_port), 0x00) << "client " << i;
        c.shutdown_write();
        c.close();  // abandoned: the client is gone
    }
    EXPECT_TRUE(eventually(
        [&] { return fin_wait2_toward(target_port) == kClients && fin_wait2_toward(listener_port) == kClients; },
        1500ms))
        << fin_wait2_toward(target_port) << " toward the target, " << fin_wait2_toward(listener_port)
        << " toward the listener";
    EXPECT_TRUE(eventually([&] { return fin_wait2_toward(target_port) + fin_wait2_toward(listener_port) == 0; },
                           6000ms))
        << fin_wait2_toward(target_port) << " toward the target, " << fin_wait2_toward(listener_port)
        << " toward the listener";
    EXPECT_TRUE(eventually([&] { return finished() == kClients; }));
}

}  // namespace
}  // namespace client::inbound
