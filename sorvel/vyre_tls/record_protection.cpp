/*
 * Turns a traffic secret into an AEAD key and iv, and uses them to seal and open TLS 1.3 records
 * through OpenSSL. RecordCipher owns a context that is keyed in its constructor; seal and
 * open_in_place then only set a nonce and the direction. The application-record functions build
 * the nonce from the cipher's iv and a sequence number the caller supplies, so the caller must
 * count records and not repeat a number under one key. The one-shot functions take a ready nonce
 * and build a temporary cipher for each call. Broken preconditions and OpenSSL setup errors stop
 * at TAVO_CHECK, while a record that fails authentication is an ordinary return value.
 */
#include "sorvel/vyre_tls/record_protection.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/check.hpp"
#include "sorvel/vyre_tls/key_schedule.hpp"

namespace sorvel::vyre_tls {
namespace {

// The returned objects belong to OpenSSL and are not freed here. The switch has no default, so a
// compiler can warn when a new AeadKind lacks a case.
const EVP_CIPHER* cipher_for(AeadKind kind) {
    switch (kind) {
        case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
        case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
        case AeadKind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// OpenSSL takes lengths as int, so n must not exceed INT_MAX.
int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::size_t aead_key_len(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

// The suite fixes both the AEAD and the hash, and the two lengths are independent: 0x1303 expands
// a 32-byte key with SHA-256, while 0x1301 takes only 16 bytes from the same hash.
std::expected<TrafficKeys, VyreTlsError> derive_traffic_keys(std::span<const std::uint8_t> secret,
                                                             std::uint16_t suite) {
    TrafficKeys keys;
    switch (suite) {
        case 0x1301: keys.aead = AeadKind::Aes128Gcm; break;
        case 0x1302: keys.aead = AeadKind::Aes256Gcm; break;
        case 0x1303: keys.aead = AeadKind::ChaCha20Poly1305; break;
        // Leaves before hash_for_suite is called, so that function sees only the three suites
        // listed above.
        default: return std::unexpected(VyreTlsError::unsupported_cipher_suite(suite));
    }
    const HashKind h = hash_for_suite(suite);
    keys.key = expand_label(h, secret, "key", {}, aead_key_len(keys.aead));
    keys.iv = expand_label(h, secret, "iv", {}, kAeadNonceLen);
    return keys;
}

// Each sequence number gives a different nonce under one iv, since XOR with a fixed value maps no
// two inputs to the same result.
std::array<std::uint8_t, kAeadNonceLen> record_nonce(std::span<const std::uint8_t> iv, std::uint64_t seq) {
    TAVO_CHECK(iv.size() == kAeadNonceLen, "traffic iv must be 12 bytes");
    std::array<std::uint8_t, kAeadNonceLen> nonce;
    std::copy(iv.begin(), iv.end(), nonce.begin());
    // Walks from the last byte backwards: i = 0 puts the low byte of seq into nonce[11], i = 7 the
    // top byte into nonce[4], and bytes 0 to 3 stay as in the iv. With seq 1, a final 0b becomes
    // 0a.
    for (int i = 0; i < 8; ++i) nonce[kAeadNonceLen - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

RecordCipher::RecordCipher(const TrafficKeys& keys) : aead_(keys.aead) {
    TAVO_CHECK(keys.key.size() == aead_key_len(keys.aead), "AEAD key length");
    TAVO_CHECK(keys.iv.size() == kAeadNonceLen, "traffic iv must be 12 bytes");
    // The iv is copied and the key goes into the context, so the TrafficKeys may be released once
    // the constructor returns.
    std::copy(keys.iv.span().begin(), keys.iv.span().end(), iv_.begin());
    ctx_ = EVP_CIPHER_CTX_new();
    TAVO_CHECK(ctx_ != nullptr, "out of memory for a cipher context");
    // Keyed once here; every record afterwards only sets its nonce.
    TAVO_CHECK(EVP_CipherInit_ex(ctx_, cipher_for(aead_), nullptr, nullptr, nullptr, 1) == 1, "cipher init");
    // The nonce length is a property of the chosen cipher, so this has to follow the call that
    // selects it.
    TAVO_CHECK(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, as_int(kAeadNonceLen), nullptr) == 1, "iv length");
    // A null cipher keeps the one already selected. Encryption is only the starting direction: GCM
    // and ChaCha20-Poly1305 use the same key setup both ways, so open_in_place can switch without
    // keying again.
    TAVO_CHECK(EVP_CipherInit_ex(ctx_, nullptr, nullptr, keys.key.data(), nullptr, 1) == 1, "cipher key");
}

RecordCipher::~RecordCipher() { reset(); }

// Taking the pointer and leaving null gives the context exactly one owner. The source's iv is
// wiped at once, and using the source afterwards stops at the null check in seal or open_in_place.
RecordCipher::RecordCipher(RecordCipher&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), iv_(o.iv_), aead_(o.aead_) {
    base::secure_wipe(o.iv_.data(), o.iv_.size());
}

RecordCipher& RecordCipher::operator=(RecordCipher&& o) noexcept {
    // Without this test a self-move would free the context and wipe the iv that it is about to
    // take over.
    if (this != &o) {
        reset();
        ctx_ = std::exchange(o.ctx_, nullptr);
        iv_ = o.iv_;
        aead_ = o.aead_;
        base::secure_wipe(o.iv_.data(), o.iv_.size());
    }
    return *this;
}

// Leaves a null context and a zeroed iv, so it can run again, as it does when a moved-from object
// is destroyed.
void RecordCipher::reset() {
    // EVP_CIPHER_CTX_free cleanses the expanded key before releasing it.
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    base::secure_wipe(iv_.data(), iv_.size());
}

void RecordCipher::seal(std::span<const std::uint8_t, kAeadNonceLen> nonce, std::span<const std::uint8_t> aad,
                        std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    TAVO_CHECK(ctx_ != nullptr, "sealing with a moved-from cipher");
    int n = 0;
    // Null cipher and key arguments keep the keyed state; the nonce starts a new record. The
    // direction is passed each time because an earlier open_in_place may have left the context
    // decrypting.
    TAVO_CHECK(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1, "seal nonce");
    // A null output pointer marks the input as additional data, which has to go in before any
    // plaintext.
    TAVO_CHECK(EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), as_int(aad.size())) == 1, "seal aad");
    std::size_t off = 0;
    for (const auto& part : parts) {
        // An empty part adds nothing and its data pointer may be null, so it is not handed to
        // OpenSSL.
        if (part.empty()) continue;
        TAVO_CHECK(EVP_CipherUpdate(ctx_, out + off, &n, part.data(), as_int(part.size())) == 1, "seal update");
        off += static_cast<std::size_t>(n);
    }
    // Final completes the tag, which can be read only after it. These ciphers hold back no partial
    // block, so n is 0 here and the tag directly follows the ciphertext.
    TAVO_CHECK(EVP_CipherFinal_ex(ctx_, out + off, &n) == 1, "seal final");
    off += static_cast<std::size_t>(n);
    TAVO_CHECK(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, as_int(kAeadTagLen), out + off) == 1, "seal tag");
}

bool RecordCipher::open_in_place(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> sealed) {
    TAVO_CHECK(ctx_ != nullptr, "opening with a moved-from cipher");
    // Also keeps the subtraction below from wrapping. Exactly 16 bytes pass: clen is then 0, and
    // only the additional data is authenticated.
    if (sealed.size() < kAeadTagLen) return false;
    const std::size_t clen = sealed.size() - kAeadTagLen;
    int n = 0;
    TAVO_CHECK(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1, "open nonce");
    TAVO_CHECK(EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), as_int(aad.size())) == 1, "open aad");
    if (clen > 0)
        TAVO_CHECK(EVP_CipherUpdate(ctx_, sealed.data(), &n, sealed.data(), as_int(clen)) == 1, "open update");
    // The expected tag has to be in place before Final, which does the comparison.
    TAVO_CHECK(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, as_int(kAeadTagLen), sealed.data() + clen) == 1,
               "open tag");
    int fin = 0;
    // A mismatch is reported, not checked, because it depends on the peer's bytes. By then the
    // buffer has already been overwritten with unauthenticated output, so a caller must discard it
    // on false.
    return EVP_CipherFinal_ex(ctx_, sealed.data() + clen, &fin) == 1;
}

