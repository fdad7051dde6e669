// The client handshake against a scripted TLS 1.3 server that commits the faults a real
// server never does: odd HelloRetryRequests, wrong versions and groups, low-order key
// shares, messages split across records, wrong Finished values, missing or forged
// certificates and signatures. The server side is written here from the protocol and
// only borrows the key schedule, which RFC 8448 and OpenSSL check elsewhere.

#include <openssl/evp.h>

#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sorvel/vyre_tls/handshake.hpp"
#include "sorvel/vyre_tls/key_schedule.hpp"
#include "sorvel/vyre_tls/record_protection.hpp"
#include "sorvel/vyre_tls/testing/pki.hpp"
#include "sorvel/vyre_tls/testing/util.hpp"
#include "sorvel/vyre_tls/x25519.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::Bytes;
using testing::to_der;
using Key32 = std::array<std::uint8_t, 32>;
using HandshakeResult = std::expected<VyreTlsStream, VyreTlsError>;

// Keeps the low 16 bits, high byte first; larger values lose their upper part without notice.
void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put24(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(b, v & 0xffff);
}
void add(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// Handshake framing: type, 24-bit length, body. A 32-byte Finished value becomes 36 bytes,
// starting 14 00 00 20.
Bytes message(std::uint8_t type, std::span<const std::uint8_t> body) {
    Bytes m = {type};
    put24(m, body.size());
    add(m, body);
    return m;
}
Bytes extension(std::uint16_t type, std::span<const std::uint8_t> data) {
    Bytes e;
    put16(e, type);
    put16(e, data.size());
    add(e, data);
    return e;
}
// An unprotected record with version 3.3. Records under keys go through testing::raw_record
// instead.
Bytes plain_record(std::uint8_t type, std::span<const std::uint8_t> body) {
    Bytes r = {type, 3, 3};
    put16(r, body.size());
    add(r, body);
    return r;
}

// Spelled out again because the parser's copy is local to its own source file; if the two
// differed, the retry cases would fail.
constexpr Key32 kRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// `WithCookie` makes one retry and then goes on normally; `Twice` answers the second hello with
// another retry.
enum class Retry { None, WithCookie, Twice, ShortKeyShare };
enum class Certs { Sent, None, EmptyList, Malformed };
// `Forged` signs altered content under the right scheme, while `WrongScheme` signs the right
// content but labels it with a scheme that does not fit the key.
enum class Verify { Valid, None, Forged, WrongScheme };

// The defaults describe a server whose handshake succeeds, and a case names just the fields it
// changes. Designated initializers must follow the declaration order, so moving a field can break
// the cases.
struct Script {
    Retry retry = Retry::None;
    // The raw data of the supported_versions extension; {3, 3} would select TLS 1.2.
    Bytes versions = {0x03, 0x04};
    // Changes only the label on the share; the key sent with it is still 32 bytes.
    std::uint16_t group = 0x001d;
    std::uint16_t suite = 0x1301;
    bool low_order_share = false;
    std::size_t session_id_len = 32;  // 0 echoes nothing, 32 echoes the client's
    Certs certs = Certs::Sent;
    Verify verify = Verify::Valid;
    bool certificate_request = false;
    bool split_message = false;   // the Certificate message across two records
    // Takes precedence over `split_message` when both are set.
    bool one_record = false;      // the whole flight in one record
    bool wrong_finished = false;
    bool alert_first = false;
};

// What the server saw, read after the client is done.
struct Seen {
    // Stays false when the script ends early, which the failing cases check.
    bool client_finished_ok = false;
    Bytes first_hello, second_hello;
    std::string failure;
};

// Plays the server with blocking calls on its own thread, while the test's thread runs the
// client's io_context. Set `script` and `pki` before start(), and keep the object in place
// afterwards, since the thread holds `this`. `seen` has no lock: read it only after join().
struct ScriptedServer {
    Script script;
    const testing::TestPki* pki = nullptr;
    Seen seen;
    std::thread thread;

    void start(asio::ip::tcp::socket sock) {
        thread = std::thread([this, s = std::move(sock)]() mutable { serve(s); });
    }
    void join() {
        // The tests join explicitly and the destructor joins again, so a second call must do
        // nothing.
        if (thread.joinable()) thread.join();
    }
    // A failed assertion leaves early: the client's socket closes first, then this waits
    // for the server, which sees the end of the connection.
    ~ScriptedServer() { join(); }

    // Returns the header and body of one record, or nothing on a read error. A client that hangs
    // up shows here as the end of the connection.
    static std::optional<std::pair<Bytes, Bytes>> read_record(asio::ip::tcp::socket& s) {
        Bytes header(5);
        std::error_code ec;
        asio::read(s, asio::buffer(header), ec);
        if (ec) return std::nullopt;
        Bytes body((header[3] << 8) | header[4]);
        asio::read(s, asio::buffer(body), ec);
        if (ec) return std::nullopt;
        return std::make_pair(header, body);
    }

    // Random and key share of a ClientHello message.
    static std::pair<Key32, Key32> hello_values(const Bytes& msg) {
        Key32 random, share{};
        // Offset 6 is the 4-byte message header plus the 2-byte version; the random ends at 38,
        // where the session id's length byte stands. The walk has no bounds checks and expects a
        // well-formed ClientHello.
        std::copy(msg.begin() + 6, msg.begin() + 38, random.begin());
        std::size_t p = 38;
        p += 1 + msg[p];                         // session id
        p += 2 + (msg[p] << 8 | msg[p + 1]);     // suites
        p += 1 + msg[p];                         // compression
        const std::size_t end = p + 2 + (msg[p] << 8 | msg[p + 1]);
        for (p += 2; p + 4 <= end;) {
            const int type = msg[p] << 8 | msg[p + 1];
            const int len = msg[p + 2] << 8 | msg[p + 3];
            // Behind the 4-byte extension header come the list length, the group and the key
            // length, 2 bytes each, so the first entry's key starts 6 bytes into the data. Without
            // a key_share the result stays zero.
            if (type == 51) std::copy(msg.begin() + p + 4 + 6, msg.begin() + p + 4 + 38, share.begin());
            p += 4 + len;
        }
        return {random, share};
    }

    Bytes retry_request(const Bytes& client_hello, bool short_share) {
        Bytes body = {0x03, 0x03};
        add(body, kRetryRandom);
        const std::size_t sid_len = client_hello[38];
        // Copies the length byte together with the id, 33 bytes for a 32-byte id.
        add(body, std::span(client_hello).subspan(38, 1 + sid_len));
        put16(body, script.suite);
        body.push_back(0);
        Bytes exts = extension(43, Bytes{0x03, 0x04});
        // The data is a 2-byte length, 4, followed by the 4 cookie bytes; the client must return
        // it unchanged.
        add(exts, extension(44, Bytes{0x00, 0x04, 0xc0, 0x0c, 0x1e, 0x00}));
        add(exts, extension(51, short_share ? Bytes{0x00, 0x1d} : Bytes{0x00, 0x1d, 0x00, 0x00}));
        put16(body, exts.size());
        add(body, exts);
        return message(2, body);
    }

    // `transcript` must end just before this message, as the signature covers its hash. The signed
    // content is 64 spaces, the context string, a zero byte and that hash.
    Bytes certificate_verify(HashKind h, const Bytes& transcript) {
        const Bytes th = transcript_hash(h, transcript);
        Bytes content(64, 0x20);
        const std::string ctx = "TLS 1.3, server CertificateVerify";
        content.insert(content.end(), ctx.begin(), ctx.end());
        content.push_back(0);
        add(content, th);
        // Flipping a bit of the content, not of the signature, leaves a well-formed signature that
        // only real verification can reject.
        if (script.verify == Verify::Forged) content.back() ^= 1;  // signs something else
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, pki->leaf_key.get());
        size_t n = 0;
        // With a null buffer this call yields the maximum size. A DER-coded ECDSA signature varies
        // in length and may be shorter, hence the resize after the second call.
        EVP_DigestSign(m, nullptr, &n, content.data(), content.size());
        Bytes sig(n);
        EVP_DigestSign(m, sig.data(), &n, content.data(), content.size());
        sig.resize(n);
        EVP_MD_CTX_free(m);
        Bytes body;
        // 0x0403 is ECDSA with P-256 and SHA-256, matching the leaf key and the digest used;
        // 0x0804 is an RSA-PSS scheme, which no EC key can fit.
        put16(body, script.verify == Verify::WrongScheme ? 0x0804 : 0x0403);
        put16(body, sig.size());
        add(body, sig);
        return message(15, body);
    }

    // Runs the script from the first ClientHello to one application record, leaving early where a
    // fault ends the handshake. The transcript grows in wire order, and each hash must be taken at
    // its exact point, or the keys and Finished values stop matching the client's.
    void serve(asio::ip::tcp::socket& s) {
        // Write errors are dropped because in the failing cases the client may already be gone;
        // the next read_record then ends the script.
        auto send = [&](const Bytes& b) {
            std::error_code ec;
            asio::write(s, asio::buffer(b), ec);
        };
        auto ch = read_record(s);
        if (!ch) return;
        seen.first_hello = ch->second;
        if (script.alert_first) {
            // A fatal handshake_failure alert, which the client reports as "TLS alert 2/40".
            send(plain_record(21, Bytes{2, 40}));
            return;
        }
        // The record body without its 5-byte header, since the transcript consists of handshake
        // messages only.
        Bytes transcript = ch->second;
        auto [random, share] = hello_values(ch->second);

        if (script.retry != Retry::None) {
            const Bytes hrr = retry_request(ch->second, script.retry == Retry::ShortKeyShare);
            send(plain_record(22, hrr));
            add(transcript, hrr);
            auto ch2 = read_record(s);
            if (!ch2) return;
            seen.second_hello = ch2->second;
            add(transcript, ch2->second);
            // The client makes a new key pair for its second hello, so the share of the first
            // would give a different secret.
            share = hello_values(ch2->second).second;
            if (script.retry == Retry::Twice) {
                send(plain_record(22, retry_request(ch->second, false)));
                // Waits for the client to hang up, so the connection stays open while it reads the
                // second retry.
                read_record(s);
                return;
            }
        }

        const HashKind h = hash_for_suite(script.suite);
        Key32 server_priv;
        base::random_fill(server_priv);
        Key32 server_pub = x25519_public_key(server_priv);
        if (script.low_order_share) server_pub = Key32{};  // a low-order point: the shared secret is zero

        Bytes sh = {0x03, 0x03};
        Key32 server_random;
        base::random_fill(server_random);
        add(sh, server_random);
        sh.push_back(static_cast<std::uint8_t>(script.session_id_len));
        // The client's id starts at offset 39, behind its length byte. A length of 16 echoes the
        // first half, and positions past 32 would be filled with zeros.
        for (std::size_t i = 0; i < script.session_id_len; ++i) sh.push_back(static_cast<std::uint8_t>(i < 32 ? ch->second[39 + i] : 0));
        put16(sh, script.suite);
        sh.push_back(0);
        Bytes exts = extension(43, script.versions);
        Bytes ks;
        put16(ks, script.group);
        put16(ks, 32);
        add(ks, server_pub);
        add(exts, extension(51, ks));
        put16(sh, exts.size());
        add(sh, exts);
        const Bytes sh_msg = message(2, sh);
        send(plain_record(22, sh_msg));
        send(Bytes{20, 3, 3, 0, 1, 1});  // change_cipher_spec, skipped by the client
        // The client sees its own zero session id in reality mode; this server echoes it.
        add(transcript, sh_msg);

        // Uses the true private key even when a zero share was sent, so the server still gets a
        // usable secret and it is the client that has to notice and stop.
        auto shared = x25519_shared_secret(server_priv, share);
        if (!shared) {
            read_record(s);
            return;
        }
        // The hash must cover the hellos through the ServerHello and nothing more, so this comes
        // before the flight is added.
        HandshakeSecrets hs = derive_handshake_secrets(h, *shared, transcript_hash(h, transcript));
        auto sk = derive_traffic_keys(hs.server_handshake_traffic, script.suite);
        auto ck = derive_traffic_keys(hs.client_handshake_traffic, script.suite);
        if (!sk || !ck) {  // a suite the client refuses: it hangs up
            read_record(s);
            return;
        }
        TrafficKeys server_keys = std::move(*sk);
        TrafficKeys client_keys = std::move(*ck);

        // Messages are kept apart so that the same flight can go out in one record, in one record
        // each, or with the Certificate split.
        std::vector<Bytes> flight;
        flight.push_back(message(8, Bytes{0, 0}));
        // An empty context and an empty extension block, placed between EncryptedExtensions and
        // Certificate as TLS 1.3 orders them.
        if (script.certificate_request) flight.push_back(message(13, Bytes{0, 0, 0}));
        if (script.certs != Certs::None) {
            Bytes body = {0};  // empty context
            if (script.certs == Certs::Sent) {
                Bytes list;
                // Leaf first, then the intermediate; the root is left out because the client is
                // given it as its trust anchor.
                for (X509* c : {pki->leaf.get(), pki->inter.get()}) {
                    const Bytes der = to_der(c);
                    put24(list, der.size());
                    add(list, der);
                    put16(list, 0);
                }
                put24(body, list.size());
                add(body, list);
            } else if (script.certs == Certs::EmptyList) {
                put24(body, 0);
            } else {
                // The entry claims 50 bytes but only 6 of the 9 are left after its length, so the
                // list itself fits and the fault lies within the entry.
                put24(body, 9);  // a list whose entry runs past it
                add(body, Bytes{0, 0, 50, 1, 2, 3, 4, 5, 6});
            }
            flight.push_back(message(11, body));
        }
        // The flight so far enters the transcript before the signature.
        for (const auto& m : flight) add(transcript, m);
        if (script.verify != Verify::None) {
            flight.push_back(certificate_verify(h, transcript));
            // The server's Finished also covers the CertificateVerify, so it must be added before
            // the next hash.
            add(transcript, flight.back());
        }
        base::SecretBytes verify = finished_verify_data(h, hs.server_handshake_traffic, transcript_hash(h, transcript));
        // A single flipped bit keeps the length right, so only the comparison of the value can
        // fail.
        if (script.wrong_finished) verify[0] ^= 1;
        flight.push_back(message(20, verify.span()));
        add(transcript, flight.back());

        std::uint64_t seq = 0;
        auto send_protected = [&](std::span<const std::uint8_t> content) {
            // The sequence number enters the nonce and must rise by one per record, not per
            // message, starting at 0 for these keys.
            send(testing::raw_record(server_keys, seq++, content, 22));
        };
        if (script.one_record) {
            Bytes all;
            for (const auto& m : flight) add(all, m);
            send_protected(all);
        } else {
            for (const auto& m : flight) {
                if (script.split_message && m[0] == 11) {
                    // Each half is a complete protected record of its own, so decryption succeeds
                    // and only the message framing is broken.
                    send_protected(std::span(m).first(m.size() / 2));
                    send_protected(std::span(m).subspan(m.size() / 2));
                } else {
                    send_protected(m);
                }
            }
        }

        // The client's Finished: verify data over the transcript through ours.
        auto fin = read_record(s);
        if (!fin) return;
        // Opened with sequence number 0: the Finished must be the client's first record under its
        // handshake keys.
        auto opened = testing::raw_open(client_keys.aead, client_keys.key.span(),
                                          testing::raw_nonce(client_keys.iv.span(), 0), fin->first, fin->second);
        const base::SecretBytes want = finished_verify_data(h, hs.client_handshake_traffic, transcript_hash(h, transcript));
        Bytes expected = message(20, want.span());
        // The opened plaintext ends with the inner content type. With SHA-256 the match is exact
        // at 4 + 32 + 1 = 37 bytes, so padding would fail it too.
        expected.push_back(22);
        seen.client_finished_ok = opened && *opened == expected;

        // One application record from the server.
        ApplicationSecrets app = derive_application_secrets(h, hs.handshake_secret, transcript_hash(h, transcript));
        // Application secrets cover the transcript through the server's Finished; the client's
        // Finished is not part of it.
        TrafficKeys app_keys = derive_traffic_keys(app.server_application_traffic, script.suite).value();
        const std::string hello = "hello";
        // New keys start again at sequence number 0, and 23 marks application data.
        send(testing::raw_record(app_keys, 0, Bytes(hello.begin(), hello.end()), 23));
        // Keeps the socket open until the client closes its end, so a test must close the client
        // before joining.
        while (read_record(s)) {
        }
    }
};

