// The client handshake against two kinds of peer: OpenSSL's own TLS 1.3 server (the
// independent check of the protocol, the exporter and the reality signal), and a scripted
// server for the faults that OpenSSL never commits.

#include "sorvel/vyre_tls/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <functional>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sorvel/vyre_tls/key_schedule.hpp"
#include "sorvel/vyre_tls/record_protection.hpp"
#include "sorvel/vyre_tls/testing/pki.hpp"
#include "sorvel/vyre_tls/testing/util.hpp"
#include "sorvel/vyre_tls/x25519.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::Bytes;
using testing::KeyType;
using testing::to_der;
using testing::to_hex;
using Key32 = std::array<std::uint8_t, 32>;
using HandshakeResult = std::expected<VyreTlsStream, VyreTlsError>;

// Both ends read these two constants: base_params() gives them to the client and serve() to
// SSL_export_keying_material. The exported bytes match only when label and context are identical
// on both sides.
const std::string kLabel = "EXPORTER-test-label-29-bytes!";
const std::string kContext = "ctx-7by";

HandshakeParams base_params() {
    HandshakeParams p;
    p.server_name = "upstream.test";
    p.exporter_label = Bytes(kLabel.begin(), kLabel.end());
    p.exporter_context = Bytes(kContext.begin(), kContext.end());
    // serve() also exports 32 bytes, and the tests compare the two outputs whole, so the two
    // lengths must change together.
    p.exporter_length = 32;
    return p;
}

// Sends "ping" and expects "pong" back over the finished stream.
void ping_pong(asio::io_context& io, VyreTlsStream& s) {
    const std::string ping = "ping";
    // A failed ASSERT here returns from ping_pong() only. The calling test then runs on, closes
    // the socket and joins the server.
    ASSERT_TRUE(testing::run(io, vyre_tls_write_all(s, testing::Bytes(ping.begin(), ping.end()))));
    // The server answers only after it has all four bytes, so the ping must be pushed out before
    // the client waits for the reply.
    ASSERT_TRUE(testing::run(io, vyre_tls_flush(s)));
    Bytes got(4);
    auto r = testing::run(io, vyre_tls_read_exact(s, got));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(std::string(got.begin(), got.end()), "pong");
}

// ---- The reality signal as a server computes it, written against EVP directly -----------

Key32 test_x25519(const Key32& priv, const Key32& pub) {
    EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
    Key32 out{};
    size_t n = 32;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, b);
    EVP_PKEY_derive(c, out.data(), &n);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    return out;
}

// Builds a 32-byte id: a 16-byte tag followed by 16 filler bytes. The tag's key is HKDF-SHA256 of
// the X25519 secret, salted with the client random, so the id changes with each ClientHello and
// only a holder of either private key can compute it.
Key32 reality_session_id(const Key32& server_priv, const Key32& client_share, const Key32& client_random) {
    const Key32 shared = test_x25519(server_priv, client_share);
    static const char label[] = "sorvel-reality-signal";
    EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    Key32 key{};
    size_t klen = 32;
    EVP_PKEY_derive_init(k);
    EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(k, client_random.data(), 32);
    EVP_PKEY_CTX_set1_hkdf_key(k, shared.data(), 32);
    // 21 is the label's length without its terminating NUL; sizeof would give 22 and a different
    // key.
    EVP_PKEY_CTX_add1_hkdf_info(k, reinterpret_cast<const unsigned char*>(label), 21);
    EVP_PKEY_derive(k, key.data(), &klen);
    EVP_PKEY_CTX_free(k);
    Key32 sid{};
    // Fills the second half with 0xb0 (0xa0 + 16) up to 0xbf (0xa0 + 31). The first half stays
    // zero here because the HMAC below covers all 32 bytes with the tag's place zeroed.
    for (int i = 16; i < 32; ++i) sid[i] = static_cast<std::uint8_t>(0xa0 + i);
    unsigned char tag[32];
    unsigned tlen = 0;
    HMAC(EVP_sha256(), key.data(), 32, sid.data(), 32, tag, &tlen);
    // Only the first 16 of the 32 HMAC bytes are kept. The copy has to follow the HMAC call, since
    // it overwrites the zeros that were hashed.
    std::copy(tag, tag + 16, sid.begin());
    return sid;
}

// Any 32 bytes serve as an X25519 private key, because the algorithm fixes the special bits
// itself.
Key32 random_key() {
    Key32 k;
    base::random_fill(k);
    return k;
}

// ---- OpenSSL's TLS 1.3 server -------------------------------------------------------------

