#include "dns/server.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "rt/datagram.hpp"
#include "rt/socket_io.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"

namespace dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using StatePtr = std::shared_ptr<const DnsServerState>;

// ---- UDP ------------------------------------------------------------------------------

rt::Task<void> dns_udp_query_task(std::vector<std::uint8_t> request, udp::endpoint src, StatePtr state,
                                  SharedUdpSocket socket) {
    auto reply = co_await handle_dns_query(std::move(state), std::move(request));
    if (!reply) co_return;
    // A reply that cannot be sent is dropped; the client asks again.
    (void)co_await socket->async_send_to(asio::buffer(*reply), src, rt::kAsTuple);
}

// Ends only with a receive error (other than a connection reset).
rt::Task<base::IoError> dns_udp_serve(StatePtr state, SharedUdpSocket socket) {
    std::vector<std::uint8_t> buf(kUdpReceiveBuffer, 0);
    for (;;) {
        udp::endpoint src;
        const auto got = co_await rt::receive_datagram(*socket, buf, src);
        if (got.ec == asio::error::operation_aborted) rt::throw_aborted();
        // Windows reports an ICMP port-unreachable drawn by an earlier reply this way.
        if (got.ec == asio::error::connection_reset) continue;
        if (got.ec) co_return base::IoError::from_error_code(got.ec);
        // Too long for any query this server answers: dropped alone, the socket is fine.
        if (got.truncated) continue;
        std::vector<std::uint8_t> request(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.len));
        rt::spawn(socket->get_executor(), dns_udp_query_task(std::move(request), src, state, socket));
    }
}

rt::Task<void> dns_udp_supervisor(StatePtr state, SharedUdpSocket socket, DnsServerOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The loop runs as a task of its own so that whatever ends it, it is started again.
        rt::TaskSet<base::IoError> loop(ex);
        loop.spawn(dns_udp_serve(state, socket));
        const auto ended = co_await loop.join_next();
        if (ended && ended->has_value()) {
            const std::string line =
                fmt::format("tavo-dns: UDP serve error ({}), restarting in 100 ms\n", (*ended)->display());
            if (options.error_lines) {
                options.error_lines(line);
            } else {
                diag::write_line_to(stderr, line);
            }
            co_await rt::sleep(options.timing.udp_restart_pause);
        }
    }
}

// ---- TCP ------------------------------------------------------------------------------

// Reads exactly buf.size() bytes before the deadline; false on any error, end of stream or
// the deadline.
rt::Task<bool> read_in_time(tcp::socket& stream, std::span<std::uint8_t> buf, base::MonoTime deadline) {
    auto got = co_await rt::with_deadline(rt::read_exact(stream, buf), deadline);
    co_return got.has_value() && got->has_value();
}

rt::Task<void> dns_tcp_conn_task(tcp::socket stream, StatePtr state, DnsServerTiming timing) {
    std::array<std::uint8_t, 2> prefix{};
    if (!co_await read_in_time(stream, prefix, rt::deadline_after(timing.tcp_read_timeout))) co_return;
    const std::size_t len = (std::size_t{prefix[0]} << 8) | prefix[1];
    if (len == 0 || len > kMaxTcpRequest) co_return;
    std::vector<std::uint8_t> request(len);
    if (!co_await read_in_time(stream, request, rt::deadline_after(timing.tcp_read_timeout))) co_return;

    auto reply = co_await handle_dns_query(std::move(state), std::move(request));
    if (!reply) co_return;
    const auto reply_len = static_cast<std::uint16_t>(reply->size());
    const std::array<std::uint8_t, 2> reply_prefix{static_cast<std::uint8_t>(reply_len >> 8),
                                                   static_cast<std::uint8_t>(reply_len)};
    const std::array<asio::const_buffer, 2> out{asio::buffer(reply_prefix), asio::buffer(*reply)};
    (void)co_await asio::async_write(stream, out, rt::kAsTuple);
    // One request per connection: whatever else the client sent is never read.
}

rt::Task<void> dns_tcp_serve(tcp::acceptor listener, StatePtr state, DnsServerTiming timing) {
    for (;;) {
        auto [ec, stream] = co_await listener.async_accept(rt::kAsTuple);
        if (ec == asio::error::operation_aborted) rt::throw_aborted();
        if (ec) {
            // Running out of descriptors or a connection reset before accept passes; the
            // listener stays open and DNS over TCP comes back with it.
            diag::log_throttled("dns-tcp-accept", "tavo-dns: TCP accept error ({}), retrying in 100 ms",
                                base::IoError::from_error_code(ec).display());
            co_await rt::sleep(timing.tcp_accept_retry_pause);
            continue;
        }
        auto ex = stream.get_executor();
        rt::spawn(ex, dns_tcp_conn_task(std::move(stream), state, timing));
    }
}

}  // namespace

rt::Task<void> serve_split_dns(StatePtr state, SharedUdpSocket udp, std::optional<tcp::acceptor> tcp,
                               DnsServerOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    // Cancelling this task (or destroying it) aborts both loops.
    rt::TaskSet<void> tasks(ex);
    const auto timing = options.timing;
    tasks.spawn(dns_udp_supervisor(state, udp, std::move(options)));
    if (tcp) tasks.spawn(dns_tcp_serve(std::move(*tcp), state, timing));
    while (co_await tasks.join_next()) {
    }
    co_await rt::sleep_until(base::far_future());
}

}  // namespace dns
