#include "sorvel/client/inbound/mixed.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "sorvel/client/inbound/conn_end.hpp"
#include "sorvel/client/inbound/socks.hpp"

namespace inbound {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One byte looked at and left in the socket's receive queue.
rt::Task<std::tuple<std::error_code, std::size_t>> peek_byte(tcp::socket& conn, std::array<std::uint8_t, 1>& byte) {
    co_return co_await conn.async_receive(asio::buffer(byte), tcp::socket::message_peek, kAsTuple);
}

void count_classifying_error(const InboundShared& shared, const std::optional<BackoffKey>& key) {
    if (!key || !shared.backoff) return;
    if (auto line = shared.backoff->record_classifying_error(*key)) shared.err_line(std::move(*line));
}

rt::Task<std::optional<std::string>> owning_process(const InboundShared& shared, base::SocketAddr client) {
    if (!shared.process_lookup) co_return std::nullopt;
    // The owner tables are read from the system: blocking work.
    auto job = [lookup = shared.process_lookup, client] {
        return lookup->lookup(dns::SocketProtocol::Tcp, client);
    };
    auto owner = co_await rt::blocking(std::move(job));
    if (!owner) co_return std::nullopt;
    co_return std::move(owner->name);
}

}  // namespace

FirstByte classify_first_byte(std::uint8_t b) {
    if (b == 0x05) return FirstByte::Socks5;
    if (b >= 'A' && b <= 'Z') return FirstByte::Http;
    return FirstByte::Other;
}

rt::Task<void> serve_mixed_connection(tcp::socket conn, base::SocketAddr client, InboundShared shared) {
    const std::optional<BackoffKey> key = InboundBackoff::key_for(client.ip);
    if (key && shared.backoff && shared.backoff->in_backoff(*key)) co_return;
    if (shared.active && !shared.active->load()) co_return;

    std::array<std::uint8_t, 1> byte{};
    auto peeked = co_await rt::with_deadline(peek_byte(conn, byte), rt::deadline_after(shared.timing.classify));
    FirstByte kind = FirstByte::Other;
    if (peeked) {
        const auto [ec, n] = *peeked;
        // Closed before sending anything: nothing to count.
        if (ec == asio::error::eof || (!ec && n == 0)) co_return;
        if (!ec) kind = classify_first_byte(byte[0]);
    }
    if (kind == FirstByte::Other) {
        count_classifying_error(shared, key);
        co_return;
    }

    auto process_name = co_await owning_process(shared, client);
    HandlerResult result;
    if (kind == FirstByte::Socks5) {
        result = co_await serve_socks5(std::move(conn), shared, std::move(process_name));
    } else if (shared.http) {
        result = co_await shared.http(std::move(conn), shared, std::move(process_name));
    }
    if (!result) {
        auto line = conn_end_line(result.error(), shared.verbose());
        if (!line.empty()) shared.err_line(std::move(line));
    }
}

}  // namespace inbound