struct OpenSslPeer {
    std::string ciphersuite = "TLS_AES_128_GCM_SHA256";
    // The key and the certificates are borrowed from the test's PKI and are not freed here. The
    // PKI must outlive the server thread, which holds in these tests because it is declared before
    // the peer.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::vector<X509*> chain;
    // When set, serve() replaces the session id in its first flight; when empty, OpenSSL's bytes
    // go out unchanged.
    std::optional<Key32> reality_private_key;
    // Takes effect only together with reality_private_key.
    bool corrupt_signal = false;

    // Results, read after join().
    bool handshake_done = false;
    std::string sni;
    Bytes exporter;
    std::string failure;

    // The thread works on this object through a captured pointer, so the peer must not be moved or
    // destroyed until join() has returned.
    std::thread thread;
    // Both values are written by on_hello() and read by flush() on the same server thread, so they
    // need no lock.
    Key32 client_random{};
    Key32 client_share{};

    // Set every option before this call, since the thread reads them without synchronisation. The
    // socket moves into the thread's closure and is tied to the test's io_context, so that context
    // has to outlive the thread.
    void start(asio::ip::tcp::socket sock) {
        thread = std::thread([this, s = std::move(sock)]() mutable { serve(s); });
    }
    // A repeated call does nothing, which lets a test join explicitly and the destructor join
    // again.
    void join() {
        if (thread.joinable()) thread.join();
    }
    // A failed assertion leaves early: the client's socket closes first, then this waits
    // for the server, which sees the end of the connection.
    ~OpenSslPeer() { join(); }

    // Runs while OpenSSL handles the ClientHello, before any reply exists, so the random and the
    // key share are ready when flush() needs them. It is static because OpenSSL takes a plain
    // function pointer; the peer arrives through arg.
    static int on_hello(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<OpenSslPeer*>(arg);
        const unsigned char* p = nullptr;
        SSL_client_hello_get0_random(ssl, &p);
        std::copy(p, p + 32, self->client_random.begin());
        size_t n = 0;
        // key_share: list length (2), group (2), key length (2), key.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &p, &n) == 1 && n >= 38)
            std::copy(p + 6, p + 38, self->client_share.begin());
        // Processing continues in every case. A missing or short key share just leaves
        // client_share as it was.
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    // Runs the whole server side on its own thread. OpenSSL sees only two memory BIOs, while
    // flush() and feed() carry the bytes to and from the socket. That detour is what allows the
    // ServerHello to be altered after OpenSSL has built and hashed it.
    void serve(asio::ip::tcp::socket& sock) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        // With a single suite configured, the client has to negotiate exactly the one under test.
        SSL_CTX_set_ciphersuites(ctx, ciphersuite.c_str());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The add1 form takes its own reference, so the PKI still owns the intermediates.
        for (X509* c : chain) SSL_CTX_add1_chain_cert(ctx, c);
        SSL_CTX_set_client_hello_cb(ctx, on_hello, this);
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // The SSL object takes ownership of both BIOs, and SSL_free() below releases them.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        bool rewritten = false;

        // Drains everything OpenSSL has queued into one buffer, so that the ServerHello is
        // contiguous when it is patched, and sends it with one write.
        auto flush = [&] {
            Bytes buf;
            char tmp[4096];
            int n;
            while ((n = BIO_read(out, tmp, sizeof tmp)) > 0) buf.insert(buf.end(), tmp, tmp + n);
            if (buf.empty()) return;
            if (reality_private_key && !rewritten) {
                // The ServerHello record leads the first flight; its 32-byte session id sits
                // after record header (5), message header (4), version (2) and random (32).
                rewritten = true;
                // 5 + 4 + 2 + 32 = 43 is the index of the id's length byte, so the id fills bytes
                // 44 to 75. If any check fails, the flight is sent unaltered, and no later flight
                // is tried.
                if (buf.size() > 76 && buf[0] == 22 && buf[5] == 2 && buf[43] == 32) {
                    Key32 sid = reality_session_id(*reality_private_key, client_share, client_random);
                    // Byte 3 lies inside the 16-byte tag, so the message stays well formed and
                    // only the HMAC comparison can notice the change.
                    if (corrupt_signal) sid[3] ^= 0x40;
                    std::copy(sid.begin(), sid.end(), buf.begin() + 44);
                }
            }
            // With an error code the write cannot throw on a closed connection; an exception
            // leaving the thread would end the test process. A lost client shows up in the next
            // feed().
            std::error_code ec;
            asio::write(sock, asio::buffer(buf), ec);
        };
        // Blocks for the next bytes from the client and returns false on end of stream or error.
        // One read may hold only part of a record, so callers retry the SSL call and feed again
        // while it wants more.
        auto feed = [&]() -> bool {
            std::uint8_t tmp[16384];
            std::error_code ec;
            const std::size_t n = sock.read_some(asio::buffer(tmp), ec);
            if (ec) return false;
            BIO_write(in, tmp, static_cast<int>(n));
            return true;
        };

        for (;;) {
            const int r = SSL_do_handshake(ssl);
            // Flushes before looking at the result, because a call that wants input or fails may
            // still have queued a flight or an alert.
            flush();
            if (r == 1) break;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
                failure = "server handshake failed";
                break;
            }
            if (!feed()) {
                failure = "client went away during the handshake";
                break;
            }
        }
        if (failure.empty()) {
            // On the server the handshake completes only after the client's Finished has been
            // verified, so this flag also tells the tests whether the client got that far.
            handshake_done = true;
            if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
            exporter.resize(32);
            // The final 1 tells OpenSSL to mix the context in.
            SSL_export_keying_material(ssl, exporter.data(), 32, kLabel.data(), kLabel.size(),
                                       reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size(), 1);
            char ping[4];
            int got = 0;
            // SSL_read may return fewer than four bytes, so the loop collects until the ping is
            // whole or the connection ends.
            while (got < 4) {
                const int r = SSL_read(ssl, ping + got, 4 - got);
                flush();
                if (r > 0) {
                    got += r;
                } else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !feed()) {
                    break;
                }
            }
            // Anything but an exact ping gets no answer, so the client's read cannot succeed by
            // accident.
            if (got == 4 && std::string(ping, 4) == "ping") {
                SSL_write(ssl, "pong", 4);
                flush();
            }
            // Stay until the client closes.
            while (feed()) {
            }
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

struct SuiteCase {
    const char* openssl_name;
    std::uint16_t suite;
};
// The second entry is the one that uses SHA-384, so the table covers both hash lengths of the key
// schedule.
const SuiteCase kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
};

