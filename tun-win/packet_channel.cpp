#include "tun-win/packet_channel.hpp"

namespace tun_win {

rt::Task<rt::SendResult> send_tun_packet(PacketSender& tx, TunPacket packet) {
    return tx.send(std::move(packet));
}

rt::Task<void> queue_tcp_packet(PacketSender& tx, TunPacket packet) {
    // The common case takes a slot without a wait (and without a second lock round).
    if (tx.try_push(packet) != rt::SendResult::Full) co_return;
    (void)co_await send_tun_packet(tx, std::move(packet));
}

}  // namespace tun_win
