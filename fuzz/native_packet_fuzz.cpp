// The packets of the native UDP side channel, under one fixed key. The first byte's bit 0
// picks what the rest is; the second byte and the first byte's upper bits pick where a
// byte is flipped and where a packet is cut.
//   Bit 0 clear: the rest is a packet as the relay might send it. Opening it gives what
//   OpenSSL called directly says: the header text for a short packet or a wrong magic or
//   version, "decrypt failed" when the tag does not verify, else the codec's result for
//   the plaintext.
//   Bit 0 set: the rest is a nonce (12 bytes) and a plaintext, sealed here as another
//   sender would. The packet opens exactly when the plaintext decodes, to that datagram
//   or with the codec's text; with one byte flipped or the tail cut it never opens.
// Whatever opens is sealed again: that packet opens to the same datagram, carries the
// plaintext's bytes under a nonce not used before, and is exactly the plaintext's length
// plus header and tag.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/uuid.hpp"
#include "kvxtp/kvxtp.hpp"
#include "sorvel/client/tun/native_packet.hpp"

namespace {

using namespace client::tun;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;
using Nonce = std::array<std::uint8_t, 12>;

void require(bool ok) {
    if (!ok) std::abort();
}

const std::string kHeaderError = "native UDP: invalid packet header";
const std::string kDecryptError = "native UDP: decrypt failed";

const base::SecretBytes& key() {
    static const base::SecretBytes k =
        derive_native_udp_key(crypto::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value());
    return k;
}

NativeUdpCipher& cipher() {
    static NativeUdpCipher c(key());
    return c;
}

// AES-256-GCM with no associated data, straight through OpenSSL: ciphertext then tag.
Bytes gcm_seal(const Nonce& nonce, Span plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n = 0;
    int fin = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key().data(), nonce.data()) == 1;
    if (ok && !plain.empty())
        ok = EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + n, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    require(ok);
    return out;
}

// The plaintext of a sealed body (ciphertext and tag), or none when the tag does not verify.
std::optional<Bytes> gcm_open(Span nonce, Span sealed) {
    const std::size_t clen = sealed.size() - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(clen);
    Bytes tag(sealed.end() - 16, sealed.end());
    int n = 0;
    int fin = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key().data(), nonce.data()) == 1;
    if (ok && clen > 0) ok = EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(clen)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

Bytes packet_from(const Nonce& nonce, Span plain) {
    Bytes out = {'K', 'V', 'T', 'U', 0x31};
    out.insert(out.end(), nonce.begin(), nonce.end());
    const Bytes sealed = gcm_seal(nonce, plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

void require_refused(Span packet, const std::string& text) {
    const auto got = open_native_udp_packet(cipher(), packet);
    require(!got.has_value() && got.error().display() == text);
}

// Seals the datagram again: it opens to itself, its body is `plain` under a fresh nonce.
void reseal(const kvxtp::AssocDatagram& d, Span plain) {
    static std::optional<Bytes> last_nonce;
    const auto sealed = seal_native_udp_packet(cipher(), d.assoc_id, d.target, d.port, d.payload);
    require(sealed.has_value());
    const Span p(*sealed);
    require(p.size() == kNativeUdpMinPacket + plain.size());
    require(std::ranges::equal(p.first(4), kNativeUdpMagic) && p[4] == kNativeUdpVersion);
    const Span nonce = p.subspan(5, 12);
    require(!last_nonce || !std::ranges::equal(*last_nonce, nonce));
    last_nonce = Bytes(nonce.begin(), nonce.end());
    const auto inner = gcm_open(nonce, p.subspan(kNativeUdpHeaderLen));
    require(inner && std::ranges::equal(*inner, plain));
    const auto again = open_native_udp_packet(cipher(), p);
    require(again && *again == d);
}

void any_packet(Span packet) {
    const auto got = open_native_udp_packet(cipher(), packet);
    const bool header_ok = packet.size() > kNativeUdpHeaderLen && std::ranges::equal(packet.first(4), kNativeUdpMagic) &&
                           packet[4] == kNativeUdpVersion;
    if (!header_ok) {
        require(!got && got.error().display() == kHeaderError);
        return;
    }
    const std::optional<Bytes> plain =
        packet.size() < kNativeUdpMinPacket ? std::nullopt : gcm_open(packet.subspan(5, 12), packet.subspan(kNativeUdpHeaderLen));
    if (!plain) {
        require(!got && got.error().display() == kDecryptError);
        return;
    }
    const auto want = kvxtp::decode_datagram(*plain);
    if (!want) {
        require(!got && got.error().display() == want.error().display());
        return;
    }
    require(got && *got == *want);
    reseal(*got, *plain);
}

void sealed_here(Span in, std::size_t where, std::uint8_t bit) {
    Nonce nonce{};
    std::copy_n(in.begin(), std::min(in.size(), nonce.size()), nonce.begin());
    const Span plain = in.size() > nonce.size() ? in.subspan(nonce.size()) : Span();
    const Bytes packet = packet_from(nonce, plain);

    const auto got = open_native_udp_packet(cipher(), packet);
    const auto want = kvxtp::decode_datagram(plain);
    if (want) {
        require(got && *got == *want);
        reseal(*got, plain);
    } else {
        require(!got && got.error().display() == want.error().display());
    }

    Bytes flipped = packet;
    const std::size_t at = where % packet.size();
    flipped[at] ^= bit;
    require_refused(flipped, at < 5 ? kHeaderError : kDecryptError);
    const std::size_t cut = 1 + where % (packet.size() - kNativeUdpHeaderLen);
    const Span shorter = Span(packet).first(packet.size() - cut);
    require_refused(shorter, shorter.size() <= kNativeUdpHeaderLen ? kHeaderError : kDecryptError);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Span in(data + 2, size - 2);
    if (data[0] & 1) {
        const std::size_t where = std::size_t{data[1]} * 257 + (data[0] >> 4);
        sealed_here(in, where, static_cast<std::uint8_t>(1u << (data[0] >> 1 & 7)));
    } else {
        any_packet(in);
    }
    return 0;
}
