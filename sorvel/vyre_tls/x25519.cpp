/*
 * Computes X25519 public keys and shared secrets from raw 32-byte keys through OpenSSL's EVP
 * interface. Both functions first wrap the private key with private_key_of. Failures on the local
 * side go to TAVO_CHECK, while a peer key that cannot be used is ordinary input and gives an empty
 * result.
 */
#include "sorvel/vyre_tls/x25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/check.hpp"

namespace sorvel::vyre_tls {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey private_key_of(std::span<const std::uint8_t, 32> key) {
    Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
    TAVO_CHECK(k != nullptr, "X25519 private key");
    return k;
}

}  // namespace

X25519Key x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
    const Pkey k = private_key_of(private_key);
    X25519Key pub{};
    // The length goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t n = pub.size();
    TAVO_CHECK(EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) == 1 && n == 32, "X25519 public key");
    return pub;
}

std::optional<base::SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key,
                                                      std::span<const std::uint8_t, 32> peer_public) {
    const Pkey mine = private_key_of(private_key);
    const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!peer) {
        // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for
        // the failure of a later, unrelated call.
        ERR_clear_error();
        return std::nullopt;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    TAVO_CHECK(ctx != nullptr, "X25519 context");
    base::SecretBytes shared(32);
    std::size_t n = shared.size();
    // OpenSSL refuses to derive an all-zero secret (a low-order peer key).
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != 32) {
        ERR_clear_error();
        return std::nullopt;
    }
    // This repeats the all-zero test on the result itself, so the rule holds even if the library
    // lets such a secret through.
    if (std::all_of(shared.span().begin(), shared.span().end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return shared;
}

}  // namespace sorvel::vyre_tls
