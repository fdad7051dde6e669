/*
 * Tests record sealing and opening with published AEAD vectors, altered records, nonce arithmetic
 * and key sizes per suite, and checks the text forms of VyreTlsError. One table of vectors feeds
 * both the known-answer and the tampering test, so a vector added there is exercised in both
 * directions and in each refusal case. The remaining tests use small tables of their own.
 * SCOPED_TRACE names the vector, and the altered case where there is one, when a check in a loop
 * fails.
 */
#include "sorvel/vyre_tls/record_protection.hpp"

#include <gtest/gtest.h>

#include "sorvel/vyre_tls/testing/util.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

// The fields are hex except plaintext, which holds raw bytes; it is a std::string so that a vector
// can be plain text or contain zero bytes.
struct AeadVector {
    const char* name;
    AeadKind kind;
    const char* key;
    const char* nonce;
    const char* aad;
    std::string plaintext;
    const char* sealed;  // ciphertext || tag
};

// Published vectors: the client Finished record of RFC 8448 section 3 (AES-128-GCM, sequence
// 0 so the nonce is the iv), GCM test case 16 of McGrew and Viega (AES-256), and RFC 8439
// section 2.8.2 (ChaCha20-Poly1305).
std::vector<AeadVector> vectors() {
    // A handshake message of 4 header bytes and 32 bytes of verify_data, followed by the inner
    // type byte 16: 37 bytes. With the tag that makes 53, or 0x35, the length at the end of this
    // vector's additional data.
    const Bytes finished = hex("14000020a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce6116");
    return {
        {"rfc8448_client_finished", AeadKind::Aes128Gcm, "dbfaa693d1762c5b666af5d950258d01",
         "5bd3c71b836e0b76bb73265f", "1703030035", std::string(finished.begin(), finished.end()),
         "75ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384bd1caeacab6867d726c40546"},
        {"gcm_test_case_16", AeadKind::Aes256Gcm,
         "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         [] {
             // This plaintext is binary, so a lambda decodes it inside the initializer. Its 60
             // bytes are not a multiple of the 16-byte AES block, so the last block is a partial
             // one.
             Bytes p = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
                           "49a6b525b16aedf5aa0de657ba637b39");
             // Building from iterators keeps the full length, whereas a C string would end at the
             // first zero byte.
             return std::string(p.begin(), p.end());
         }(),
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
         "ba7a0abcc9f662" "76fc6ece0f4e1768cddf8853bb2d551b"},
        {"rfc8439_aead", AeadKind::ChaCha20Poly1305,
         "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
         "50515253c0c1c2c3c4c5c6c7",
         "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
         "be it.",
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
         "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
         "86cec64b6116" "1ae10b594f09e26a7e902ecbd0600691"},
    };
}

// The vector's nonce doubles as the iv, because RecordCipher's constructor insists on 12 bytes
// there. The tests pass the nonce explicitly, so the iv does not affect their output.
TrafficKeys keys_of(const AeadVector& v) {
    TrafficKeys k;
    k.aead = v.kind;
    k.key = base::SecretBytes(hex(v.key));
    k.iv = base::SecretBytes(hex(v.nonce));
    return k;
}

using Nonce = std::array<std::uint8_t, kAeadNonceLen>;
// seal and open take a span of fixed extent, which an array converts to and a vector does not. The
// hex must decode to no more than 12 bytes, the size of the array.
Nonce nonce_of(const char* h) {
    Nonce n{};
    const Bytes b = hex(h);
    std::copy(b.begin(), b.end(), n.begin());
    return n;
}

// Runs each vector through the one-shot functions and then through a reused cipher, expecting
// identical bytes from both.
TEST(RecordProtection, KnownAnswersForEachAead) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        const TrafficKeys keys = keys_of(v);
        const Bytes aad = hex(v.aad);
        const Bytes pt(v.plaintext.begin(), v.plaintext.end());
        const Nonce nonce = nonce_of(v.nonce);

        EXPECT_EQ(to_hex(seal_record(keys, nonce, aad, pt)), v.sealed);
        auto opened = open_record(keys, nonce, aad, hex(v.sealed));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(to_hex(opened->span()), to_hex(pt));

        // The keyed-once cipher gives the same bytes when reused for several records,
        // sealing in place (plaintext already where the ciphertext goes).
        RecordCipher cipher(keys);
        // Each round seals and then opens on one context, so rounds two and three begin with it
        // set to decrypt. They pass only if seal sets the direction back and nothing is left over
        // from the previous record.
        for (int round = 0; round < 3; ++round) {
            Bytes buf = pt;
            // The room for the tag is added before data() is taken, since growing the vector may
            // move its storage.
            buf.resize(pt.size() + kAeadTagLen);
            cipher.seal(nonce, aad, std::span<const std::uint8_t>(buf.data(), pt.size()), buf.data());
            EXPECT_EQ(to_hex(buf), v.sealed);
            // Opens the buffer just sealed. The plaintext returns to the front and the tag's 16
            // bytes stay behind it, hence the first(pt.size()) in the comparison.
            ASSERT_TRUE(cipher.open_in_place(nonce, aad, buf));
            EXPECT_EQ(to_hex(std::span(buf).first(pt.size())), to_hex(pt));
        }
    }
}

