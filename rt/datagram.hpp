#pragma once
// Receiving one UDP datagram into a fixed buffer while telling a datagram that did not fit
// apart from one that did. Linux cuts an oversized datagram to the buffer without a word
// unless MSG_TRUNC asks for its real length; Windows reports WSAEMSGSIZE. Both forms come
// out here as `truncated`, so callers drop that datagram alone and keep the socket.

#include <asio/error.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "rt/runtime.hpp"
#include "rt/socket_io.hpp"

#include <vector>

#if defined(_WIN32)
#include <algorithm>
#else
#include <sys/socket.h>
#endif

namespace rt {

struct ReceivedDatagram {
    std::error_code ec;      // a real receive error; never set for a truncated datagram
    std::size_t len = 0;     // bytes in the buffer (at most its size; for a truncated
                             // datagram the head that was kept, possibly none)
    bool truncated = false;  // the datagram was longer than the buffer
};

// Lets rt::with_deadline tell a receive that was cancelled at its deadline from a result.
inline bool rt_is_abort_result(const ReceivedDatagram& d) { return d.ec == asio::error::operation_aborted; }

inline ReceivedDatagram classify_datagram(std::error_code ec, std::size_t n, std::size_t capacity) {
    if (ec == asio::error::message_size) return {{}, 0, true};
    if (ec) return {ec, 0, false};
    if (n > capacity) return {{}, capacity, true};
    return {{}, n, false};
}

#if defined(_WIN32)
inline constexpr asio::socket_base::message_flags kDatagramReceiveFlags = 0;
#else
// With MSG_TRUNC a UDP receive returns the datagram's full length.
inline constexpr asio::socket_base::message_flags kDatagramReceiveFlags = MSG_TRUNC;
#endif

// The receive buffer of every socket served on this loop (thread). A task that waits for
// readiness holds no buffer of its own: once its socket is readable it receives into this
// one and is done with the bytes (copied or decoded) before it next waits, so a thousand
// idle sockets cost no buffer at all. Grows to the largest size asked for.
inline std::span<std::uint8_t> loop_receive_buffer(std::size_t size) {
    thread_local std::vector<std::uint8_t> buf;
    if (buf.size() < size) buf.resize(size);
    return {buf.data(), size};
}

// One receive without waiting, on a non-blocking socket, for loops that wait for
// readiness themselves: nullopt when no datagram is queued.
inline std::optional<ReceivedDatagram> try_receive_datagram(asio::ip::udp::socket& socket,
                                                            std::span<std::uint8_t> buf,
                                                            asio::ip::udp::endpoint& from) {
    std::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buf.data(), buf.size()), from, kDatagramReceiveFlags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return classify_datagram(ec, n, buf.size());
}

// One receive from any sender into `buf`; `from` is the sender's address.
inline Task<ReceivedDatagram> receive_datagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf,
                                               asio::ip::udp::endpoint& from) {
#if defined(_WIN32)
    // An overlapped receive that meets a datagram longer than its buffer fails at once with
    // WSAEMSGSIZE and still queues a completion, so asio would complete it twice (the second
    // time into a finished coroutine). A buffer that holds any UDP datagram never meets one;
    // the caller gets what fits in its own.
    constexpr std::size_t kMaxUdpDatagram = 65536;
    if (buf.size() < kMaxUdpDatagram) {
        std::vector<std::uint8_t> whole(kMaxUdpDatagram);
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(whole), from, 0, kAsTuple);
        if (!ec) std::copy_n(whole.begin(), std::min(n, buf.size()), buf.begin());
        co_return classify_datagram(ec, n, buf.size());
    }
#endif
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                      kDatagramReceiveFlags, kAsTuple);
    co_return classify_datagram(ec, n, buf.size());
}

}  // namespace rt
