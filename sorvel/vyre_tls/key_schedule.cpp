/*
 * Derives the TLS 1.3 secrets from a shared secret and transcript hashes, using OpenSSL's digest
 * and HMAC. The secrets form a chain: the handshake secret from derive_handshake_secrets() feeds
 * derive_application_secrets(), whose exporter_master in turn feeds export_keying_material().
 * Extraction and expansion both end in hmac_digest(). No state is kept between calls, so the
 * caller must pass the same HashKind at every stage.
 */
#include "sorvel/vyre_tls/key_schedule.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/bytes.hpp"
#include "base/check.hpp"

namespace sorvel::vyre_tls {
namespace {

const EVP_MD* md(HashKind h) { return h == HashKind::Sha384 ? EVP_sha384() : EVP_sha256(); }

}  // namespace

// Any code other than 0x1302 yields SHA-256, so an unsupported suite is not rejected here.
HashKind hash_for_suite(std::uint16_t suite) { return suite == 0x1302 ? HashKind::Sha384 : HashKind::Sha256; }

std::size_t hash_len(HashKind h) { return h == HashKind::Sha384 ? 48 : 32; }

Bytes transcript_hash(HashKind h, ByteView data) {
    Bytes out(hash_len(h));
    unsigned int n = 0;
    TAVO_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr) == 1, "digest failed");
    TAVO_CHECK(n == out.size(), "digest length");
    return out;
}

Bytes empty_hash(HashKind h) { return transcript_hash(h, {}); }

base::SecretBytes hmac_digest(HashKind h, ByteView key, ByteView message) {
    base::SecretBytes out(hash_len(h));
    unsigned int n = 0;
    // HMAC hashes keys longer than the block itself (RFC 2104).
    static const std::uint8_t empty_key = 0;
    // An empty view may carry a null pointer, so a static byte with length 0 stands in to give
    // HMAC a non-null key.
    const void* k = key.empty() ? &empty_key : key.data();
    TAVO_CHECK(HMAC(md(h), k, static_cast<int>(key.size()), message.data(), message.size(), out.data(), &n) != nullptr,
               "HMAC failed");
    TAVO_CHECK(n == out.size(), "HMAC length");
    return out;
}

// The salt takes the place of the HMAC key and the input keying material that of the message;
// swapping them gives different secrets.
base::SecretBytes hkdf_extract(HashKind h, ByteView salt, ByteView ikm) { return hmac_digest(h, salt, ikm); }

// Chains HMAC blocks until length bytes exist. With SHA-256 and length 80, three rounds contribute
// 32, 32 and 16 bytes.
base::SecretBytes hkdf_expand(HashKind h, ByteView prk, ByteView info, std::size_t length) {
    const std::size_t hl = hash_len(h);
    TAVO_CHECK(prk.size() >= hl, "HKDF pseudorandom key shorter than the hash");
    // The counter is a single byte starting at 1, so at most 255 blocks exist: 8160 bytes for
    // SHA-256.
    TAVO_CHECK(length <= 255 * hl, "HKDF output too long");
    base::SecretBytes out(length);
    base::SecretBytes block;  // T(i-1) || info || i
    base::SecretBytes t;
    std::size_t done = 0;
    for (std::uint8_t i = 1; done < length; ++i) {
        block.resize(0);
        block.resize(t.size() + info.size() + 1);
        // In the first round t is empty, so that block is just info followed by the byte 1.
        std::copy(t.span().begin(), t.span().end(), block.data());
        std::copy(info.begin(), info.end(), block.data() + t.size());
        block[block.size() - 1] = i;
        t = hmac_digest(h, prk, block);
        const std::size_t take = std::min(hl, length - done);
        std::copy_n(t.data(), take, out.data() + done);
        done += take;
    }
    return out;
}

