#pragma once
// The HTTP proxy side of the mixed listener: CONNECT tunnels, and requests with an
// "http://" URI or an origin form with a Host line forwarded to their server. Targets are
// routed like SOCKS5 ones: to a refusal, a direct connection or a stream through an
// upstream.

#include <chrono>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/relay/context.hpp"

namespace client::http {

// Serves one client whose first byte was an upper-case ASCII letter, to its end. The
// refusals (400, 403, 408, 502) end with success; the error of an opening, of the 200
// response's write or of a relay is returned for the end-of-connection line.
rt::Task<relay::HandlerResult> serve_http_proxy(asio::ip::tcp::socket conn, const relay::InboundShared& shared,
                                                  std::optional<std::string> process_name);

}  // namespace client::http
