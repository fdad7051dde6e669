/*
 * Serves one accepted connection on a port shared by SOCKS5 and HTTP proxy clients. It drops
 * refused networks and inactive inbounds first, then peeks at the first byte under a deadline and
 * picks the protocol from it. A connection that fits neither is counted against its network and
 * closed; otherwise the owning process is looked up if something needs its name, and the socket
 * moves into the chosen handler. An error the handler returns may end as one log line.
 */
#include "sorvel/client/inbound/mixed.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <asio/error.hpp>

#include "base/asio_net.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/owner_lookup.hpp"
#include "sorvel/client/http/proxy.hpp"
#include "sorvel/client/inbound/socks.hpp"

namespace client::inbound {

namespace {

using asio::ip::tcp;

// One byte looked at and left in the socket's receive queue.
rt::Task<std::tuple<std::error_code, std::size_t>> peek_byte(tcp::socket& conn, std::array<std::uint8_t, 1>& byte) {
    // Peeking matters because the protocol handler reads the same socket from the start and needs
    // this byte again.
    co_return co_await conn.async_receive(asio::buffer(byte), tcp::socket::message_peek, rt::kAsTuple);
}

void count_classifying_error(const relay::InboundShared& shared, const base::IpAddr& client) {
    if (!shared.backoff) return;
    // With InboundBackoff behind the pointer, a line comes back only for the error that engages a
    // backoff, so ordinary errors print nothing.
    if (auto line = shared.backoff->count_classifying_error(client)) shared.err_line(std::move(*line));
}

// Whether anything on a client's road reads its process name: a process rule, or the
// game lists. Without one the owner is never looked up.
bool owner_name_read(const relay::InboundShared& shared) {
    const bool process_rules = shared.rules && !shared.rules->process_rules().empty();
    const bool game_names = shared.config && !shared.config->playrush_process_names.empty();
    return process_rules || game_names;
}

rt::Task<std::optional<std::string>> owning_process(const relay::InboundShared& shared, const tcp::socket& conn,
                                                    base::SocketAddr client) {
    if (!shared.process_lookup || !owner_name_read(shared)) co_return std::nullopt;
    // The client's socket is connected to ours: with both ends the system finds it alone.
    std::error_code ec;
    // If the local endpoint can't be read, the lookup still runs with the client's end alone.
    const auto ours = conn.local_endpoint(ec);
    const std::optional<base::SocketAddr> far_end =
        ec ? std::nullopt : std::optional<base::SocketAddr>(base::from_endpoint(ours));
    auto owner = co_await relay::lookup_tcp_owner(shared.process_lookup, client, far_end);
    if (!owner) co_return std::nullopt;
    co_return std::move(owner->name);
}

}  // namespace

// 0x05 is the SOCKS5 version byte, and standard HTTP methods start with a capital, such as the G
// of GET. A SOCKS4 client (0x04), a TLS handshake (0x16) or a lowercase letter is Other.
FirstByte classify_first_byte(std::uint8_t b) {
    if (b == 0x05) return FirstByte::Socks5;
    if (b >= 'A' && b <= 'Z') return FirstByte::Http;
    return FirstByte::Other;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions; the
// helpers it awaits may then hold references to them.
rt::Task<void> serve_mixed_connection(tcp::socket conn, base::SocketAddr client, relay::InboundShared shared) {
    if (shared.backoff && shared.backoff->refuses(client.ip)) co_return;
    // An inactive inbound closes the connection without counting an error against the client.
    if (shared.active && !shared.active->load()) co_return;

    std::array<std::uint8_t, 1> byte{};
    auto peeked = co_await rt::with_deadline(peek_byte(conn, byte), rt::deadline_after(shared.timing.classify));
    FirstByte kind = FirstByte::Other;
    if (peeked) {
        const auto [ec, n] = *peeked;
        // Closed before sending anything: nothing to count.
        if (ec == asio::error::eof || (!ec && n == 0)) co_return;
        // With no result from the timed peek, or a read error other than end of stream, kind stays
        // Other, so a client that connects and stays silent is counted too.
        if (!ec) kind = classify_first_byte(byte[0]);
    }
    if (kind == FirstByte::Other) {
        count_classifying_error(shared, client.ip);
        co_return;
    }

    // Has to come before the handlers: the lookup reads the socket's local endpoint, and conn is
    // moved from below.
    auto process_name = co_await owning_process(shared, conn, client);
    relay::HandlerResult result;
    if (kind == FirstByte::Socks5) {
        result = co_await serve_socks5(std::move(conn), shared, std::move(process_name));
    } else {
        result = co_await http::serve_http_proxy(std::move(conn), shared, std::move(process_name));
    }
    if (!result) {
        auto line = relay::conn_end_line(result.error(), shared.verbose());
        // An empty line means this ending is not worth reporting at the current verbosity.
        if (!line.empty()) shared.err_line(std::move(line));
    }
}

}  // namespace client::inbound
