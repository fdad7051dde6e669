#pragma once
// The relays of forwarded HTTP requests. The server's side comes back unchanged, as in
// the plain relays; the client's side goes through a ForwardReader, request by request.
// When the reader refuses a later request, the server's side is ended (FIN), nothing more
// of the client's goes on, and the client is closed once the server has finished
// answering what it did receive.

#include <asio/ip/tcp.hpp>

#include "rt/runtime.hpp"
#include "diag/counters.hpp"
#include "sorvel/client/http/forward.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/relay/relay.hpp"
#include "sorvel/mux/mux.hpp"

namespace client::http {

// Over a stream whose SYN already carried the first request (counted by the caller).
rt::Task<relay::RelayResult> relay_forward_stream(asio::ip::tcp::socket client, sorvel::mux::MuxStream stream,
                                                    ForwardReader reader, diag::TransportCounters& counters);

// Over a direct connection: `initial` (the first request and what the reader let through
// of the bytes after it) is written first and counted as sent. As in the plain direct
// copy, once a FIN has passed either way and no byte has moved for
// `timing.half_closed_idle`, both connections are reset and the relay ends.
rt::Task<relay::RelayResult> relay_forward_direct(asio::ip::tcp::socket client, asio::ip::tcp::socket target,
                                                    Bytes initial, ForwardReader reader,
                                                    diag::TransportCounters& counters,
                                                    relay::DirectTiming timing = {});

}  // namespace client::http