// Changes one input of a valid record at a time and expects the same refusal each time. The key
// stays correct throughout, so the change alone causes the failure.
TEST(RecordProtection, TamperingIsRefused) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        const TrafficKeys keys = keys_of(v);
        const Bytes aad = hex(v.aad);
        const Bytes sealed = hex(v.sealed);
        const Nonce nonce = nonce_of(v.nonce);

        Bytes flipped_tag = sealed;
        // The last byte belongs to the tag, the first one below to the ciphertext, so the two
        // flips cover both parts of the sealed data.
        if (!flipped_tag.empty()) flipped_tag[flipped_tag.size() - 1] ^= 0x01;
        Bytes flipped_body = sealed;
        flipped_body[0] ^= 0x80;
        Bytes other_aad = aad;
        other_aad[0] ^= 0x01;
        // The next sequence number: the nonce of record 1 instead of record 0.
        const Nonce next = record_nonce(nonce, 1);

        // The last two cases sit on either side of the length check. 15 bytes are refused before
        // any decryption; 16 bytes get through as a tag with no ciphertext and fail the
        // comparison, because the tag was computed over the missing data as well.
        struct Case {
            const char* what;
            Nonce nonce;
            Bytes aad;
            Bytes sealed;
        } cases[] = {
            {"flipped tag", nonce, aad, flipped_tag},
            {"flipped ciphertext", nonce, aad, flipped_body},
            {"other header", nonce, other_aad, sealed},
            {"wrong sequence number", next, aad, sealed},
            {"shorter than a tag", nonce, aad, Bytes(sealed.begin(), sealed.begin() + 15)},
            {"tag only, from another record", nonce, aad, Bytes(sealed.end() - 16, sealed.end())},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto r = open_record(keys, c.nonce, c.aad, c.sealed);
            // Stops the test here if a record was accepted, as error() may be called only when
            // there is no value.
            ASSERT_FALSE(r.has_value());
            // The short record gives the same text as a wrong tag, so the error does not tell a
            // caller which check failed.
            EXPECT_EQ(r.error().display(), "AEAD decrypt failed");
        }
    }
}

TEST(RecordProtection, NonceXorsSequenceIntoLastEightBytes) {
    const Bytes iv = hex("000102030405060708090a0b");
    EXPECT_EQ(to_hex(record_nonce(iv, 0)), "000102030405060708090a0b");
    EXPECT_EQ(to_hex(record_nonce(iv, 1)), "000102030405060708090a0a");
    // Each of the last eight bytes meets its own byte of seq, which shows the order: 04 ^ 01 = 05
    // at index 4, down to 0b ^ 08 = 03 at index 11. A little-endian mix-up would give 04 ^ 08 = 0c
    // first.
    EXPECT_EQ(to_hex(record_nonce(iv, 0x0102030405060708ull)), "00010203050705030d0f0d03");
    // All ones inverts the last eight bytes (04 becomes fb), while the first four stay 00010203
    // even at the largest sequence number.
    EXPECT_EQ(to_hex(record_nonce(iv, ~0ull)), "00010203fbfaf9f8f7f6f5f4");
}

// Checks which AEAD and which lengths a suite leads to; the key bytes themselves are not compared
// here.
TEST(RecordProtection, TrafficKeysPerSuite) {
    const Bytes secret48(48, 0x42);
    const Bytes secret32(32, 0x42);
    struct Case {
        std::uint16_t suite;
        AeadKind kind;
        std::size_t key_len;
        // The secret has to be as long as the suite's hash, so 0x1302 with SHA-384 gets 48 bytes
        // and the others 32. A shorter one would fail the length check in the expansion.
        const Bytes* secret;
    } cases[] = {
        {0x1301, AeadKind::Aes128Gcm, 16, &secret32},
        {0x1302, AeadKind::Aes256Gcm, 32, &secret48},
        {0x1303, AeadKind::ChaCha20Poly1305, 32, &secret32},
    };
    for (const auto& c : cases) {
        auto keys = derive_traffic_keys(*c.secret, c.suite);
        ASSERT_TRUE(keys.has_value());
        EXPECT_EQ(keys->aead, c.kind);
        EXPECT_EQ(keys->key.size(), c.key_len);
        EXPECT_EQ(keys->iv.size(), 12u);
    }
    // The first number past the supported range comes back as an error value. display() prints it
    // in hex and debug() in decimal: 0x1304 is 4868.
    auto bad = derive_traffic_keys(secret32, 0x1304);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "unsupported cipher suite 0x1304");
    EXPECT_EQ(bad.error().debug(), "UnsupportedCipherSuite(4868)");
}

// Pins both text forms exactly, as display() adds wording for people while debug() shows the
// variant name with its raw arguments. Group 0x17, for example, is padded to 0x0017 in one and
// printed as 23 in the other, and debug() puts text arguments in quotes.
TEST(VyreTlsErrorText, DisplayAndDebugForms) {
    struct Case {
        VyreTlsError err;
        const char* display;
        const char* debug;
    } cases[] = {
        {VyreTlsError::io(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof")),
         "vyre TLS I/O: early eof", "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"},
        {VyreTlsError::parse("no key_share"), "ServerHello parse: no key_share", "Parse(\"no key_share\")"},
        {VyreTlsError::unsupported_group(0x17), "unsupported named group 0x0017", "UnsupportedGroup(23)"},
        {VyreTlsError::finished_mac_invalid(), "server Finished MAC invalid", "FinishedMacInvalid"},
        {VyreTlsError::alert(2, 40), "TLS alert 2/40", "Alert(2, 40)"},
        {VyreTlsError::reality_signal_invalid(), "REALITY signal HMAC verification failed", "RealitySignalInvalid"},
        {VyreTlsError::certificate_verification("x"), "certificate verification failed: x",
         "CertificateVerification(\"x\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.display(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

}  // namespace
}  // namespace sorvel::vyre_tls