// Runs 2 key types x 3 suites x 2 check settings = 12 full handshakes, each with data in both
// directions and an exporter comparison.
TEST(HandshakeWithOpenSsl, EverySuiteAndKeyTypeWithAndWithoutCertificateCheck) {
    for (KeyType kt : {KeyType::EcP256, KeyType::Rsa2048}) {
        const auto pki = testing::make_pki(kt, "upstream.test");
        for (const auto& sc : kSuites) {
            for (bool verify : {false, true}) {
                SCOPED_TRACE(std::string(sc.openssl_name) + (kt == KeyType::EcP256 ? " ecdsa" : " rsa") +
                             (verify ? " verify" : " no-verify"));
                asio::io_context io;
                auto pair = testing::socket_pair(io);
                OpenSslPeer peer;
                peer.ciphersuite = sc.openssl_name;
                peer.key = pki.leaf_key.get();
                peer.cert = pki.leaf.get();
                peer.chain = {pki.inter.get()};
                peer.start(std::move(pair.server));

                HandshakeParams params = base_params();
                params.verify_certificate = verify;
                // Only the root is trusted. The server sends the leaf and the intermediate, so the
                // client has to build the path through the intermediate.
                if (verify) params.trusted_certificates = std::vector<Bytes>{to_der(pki.root.get())};
                HandshakeResult r = testing::run(io, vyre_tls_client_handshake(std::move(pair.client), params));
                ASSERT_TRUE(r.has_value()) << r.error().display();
                auto exported = r->take_exporter_output();
                ASSERT_TRUE(exported.has_value());
                ping_pong(io, *r);
                // Ends the server's last feed() loop; without it join() would wait forever.
                r->socket().close();
                peer.join();
                EXPECT_TRUE(peer.handshake_done) << peer.failure;
                EXPECT_EQ(peer.sni, "upstream.test");
                EXPECT_EQ(to_hex(exported->span()), to_hex(peer.exporter));
            }
        }
    }
}

