#pragma once
// The stream relays: the bytes of one local TCP connection (or one TCP connection
// captured from the TUN device) carried both ways over a multiplexed stream.
//
// Each direction runs as its own loop (see legs.hpp): local -> stream sends one DATA
// frame per read of at most 32 KiB and a FIN at the local end of input; stream -> local
// writes each Data event and half-closes the local side at Fin. A Rst, a stream whose
// queue has ended, or an error in either direction ends both at once; the relay succeeds
// when both directions ended normally, or on the server's Rst. The end of the stream's
// connection (the Rst it hands every stream, or the end of the queue) ends it with the
// multiplexer's closed error, the one a send into that connection fails with, whichever
// direction sees it first. When it returns, the local connection is closed and the
// stream dropped (an RST goes out unless the stream had already finished). A Rst, or a
// queue that ended before a FIN, closes the local TCP connection with a reset, so the
// application sees the failure instead of a clean end.
//
// A TCP relay runs on its stream's connection loop (the local socket moves to that
// loop), wherever its caller runs; the caller's task waits for it and is cancelled with it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "rt/runtime.hpp"
#include "diag/counters.hpp"
#include "sorvel/mux/mux.hpp"
#include "tun-win/tcp_stream.hpp"

namespace client::relay {

using RelayResult = std::expected<void, base::BoxError>;

// One local read gives at most one DATA frame of this size.
inline constexpr std::size_t kStreamRelayBuffer = 32768;
// Stream bytes taken ahead of the writes toward a captured connection's application.
inline constexpr std::size_t kTunReadAhead = 262144;

// A captured connection (tun-win/tcp_stream.hpp): the relay reads it, writes to it
// (waiting while the application reads slowly) and shuts its write side down.
using TunTcpStream = tun_win::TunTcpStream;

// The relay's error when the stream's first event was due by `answer_by` (its server
// answers every open) and none came: the local connection has been reset, and the
// stream is dropped (RST).
struct UnansweredOpen {
    std::string display() const { return "the upstream did not answer the stream open"; }
    std::string debug() const { return "UnansweredOpen"; }
};

// `first_event` is an event the caller already took from the stream; it is delivered
// before anything else. `answer_by`: the stream's first event (data, even empty, or an
// end) is due by then, else the relay ends with UnansweredOpen; the upload runs meanwhile.
rt::Task<RelayResult> relay_tcp_stream(asio::ip::tcp::socket conn, sorvel::mux::MuxStream stream,
                                       std::optional<sorvel::mux::StreamEvent> first_event,
                                       diag::TransportCounters& counters = diag::transport_counters(),
                                       std::optional<base::MonoTime> answer_by = std::nullopt);

// The same relay for a captured connection; it never has a first event. The stream is
// read ahead of the writes toward the application (at most kTunReadAhead bytes), so a
// reset or closed stream ends the relay even while such a write waits. The TUN stream is
// dropped when the relay ends, which closes it toward the TUN side: with FIN after a
// normal end, with RST (its abort) after a Rst, the stream's connection's end or an error.
// `answer_by` as for relay_tcp_stream; the application gets RST when it passes unanswered.
rt::Task<RelayResult> relay_tun_stream(std::unique_ptr<TunTcpStream> tun, sorvel::mux::MuxStream stream,
                                       diag::TransportCounters& counters = diag::transport_counters(),
                                       std::optional<base::MonoTime> answer_by = std::nullopt);

}  // namespace client::relay
