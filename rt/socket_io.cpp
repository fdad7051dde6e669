/*
 * Closes TCP sockets abruptly or after a bounded drain, and moves them between io_contexts. The
 * drain sends its FIN first, then discards input through read_some, whose cancelled wait becomes
 * an exception via throw_if_aborted. Half-close and move return their errors; reset and drain
 * discard theirs.
 */
#include "rt/socket_io.hpp"

#include <array>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <asio/error.hpp>

#include "rt/time.hpp"

namespace rt {

namespace {
// What a refused peer may still send before its connection is closed anyway.
constexpr std::size_t kDrainCap = 65536;
}  // namespace

void throw_if_aborted(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw_aborted();
}

void close_with_reset(asio::ip::tcp::socket& sock) {
    std::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
}

std::error_code move_socket_to(asio::ip::tcp::socket& sock, const Executor& ex) {
#if defined(_WIN32)
    // A socket once bound to a completion port cannot leave it: it stays where it is.
    (void)sock;
    (void)ex;
    return asio::error::operation_not_supported;
#else
    std::error_code ec;
    // Read before release(), since assign() needs the protocol and a released socket has no
    // endpoint to ask.
    const auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return ec;
    // From here this function owns the descriptor until assign() succeeds, so a failure there must
    // close it by hand.
    const auto fd = sock.release(ec);
    if (ec) return ec;
    asio::ip::tcp::socket moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        sock = asio::ip::tcp::socket(ex);
        return ec;
    }
    sock = std::move(moved);
    return {};
#endif
}

IoResult shutdown_write(asio::ip::tcp::socket& sock) {
    std::error_code ec;
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return std::unexpected(base::IoError::from_error_code(ec));
    return {};
}

namespace {

Task<void> drop_input(asio::ip::tcp::socket& sock) {
    std::array<std::uint8_t, 4096> buf{};
    std::size_t dropped = 0;
    // Checked before each read, so the total can pass the cap by one buffer: at exactly 65536
    // another 4096 may follow, 69632 in all.
    while (dropped <= kDrainCap) {
        auto n = co_await read_some(sock, buf);
        if (!n || *n == 0) co_return;
        dropped += *n;
    }
}

}  // namespace

Task<void> drain_before_close(asio::ip::tcp::socket& sock, base::Nanos limit) {
    (void)shutdown_write(sock);
    (void)co_await with_deadline(drop_input(sock), deadline_after(limit));
}

}  // namespace rt
