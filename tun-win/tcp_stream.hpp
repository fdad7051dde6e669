#pragma once
// One TCP connection captured from the TUN device, seen as a byte stream: what the
// handler of captured connections (and the relay it calls) holds. The user-space TCP
// endpoint (tcp_endpoint.hpp) makes the concrete stream.
//
// Reading and writing touch separate state: a write that waits for room never holds
// anything a read needs, so one task may read while another's write is held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "rt/runtime.hpp"

namespace tun_win {

class TunTcpStream {
public:
    virtual ~TunTcpStream() = default;

    // Reads into `buf`: first what is left of the last chunk the application sent, else
    // the next chunk (waiting while none is there); what does not fit is kept for the
    // next read. 0 bytes at the application's end of data; ConnectionReset when the
    // connection was aborted (the application reset it, or its endpoint went away)
    // before that end; TimedOut when the endpoint gave the silent application up.
    virtual rt::Task<std::expected<std::size_t, base::IoError>> poll_read(std::span<std::uint8_t> buf) = 0;

    // Hands the bytes toward the application as one chunk. Waits while too much written
    // data is still unsent (the application reads slowly); broken pipe once the endpoint
    // has ended or the write side was shut down (TimedOut when it gave the application up). `data` must stay valid until it returns.
    virtual rt::Task<std::expected<void, base::IoError>> write(std::span<const std::uint8_t> data) = 0;

    // write() for bytes the caller gives away: the endpoint's stream keeps them as they
    // are until they are sent, without a copy. Other streams write a view of them.
    virtual rt::Task<std::expected<void, base::IoError>> write_owned(std::vector<std::uint8_t> data) {
        co_return co_await write(data);
    }

    // Ends the write side: once everything written has been sent, the application gets
    // FIN. No failure.
    virtual void shutdown() = 0;

    // Ends the connection abnormally: the application gets RST instead of FIN, what was
    // written and not yet sent is dropped, and the endpoint ends. For a far side that
    // failed (a reset or lost tunnel stream, a direct target's reset, a failed open), so
    // that the application never takes a cut-off transfer for a complete one. No failure;
    // nothing happens once the endpoint has ended.
    virtual void abort() = 0;

    // Waits for the application's handshake: true once it completed, false when the
    // endpoint ended without it (the application never acknowledged our SYN-ACK, reset,
    // or was replaced by a new SYN).
    virtual rt::Task<bool> handshake() = 0;

    // The application's own address and port.
    virtual base::SocketAddr source() const = 0;
    // The address and port the application connected to.
    virtual base::SocketAddr destination() const = 0;
};

}  // namespace tun_win