std::size_t seal_application_record(RecordCipher& cipher, std::uint64_t seq, std::span<const std::uint8_t> content,
                                    std::uint8_t* out) {
    const std::span<const std::uint8_t> one[] = {content};
    return seal_application_record(cipher, seq, one, out);
}

std::size_t seal_application_record(RecordCipher& cipher, std::uint64_t seq,
                                    std::span<const std::span<const std::uint8_t>> content, std::uint8_t* out) {
    static constexpr std::uint8_t kApplicationData = 23;
    static constexpr std::uint8_t type_byte[1] = {kApplicationData};
    std::size_t len = 0;
    for (const auto& part : content) len += part.size();
    // For 100 content bytes the body is 100 + 1 + 16 = 117, the header reads 17 03 03 00 75 and
    // the function returns 122. The body must fit the 16-bit length field; kMaxRecordContent gives
    // 16401.
    const std::size_t body = len + 1 + kAeadTagLen;
    base::ByteWriter header(std::span<std::uint8_t>(out, kRecordHeaderLen));
    header.u8(kApplicationData);
    header.u16be(0x0303);
    header.u16be(static_cast<std::uint16_t>(body));
    const auto nonce = record_nonce(cipher.iv(), seq);
    // The pieces and the type byte after them; a record rarely has more than a few pieces.
    std::array<std::span<const std::uint8_t>, 8> few;
    std::vector<std::span<const std::uint8_t>> many;
    std::span<const std::span<const std::uint8_t>> parts;
    // Strictly less, because the type byte needs a slot too: up to seven pieces fit in the array,
    // and eight or more go to the vector.
    if (content.size() < few.size()) {
        std::copy(content.begin(), content.end(), few.begin());
        few[content.size()] = type_byte;
        parts = std::span(few).first(content.size() + 1);
    } else {
        many.assign(content.begin(), content.end());
        many.emplace_back(type_byte);
        parts = many;
    }
    // The header must be complete by now, since its five bytes are authenticated as additional
    // data. The ciphertext starts just after them, so the two do not overlap.
    cipher.seal(nonce, std::span<const std::uint8_t>(out, kRecordHeaderLen), parts, out + kRecordHeaderLen);
    return kRecordHeaderLen + body;
}