TEST(HandshakeWithOpenSsl, CertificateCheckRefusesWrongNameAndForeignAnchor) {
    const auto pki = testing::make_pki(KeyType::EcP256, "upstream.test");
    // Made for the same name but with a root that did not sign the chain the server sends, so only
    // the anchor can cause the refusal.
    const auto other = testing::make_pki(KeyType::EcP256, "upstream.test");
    struct Case {
        const char* name;
        std::string server_name;
        Bytes anchor;
        std::optional<bool> builtin;
        const char* error;
    } cases[] = {
        {"wrong name", "elsewhere.test", to_der(pki.root.get()), std::nullopt,
         "certificate verification failed: hostname mismatch"},
        {"foreign anchor", "upstream.test", to_der(other.root.get()), std::nullopt,
         "certificate verification failed: unable to get local issuer certificate"},
        {"built-in roots", "upstream.test", {}, true,
         "certificate verification failed: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = testing::socket_pair(io);
        OpenSslPeer peer;
        peer.key = pki.leaf_key.get();
        peer.cert = pki.leaf.get();
        peer.chain = {pki.inter.get()};
        peer.start(std::move(pair.server));
        HandshakeParams params = base_params();
        params.server_name = c.server_name;
        params.verify_certificate = true;
        // Tests whether builtin is present, not its value. The third case therefore leaves
        // trusted_certificates unset and ignores its empty anchor.
        if (!c.builtin) params.trusted_certificates = std::vector<Bytes>{c.anchor};
        HandshakeResult r = testing::run(io, vyre_tls_client_handshake(std::move(pair.client), params));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        // Returns only because the failed handshake has already closed the socket moved into it;
        // otherwise the server would stay blocked in feed().
        peer.join();
        // The client gave up before its Finished.
        EXPECT_FALSE(peer.handshake_done);
    }
}

// Covers 3 suites x 2 signals x 2 check settings = 12 handshakes, all with one server key.
TEST(HandshakeWithOpenSsl, RealityModeAcceptsTheSignalAndRefusesAWrongOne) {
    const auto pki = testing::make_pki(KeyType::EcP256, "masquerade.test");
    const Key32 reality_private = random_key();
    for (const auto& sc : kSuites) {
        for (bool corrupt : {false, true}) {
            for (bool verify : {false, true}) {
                SCOPED_TRACE(std::string(sc.openssl_name) + (corrupt ? " wrong signal" : " right signal") +
                             (verify ? " verify" : ""));
                asio::io_context io;
                auto pair = testing::socket_pair(io);
                OpenSslPeer peer;
                peer.ciphersuite = sc.openssl_name;
                peer.key = pki.leaf_key.get();
                peer.cert = pki.leaf.get();
                peer.chain = {pki.inter.get()};
                peer.reality_private_key = reality_private;
                peer.corrupt_signal = corrupt;
                peer.start(std::move(pair.server));

                HandshakeParams params = base_params();
                params.server_name = "masquerade.test";
                params.reality = true;
                // The client receives only the public half; the peer derives the same secret from
                // the private half and the client's key share.
                params.reality_public_key = x25519_public_key(reality_private);
                // With a corrupt signal the expected error is the same for both settings, so a
                // valid certificate chain does not make up for a wrong signal.
                params.verify_certificate = verify;
                if (verify) params.trusted_certificates = std::vector<Bytes>{to_der(pki.root.get())};
                HandshakeResult r = testing::run(io, vyre_tls_client_handshake(std::move(pair.client), params));
                if (corrupt) {
                    ASSERT_FALSE(r.has_value());
                    EXPECT_EQ(r.error().display(), "REALITY signal HMAC verification failed");
                    peer.join();
                    // Refused only after the client's Finished went out.
                    EXPECT_TRUE(peer.handshake_done);
                    continue;
                }
                // Both sides hashed the all-zero session id, or the Finished values would differ.
                ASSERT_TRUE(r.has_value()) << r.error().display();
                auto exported = r->take_exporter_output();
                ASSERT_TRUE(exported.has_value());
                ping_pong(io, *r);
                r->socket().close();
                peer.join();
                EXPECT_EQ(to_hex(exported->span()), to_hex(peer.exporter));
            }
        }
    }
}

// A zero shared secret is known to everyone, so a signal derived from it would prove nothing about
// the server. This peer has no reality_private_key and sends its session id unpatched.
TEST(HandshakeWithOpenSsl, RealityKeyOfLowOrderNeverValidates) {
    const auto pki = testing::make_pki(KeyType::EcP256, "masquerade.test");
    asio::io_context io;
    auto pair = testing::socket_pair(io);
    OpenSslPeer peer;
    peer.key = pki.leaf_key.get();
    peer.cert = pki.leaf.get();
    peer.start(std::move(pair.server));
    HandshakeParams params = base_params();
    params.reality = true;
    params.reality_public_key = Key32{};  // the all-zero point: every shared secret is zero
    HandshakeResult r = testing::run(io, vyre_tls_client_handshake(std::move(pair.client), params));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VyreTlsError::Kind::RealitySignalInvalid);
    peer.join();
}

}  // namespace
}  // namespace sorvel::vyre_tls
