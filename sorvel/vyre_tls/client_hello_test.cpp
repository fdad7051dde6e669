/*
 * Checks the ClientHello builder in two independent ways. The first compares whole records with a
 * handwritten hex string built from fixed inputs, and derives the cookie variant by editing that
 * string. The second feeds a built record to an OpenSSL server over memory BIOs, where an early
 * callback copies the parsed fields into SeenHello for comparison. A change to the default profile
 * has to be carried into both the hex string and the lists expected from OpenSSL.
 */
#include "sorvel/vyre_tls/client_hello.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sorvel/vyre_tls/testing/pki.hpp"
#include "sorvel/vyre_tls/testing/util.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;
using Arr32 = std::array<std::uint8_t, 32>;

// Counts up from first, so each input is recognisable in a dump: seq32(0x20) is 20, 21, up to 3f.
Arr32 seq32(std::uint8_t first) {
    Arr32 a;
    for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

// Written out by hand from the profile's table: record header, ClientHello header, version,
// random 00..1f, session id 40..5f, the 16 suites, compression, then the 16 extensions.
constexpr const char* kGoldenHello =
    "1603010126" "010001220303"
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "20" "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "0020" "130113021303c02bc02fc02cc030cca9cca8c013c014009c009d002f003500ff"
    "0100" "00b9"
    "00000010000e00000b6578616d706c652e636f6d"           // server_name example.com
    "00170000"                                           // extended_master_secret
    "ff01000100"                                         // renegotiation_info
    "000a00080006001d00170018"                           // supported_groups
    "000b00020100"                                       // ec_point_formats
    "00230000"                                           // session_ticket
    "0010000e000c02683208687474702f312e31"               // ALPN h2, http/1.1
    "000500050100000000"                                 // status_request
    "000d001600140403080404010503080505010806060102010203"    // signature_algorithms
    "00120000"                                           // signed_certificate_timestamp
    "003300260024001d0020202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"  // key_share
    "002d00020101"                                       // psk_key_exchange_modes
    "002b0003020304"                                     // supported_versions
    "001b00050400020001"                                 // compress_certificate
    "44690004000268 32"                                  // application_settings
    "0015000100";                                        // padding

TEST(ClientHello, GoldenBytesFromFixedValues) {
    const auto hello =
        build_client_hello(default_hello_profile(), seq32(0x00), seq32(0x20), seq32(0x40), "example.com", std::nullopt);
    EXPECT_EQ(to_hex(hello.record), to_hex(hex(kGoldenHello)));
    // 299 is the 5-byte record header plus the record length 0x0126, which is 294.
    EXPECT_EQ(hello.record.size(), 299u);
    EXPECT_EQ(hello.session_id, seq32(0x40));
    EXPECT_EQ(to_hex(hello.message()), to_hex(std::span(hello.record).subspan(5)));
}

// The server's cookie body is 10 bytes, its own 2-byte length and 8 bytes of data. With type and
// length in front it adds 14 bytes to the hello.
TEST(ClientHello, SecondHelloCarriesCookieBeforeKeyShare) {
    const Bytes cookie = hex("0008deadbeefcafef00d");
    const auto second =
        build_client_hello(default_hello_profile(), seq32(0x00), seq32(0x60), seq32(0x40), "example.com", cookie);
    std::string want = to_hex(hex(kGoldenHello));
    // Lengths grow by the 14 bytes of the cookie extension; the new key share replaces the old.
    auto replace = [&](const std::string& from, const std::string& to) {
        // Just the first match is replaced, so each search string has to be long enough to hit the
        // intended place. The ASSERT leaves the lambda, not the test.
        const auto pos = want.find(from);
        ASSERT_NE(pos, std::string::npos) << from;
        want.replace(pos, from.size(), to);
    };
    // Both outer lengths grow by 0x0e: the record from 0x0126 to 0x0134, the message from 0x0122
    // to 0x0130.
    replace("1603010126010001220303", "1603010134010001300303");
    // The extension block grows from 0xb9 to 0xc7. The compression bytes 0100 are part of the
    // search string to fix its position.
    replace("010000b9", "010000c7");
    // Inserts type 0x002c, length 0x000a and the cookie body directly ahead of the key_share
    // header.
    replace("00330026", "00551f9f31b56c2c2d9ad676595951bc99bb");
    replace(to_hex(seq32(0x20)), to_hex(seq32(0x60)));
    EXPECT_EQ(to_hex(second.record), want);

    const auto without =
        build_client_hello(default_hello_profile(), seq32(0x00), seq32(0x60), seq32(0x40), "example.com", std::nullopt);
    EXPECT_EQ(to_hex(without.record).find("002c000a"), std::string::npos);
    EXPECT_EQ(without.record.size(), 299u);
}

TEST(ClientHello, NameLengthAndDrawnSessionIds) {
    for (const std::string& name : std::vector<std::string>{"", "a", "example.com", std::string(200, 'x')}) {
        const auto hello = build_client_hello(default_hello_profile(), seq32(0), seq32(1), seq32(2), name, std::nullopt);
        // 288 is the size with an empty name: 299 less the 11 characters of example.com. Name
        // bytes appear once, so each adds exactly one.
        EXPECT_EQ(hello.record.size(), 288u + name.size()) << name;
    }
    const auto empty = build_client_hello(default_hello_profile(), seq32(0), seq32(1), seq32(2), "", std::nullopt);
    // An empty name still yields a full server_name extension: type 0, body length 5, list length
    // 3, name type 0, name length 0.
    EXPECT_NE(to_hex(empty.record).find("0000" "0005" "0003" "00" "0000"), std::string::npos);

    // Without a given session id one is drawn from the OS generator each time.
    std::uint8_t counter = 0;
    // Every request for random bytes is filled with the current counter, which then goes up by
    // one. The expectations below therefore also show that one build makes a single draw: a second
    // draw in the first build would change the id of the second.
    base::ScopedRandomOverride fixed([&](std::span<std::uint8_t> out) {
        for (auto& b : out) b = counter;
        ++counter;
    });
    const auto a = build_client_hello(default_hello_profile(), seq32(0), seq32(1), std::nullopt, "h", std::nullopt);
    const auto b = build_client_hello(default_hello_profile(), seq32(0), seq32(1), std::nullopt, "h", std::nullopt);
    EXPECT_EQ(a.session_id, Arr32{});
    Arr32 ones;
    ones.fill(1);
    EXPECT_EQ(b.session_id, ones);
    // The id starts at 44: record header 5, message header 4, version 2, random 32 and the id's
    // length byte.
    EXPECT_EQ(to_hex(std::span(a.record).subspan(44, 32)), to_hex(a.session_id));
}

// The unknown type is put first in the profile, and the record must still match the golden bytes,
// so neither its type nor an empty length may be left behind.
TEST(ClientHello, UnknownExtensionTypeIsLeftOut) {
    HelloProfile p = default_hello_profile();
    EXPECT_FALSE(write_hello_extension(0x1234, p, HelloValues{}).has_value());
    p.extensions.insert(p.extensions.begin(), 0x1234);
    const auto hello = build_client_hello(p, seq32(0), seq32(0x20), seq32(0x40), "example.com", std::nullopt);
    EXPECT_EQ(to_hex(hello.record), to_hex(hex(kGoldenHello)));
    EXPECT_EQ(to_hex(write_u16_list(std::vector<std::uint16_t>{0x0403, 0x0201})), "000404030201");
}

// What OpenSSL's server saw of our ClientHello, from its early callback.
struct SeenHello {
    // Separates a callback that never ran from one that ran and found empty fields.
    bool called = false;
    Bytes ciphers;
    std::vector<int> extensions;
    Bytes sni, alpn, versions, groups, key_share;
    Bytes random, session_id;
    unsigned legacy_version = 0;
};

// Returns a copy, since a get0 pointer stays owned by OpenSSL. A missing extension and one with an
// empty body both come back empty, so this cannot tell them apart.
Bytes ext_body(SSL* s, unsigned type) {
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (SSL_client_hello_get0_ext(s, type, &p, &n) != 1) return {};
    return Bytes(p, p + n);
}

int on_client_hello(SSL* s, int*, void* arg) {
    auto* seen = static_cast<SeenHello*>(arg);
    seen->called = true;
    const unsigned char* p = nullptr;
    size_t n = SSL_client_hello_get0_ciphers(s, &p);
    seen->ciphers.assign(p, p + n);
    int* exts = nullptr;
    size_t count = 0;
    if (SSL_client_hello_get1_extensions_present(s, &exts, &count) == 1) {
        seen->extensions.assign(exts, exts + count);
        // The get1 call hands over a newly allocated array, unlike the get0 calls around it, so it
        // must be freed here.
        OPENSSL_free(exts);
    }
    seen->sni = ext_body(s, TLSEXT_TYPE_server_name);
    seen->alpn = ext_body(s, TLSEXT_TYPE_application_layer_protocol_negotiation);
    seen->versions = ext_body(s, TLSEXT_TYPE_supported_versions);
    seen->groups = ext_body(s, TLSEXT_TYPE_supported_groups);
    seen->key_share = ext_body(s, TLSEXT_TYPE_key_share);
    n = SSL_client_hello_get0_random(s, &p);
    seen->random.assign(p, p + n);
    n = SSL_client_hello_get0_session_id(s, &p);
    seen->session_id.assign(p, p + n);
    seen->legacy_version = SSL_client_hello_get0_legacy_version(s);
    // Lets the handshake go on after the callback, which the later checks on the negotiated
    // version and group need.
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Nothing touches the network: the record goes into one memory BIO and the server's answer
// collects in the other. The certificate names example.com while the hello asks for
// upstream.example, which does no harm because no client verifies it here.
TEST(ClientHello, OpenSslServerParsesItAndAnswersWithTls13) {
    auto key = testing::make_key(testing::KeyType::EcP256);
    auto cert = testing::make_cert({.common_name = "example.com", .dns_name = "example.com"}, key.get(), nullptr,
                                     nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_TRUE(SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1);
    SeenHello seen;
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, &seen);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Passes ownership of both BIOs to ssl, so SSL_free releases them and they are not freed
    // separately. The raw pointers stay usable until then.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);

    // X25519 takes a plain 32-byte string as a public key, so the counting bytes serve as a share
    // although no private key is known. That is enough for the server to answer, but not for the
    // client to finish.
    const auto hello = build_client_hello(default_hello_profile(), seq32(0x00), seq32(0x20), std::nullopt,
                                          "upstream.example", std::nullopt);
    BIO_write(in, hello.record.data(), static_cast<int>(hello.record.size()));
    // The server consumes the hello, writes its reply and then finds its input empty, which a
    // memory BIO reports as a retry.
    EXPECT_EQ(SSL_do_handshake(ssl), -1);  // waits for the client's next flight
    EXPECT_EQ(SSL_get_error(ssl, -1), SSL_ERROR_WANT_READ);

    ASSERT_TRUE(seen.called);
    EXPECT_EQ(to_hex(seen.ciphers), "130113021303c02bc02fc02cc030cca9cca8c013c014009c009d002f003500ff");
    // OpenSSL lists only the extension types it knows itself (not 27 and 17513), in order.
    EXPECT_EQ(seen.extensions, (std::vector<int>{0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 21}));
    // The name has 16 characters, 0x10; with its type byte and 2-byte length the list is 19, 0x13.
    EXPECT_EQ(to_hex(seen.sni), "0013" "00" "0010" "757073747265616d2e6578616d706c65");
    EXPECT_STREQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), "upstream.example");
    EXPECT_EQ(to_hex(seen.alpn), "000c02683208687474702f312e31");
    EXPECT_EQ(to_hex(seen.versions), "020304");
    EXPECT_EQ(to_hex(seen.groups), "0006001d00170018");
    EXPECT_EQ(to_hex(seen.key_share), "0024001d0020" + to_hex(seq32(0x20)));
    EXPECT_EQ(to_hex(seen.random), to_hex(seq32(0)));
    // This id was drawn inside the builder, so the match shows that the returned copy is the one
    // that was sent.
    EXPECT_EQ(to_hex(seen.session_id), to_hex(hello.session_id));
    EXPECT_EQ(seen.legacy_version, 0x0303u);

    // The server went on to a TLS 1.3 ServerHello with X25519.
    EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
    EXPECT_GT(BIO_pending(out), 0);
    EXPECT_EQ(SSL_get_negotiated_group(ssl), NID_X25519);

    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace sorvel::vyre_tls
