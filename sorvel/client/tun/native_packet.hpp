#pragma once
// The packets of the native UDP side channel: one association datagram per UDP datagram,
// sealed with AES-256-GCM under a key that both ends derive from the user's UUID.
//
//   offset 0   4 bytes  "KVTU"
//          4   1 byte   0x31, the format version
//          5   4 bytes  the sender's key prefix (drawn once per process)
//          9   8 bytes  the packet counter, big-endian (once per process, from 1)
//         17   n bytes  the encoded datagram, encrypted
//     17 + n  16 bytes  the GCM tag
//
// The nonce is bytes 5 to 16; no associated data (the clear header is not authenticated).
// The relay answers under the same key with its own prefix and counter; the reader keeps
// no state, so any prefix and counter open, in any order, and a repeated packet opens
// again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/target_addr.hpp"
#include "crypto/uuid.hpp"
#include "kvxtp/kvxtp.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace client::tun {

inline constexpr std::array<std::uint8_t, 4> kNativeUdpMagic = {'K', 'V', 'T', 'U'};
inline constexpr std::uint8_t kNativeUdpVersion = 0x31;
inline constexpr std::size_t kNativeUdpHeaderLen = 17;
inline constexpr std::size_t kNativeUdpTagLen = 16;
// A packet with an empty plaintext: the smallest that can be opened.
inline constexpr std::size_t kNativeUdpMinPacket = kNativeUdpHeaderLen + kNativeUdpTagLen;
inline constexpr std::size_t kNativeUdpKeyLen = 32;

// The AES-256-GCM key: SHA-256 of the shared key label followed by the UUID's 16 bytes.
// As secret as the UUID itself.
base::SecretBytes derive_native_udp_key(const crypto::Uuid& uuid);

// The side channel's AEAD, keyed once: one OpenSSL context seals, one opens, so neither
// direction re-expands the key per packet. Belongs to one relay loop (no lock); the
// contexts, and the key schedules in them, are cleansed and freed with it.
class NativeUdpCipher {
public:
    // `key` is 32 bytes; the cipher keeps no copy of it beyond OpenSSL's key schedule.
    explicit NativeUdpCipher(const base::SecretBytes& key);
    ~NativeUdpCipher();
    NativeUdpCipher(NativeUdpCipher&& o) noexcept;
    NativeUdpCipher& operator=(NativeUdpCipher&& o) noexcept;
    NativeUdpCipher(const NativeUdpCipher&) = delete;
    NativeUdpCipher& operator=(const NativeUdpCipher&) = delete;

private:
    friend std::expected<std::vector<std::uint8_t>, base::BoxError> seal_native_udp_packet(
        NativeUdpCipher& cipher, std::uint32_t assoc_id, base::TargetAddr target, std::uint16_t port,
        std::vector<std::uint8_t> payload);
    friend std::expected<kvxtp::AssocDatagram, base::BoxError> open_native_udp_packet(
        NativeUdpCipher& cipher, std::span<const std::uint8_t> packet);

    void reset();
    EVP_CIPHER_CTX* seal_ctx_ = nullptr;
    EVP_CIPHER_CTX* open_ctx_ = nullptr;
};

// Encodes the datagram {assoc_id, target, port, payload} and seals it under the
// process's prefix and next counter value. Fails with the codec's error (a payload of
// 65508 bytes or more, say) or "native UDP: encrypt failed". Safe to call from any
// number of loops at once, each with its own cipher.
std::expected<std::vector<std::uint8_t>, base::BoxError> seal_native_udp_packet(NativeUdpCipher& cipher,
                                                                                std::uint32_t assoc_id,
                                                                                base::TargetAddr target,
                                                                                std::uint16_t port,
                                                                                std::vector<std::uint8_t> payload);

// The datagram in `packet`, or "native UDP: invalid packet header" (17 bytes or fewer, a
// wrong magic or version), "native UDP: decrypt failed" (shorter than 33 bytes, or a tag
// that does not verify: nothing is decoded then) or the codec's error for a plaintext
// that is no datagram. The association id is not checked here.
std::expected<kvxtp::AssocDatagram, base::BoxError> open_native_udp_packet(NativeUdpCipher& cipher,
                                                                           std::span<const std::uint8_t> packet);

}  // namespace client::tun
