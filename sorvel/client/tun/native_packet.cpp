#include "sorvel/client/tun/native_packet.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/bytes.hpp"
#include "base/check.hpp"
#include "base/random.hpp"
#include "sorvel/protocol_constants.hpp"

namespace client::tun {
namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kPrefixLen = 4;

using Nonce = std::array<std::uint8_t, kNonceLen>;
using Prefix = std::array<std::uint8_t, kPrefixLen>;

// The first four nonce bytes of every packet this process seals, drawn from the
// operating system's generator at the first seal (a failing generator aborts there,
// before anything is sealed) and never changed. Another process of the same user shares
// the key but draws its own prefix, so their counters, which both start at 1, never make
// the same nonce unless the prefixes collide.
const Prefix& native_key_prefix() {
    static const Prefix prefix = [] {
        Prefix p;
        base::random_fill(p);
        return p;
    }();
    return prefix;
}

// The last eight nonce bytes: one value per packet sealed by this process, on any loop
// and any thread.
std::atomic<std::uint64_t> g_native_packet_counter{1};

base::BoxError invalid_header() { return base::BoxError::msg("native UDP: invalid packet header"); }
base::BoxError decrypt_failed() { return base::BoxError::msg("native UDP: decrypt failed"); }
base::BoxError encrypt_failed() { return base::BoxError::msg("native UDP: encrypt failed"); }

int as_int(std::size_t n) { return static_cast<int>(n); }

EVP_CIPHER_CTX* keyed_context(const base::SecretBytes& key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    TAVO_CHECK(ctx != nullptr, "out of memory for a cipher context");
    const int enc = encrypt ? 1 : 0;
    TAVO_CHECK(EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1, "cipher init");
    TAVO_CHECK(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, as_int(kNonceLen), nullptr) == 1, "iv length");
    TAVO_CHECK(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) == 1, "cipher key");
    return ctx;
}

}  // namespace

base::SecretBytes derive_native_udp_key(const crypto::Uuid& uuid) {
    const auto& label = sorvel::protocol::NATIVE_UDP_KEY_LABEL;
    base::SecretBytes message(label.size() + uuid.bytes.size());
    std::copy(label.begin(), label.end(), message.data());
    std::copy(uuid.bytes.begin(), uuid.bytes.end(), message.data() + label.size());
    base::SecretBytes key(kNativeUdpKeyLen);
    unsigned int len = 0;
    TAVO_CHECK(EVP_Digest(message.data(), message.size(), key.data(), &len, EVP_sha256(), nullptr) == 1 &&
                   len == kNativeUdpKeyLen,
               "SHA-256 of the key label");
    return key;
}

NativeUdpCipher::NativeUdpCipher(const base::SecretBytes& key) {
    TAVO_CHECK(key.size() == kNativeUdpKeyLen, "the native UDP key is 32 bytes");
    seal_ctx_ = keyed_context(key, true);
    open_ctx_ = keyed_context(key, false);
}

NativeUdpCipher::~NativeUdpCipher() { reset(); }

NativeUdpCipher::NativeUdpCipher(NativeUdpCipher&& o) noexcept
    : seal_ctx_(std::exchange(o.seal_ctx_, nullptr)), open_ctx_(std::exchange(o.open_ctx_, nullptr)) {}

NativeUdpCipher& NativeUdpCipher::operator=(NativeUdpCipher&& o) noexcept {
    if (this != &o) {
        reset();
        seal_ctx_ = std::exchange(o.seal_ctx_, nullptr);
        open_ctx_ = std::exchange(o.open_ctx_, nullptr);
    }
    return *this;
}

void NativeUdpCipher::reset() {
    // EVP_CIPHER_CTX_free cleanses the key schedule before releasing it.
    if (seal_ctx_) EVP_CIPHER_CTX_free(seal_ctx_);
    if (open_ctx_) EVP_CIPHER_CTX_free(open_ctx_);
    seal_ctx_ = nullptr;
    open_ctx_ = nullptr;
}

std::expected<std::vector<std::uint8_t>, base::BoxError> seal_native_udp_packet(NativeUdpCipher& cipher,
                                                                                std::uint32_t assoc_id,
                                                                                base::TargetAddr target,
                                                                                std::uint16_t port,
                                                                                std::vector<std::uint8_t> payload) {
    TAVO_CHECK(cipher.seal_ctx_ != nullptr, "sealing with a moved-from cipher");
    const kvxtp::AssocDatagram datagram{assoc_id, std::move(target), port, std::move(payload)};
    auto encoded = kvxtp::encode_datagram(datagram);
    if (!encoded) return std::unexpected(base::BoxError(encoded.error()));

    const Prefix& prefix = native_key_prefix();
    const std::uint64_t counter = g_native_packet_counter.fetch_add(1, std::memory_order_relaxed);

    const std::size_t n = encoded->size();
    std::vector<std::uint8_t> out(kNativeUdpMinPacket + n);
    base::ByteWriter header{std::span<std::uint8_t>(out).first(kNativeUdpHeaderLen)};
    header.bytes(kNativeUdpMagic);
    header.u8(kNativeUdpVersion);
    header.bytes(prefix);
    header.u64be(counter);
    const std::uint8_t* nonce = out.data() + kNativeUdpMagic.size() + 1;

    // The ciphertext goes straight from the encoding into the packet, the tag behind it.
    EVP_CIPHER_CTX* ctx = cipher.seal_ctx_;
    std::uint8_t* body = out.data() + kNativeUdpHeaderLen;
    int written = 0;
    int final_len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, body, &written, encoded->data(), as_int(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx, body + written, &final_len) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(final_len) != n ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, as_int(kNativeUdpTagLen), body + n) != 1) {
        return std::unexpected(encrypt_failed());
    }
    return out;
}

std::expected<kvxtp::AssocDatagram, base::BoxError> open_native_udp_packet(NativeUdpCipher& cipher,
                                                                           std::span<const std::uint8_t> packet) {
    TAVO_CHECK(cipher.open_ctx_ != nullptr, "opening with a moved-from cipher");
    if (packet.size() <= kNativeUdpHeaderLen || !std::ranges::equal(packet.first(4), kNativeUdpMagic) ||
        packet[4] != kNativeUdpVersion) {
        return std::unexpected(invalid_header());
    }
    if (packet.size() < kNativeUdpMinPacket) return std::unexpected(decrypt_failed());

    const auto nonce = packet.subspan(kNativeUdpMagic.size() + 1, kNonceLen);
    const auto ciphertext = packet.subspan(kNativeUdpHeaderLen, packet.size() - kNativeUdpMinPacket);
    std::array<std::uint8_t, kNativeUdpTagLen> tag;
    std::ranges::copy(packet.last(kNativeUdpTagLen), tag.begin());

    // GCM yields the plaintext before its final step checks the tag: the plaintext stays
    // in this buffer, and reaches the decoder only once the tag (compared in constant
    // time) has verified.
    EVP_CIPHER_CTX* ctx = cipher.open_ctx_;
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    int written = 0;
    int final_len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return std::unexpected(decrypt_failed());
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, plaintext.data(), &written, ciphertext.data(), as_int(ciphertext.size())) != 1) {
        return std::unexpected(decrypt_failed());
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, as_int(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx, plaintext.data() + written, &final_len) != 1) {
        return std::unexpected(decrypt_failed());
    }
    auto datagram = kvxtp::decode_datagram(plaintext);
    if (!datagram) return std::unexpected(base::BoxError(datagram.error()));
    return std::move(*datagram);
}

}  // namespace client::tun
