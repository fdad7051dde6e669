#pragma once
// Small socket operations shared by every library that talks over a stream. They report
// I/O failures as values in the system's forms; a wait ended by cancellation (a deadline,
// an aborted task) is not a failure of the connection and throws the abort exception, so
// rt::with_deadline sees it as its deadline passing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "rt/runtime.hpp"

namespace rt {

// The completion token of awaited Asio operations whose errors are ordinary events (end of
// input, a reset, a cancelled wait): the error code comes back as the tuple's first
// element instead of being thrown.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using IoResult = std::expected<void, base::IoError>;
using ReadResult = std::expected<std::size_t, base::IoError>;

// Throws the abort exception for Asio's operation_aborted; otherwise returns.
void throw_if_aborted(const std::error_code& ec);

// The stream operations take any Asio stream: a TCP or Unix-domain socket, a Windows
// pipe handle.

// Fills `buf`; end of input before it is full is the error "early eof".
template <class Stream>
Task<IoResult> read_exact(Stream& sock, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + filled, buf.size() - filled), kAsTuple);
        throw_if_aborted(ec);
        if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
        if (n == 0) co_return std::unexpected(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof"));
        filled += n;
    }
    co_return IoResult{};
}

// One read of at most buf.size() bytes; 0 means end of input.
template <class Stream>
Task<ReadResult> read_some(Stream& sock, std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
    throw_if_aborted(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    co_return n;
}

namespace detail {
template <class Stream, class Buffers>
Task<IoResult> write_buffers(Stream& sock, Buffers bufs) {
    const std::size_t total = asio::buffer_size(bufs);
    if (total == 0) co_return IoResult{};
    auto [ec, n] = co_await asio::async_write(sock, bufs, kAsTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    if (n < total)
        co_return std::unexpected(base::IoError::custom(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
    co_return IoResult{};
}
}  // namespace detail

// Writes every byte ("failed to write whole buffer" when the socket takes none).
template <class Stream>
Task<IoResult> write_all(Stream& sock, std::span<const std::uint8_t> data) {
    return detail::write_buffers(sock, asio::const_buffer(data.data(), data.size()));
}

// Writes every byte of the pieces in order, gathered into as few writes as the socket
// takes. The pieces must stay in place until it is done.
template <class Stream>
Task<IoResult> write_all(Stream& sock, std::span<const asio::const_buffer> parts) {
    return detail::write_buffers(sock, parts);
}

// Shuts the sending direction down (a FIN goes out).
IoResult shutdown_write(asio::ip::tcp::socket& sock);
// Closes the socket with a reset instead of a FIN (SO_LINGER 0), so that the application
// sees a failed connection, not a clean end, when the far side failed. Call it once no
// operation is pending on the socket. (Asio drops SO_LINGER when it closes a socket from
// its destructor, so the close must be explicit.)
void close_with_reset(asio::ip::tcp::socket& sock);

// Moves an open socket with no operation pending to the io_context behind `ex`: its
// descriptor leaves its current context's reactor and joins that one, so its readiness
// is seen on the thread that will use it. On failure (always on Windows, where a socket
// cannot leave its completion port) the socket is left as it was when
// the descriptor could not be taken, or closed when it could not be placed.
std::error_code move_socket_to(asio::ip::tcp::socket& sock, const Executor& ex);

// The end of a connection whose last reply has been written: a FIN follows the reply,
// then what the peer still sends is read and dropped until it closes, `limit` passes or
// 64 KiB have been dropped. Closing with unread bytes would send a reset, which may
// discard the reply before the peer has read it.
Task<void> drain_before_close(asio::ip::tcp::socket& sock, base::Nanos limit);

}  // namespace rt