// Encodes the output length, the prefixed label and the context. For "c hs traffic" with a 32-byte
// context this gives 2 + 1 + 18 + 1 + 32 = 54 bytes. The length is part of the input, so a shorter
// output is not a prefix of a longer one.
Bytes hkdf_label_info(std::string_view label, ByteView context, std::size_t length) {
    static constexpr std::string_view prefix = "tls13 ";
    TAVO_CHECK(prefix.size() + label.size() <= 255 && context.size() <= 255 && length <= 0xffff,
               "HkdfLabel field too long");
    Bytes info;
    info.reserve(4 + prefix.size() + label.size() + context.size());
    base::ByteWriter w(info);
    w.u16be(static_cast<std::uint16_t>(length));
    w.u8_prefixed([&] {
        w.bytes(prefix);
        w.bytes(label);
    });
    w.u8_prefixed([&] { w.bytes(context); });
    return info;
}

base::SecretBytes expand_label(HashKind h, ByteView secret, std::string_view label, ByteView context,
                               std::size_t length) {
    return hkdf_expand(h, secret, hkdf_label_info(label, context, length), length);
}

// Expects a finished digest, not the raw messages; the output is always one hash long.
base::SecretBytes derive_secret(HashKind h, ByteView secret, std::string_view label, ByteView transcript_hash) {
    return expand_label(h, secret, label, transcript_hash, hash_len(h));
}

// Works for either side: the traffic secret passed in decides whose Finished is computed.
base::SecretBytes finished_verify_data(HashKind h, ByteView handshake_traffic_secret, ByteView transcript_hash) {
    const base::SecretBytes key = expand_label(h, handshake_traffic_secret, "finished", {}, hash_len(h));
    return hmac_digest(h, key, transcript_hash);
}

// Returns nullopt only when no label is given. A missing context is hashed as empty input, so it
// yields the same output as an empty one.
std::optional<base::SecretBytes> export_keying_material(HashKind h, ByteView exporter_master_secret,
                                                        std::optional<ByteView> label,
                                                        std::optional<ByteView> context, std::size_t length) {
    if (!label) return std::nullopt;
    const std::string_view label_text(reinterpret_cast<const char*>(label->data()), label->size());
    const base::SecretBytes secret = derive_secret(h, exporter_master_secret, label_text, empty_hash(h));
    const Bytes context_hash = transcript_hash(h, context.value_or(ByteView{}));
    return expand_label(h, secret, "exporter", context_hash, length);
}

HandshakeSecrets derive_handshake_secrets(HashKind h, ByteView shared_secret, ByteView hello_hash) {
    const Bytes zeros(hash_len(h), 0);
    const Bytes e = empty_hash(h);
    // Without a pre-shared key, both the salt and the input are a hash length of zeros.
    base::SecretBytes early = hkdf_extract(h, zeros, zeros);
    base::SecretBytes derived = derive_secret(h, early, "derived", e);
    HandshakeSecrets s;
    s.handshake_secret = hkdf_extract(h, derived, shared_secret);
    // Client and server secrets differ only by label; hello_hash must cover ClientHello through
    // ServerHello.
    s.client_handshake_traffic = derive_secret(h, s.handshake_secret, "c hs traffic", hello_hash);
    s.server_handshake_traffic = derive_secret(h, s.handshake_secret, "s hs traffic", hello_hash);
    return s;
}

// Needs the handshake secret itself, not a traffic secret, and a hash of the transcript through
// the server's Finished.
ApplicationSecrets derive_application_secrets(HashKind h, ByteView handshake_secret, ByteView finished_hash) {
    const Bytes zeros(hash_len(h), 0);
    base::SecretBytes derived = derive_secret(h, handshake_secret, "derived", empty_hash(h));
    ApplicationSecrets s;
    // No new key material enters at this stage, so zeros fill the input.
    s.master_secret = hkdf_extract(h, derived, zeros);
    s.client_application_traffic = derive_secret(h, s.master_secret, "c ap traffic", finished_hash);
    s.server_application_traffic = derive_secret(h, s.master_secret, "s ap traffic", finished_hash);
    s.exporter_master = derive_secret(h, s.master_secret, "exp master", finished_hash);
    return s;
}

}  // namespace sorvel::vyre_tls
