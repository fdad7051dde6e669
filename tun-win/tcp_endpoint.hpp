#pragma once
// The user-space TCP endpoint of one captured connection: the task that runs its state
// machine (tcp_core.hpp) between the pump's channels, and the TunTcpStream the handler
// reads and writes.
//
// The pump, on an application's SYN, makes the connection's segment queue, calls
// make_tcp_endpoint, hands the stream to the accept channel and spawns the task. Every
// packet the task makes goes into the pump's outbound channel.
//
// What bounds memory: the application's bytes that the task takes in are held to the
// receive buffer the window advertises, and a write to the stream waits while more than
// kTcpWriteQueueLimit written bytes are still unsent (the application reads slowly), so
// back-pressure reaches whoever writes into the stream. Segments waiting for the task
// (in the window or not) are held to the segment queue's bounds (segment_queue.hpp): the
// pump never waits on one connection, so while the task is behind, a segment past them is
// dropped and counted, and the application's TCP sends it again.

#include <atomic>
#include <cstddef>
#include <memory>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tun-win/packet_channel.hpp"
#include "tun-win/segment_queue.hpp"
#include "tun-win/tcp_core.hpp"
#include "tun-win/tcp_stream.hpp"

namespace tun_win {

// Written bytes not yet sent beyond which a write waits.
inline constexpr std::size_t kTcpWriteQueueLimit = 4194304;

struct TcpEndpoint {
    std::unique_ptr<TunTcpStream> stream;
    // The endpoint task (it sends the SYN-ACK first). It ends when the connection has
    // closed both ways (after a short linger), on the application's RST, when the
    // segment channel closes, when the handshake is not completed in time, or shortly
    // after its own RST (the stream's abort, or an application given up). Its end
    // (or its destruction, even unstarted) fails further writes with broken pipe; reads
    // then see the end of the application's data, or a reset when that data was cut off.
    rt::Task<void> task;
    // True while the handshake is done and the connection neither closed both ways nor
    // reset: a SYN for its key then goes to the endpoint (a challenge ACK) instead of
    // replacing it. Written by the task, read by the pump.
    std::shared_ptr<const std::atomic<bool>> open;
};

// `params.mss` comes from read_syn_options (never below kMinSynMss).
TcpEndpoint make_tcp_endpoint(const TcpConnParams& params, PacketSender outbound, TcpSegmentReceiver segments,
                              TcpTiming timing = {});

}  // namespace tun_win
