#pragma once
// The reference upstream's TLS 1.3 side on OpenSSL's libssl: the server context with a
// certificate made at start, what the ClientHello callback keeps for the reality signal,
// the signal itself and the rewrite of the ServerHello's session id.

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ref_upstream {

using Key32 = std::array<std::uint8_t, 32>;

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct ServerTls {
    SslCtxPtr ctx;
    std::vector<std::uint8_t> cert_der;  // the self-signed certificate made at start
};

// TLS 1.3 only, group X25519, the given suites (empty: the three TLS 1.3 AES/ChaCha
// suites), an ECDSA P-256 certificate for `names` (DNS names or IP addresses).
std::expected<ServerTls, std::string> make_server_tls(const std::vector<std::string>& names,
                                                     const std::string& ciphersuites);

// What the ClientHello callback records for one connection (set as the SSL's app data
// before the handshake starts).
struct ClientHelloInfo {
    bool seen = false;
    Key32 random{};
    std::optional<Key32> x25519_share;
    std::size_t session_id_len = 0;
};

// The session id that proves the reality key: bytes 16..31 are `tail`, bytes 0..15 the
// first half of HMAC-SHA256(key, 16 zero bytes || tail) where key = HKDF-SHA256(salt =
// client random, ikm = X25519(private key, client share), info = reality label), 32 bytes.
// Fails when the shared secret is all zero.
std::optional<Key32> reality_session_id(const Key32& private_key, const Key32& client_share,
                                        const Key32& client_random,
                                        std::span<const std::uint8_t, 16> tail);

Key32 x25519_public_key(const Key32& private_key);

// Overwrites the 32-byte session id of the ServerHello record at the start of `flight`.
// False when the bytes do not start with a ServerHello record carrying a 32-byte id.
bool rewrite_server_hello_session_id(std::span<std::uint8_t> flight, const Key32& session_id);

std::string ssl_error_text();

}  // namespace ref_upstream
