#pragma once
// X25519 (RFC 7748) over OpenSSL.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret.hpp"

namespace sorvel::vyre_tls {

using X25519Key = std::array<std::uint8_t, 32>;

X25519Key x25519_public_key(std::span<const std::uint8_t, 32> private_key);
// The shared secret, or nothing when the peer's key is of low order (the result would be
// all zero) or cannot be used.
std::optional<base::SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key,
                                                      std::span<const std::uint8_t, 32> peer_public);

}  // namespace sorvel::vyre_tls
