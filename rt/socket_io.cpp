#include "rt/socket_io.hpp"

#include <array>

#include <asio/error.hpp>
#include <asio/write.hpp>

#include "rt/time.hpp"

namespace rt {

namespace {
// What a refused peer may still send before its connection is closed anyway.
constexpr std::size_t kDrainCap = 65536;
}  // namespace

void throw_if_aborted(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw_aborted();
}

Task<IoResult> read_exact(asio::ip::tcp::socket& sock, std::span<std::uint8_t> buf) {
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

Task<ReadResult> read_some(asio::ip::tcp::socket& sock, std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
    throw_if_aborted(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    co_return n;
}

Task<IoResult> write_all(asio::ip::tcp::socket& sock, std::span<const std::uint8_t> data) {
    if (data.empty()) co_return IoResult{};
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), kAsTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    if (n < data.size())
        co_return std::unexpected(base::IoError::custom(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
    co_return IoResult{};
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

}  // namespace rt

namespace rt {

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
