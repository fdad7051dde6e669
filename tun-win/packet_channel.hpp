#pragma once
// Handing packets to the bounded TUN packet channels: the TUN transmit channel, and the
// pump's outbound channel that the TCP endpoint and the UDP reply tasks write into.

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tun-win/packet.hpp"

namespace tun_win {

using PacketSender = rt::Sender<TunPacket>;

// Waits for room and queues `packet`: Ok, or Closed when the receiving side is gone (the
// packet is then dropped). `tx` must stay alive until the returned task has been awaited.
// Throws the abort exception if the task is cancelled while waiting.
rt::Task<rt::SendResult> send_tun_packet(PacketSender& tx, TunPacket packet);

// Queues `packet` at once when there is room, else waits for room like send_tun_packet;
// a closed channel swallows the packet. Nothing is reported: the caller has no use for a
// segment that the pump will never forward. Throws the abort exception if cancelled.
rt::Task<void> queue_tcp_packet(PacketSender& tx, TunPacket packet);

}  // namespace tun_win
