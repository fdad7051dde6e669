#pragma once
// One client of the mixed listener, from its acceptance to its close: the /24 backoff,
// the `active` flag, the choice of protocol by the first byte, the owning application,
// the protocol handler, and the end-of-connection line.

#include <asio/ip/tcp.hpp>

#include "base/net.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/relay/context.hpp"

namespace client::inbound {

// What the first byte of a new client says.
enum class FirstByte { Socks5, Http, Other };
FirstByte classify_first_byte(std::uint8_t b);

// Serves one accepted client to its end and closes the connection. `client` is the
// client's socket address as the accept loop saw it (it keys the backoff and the process
// lookup). Clients closed before a handler runs get no bytes at all.
rt::Task<void> serve_mixed_connection(asio::ip::tcp::socket conn, base::SocketAddr client, relay::InboundShared shared);

}  // namespace client::inbound
