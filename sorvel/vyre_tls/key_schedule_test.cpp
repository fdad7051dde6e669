/*
 * Checks the TLS 1.3 key derivation against fixed published values, against OpenSSL's own
 * TLS13-KDF, and by output sizes and death checks. The first test walks the schedule in order, so
 * each stage takes the secret the code itself produced one stage earlier, down to the record keys.
 * The agreement and exporter tests share openssl_expand_label, a second computation that uses none
 * of the code under test. Transcript hashes are plain inputs to the derivations, so no handshake
 * messages are needed.
 */
#include "sorvel/vyre_tls/key_schedule.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

#include "sorvel/vyre_tls/record_protection.hpp"
#include "sorvel/vyre_tls/testing/util.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

std::string h(const base::SecretBytes& s) { return to_hex(s.span()); }

// RFC 8448 section 3, the simple 1-RTT handshake (suite 0x1301).
TEST(KeySchedule, ReproducesRfc8448SimpleHandshake) {
    const HashKind sha = HashKind::Sha256;
    // The shared secret and both transcript hashes are taken as given, so this test says nothing
    // about transcript_hash; it pins what is derived from them.
    const Bytes shared = hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
    const Bytes hello_hash = hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    const Bytes finished_hash = hex("9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");

    // With no PSK the schedule starts from an extract whose salt and input are both zeros of the
    // hash length, 32 bytes here. A different number of zero bytes as input would give another
    // secret and change everything after it.
    const Bytes zeros(32, 0);
    EXPECT_EQ(h(hkdf_extract(sha, zeros, zeros)), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");

    // Only hello_hash goes in at this stage. The two traffic secrets share the same parent secret
    // and transcript, so only their labels make them differ.
    const HandshakeSecrets hs = derive_handshake_secrets(sha, shared, hello_hash);
    EXPECT_EQ(h(hs.handshake_secret), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
    EXPECT_EQ(h(hs.client_handshake_traffic), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(h(hs.server_handshake_traffic), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");

    // This pins the finished key alone, an expansion with an empty context. The next check covers
    // the same step for the client plus the HMAC over the transcript, so a failure there with this
    // one passing points at the HMAC.
    EXPECT_EQ(h(expand_label(sha, hs.server_handshake_traffic, "finished", {}, 32)),
              "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
    // The client's Finished covers the transcript through the server's Finished.
    EXPECT_EQ(h(finished_verify_data(sha, hs.client_handshake_traffic, finished_hash)),
              "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");

    // Takes hs.handshake_secret as computed above, not a fixed value, so the two stages are tested
    // as a chain. The same finished_hash serves here and in the client's Finished, as both stop at
    // the server's Finished.
    const ApplicationSecrets app = derive_application_secrets(sha, hs.handshake_secret, finished_hash);
    EXPECT_EQ(h(app.master_secret), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
    EXPECT_EQ(h(app.client_application_traffic), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
    EXPECT_EQ(h(app.server_application_traffic), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
    EXPECT_EQ(h(app.exporter_master), "fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50");

    // The cases point at secrets owned by hs and app, which outlive the loop, so no secret is
    // copied into the table.
    struct KeyCase {
        const base::SecretBytes* secret;
        const char* key;
        const char* iv;
    } cases[] = {
        {&hs.server_handshake_traffic, "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
        {&hs.client_handshake_traffic, "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
        {&app.server_application_traffic, "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
        {&app.client_application_traffic, "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9"},
    };
    // Carries the chain on into the record layer. Suite 0x1301 takes a 16-byte key (32 hex digits)
    // and a 12-byte iv (24 hex digits) from a 32-byte secret.
    for (const auto& c : cases) {
        auto keys = derive_traffic_keys(*c.secret, 0x1301);
        ASSERT_TRUE(keys.has_value());
        EXPECT_EQ(keys->aead, AeadKind::Aes128Gcm);
        EXPECT_EQ(h(keys->key), c.key);
        EXPECT_EQ(h(keys->iv), c.iv);
    }
}

// Pins the byte layout itself, which a comparison of derived keys could only show as a mismatch.
// The order is a two-byte big-endian output length, then the label and the context, each behind a
// one-byte length.
TEST(KeySchedule, HkdfLabelLayout) {
    // 00 10 | 09 "tls13 key" | 00
    EXPECT_EQ(to_hex(hkdf_label_info("key", {}, 16)), "0010" "09" "746c73313320" "6b6579" "00");
    // Here 12 becomes 000c, and "tls13 iv" is 8 bytes because the prefix counts towards the label
    // length. The context is preceded by its own length, 02; the empty context above still wrote a
    // 00.
    const Bytes ctx = {0xaa, 0xbb};
    EXPECT_EQ(to_hex(hkdf_label_info("iv", ctx, 12)), "000c" "08" "746c73313320" "6976" "02aabb");
}

// OpenSSL's TLS13-KDF in expand mode computes HKDF-Expand-Label on its own.
Bytes openssl_expand_label(HashKind hk, std::span<const std::uint8_t> secret, std::string_view label,
                           std::span<const std::uint8_t> context, std::size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The OSSL_PARAM entries below keep pointers and copy nothing, so mode, digest, prefix and lab
    // are locals that must stay alive until EVP_KDF_derive returns.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // The parameter constructor wants a writable char pointer, hence this buffer in place of the
    // literal. Its size is passed as 0, which makes OpenSSL measure the string up to its
    // terminator.
    char digest[16];
    snprintf(digest, sizeof digest, "%s", hk == HashKind::Sha384 ? "SHA384" : "SHA256");
    // The array holds seven bytes with its terminator, but the parameter passes a length of 6,
    // since a trailing zero byte would become part of the label.
    static char prefix[] = "tls13 ";
    std::string lab(label);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, lab.data(), lab.size()),
        // An empty context still needs a non-null pointer.
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA,
                                          context.empty() ? static_cast<void*>(prefix) : const_cast<std::uint8_t*>(context.data()),
                                          context.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(len);
    // The result is held until the context and the KDF are freed. It is then tested with EXPECT,
    // because ASSERT returns without a value and cannot be used in a function that returns Bytes.
    const int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(rc, 1);
    return out;
}

// Compares the two computations for both hashes over labels with and without a context, and over
// output lengths from 12 to 100 bytes.
TEST(KeySchedule, ExpandLabelAgreesWithOpenSslTls13Kdf) {
    for (HashKind hk : {HashKind::Sha256, HashKind::Sha384}) {
        Bytes secret(hash_len(hk));
        // Gives 1, 8, 15 and so on modulo 256. As 7 is odd, no value repeats within 48 bytes, so a
        // swapped or dropped byte would change the result.
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const Bytes th = transcript_hash(hk, testing::hex("0102030405"));
        ASSERT_EQ(th.size(), hash_len(hk));
        // The 100-byte case makes the expansion loop: SHA-256 needs four blocks (128 bytes) and
        // SHA-384 three (144), and both must cut the last one short. The 12-byte iv cuts short the
        // first block.
        struct Case {
            const char* label;
            Bytes context;
            std::size_t len;
        } cases[] = {
            {"key", {}, 32}, {"iv", {}, 12}, {"c hs traffic", th, hash_len(hk)}, {"finished", {}, hash_len(hk)},
            {"exp master", th, hash_len(hk)},
            // more than one HMAC block of output
            {"derived", th, 100},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(to_hex(expand_label(hk, secret, c.label, c.context, c.len).span()),
                      to_hex(openssl_expand_label(hk, secret, c.label, c.context, c.len)));
        }
        // derive_secret takes no length argument; its output must follow the hash.
        EXPECT_EQ(derive_secret(hk, secret, "s ap traffic", th).size(), hash_len(hk));
    }
}

// Follows the longer hash through both stages, where a length fixed at 32 would show up. Apart
// from the HMAC vector at the end, only sizes are checked.
TEST(KeySchedule, Sha384SuiteUsesFortyEightByteValuesThroughout) {
    EXPECT_EQ(hash_for_suite(0x1302), HashKind::Sha384);
    EXPECT_EQ(hash_for_suite(0x1301), HashKind::Sha256);
    EXPECT_EQ(hash_for_suite(0x1303), HashKind::Sha256);
    // The shared secret stays at 32 bytes although the hash gives 48: its length belongs to the
    // key exchange, not to the suite. One hash value stands in for both transcripts, which is
    // enough for a size check.
    const Bytes shared(32, 9);
    const Bytes th = transcript_hash(HashKind::Sha384, shared);
    const HandshakeSecrets hs = derive_handshake_secrets(HashKind::Sha384, shared, th);
    const ApplicationSecrets app = derive_application_secrets(HashKind::Sha384, hs.handshake_secret, th);
    for (const base::SecretBytes* s : {&hs.handshake_secret, &hs.client_handshake_traffic, &hs.server_handshake_traffic,
                                       &app.master_secret, &app.client_application_traffic,
                                       &app.server_application_traffic, &app.exporter_master})
        EXPECT_EQ(s->size(), 48u);
    EXPECT_EQ(finished_verify_data(HashKind::Sha384, hs.server_handshake_traffic, th).size(), 48u);
    // HMAC-SHA384 of RFC 4231 test case 2.
    EXPECT_EQ(h(hmac_digest(HashKind::Sha384, testing::hex("4a656665"),
                            as_bytes("what do ya want for nothing?"))),
              "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
              "8e2240ca5e69e2c78b3239ecfab21649");
}

// Rebuilds the exporter in two steps with OpenSSL and then checks how absent and empty arguments
// are told apart.
TEST(KeySchedule, ExporterMatchesIndependentDerivation) {
    const Bytes label = testing::hex("6578706f72746572206c6162656c20666f722074657374696e6721212121");  // 29 bytes
    const Bytes context = {1, 2, 3, 4, 5, 6, 7};
    for (HashKind hk : {HashKind::Sha256, HashKind::Sha384}) {
        Bytes ems(hash_len(hk), 0x5a);
        auto out = export_keying_material(hk, ems, ByteView(label), ByteView(context), 32);
        ASSERT_TRUE(out.has_value());
        // RFC 8446 7.5 through OpenSSL's KDF: Derive-Secret(ems, label, "") then
        // HKDF-Expand-Label(., "exporter", Hash(context), 32).
        const std::string label_text(label.begin(), label.end());
        // The first step always uses the hash of the empty string as its context. The caller's
        // context enters only in the second step, and there as a hash, so its length is not
        // limited by the one-byte length field.
        const Bytes inner = openssl_expand_label(hk, ems, label_text, empty_hash(hk), hash_len(hk));
        const Bytes want = openssl_expand_label(hk, inner, "exporter", transcript_hash(hk, context), 32);
        EXPECT_EQ(to_hex(out->span()), to_hex(want));

        // A context that is present but empty and one that is absent must export the same bytes,
        // as both hash the empty string. A missing label is different: it yields no value, even
        // when a context is given.
        auto empty_ctx = export_keying_material(hk, ems, ByteView(label), ByteView(), 32);
        auto no_ctx = export_keying_material(hk, ems, ByteView(label), std::nullopt, 32);
        ASSERT_TRUE(empty_ctx && no_ctx);
        EXPECT_EQ(*empty_ctx, *no_ctx);
        EXPECT_NE(*empty_ctx, *out);
        EXPECT_FALSE(export_keying_material(hk, ems, std::nullopt, ByteView(context), 32).has_value());
    }
}

// These preconditions end the process instead of returning an error, so each call runs as a death
// test that matches the message.
TEST(KeySchedule, OverlongExpandIsABrokenInvariant) {
    const Bytes secret(32, 1);
    // The expansion counts its blocks in a single byte, so 255 blocks is the limit. For SHA-256
    // that is 8160 bytes, and 8161 is the first length refused.
    EXPECT_DEATH(hkdf_expand(HashKind::Sha256, secret, {}, 255 * 32 + 1), "HKDF output too long");
    // The 32-byte secret would do for SHA-256 but is short of SHA-384's 48. The requested 16 bytes
    // are well within range, so only the secret's length can trigger this.
    EXPECT_DEATH(hkdf_expand(HashKind::Sha384, secret, {}, 16), "shorter than the hash");
}

}  // namespace
}  // namespace sorvel::vyre_tls
