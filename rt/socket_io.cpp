#include "rt/socket_io.hpp"

#include <array>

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
