#pragma once
// The stream relays: the bytes of one local TCP connection (or one TCP connection
// captured from the TUN device) carried both ways over a multiplexed stream.
//
// Each direction runs as its own loop (see legs.hpp): local -> stream sends one DATA
// frame per read of at most 32 KiB and a FIN at the local end of input; stream -> local
// writes each Data event and half-closes the local side at Fin. A Rst, a stream whose
// queue has ended, or an error in either direction ends both at once; the relay succeeds
// when both directions ended normally, or on a Rst or closed stream. When it returns, the
// local connection is closed and the stream dropped (an RST goes out unless the stream
// had already finished). A Rst, or a queue that ended before a FIN, closes the local TCP
// connection with a reset, so the application sees the failure instead of a clean end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "rt/runtime.hpp"
#include "diag/counters.hpp"
#include "sorvel/mux/mux.hpp"

namespace client::relay {

using RelayResult = std::expected<void, base::BoxError>;

// One local read gives at most one DATA frame of this size.
inline constexpr std::size_t kStreamRelayBuffer = 32768;

// One TCP connection captured from the TUN device, seen as a byte stream. The TUN side
// supplies it; the relay uses only these three operations.
class TunTcpStream {
public:
    virtual ~TunTcpStream() = default;
    // Reads into `buf`: first what is left of the last chunk the TUN side delivered, else
    // the next chunk (waiting while none is there); what does not fit is kept for the
    // next read. 0 bytes once the TUN side has closed its channel.
    virtual rt::Task<std::expected<std::size_t, base::IoError>> poll_read(std::span<std::uint8_t> buf) = 0;
    // Hands the bytes to the TUN side as one chunk; done at once. Broken pipe once the
    // TUN side has gone or the write side was shut down.
    virtual std::expected<void, base::IoError> write(std::span<const std::uint8_t> data) = 0;
    // Ends the write side: the TUN side sees the end of the application's data. No failure.
    virtual void shutdown() = 0;
};

// `first_event` is an event the caller already took from the stream; it is delivered
// before anything else.
rt::Task<RelayResult> relay_tcp_stream(asio::ip::tcp::socket conn, sorvel::mux::MuxStream stream,
                                       std::optional<sorvel::mux::StreamEvent> first_event,
                                       diag::TransportCounters& counters = diag::transport_counters());

// The same relay for a captured connection; it never has a first event. The TUN stream
// is dropped when the relay ends, which closes it toward the TUN side.
rt::Task<RelayResult> relay_tun_stream(std::unique_ptr<TunTcpStream> tun, sorvel::mux::MuxStream stream,
                                       diag::TransportCounters& counters = diag::transport_counters());

}  // namespace client::relay
