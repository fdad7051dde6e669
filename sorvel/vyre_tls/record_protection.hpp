#pragma once
// Record protection of TLS 1.3 (RFC 8446 section 5): the three AEADs, per-direction
// traffic keys and the per-record nonce.
//
// A `RecordCipher` keys its OpenSSL cipher context once and only changes the nonce per
// record, so sealing and opening cost no allocation and no key expansion per record. The
// bytes on the wire are the same as keying the AEAD afresh for every record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/secret.hpp"
#include "sorvel/vyre_tls/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace sorvel::vyre_tls {

enum class AeadKind : std::uint8_t { Aes128Gcm = 0, Aes256Gcm = 1, ChaCha20Poly1305 = 2 };

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kRecordHeaderLen = 5;
// Content bytes per record, and the largest body accepted from the peer (16384 + 256).
inline constexpr std::size_t kMaxRecordContent = 16384;
inline constexpr std::size_t kMaxRecordBody = 16640;

std::size_t aead_key_len(AeadKind kind);  // 16 or 32

// The keys of one direction in one phase: AEAD key, 12-byte nonce base, which AEAD.
struct TrafficKeys {
    base::SecretBytes key;
    base::SecretBytes iv;  // 12 bytes
    AeadKind aead = AeadKind::Aes128Gcm;
};

// key = HKDF-Expand-Label(secret, "key", "", key bytes); iv = ...("iv", "", 12), with the
// suite's hash. Suites other than 0x1301..0x1303 give UnsupportedCipherSuite.
std::expected<TrafficKeys, VyreTlsError> derive_traffic_keys(std::span<const std::uint8_t> secret,
                                                             std::uint16_t suite);

// The nonce of record `seq`: the iv with its last 8 bytes XORed with seq (big-endian).
std::array<std::uint8_t, kAeadNonceLen> record_nonce(std::span<const std::uint8_t> iv, std::uint64_t seq);

// One direction's AEAD, keyed once. Move-only; the context (and its key schedule) is
// cleansed and freed with the object.
class RecordCipher {
public:
    explicit RecordCipher(const TrafficKeys& keys);
    ~RecordCipher();
    RecordCipher(RecordCipher&& o) noexcept;
    RecordCipher& operator=(RecordCipher&& o) noexcept;
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    AeadKind aead() const { return aead_; }
    std::span<const std::uint8_t> iv() const { return iv_; }

    // Encrypts the concatenation of `parts` into `out` (which may alias the parts when
    // they are laid out back to back from its start) and writes the tag after it. `out`
    // must hold the parts' total size plus the tag.
    void seal(std::span<const std::uint8_t, kAeadNonceLen> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out);
    void seal(std::span<const std::uint8_t, kAeadNonceLen> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
        const std::span<const std::uint8_t> one[] = {plaintext};
        seal(nonce, aad, one, out);
    }
    // Decrypts `sealed` (ciphertext then tag) in place; the plaintext is the first
    // sealed.size() - 16 bytes. False when shorter than the tag or the tag does not match
    // (OpenSSL compares tags in constant time).
    bool open_in_place(std::span<const std::uint8_t, kAeadNonceLen> nonce, std::span<const std::uint8_t> aad,
                       std::span<std::uint8_t> sealed);

private:
    void reset();
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<std::uint8_t, kAeadNonceLen> iv_{};
    AeadKind aead_ = AeadKind::Aes128Gcm;
};

// A whole application-data record at `out`: header 17 03 03 and length, then the sealed
// content followed by the type byte 0x17, sealed under record number `seq`. `out` must
// hold content.size() + 22 bytes; returns the bytes written. The content is encrypted
// straight from where it lies, without a staging copy.
std::size_t seal_application_record(RecordCipher& cipher, std::uint64_t seq, std::span<const std::uint8_t> content,
                                    std::uint8_t* out);
// The same record for content that lies in several pieces, sealed as their concatenation.
std::size_t seal_application_record(RecordCipher& cipher, std::uint64_t seq,
                                    std::span<const std::span<const std::uint8_t>> content, std::uint8_t* out);
// Opens the body of a protected record in place, with its 5-byte header as additional
// data; the inner plaintext is the first body.size() - 16 bytes afterwards.
bool open_record_in_place(RecordCipher& cipher, std::uint64_t seq, std::span<const std::uint8_t> header,
                          std::span<std::uint8_t> body);

// One-shot forms, used by the handshake: ciphertext followed by the 16-byte tag, and back.
std::vector<std::uint8_t> seal_record(const TrafficKeys& keys, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                      std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
std::expected<base::SecretBytes, VyreTlsError> open_record(const TrafficKeys& keys,
                                                           std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                                           std::span<const std::uint8_t> aad,
                                                           std::span<const std::uint8_t> sealed);

}  // namespace sorvel::vyre_tls