// Filled by position: the two flags between script and error are the certificate check first, then
// reality.
struct Case {
    const char* name;
    Script script;
    bool verify_certificate = false;
    bool reality = false;
    // Compared with the whole display text, so rewording an error message means updating it here
    // as well.
    const char* error = nullptr;  // null: the handshake succeeds
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"plain flight", {}});
    // Runs the key schedule with a 48-byte hash, so code that assumes 32 bytes would show up.
    c.push_back({"SHA-384 suite", {.suite = 0x1302}});
    c.push_back({"retry with cookie", {.retry = Retry::WithCookie}});
    c.push_back({"retry with the two-byte key share of the RFC", {.retry = Retry::ShortKeyShare}, false, false,
                 "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"});
    c.push_back({"second retry", {.retry = Retry::Twice}, false, false,
                 "ServerHello parse: second HelloRetryRequest not allowed"});
    c.push_back({"TLS 1.2 in supported_versions", {.versions = {0x03, 0x03}}, false, false,
                 "ServerHello parse: no supported_versions extension confirming TLS 1.3"});
    c.push_back({"secp256r1 key share", {.group = 0x0017}, false, false, "unsupported named group 0x0017"});
    c.push_back({"unknown suite", {.suite = 0x1304}, false, false, "unsupported cipher suite 0x1304"});
    c.push_back({"low-order key share", {.low_order_share = true}, false, false,
                 "ServerHello parse: X25519 shared secret is all zero"});
    c.push_back({"alert instead of ServerHello", {.alert_first = true}, false, false, "TLS alert 2/40"});
    c.push_back({"whole flight in one record", {.one_record = true}});
    c.push_back({"certificate request", {.certificate_request = true}});
    // The counterpart of "whole flight in one record": many messages may share a record, but none
    // may span two.
    c.push_back({"message split across records", {.split_message = true}, false, false,
                 "ServerHello parse: HS message length overflows record payload"});
    c.push_back({"wrong server Finished", {.wrong_finished = true}, false, false, "server Finished MAC invalid"});
    c.push_back({"malformed Certificate without the check", {.certs = Certs::Malformed}});
    // The same flight as the case before; only the flag differs, which shows that the body is
    // parsed just for the check.
    c.push_back({"malformed Certificate with the check", {.certs = Certs::Malformed}, true, false,
                 "ServerHello parse: Certificate entry length overflow"});
    c.push_back({"checked chain with its signature", {}, true});
    c.push_back({"no Certificate", {.certs = Certs::None, .verify = Verify::None}, true, false,
                 "certificate verification failed: missing Certificate message in TLS handshake"});
    c.push_back({"empty certificate list", {.certs = Certs::EmptyList}, true, false,
                 "certificate verification failed: server sent empty certificate chain"});
    // This case and the next two expect the same text: the client does not say whether the
    // signature was absent, false or of the wrong scheme.
    c.push_back({"no CertificateVerify", {.verify = Verify::None}, true, false,
                 "certificate verification failed: invalid CertificateVerify"});
    c.push_back({"forged CertificateVerify", {.verify = Verify::Forged}, true, false,
                 "certificate verification failed: invalid CertificateVerify"});
    c.push_back({"scheme not fitting the key", {.verify = Verify::WrongScheme}, true, false,
                 "certificate verification failed: invalid CertificateVerify"});
    c.push_back({"missing CertificateVerify without the check", {.verify = Verify::None}});
    // Half an id leaves nothing of the right size to overwrite, so the handshake ends at the
    // normalization step.
    c.push_back({"reality with a 16-byte session id", {.session_id_len = 16}, false, true,
                 "ServerHello parse: failed to normalize ServerHello session_id for transcript"});
    return c;
}

