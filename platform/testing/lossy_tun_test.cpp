// The loss wrapper over the in-memory session: chosen packets vanish per direction and
// the rest pass in order.

#include "platform/testing/lossy_tun.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/memory_tun.hpp"

namespace platform::testing {
namespace {

// A session of the in-memory adapter seen through the loss wrapper, with the driver and
// adapter it lives on.
struct LossySession {
    LossySession(MemoryTun& tun, std::shared_ptr<TunLossRules> rules) {
        auto loaded = lossy_loader(tun.loader(), std::move(rules))();
        if (!loaded) return;
        driver = *loaded;
        auto created = driver->create_adapter("Korvane", "Korvane", TunGuid{});
        if (!created) return;
        adapter = std::move(*created);
        session = adapter->start_session(1 << 20);
    }
    std::shared_ptr<TunDriver> driver;
    std::unique_ptr<TunAdapterHandle> adapter;
    std::unique_ptr<TunSession> session;
};

TEST(LossyTun, DropsChosenPacketsEachWay) {
    auto tun = MemoryTun::make({});
    auto rules = std::make_shared<TunLossRules>();
    rules->drop_received = [](std::span<const std::uint8_t> p) { return p[0] % 2 == 0; };
    rules->drop_sent = [](std::span<const std::uint8_t> p) { return p[0] == 9; };
    LossySession lossy(*tun, rules);
    ASSERT_TRUE(lossy.session);
    auto& session = lossy.session;

    for (std::uint8_t i = 1; i <= 5; ++i) tun->deliver({i});
    std::vector<std::uint8_t> received;
    for (;;) {
        auto r = session->receive();
        auto* got = std::get_if<TunReceived>(&r);
        if (!got) {
            EXPECT_TRUE(std::holds_alternative<TunRingEmpty>(r));
            break;
        }
        received.push_back(got->bytes[0]);
        session->release_receive(got->bytes);
    }
    EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 3, 5}));
    EXPECT_EQ(tun->ring_size(), 0u);  // dropped packets were given back to the ring
    EXPECT_EQ(rules->dropped_received, 2u);

    for (const std::uint8_t first : {5, 9, 6}) {
        auto room = session->allocate_send(3);
        ASSERT_TRUE(room);
        (*room)[0] = first;
        (*room)[1] = 0;
        (*room)[2] = first;
        session->send(*room);
    }
    EXPECT_EQ(tun->sent(), (std::vector<std::vector<std::uint8_t>>{{5, 0, 5}, {6, 0, 6}}));
    EXPECT_EQ(rules->dropped_sent, 1u);
}

// A held packet holds back the later ones and all go, in order, at the first send after
// its time.
TEST(LossyTun, HeldPacketKeepsItsPlaceAndLeavesAtALaterSend) {
    using namespace std::chrono_literals;
    auto tun = MemoryTun::make({});
    auto rules = std::make_shared<TunLossRules>();
    rules->delay_sent = [](std::span<const std::uint8_t> p) {
        return p[0] == 1 ? std::chrono::steady_clock::duration(100ms) : std::chrono::steady_clock::duration{};
    };
    LossySession lossy(*tun, rules);
    ASSERT_TRUE(lossy.session);
    auto& session = lossy.session;
    auto send = [&](std::uint8_t b) {
        auto room = session->allocate_send(1);
        ASSERT_TRUE(room);
        (*room)[0] = b;
        session->send(*room);
    };
    send(1);
    send(2);
    EXPECT_TRUE(tun->sent().empty());
    std::this_thread::sleep_for(150ms);
    send(3);
    EXPECT_EQ(tun->sent(), (std::vector<std::vector<std::uint8_t>>{{1}, {2}, {3}}));
}

}  // namespace
}  // namespace platform::testing
