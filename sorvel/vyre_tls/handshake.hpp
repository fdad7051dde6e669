#pragma once
// The client side of the disguised TLS 1.3 handshake: one fixed ClientHello, one X25519
// exchange, at most one HelloRetryRequest, the server's encrypted flight, an optional
// certificate check, the Finished exchange and, in reality mode, the server's proof of the
// reality key in its ServerHello session id. The result is a `VyreTlsStream` carrying the
// exporter output.
//
// It never sends change_cipher_spec or alerts; it offers no PSK, early data, client
// certificate or key update.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "sorvel/protocol_constants.hpp"
#include "sorvel/vyre_tls/error.hpp"
#include "sorvel/vyre_tls/stream.hpp"

namespace sorvel::vyre_tls {

// HKDF info of the reality signal key; the servers use the same string.
using protocol::kRealityLabel;

struct HandshakeParams {
    std::string server_name;
    // Run the certificate check; against `trusted_certificates` (DER) when given, else the
    // built-in public roots.
    bool verify_certificate = false;
    std::optional<std::vector<std::vector<std::uint8_t>>> trusted_certificates;
    bool reality = false;
    std::array<std::uint8_t, 32> reality_public_key{};
    // Exporter request whose output the stream carries (`take_exporter_output`); nothing is
    // exported without a label.
    std::optional<std::vector<std::uint8_t>> exporter_label;
    std::optional<std::vector<std::uint8_t>> exporter_context;
    std::size_t exporter_length = 32;
};

// Runs the handshake on an established connection, which it owns until it moves into the
// returned stream. It has no deadline of its own.
asio::awaitable<std::expected<VyreTlsStream, VyreTlsError>> vyre_tls_client_handshake(asio::ip::tcp::socket socket,
                                                                                      HandshakeParams params);

// Overwrites the 32 session id bytes of a ServerHello message (with its 4-byte header) with
// `client_session_id`. False, leaving the message unchanged, unless it is a ServerHello of
// sound length whose session id is 32 bytes long.
bool normalize_server_hello_session_id(std::vector<std::uint8_t>& message,
                                       std::span<const std::uint8_t, 32> client_session_id);

// True when the server's session id carries the signal for this client: its first 16 bytes
// equal the first 16 bytes of HMAC-SHA256(key, session id with those 16 bytes zeroed), key =
// HKDF-SHA256(salt = client random, ikm = X25519(client private key, reality public key),
// info = kRealityLabel, 32 bytes).
bool verify_reality_signal(std::span<const std::uint8_t, 32> client_private_key,
                           std::span<const std::uint8_t, 32> reality_public_key,
                           std::span<const std::uint8_t, 32> client_random,
                           std::span<const std::uint8_t> server_session_id);

}  // namespace sorvel::vyre_tls