TEST(HandshakeWithScriptedServer, FaultsAndOddFlights) {
    const auto pki = testing::make_pki(testing::KeyType::EcP256, "upstream.test");
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = testing::socket_pair(io);
        ScriptedServer server;
        server.script = c.script;
        server.pki = &pki;
        server.start(std::move(pair.server));

        HandshakeParams params;
        params.server_name = "upstream.test";
        params.verify_certificate = c.verify_certificate;
        params.trusted_certificates = std::vector<Bytes>{to_der(pki.root.get())};
        params.reality = c.reality;
        // `r` is declared after `server` and so is destroyed first. On an early exit this closes
        // the client's socket before the server's destructor joins; the other order could wait
        // forever.
        HandshakeResult r = testing::run(io, vyre_tls_client_handshake(std::move(pair.client), params));
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
            server.join();
            // After an error the client must not have sent a valid Finished.
            EXPECT_FALSE(server.seen.client_finished_ok);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_FALSE(r->take_exporter_output().has_value());  // no label asked for
        Bytes got(5);
        // Reading the server's record proves that both sides derived the same application keys,
        // which a completed handshake alone does not show.
        auto read = testing::run(io, vyre_tls_read_exact(*r, got));
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
        // Must come before the join, as the server keeps reading until the connection ends.
        r->socket().close();
        server.join();
        EXPECT_TRUE(server.seen.client_finished_ok);
    }
}

