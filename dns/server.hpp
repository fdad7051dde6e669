#pragma once
// The split-DNS server's tasks: a UDP receive loop (kept running by a supervisor) with one
// task per datagram, and a TCP accept loop with one task per connection, each request
// answered by handle_dns_query. The receive and accept loops never wait for an answer, so a
// slow real lookup delays only its own reply.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "dns/policy.hpp"
#include "rt/runtime.hpp"
#include "diag/log.hpp"

namespace dns {

inline constexpr std::size_t kUdpReceiveBuffer = 1500;
inline constexpr std::size_t kMaxTcpRequest = 8192;

struct DnsServerTiming {
    base::Nanos udp_restart_pause = std::chrono::milliseconds(100);
    base::Nanos tcp_accept_retry_pause = std::chrono::milliseconds(100);
    base::Nanos tcp_read_timeout = std::chrono::seconds(5);  // the length prefix, then the message
};

struct DnsServerOptions {
    DnsServerTiming timing;
    // Receives the "tavo-dns: UDP serve error" lines, line end included; standard error
    // when empty.
    diag::LineSink error_lines;
};

using SharedUdpSocket = std::shared_ptr<asio::ip::udp::socket>;

// Serves `udp` (bound to the listen address) and, when present, `tcp` (listening on the
// same address) until the task is cancelled; in the program it runs for the life of the
// process. Query and connection tasks run on fresh strands of the sockets' executors, so
// pass sockets made on the runtime's executor, not on a strand.
rt::Task<void> serve_split_dns(std::shared_ptr<const DnsServerState> state, SharedUdpSocket udp,
                               std::optional<asio::ip::tcp::acceptor> tcp, DnsServerOptions options = {});

}  // namespace dns
