#pragma once
// The SOCKS5 side of the mixed listener (RFC 1928, no authentication): CONNECT routed to a
// refusal, a direct connection or a tunnel stream, and UDP ASSOCIATE over one association
// stream on the default upstream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "base/target_addr.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"
#include "sorvel/client/relay/context.hpp"
#include "rt/socket_io.hpp"

namespace client::inbound {

// The failure reply with `rep` and the address 0.0.0.0:0.
rt::Task<rt::IoResult> write_socks5_error_reply(asio::ip::tcp::socket& conn, std::uint8_t rep);
// The success reply naming `bound`.
rt::Task<rt::IoResult> write_socks5_reply(asio::ip::tcp::socket& conn, const base::SocketAddr& bound);

// The greeting and the request. Nothing (with success) when the handler ends without an
// error: a version other than 5, no acceptable method, or a command or address type that
// was refused with its reply.
rt::Task<std::expected<std::optional<SocksRequest>, base::BoxError>> read_socks5_request(
    asio::ip::tcp::socket& conn);

// Serves one client whose first byte was 0x05, to its end.
rt::Task<relay::HandlerResult> serve_socks5(asio::ip::tcp::socket conn, const relay::InboundShared& shared,
                                     std::optional<std::string> process_name);

// UDP associations that may hold an upstream connection of their own at once; the others
// open their stream on the shared pool.
inline constexpr std::size_t kMaxDedicatedAssociations = 64;

// The UDP ASSOCIATE part of serve_socks5, after the reply-less handshake; `client_port`
// is the request's DST.PORT.
rt::Task<relay::HandlerResult> serve_socks5_udp(asio::ip::tcp::socket conn, std::uint16_t client_port,
                                         const relay::InboundShared& shared);

}  // namespace client::inbound