TEST(HandshakeWithScriptedServer, SecondHelloKeepsRandomAndSessionIdWithNewShareAndCookie) {
    const auto pki = testing::make_pki(testing::KeyType::EcP256, "upstream.test");
    asio::io_context io;
    auto pair = testing::socket_pair(io);
    ScriptedServer server;
    server.script.retry = Retry::WithCookie;
    server.pki = &pki;
    server.start(std::move(pair.server));
    HandshakeParams params;
    params.server_name = "upstream.test";
    HandshakeResult r = testing::run(io, vyre_tls_client_handshake(std::move(pair.client), params));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    r->socket().close();
    server.join();

    const Bytes& a = server.seen.first_hello;
    const Bytes& b = server.seen.second_hello;
    ASSERT_EQ(b.size(), a.size() + 10);  // the cookie extension: 4 + 6 bytes
    // Bytes 6 to 70 are the 32-byte random, the length byte and the 32-byte id. The range starts
    // behind the message header, whose length differs between the two hellos.
    EXPECT_TRUE(std::equal(a.begin() + 6, a.begin() + 71, b.begin() + 6));  // random, session id
    EXPECT_NE(ScriptedServer::hello_values(a).second, ScriptedServer::hello_values(b).second);
    const std::string hex_b = testing::to_hex(b);
    // Type 44, data length 6, inner length 4 and the cookie as the server sent it.
    const auto cookie_at = hex_b.find("002c00060004c00c1e00");
    const auto share_at = hex_b.find("003300260024001d0020");
    // Type 51, data length 38, list length 36, group 0x001d and key length 32.
    ASSERT_NE(cookie_at, std::string::npos);
    // 20 hex digits are the 10 bytes of the cookie extension, so the key share has to follow it
    // directly.
    EXPECT_EQ(cookie_at + 20, share_at);
}

