#pragma once
// Helpers shared by the vyre_tls tests: hex, loopback socket pairs, running a coroutine to
// completion, and an AEAD written straight against OpenSSL's EVP interface, so the record
// layer is checked against code that does not share its implementation.

#include <openssl/evp.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "sorvel/vyre_tls/record_protection.hpp"

namespace sorvel::vyre_tls::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces and line breaks are for the reader
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Two connected loopback TCP sockets.
struct SocketPair {
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
};

inline SocketPair socket_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// Runs `aw` on `io` until it completes and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    std::optional<T> result;
    std::exception_ptr error;
    // Through a void coroutine, so T need not be default-constructible.
    auto store = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    asio::co_spawn(io, store(std::move(aw), result), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline const EVP_CIPHER* raw_cipher(AeadKind k) {
    switch (k) {
        case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
        case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
        case AeadKind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// One-shot AEAD through EVP: ciphertext || tag, or nothing when the tag does not match.
inline Bytes raw_seal(AeadKind k, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad, std::span<const std::uint8_t> pt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(pt.size() + 16);
    int n = 0;
    EVP_EncryptInit_ex(c, raw_cipher(k), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

inline std::optional<Bytes> raw_open(AeadKind k, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                                     std::span<const std::uint8_t> sealed) {
    if (sealed.size() < 16) return std::nullopt;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(sealed.size() - 16);
    int n = 0;
    EVP_DecryptInit_ex(c, raw_cipher(k), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + out.size()));
    const bool ok = EVP_DecryptFinal_ex(c, out.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    return out;
}

// Nonce of record `seq`, written out independently of the code under test.
inline Bytes raw_nonce(std::span<const std::uint8_t> iv, std::uint64_t seq) {
    Bytes n(iv.begin(), iv.end());
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>((seq >> (8 * i)) & 0xff);
    return n;
}

// A protected record as a peer would send it: inner plaintext = content, type, padding.
inline Bytes raw_record(const TrafficKeys& keys, std::uint64_t seq, std::span<const std::uint8_t> content,
                        std::uint8_t inner_type, std::size_t padding = 0) {
    Bytes inner(content.begin(), content.end());
    inner.push_back(inner_type);
    inner.resize(inner.size() + padding, 0);
    const std::size_t len = inner.size() + 16;
    Bytes rec = {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    const Bytes sealed = raw_seal(keys.aead, keys.key.span(), raw_nonce(keys.iv.span(), seq),
                                  std::span(rec).first(5), inner);
    rec.insert(rec.end(), sealed.begin(), sealed.end());
    return rec;
}

inline TrafficKeys make_keys(AeadKind kind, std::uint8_t seed) {
    TrafficKeys k;
    k.aead = kind;
    k.key = base::SecretBytes(aead_key_len(kind));
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(seed + i);
    k.iv = base::SecretBytes(12);
    for (std::size_t i = 0; i < 12; ++i) k.iv[i] = static_cast<std::uint8_t>(seed * 3 + i);
    return k;
}

}  // namespace sorvel::vyre_tls::testing