bool open_record_in_place(RecordCipher& cipher, std::uint64_t seq, std::span<const std::uint8_t> header,
                          std::span<std::uint8_t> body) {
    // The header is passed as received, so a changed length or type byte makes the open fail. The
    // inner type byte and any padding remain in the plaintext for the caller to strip.
    const auto nonce = record_nonce(cipher.iv(), seq);
    return cipher.open_in_place(nonce, header, body);
}

// The nonce comes from the caller, and keys.iv does not enter into it. An empty plaintext yields
// just the 16-byte tag.
std::vector<std::uint8_t> seal_record(const TrafficKeys& keys, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                      std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
    RecordCipher cipher(keys);
    std::vector<std::uint8_t> out(plaintext.size() + kAeadTagLen);
    cipher.seal(nonce, aad, plaintext, out.data());
    return out;
}

std::expected<base::SecretBytes, VyreTlsError> open_record(const TrafficKeys& keys,
                                                           std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                                           std::span<const std::uint8_t> aad,
                                                           std::span<const std::uint8_t> sealed) {
    // Refuses short input before keying a cipher, with the same error as a tag mismatch.
    if (sealed.size() < kAeadTagLen) return std::unexpected(VyreTlsError::aead_decrypt());
    RecordCipher cipher(keys);
    // Decrypts in a copy, which leaves the caller's input untouched and keeps the plaintext in
    // memory that is wiped on release, on the failure path too.
    base::SecretBytes buf(sealed);
    if (!cipher.open_in_place(nonce, aad, buf.span())) return std::unexpected(VyreTlsError::aead_decrypt());
    // Cuts off the tag: a 53-byte sealed body leaves 37 bytes.
    buf.resize(sealed.size() - kAeadTagLen);
    return buf;
}

}  // namespace sorvel::vyre_tls
