/*
 * Drives send_tun_packet and queue_tcp_packet through small bounded channels in the states that
 * decide their outcome: room, full, closed, and closed during a wait. Calls expected to finish run
 * under block_on; calls expected to wait are spawned, and an atomic flag tells the test thread
 * that they returned. A packet's fill byte identifies it on the receiving side.
 */
#include "tun-win/packet_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/testing/helpers.hpp"
#include "rt/time.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

TunPacket packet_of(std::uint8_t fill) { return TunPacket(std::vector<std::uint8_t>(20, fill)); }

// Takes the sender by value because the spawned task must keep alive what queue_tcp_packet only
// references. `done` stays a reference, so a test has to wait for it before leaving scope.
rt::Task<void> queue_then_mark(PacketSender tx, TunPacket packet, std::atomic<bool>& done) {
    co_await queue_tcp_packet(tx, std::move(packet));
    done = true;
}

rt::Task<void> wait_for(std::atomic<bool>& flag) { EXPECT_TRUE(co_await eventually([&] { return flag.load(); })); }

rt::Task<rt::SendResult> send_once(PacketSender& tx, TunPacket packet) {
    co_return co_await send_tun_packet(tx, std::move(packet));
}

rt::Task<void> queue_once(PacketSender& tx, TunPacket packet) { co_await queue_tcp_packet(tx, std::move(packet)); }

TEST(SendTunPacket, QueuesTheSharedPacketOrReportsClosed) {
    rt::Runtime rt(2);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(4);
    const TunPacket packet = packet_of(1);
    EXPECT_EQ(rt.block_on(send_once(tx, packet)), rt::SendResult::Ok);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes().data(), packet.bytes().data()) << "the queued packet shares the bytes";
    rx.close();
    // The earlier try_recv emptied the channel, so Closed comes from the close alone, not from a
    // lack of room.
    EXPECT_EQ(rt.block_on(send_once(tx, packet_of(2))), rt::SendResult::Closed);
}

TEST(QueueTcpPacket, ReturnsAtOnceWhenTheReceiverIsGone) {
    rt::Runtime rt(2);
    // Closed and full at once: the closed channel wins, nothing waits for room.
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(1);
    ASSERT_EQ(tx.try_send(packet_of(1)), rt::SendResult::Ok);
    rx.close();
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(queue_once(tx, packet_of(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Here the receiver is destroyed instead of closed, and the one slot is free.
    auto [tx2, rx2] = rt::Channel<TunPacket>::bounded(1);
    { auto dropped = std::move(rx2); }
    rt.block_on(queue_once(tx2, packet_of(3)));
}

TEST(QueueTcpPacket, QueuesAtOnceWhenThereIsRoom) {
    rt::Runtime rt(2);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(2);
    rt.block_on(queue_once(tx, packet_of(1)));
    rt.block_on(queue_once(tx, packet_of(2)));
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv()->bytes()[0], 1);
    EXPECT_EQ(rx.try_recv()->bytes()[0], 2);
}

TEST(QueueTcpPacket, WaitsForRoomOnAFullChannel) {
    rt::Runtime rt(2);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(1);
    ASSERT_EQ(tx.try_send(packet_of(1)), rt::SendResult::Ok);
    std::atomic<bool> done{false};
    rt::spawn(rt.executor(), queue_then_mark(tx, packet_of(2), done));
    // Gives the spawned task time to reach its wait; checked sooner, `done` could be false merely
    // because the task had not started.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done) << "a full channel makes the sender wait";
    EXPECT_EQ(rx.size(), 1u);

    // Frees the only slot. `done` is set after the push, so once it is seen, try_recv can expect
    // packet 2 without waiting.
    EXPECT_EQ(rx.try_recv()->bytes()[0], 1);
    rt.block_on(wait_for(done));
    auto second = rx.try_recv();
    ASSERT_TRUE(second) << "the waiting packet was queued, not dropped";
    EXPECT_EQ(second->bytes()[0], 2);
}

TEST(QueueTcpPacket, ChannelClosingWhileWaitingDropsThePacket) {
    rt::Runtime rt(2);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(1);
    ASSERT_EQ(tx.try_send(packet_of(1)), rt::SendResult::Ok);
    std::atomic<bool> done{false};
    rt::spawn(rt.executor(), queue_then_mark(tx, packet_of(2), done));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done);
    // Packet 1 still fills the slot, so only the close can end the wait.
    rx.close();
    rt.block_on(wait_for(done));
}

}  // namespace
}  // namespace tun_win