TEST(RealitySignal, NormalizationNeedsA32ByteSessionId) {
    // Builds 74 bytes: the 4-byte header and a 70-byte body whose id occupies offsets 39 to 70,
    // leaving 3 bytes for the suite and compression method.
    Bytes sh = {2, 0, 0, 70, 3, 3};
    sh.resize(6 + 32, 0x11);
    sh.push_back(32);
    for (int i = 0; i < 32; ++i) sh.push_back(static_cast<std::uint8_t>(0x80 + i));
    sh.resize(4 + 70, 0);
    const Key32 zeros{};
    Bytes ok = sh;
    ASSERT_TRUE(normalize_server_hello_session_id(ok, zeros));
    EXPECT_EQ(Bytes(ok.begin() + 39, ok.begin() + 71), Bytes(32, 0));
    // The bytes behind the id must come through unchanged.
    EXPECT_EQ(Bytes(ok.begin() + 71, ok.end()), Bytes(sh.begin() + 71, sh.end()));

    Bytes short_len = sh;
    // Version, random, length byte and id need 2 + 32 + 1 + 32 = 67 bytes, so 66 is one too few.
    short_len[3] = 66;  // length must be above 66
    Bytes short_id = sh;
    short_id[38] = 16;
    Bytes truncated = sh;
    // The header still announces 70 bytes while only 56 follow it.
    truncated.resize(60);
    Bytes not_hello = sh;
    not_hello[0] = 1;
    for (Bytes* m : {&short_len, &short_id, &truncated, &not_hello}) {
        const Bytes before = *m;
        EXPECT_FALSE(normalize_server_hello_session_id(*m, zeros));
        // A refusal must leave the message as it was, without a partly overwritten id.
        EXPECT_EQ(*m, before);
    }
}

}  // namespace
}  // namespace sorvel::vyre_tls
