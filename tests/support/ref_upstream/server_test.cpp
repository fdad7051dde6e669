// Smoke tests of the reference upstream with a minimal client of the test's own.

#include "tests/support/ref_upstream/server.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/portable_socket.hpp"
#include "tests/support/ref_upstream/test_client.hpp"
#include "tests/support/sockets.hpp"

namespace ref_upstream {
namespace {

using ref_upstream_test::Bytes;
using ref_upstream_test::Key32;
using ref_upstream_test::ClientOptions;
using ref_upstream_test::TcpEcho;
using ref_upstream_test::TestClient;
using ref_upstream_test::TestFrame;
using ref_upstream_test::UdpEcho;
using namespace std::chrono_literals;
using tavo_test::fin_wait2_toward;

// The one identifier start() accepts when a test names no users, and the one ready() authenticates
// with.
constexpr Uuid kUser{0x6b, 0x1c, 0x2f, 0x40, 0x11, 0x22, 0x43, 0x88,
                     0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67};
// The Caps payload a server with default options sends. Byte 0 is the message type, bytes 1 to 4
// the version and bytes 5 to 8 the flags, both big-endian: here version 0 and flags 0x2f. Those
// flags include 0x20, so a Connect is confirmed with an empty DATA frame unless a fault switch
// stops it.
const Bytes kCaps{0x50, 0, 0, 0, 0, 0, 0, 0, 0x2f, 0, 64, 0, 4, 0, 0, 1};

// Whole seconds of the wall clock, the unit in which the server's auth_window is measured.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Adds kUser only when the options list no users, so a test can supply its own. A failed start is
// recorded as a test failure and comes back as null.
std::unique_ptr<Server> start(Options o = {}) {
    if (o.users.empty()) o.users = {kUser};
    auto s = Server::start(std::move(o));
    if (!s) {
        ADD_FAILURE() << s.error();
        return nullptr;
    }
    return std::move(*s);
}

// Stops short of authentication, so that a test can send an auth record of its own or look at the
// first frame itself.
std::unique_ptr<TestClient> connect(const Server& s, const ClientOptions& c = {}) {
    auto client = TestClient::connect(s.local_addr(), c);
    if (!client) {
        ADD_FAILURE() << client.error();
        return nullptr;
    }
    return std::move(*client);
}

// Connected, authenticated, and past the server's Caps.
std::unique_ptr<TestClient> ready(const Server& s, const ClientOptions& c = {}) {
    auto client = connect(s, c);
    if (!client) return nullptr;
    client->send_auth(kUser, unix_now());
    auto caps = client->read_frame();
    // The Caps frame is consumed here, so the next frame a test reads is one it caused. The
    // payload must equal kCaps exactly; tests that change, withhold or inspect the first control
    // payload therefore start from connect(). A mismatch fails the test but still returns the
    // client.
    EXPECT_TRUE(caps && caps->stream_id == 0 && caps->flags == kFlagData && caps->payload == kCaps);
    return client;
}

Bytes open_connect(std::uint16_t port, std::string_view data = {}) {
    Bytes b(10 + data.size());
    const std::uint8_t head[] = {0x00, 0x01, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(data.empty() ? 0 : 1)};
    std::copy(std::begin(head), std::end(head), b.begin());
    std::copy(data.begin(), data.end(), b.begin() + 10);
    return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads DATA on a stream until FIN or RST; returns the bytes and the ending flag.
// The stream's data until its FIN or RST (0: the connection ended); `largest` gets the
// largest DATA payload.
std::pair<std::string, std::uint8_t> drain_stream(TestClient& c, std::uint32_t id, std::size_t* largest = nullptr) {
    std::string got;
    while (auto f = c.read_frame_on(id)) {
        // Measured before the flags end the loop, so a DATA payload in the final frame counts too.
        if (largest && (f->flags & kFlagData)) *largest = std::max(*largest, f->payload.size());
        // RST is tested before the payload is appended and FIN after it: bytes carried by a reset
        // frame are dropped, while bytes sharing a frame with FIN are kept. Empty DATA frames,
        // such as the Connect confirmation, add nothing to the result.
        if (f->flags & kFlagRst) return {got, kFlagRst};
        if (f->flags & kFlagData) got.append(f->payload.begin(), f->payload.end());
        if (f->flags & kFlagFin) return {got, kFlagFin};
    }
    return {got, 0};
}

// The server notes events on its own threads, some time after the client has sent the frame that
// causes them, so this polls for up to 2 s instead of looking once. The needle may be any part of
// an event line, on any connection of this server.
bool has_event(const Server& s, std::string_view needle) {
    return s.wait_until(
        [&](const std::vector<ConnectionInfo>& cs) {
            for (const auto& c : cs)
                for (const auto& e : c.events)
                    if (e.find(needle) != std::string::npos) return true;
            return false;
        },
        2s);
}

// ---- handshake and auth -----------------------------------------------------------------

TEST(RefUpstreamHandshake, EachSuiteAuthenticatesAndGetsCaps) {
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                              "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        auto server = start();
        ClientOptions co;
        co.sni = "cdn.example.net";
        // The client offers a single suite while the server allows all three, which forces the
        // negotiation to the suite under test.
        co.ciphersuites = suite;
        auto client = ready(*server, co);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->cipher(), suite);
        // The size check makes the [0] below valid and also shows that the client caused exactly
        // one connection.
        ASSERT_TRUE(server->wait_until(
            [](const auto& cs) { return cs.size() == 1 && cs[0].auth == Auth::Accepted; }, 2s));
        const auto info = server->connections()[0];
        EXPECT_EQ(info.sni, "cdn.example.net");
        EXPECT_EQ(info.cipher, suite);
        EXPECT_FALSE(info.reality_signal_sent);
    }
}

TEST(RefUpstreamHandshake, RefusedAuthRecordsCloseWithoutCaps) {
    // Read once for the whole table, while each refused case may take half a second or more. The
    // accepted offsets of 100 s stay inside the 120 s window with 20 s to spare, and the refused
    // ones of 1000 s stay far outside it.
    const auto now = unix_now();
    Uuid stranger = kUser;
    // Flips one bit of the last byte, 0x67 to 0x66, so a comparison that skipped the end of the
    // identifier would wrongly accept it.
    stranger[15] ^= 1;
    struct Case {
        const char* name;
        Uuid uuid;
        std::uint64_t ts;
        std::uint8_t version;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"known user, clock 100 s behind", kUser, now - 100, 1, ""},
        {"known user, clock 100 s ahead", kUser, now + 100, 1, ""},
        {"unknown user", stranger, now, 1, "unknown user"},
        {"stale timestamp", kUser, now - 1000, 1, "outside the window"},
        {"future timestamp", kUser, now + 1000, 1, "outside the window"},
        {"version 2", kUser, now, 2, "auth version 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps its connection at index 0 of the snapshot.
        auto server = start();
        auto client = connect(*server);
        ASSERT_TRUE(client);
        client->send_auth(c.uuid, c.ts, c.version);
        if (*c.reason == '\0') {
            auto caps = client->read_frame();
            ASSERT_TRUE(caps);
            EXPECT_EQ(caps->payload, kCaps);
            continue;
        }
        // The refusal is silent on the wire: no frame arrives, then the connection closes. The
        // reason can be read only from the server's auth_detail.
        EXPECT_FALSE(client->read_frame(500ms));
        EXPECT_TRUE(client->wait_closed());
        auto info = server->connections().at(0);
        EXPECT_EQ(info.auth, Auth::Refused);
        EXPECT_NE(info.auth_detail.find(c.reason), std::string::npos) << info.auth_detail;
    }
}

TEST(RefUpstreamHandshake, AuthRecordMaskedWithAnotherSessionIsRefused) {
    auto server = start();
    auto client = connect(*server);
    ASSERT_TRUE(client);
    // The record in clear (an all-zero mask) does not unmask to a known user.
    Bytes rec{1};
    // The record is the version byte, the 16 identifier bytes, the timestamp with its low byte
    // first and a closing zero, 26 bytes together. User and time are both valid, so the missing
    // mask is the one thing that can cause the refusal.
    rec.insert(rec.end(), kUser.begin(), kUser.end());
    const auto now = unix_now();
    for (int i = 0; i < 8; ++i) rec.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
    rec.push_back(0);
    client->send_plain(rec);
    EXPECT_TRUE(client->wait_closed());
    EXPECT_EQ(server->connections().at(0).auth, Auth::Refused);
}

// Independent check of the signal: X25519 from the server's side of the exchange, then
// HKDF and HMAC through OpenSSL's KDF and MAC interfaces.
Bytes signal_tag(const Key32& server_private, const Key32& client_share, const Key32& random,
                 std::span<const std::uint8_t> session_id) {
    // The server's private key with the client's public share gives the same secret as the
    // client's private key with the server's public one, so the test needs no secret from the
    // client.
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, server_private.data(), 32);
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_share.data(), 32);
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(priv, nullptr);
    std::uint8_t shared[32];
    std::size_t slen = 32;
    EVP_PKEY_derive_init(d);
    // The peer key must be set after the derive operation is initialised and before the secret is
    // derived.
    EVP_PKEY_derive_set_peer(d, pub);
    EVP_PKEY_derive(d, shared, &slen);
    EVP_PKEY_CTX_free(d);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);

    // HKDF runs with the client random as salt, the X25519 secret as input key and kRealityLabel
    // as info. No mode is set, so OpenSSL does both extract and expand.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The parameter constructors take non-const pointers and keep them without copying, so label
    // and digest are writable locals that live until the derivation is done.
    std::string label(kRealityLabel);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(random.data()), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label.data(), label.size()),
        OSSL_PARAM_construct_end()};
    std::uint8_t key[32];
    EVP_KDF_derive(kctx, key, 32, params);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);

    Bytes msg(session_id.begin(), session_id.end());
    // The tag itself sits in the first 16 bytes of the session id and cannot cover its own value,
    // so they count as zero while the bytes after them enter the MAC as sent. The session id must
    // hold at least 16 bytes; the caller asserts 32 first.
    std::fill(msg.begin(), msg.begin() + 16, 0);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM mparams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                            OSSL_PARAM_construct_end()};
    // HMAC-SHA256 yields 32 bytes, of which the session id has room for the first 16; the caller
    // compares just those.
    Bytes tag(32);
    std::size_t tlen = 0;
    EVP_MAC_init(mctx, key, 32, mparams);
    EVP_MAC_update(mctx, msg.data(), msg.size());
    EVP_MAC_final(mctx, tag.data(), &tlen, tag.size());
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    return tag;
}

TEST(RefUpstreamReality, SessionIdCarriesTheSignalAndTheSessionWorks) {
    Options o;
    o.mode = Mode::Reality;
    for (std::size_t i = 0; i < 32; ++i) o.reality_private_key[i] = static_cast<std::uint8_t>(0x40 + i);
    const Key32 priv = o.reality_private_key;
    auto server = start(o);
    ClientOptions co;
    co.reality = true;
    auto client = ready(*server, co);  // OpenSSL finishes only if both transcripts agree
    ASSERT_TRUE(client);
    // The share is dereferenced below, so the test has to stop here if the client did not capture
    // one.
    ASSERT_TRUE(client->client_share());
    const Bytes& sid = client->server_session_id();
    ASSERT_EQ(sid.size(), 32u);
    const Bytes tag = signal_tag(priv, *client->client_share(), client->client_random(), sid);
    EXPECT_TRUE(std::equal(sid.begin(), sid.begin() + 16, tag.begin()));
    // The signal depends on the key: another key does not produce it.
    Key32 other = priv;
    // X25519 clamping changes only bytes 0 and 31 of the key, so a flip in byte 1 is certain to
    // alter the scalar.
    other[1] ^= 1;  // (bit 0 of byte 0 is cleared by X25519's clamping anyway)
    const Bytes wrong = signal_tag(other, *client->client_share(), client->client_random(), sid);
    EXPECT_FALSE(std::equal(sid.begin(), sid.begin() + 16, wrong.begin()));
    EXPECT_TRUE(server->connections().at(0).reality_signal_sent);
}

// ---- control stream ---------------------------------------------------------------------

TEST(RefUpstreamControl, AnswersPingsLogsFramesAndKeepsClientCaps) {
    auto server = start();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    const Bytes client_caps{0x50, 0, 0, 0, 0, 0, 0, 0, 0x2f, 0, 64, 0, 4, 0, 0, 1};
    client->send_frame(0, kFlagData, client_caps);
    client->send_frame(0, kFlagData);  // heartbeat: no answer
    // Type 0x10 is a ping and 0x11 its pong; the four bytes after the type come back unchanged.
    client->send_frame(0, kFlagData, Bytes{0x10, 0xde, 0xad, 0x00, 0x07});
    // That the pong is the first frame to arrive shows that neither the client's Caps nor the
    // empty heartbeat was answered. It also means the server has already handled those earlier
    // frames, so the snapshot below is taken without polling.
    auto pong = client->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->stream_id, 0u);
    EXPECT_EQ(pong->flags, kFlagData);
    EXPECT_EQ(pong->payload, (Bytes{0x11, 0xde, 0xad, 0x00, 0x07}));

    const auto info = server->connections().at(0);
    EXPECT_EQ(info.client_caps, client_caps);
    // Just the client's frames are compared, since the server's own Caps and pong are logged as
    // Out. The auth record is absent from the expected list because it is not a frame.
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>> in;
    for (const auto& f : info.frames)
        if (f.dir == FrameLogEntry::Dir::In) in.emplace_back(f.stream_id, f.flags, f.length);
    EXPECT_EQ(in, (std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>>{
                      {0, kFlagData, 16}, {0, kFlagData, 0}, {0, kFlagData, 5}}));
}

// ---- streams ----------------------------------------------------------------------------

TEST(RefUpstreamRelay, ConnectRelaysInitialDataBothWaysWithHalfClose) {
    TcpEcho echo;
    auto server = start();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    // World and the FIN follow at once, without waiting for the target to connect, so the server
    // has to hold them and then deliver initial data, later data and FIN in that order.
    client->send_frame(1, kFlagSyn, open_connect(echo.port(), "hello "));
    client->send_frame(1, kFlagData, text("world"));
    client->send_frame(1, kFlagFin);
    auto [got, end] = drain_stream(*client, 1);
    EXPECT_EQ(got, "hello world");
    EXPECT_EQ(end, kFlagFin);

    // A second stream on the same connection, with a payload larger than one relay chunk
    // and than one read from the target: it comes back in frames of at most 32 KiB.
    std::string big(600000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    client->send_frame(3, kFlagSyn, open_connect(echo.port()));
    // Twenty frames of exactly 30000 bytes. The server reads the echo from the target in pieces of
    // its own, so the frames coming back need not match these; only the joined bytes and the 32
    // KiB limit are checked.
    for (std::size_t off = 0; off < big.size(); off += 30000)
        client->send_frame(3, kFlagData, text(std::string_view(big).substr(off, 30000)));
    client->send_frame(3, kFlagFin);
    std::size_t largest = 0;
    auto [got3, end3] = drain_stream(*client, 3, &largest);
    EXPECT_EQ(got3, big);
    EXPECT_EQ(end3, kFlagFin);
    EXPECT_LE(largest, 32768u);
}

// Connections served by several threads at once: each keeps its own streams' bytes and
// order while the others run beside it.
TEST(RefUpstreamRelay, ConnectionsOnSeveralThreadsStayApart) {
    TcpEcho echo;
    Options o;
    o.io_threads = 4;
    auto server = start(o);
    ASSERT_TRUE(server);
    // Connections are given to the loops in turn, so eight clients on four threads put two on each
    // loop and test both sharing a loop and running in parallel.
    constexpr int kClients = 8;
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The main thread reads the slots after the joins.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto client = ready(*server);
            if (!client) {
                failures[c] = "not ready";
                return;
            }
            std::string payload[2];
            for (std::uint32_t s = 0; s < 2; ++s) {
                // Lengths run from 70000 for client 0 to 77000 for client 7. The pattern starts at
                // letter c * 3 + s, for example 'h' for client 2 and s = 1. All sixteen starts
                // differ within the alphabet, so bytes from another stream or connection would
                // show up at any position.
                payload[s].resize(70000 + 1000 * static_cast<std::size_t>(c));
                for (std::size_t i = 0; i < payload[s].size(); ++i)
                    payload[s][i] = static_cast<char>('a' + (i + static_cast<std::size_t>(c) * 3 + s) % 26);
                client->send_frame(1 + 2 * s, kFlagSyn, open_connect(echo.port()));
            }
            // Alternates chunks between streams 1 and 3 so that both are in flight together. Both
            // payloads have the same length, so one bound serves for both; client 0 sends three
            // rounds of 20000 bytes and a last one of 10000.
            for (std::size_t off = 0; off < payload[0].size(); off += 20000)
                for (std::uint32_t s = 0; s < 2; ++s)
                    client->send_frame(1 + 2 * s, kFlagData, text(std::string_view(payload[s]).substr(off, 20000)));
            for (std::uint32_t s = 0; s < 2; ++s) client->send_frame(1 + 2 * s, kFlagFin);
            for (std::uint32_t s = 0; s < 2; ++s) {
                // The echoes of both streams arrive mixed while stream 1 is drained to its end
                // first, so this relies on read_frame_on() keeping the frames of stream 3 for the
                // second pass.
                auto [got, end] = drain_stream(*client, 1 + 2 * s);
                if (got != payload[s] || end != kFlagFin) failures[c] = "stream " + std::to_string(1 + 2 * s) + " came back wrong";
            }
        });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

// A target that takes its bytes late and slowly: client data goes to its socket directly
// while it has room, and through the stream's queue once it has none (the first frames come
// after the target is connected, so both ways are taken), and arrives whole and in order.
TEST(RefUpstreamRelay, DataForASlowTargetArrivesInOrder) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    const int small = 4096;  // so the upstream's writes to it fill up at once
    // Set before listen() because the accepted socket takes its receive buffer size from the
    // listening one; setting it after the accept could be too late to keep the TCP window small.
    ASSERT_EQ(::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    // The bind used port 0, so the address is read back to learn the port the kernel chose.
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Written by the sink thread alone and read here only after the join.
    std::string received;
    std::thread sink([&] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        const timeval limit{10, 0};  // a lost FIN fails the test instead of hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Leaves the socket unread for a while, so the buffers on the way fill up before the first
        // byte is taken.
        std::this_thread::sleep_for(300ms);
        char buf[1000];
        // Small reads with pauses, so the upstream finds the socket full again and again.
        for (int i = 0;; ++i) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
            if (i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    });

    auto server = start();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    std::string sent(std::size_t{8} << 20, '\0');
    // The i / 251 term keeps the pattern from simply repeating every 256 bytes. Bytes 7000 apart,
    // the size of one frame, differ by 131 or 132 modulo 256, so two neighbouring frames that
    // changed places would be noticed.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    client->send_frame(1, kFlagSyn, open_connect(ntohs(a.sin_port)));
    ASSERT_TRUE(has_event(*server, "stream 1: connected to"));
    for (std::size_t off = 0; off < sent.size(); off += 7000)
        client->send_frame(1, kFlagData, text(std::string_view(sent).substr(off, 7000)));
    // The FIN is sent while data may still be queued for the target. It must reach the target
    // after the last queued byte, or the sink would stop early and the size check would fail.
    client->send_frame(1, kFlagFin);
    sink.join();
    ::close(lfd);
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool so that a failure does not print two strings of 8 MiB.
    EXPECT_TRUE(received == sent) << "the target's bytes differ from those sent";
}

TEST(RefUpstreamRelay, ClientResetClosesTheTarget) {
    TcpEcho echo;
    auto server = start();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    client->send_frame(1, kFlagSyn, open_connect(echo.port(), "x"));
    // This is either the empty Connect confirmation or the echoed byte. Both mean the target
    // connection stands, so the RST below hits a live relay and not a pending connect.
    auto first = client->read_frame_on(1);
    ASSERT_TRUE(first && first->flags == kFlagData);
    client->send_frame(1, kFlagRst);
    EXPECT_TRUE(has_event(*server, "stream 1: reset by the client"));
    // Later data for the stream is not relayed; it is noted as for an unknown stream.
    client->send_frame(1, kFlagData, text("late"));
    EXPECT_TRUE(has_event(*server, "frame for unknown stream 1"));
}


// A client FIN half-closes the target connection; a target that never closes its side
// holds it in FIN-WAIT-2 until the client resets the stream, which resets the target
// connection too, so no socket is left waiting for a FIN that never comes.
TEST(RefUpstreamRelay, ClientResetAfterItsFinLeavesNoHalfClosedTarget) {
    const int target = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(target, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(target, 8);  // never accepts: the kernel completes the connect and holds it
    const std::uint16_t port = ntohs(sa.sin_port);

    auto server = start();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    client->send_frame(1, kFlagSyn, open_connect(port));
    ASSERT_TRUE(has_event(*server, "stream 1: connected to"));
    client->send_frame(1, kFlagFin);
    // One deadline serves both waits: the half-close has 3 s to appear, and the reset must have
    // cleared it by 6 s after this point.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (fin_wait2_toward(port) != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The loop above also ends on timeout, so the count is checked again here. A value of 1 proves
    // that the FIN reached the target, without which the later 0 would mean nothing.
    EXPECT_EQ(fin_wait2_toward(port), 1u);
    client->send_frame(1, kFlagRst);
    ASSERT_TRUE(has_event(*server, "stream 1: reset by the client"));
    while (fin_wait2_toward(port) != 0 && std::chrono::steady_clock::now() < until + 3s)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fin_wait2_toward(port), 0u);
    ::close(target);
}

TEST(RefUpstreamRelay, RefusedOpensAreReset) {
    const tavo_test::RefusingPort closed;
    Bytes non_loopback{0x00, 0x01, 0x01, 192, 0, 2, 1, 0x01, 0xBB, 0x00};
    // Address type 3 is a name with a length byte in front: 9 for "echo.test", then port 80
    // (0x0050) and no initial data.
    Bytes domain{0x00, 0x01, 0x03, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't', 0x00, 0x50, 0x00};
    // Two cases also pin the order of the checks. The bad version request is cut off after two
    // bytes yet is reported for its version, and the even id request names a non-loopback target
    // yet is reported for its id.
    struct Case {
        const char* name;
        Bytes open;
        const char* event;
        std::uint32_t id = 5;
    } cases[] = {
        {"non-loopback target", non_loopback, "target 192.0.2.1 refused (not loopback)"},
        {"domain without resolver", domain, "no resolver for echo.test"},
        {"nobody listening", open_connect(closed.port()), "connect to 127.0.0.1"},
        {"bad version", Bytes{0x01, 0x01}, "bad open request: unsupported KVXTP version 1"},
        {"even stream id", Bytes{0x00, 0x01, 0x01, 192, 0, 2, 1, 0x01, 0xBB, 0x00}, "even id from the client", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a server per case, has_event() cannot be satisfied by an event left over from an
        // earlier one.
        auto server = start();
        auto client = ready(*server);
        ASSERT_TRUE(client);
        client->send_frame(c.id, kFlagSyn, c.open);
        auto f = client->read_frame_on(c.id);
        ASSERT_TRUE(f);
        // The client sees a bare RST whatever the cause; the reason appears in the server's events
        // alone.
        EXPECT_EQ(f->flags, kFlagRst);
        EXPECT_TRUE(f->payload.empty());
        EXPECT_TRUE(has_event(*server, c.event));
    }
}

TEST(RefUpstreamRelay, DomainTargetsGoThroughTheGivenResolverOnly) {
    TcpEcho echo;
    Options o;
    o.resolver = [](std::string_view name) {
        // An empty list is how a resolver says that a name is unknown; the server then resets the
        // stream with "does not resolve".
        return name == "echo.test" ? std::vector<base::IpAddr>{base::Ipv4Addr{{127, 0, 0, 1}}}
                                   : std::vector<base::IpAddr>{};
    };
    auto server = start(o);
    auto client = ready(*server);
    ASSERT_TRUE(client);
    Bytes open{0x00, 0x01, 0x03, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't',
               static_cast<std::uint8_t>(echo.port() >> 8), static_cast<std::uint8_t>(echo.port()),
               0x01, 'h', 'i'};
    client->send_frame(1, kFlagSyn, open);
    client->send_frame(1, kFlagFin);
    auto [got, end] = drain_stream(*client, 1);
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(end, kFlagFin);

    Bytes unknown{0x00, 0x01, 0x03, 7, 'x', '.', 'i', 'n', 'v', 'a', 'l', 0x00, 0x50, 0x00};
    // Sent on the same connection after a stream that worked, with a resolver present, so the
    // refusal comes from the lookup and not from a missing resolver.
    client->send_frame(3, kFlagSyn, unknown);
    auto f = client->read_frame_on(3);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags, kFlagRst);
    EXPECT_TRUE(has_event(*server, "x.inval does not resolve"));
}

TEST(RefUpstreamUdp, AssociationAnnouncesItsIdAndRelaysDatagrams) {
    UdpEcho echo;
    auto server = start();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    client->send_frame(7, kFlagSyn, Bytes{0x00, 0x02, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x00});
    auto ready_frame = client->read_frame_on(7);
    ASSERT_TRUE(ready_frame);
    EXPECT_EQ(ready_frame->flags, kFlagData);
    ASSERT_EQ(ready_frame->payload.size(), 5u);
    EXPECT_EQ(ready_frame->payload[0], 0x51);
    // The four bytes after type 0x51 are the association id, which must lead each datagram in both
    // directions.
    const Bytes id(ready_frame->payload.begin() + 1, ready_frame->payload.end());

    // The empty payload checks that a datagram of length zero is relayed and answered like the
    // others.
    for (const std::string payload : {"ping", "", "second datagram"}) {
        Bytes dgram = id;
        // After the id come the address type, address, port and a two-byte big-endian length, then
        // the payload; "ping" makes 17 bytes. The high length byte is fixed at 0, so payloads used
        // here must stay below 256 bytes.
        dgram.insert(dgram.end(), {0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(echo.port() >> 8),
                                   static_cast<std::uint8_t>(echo.port()), 0,
                                   static_cast<std::uint8_t>(payload.size())});
        dgram.insert(dgram.end(), payload.begin(), payload.end());
        client->send_frame(7, kFlagData, dgram);
        auto reply = client->read_frame_on(7);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->flags, kFlagData);
        // The reply names the echo peer as its source, under the same association id.
        EXPECT_EQ(reply->payload, dgram);
    }
    client->send_frame(7, kFlagFin);
    auto fin = client->read_frame_on(7);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->flags, kFlagFin);
}

// ---- fault switches ---------------------------------------------------------------------

TEST(RefUpstreamFaults, FirstControlPayloadCanBeWithheldOrReplaced) {
    Options none;
    none.faults.no_caps = true;
    auto s1 = start(none);
    auto c1 = connect(*s1);
    ASSERT_TRUE(c1);
    c1->send_auth(kUser, unix_now());
    EXPECT_FALSE(c1->read_frame(300ms));

    Options other;
    other.faults.first_control = Bytes{0x11, 0, 0, 0, 1};
    auto s2 = start(other);
    auto c2 = connect(*s2);
    ASSERT_TRUE(c2);
    c2->send_auth(kUser, unix_now());
    auto f2 = c2->read_frame();
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->payload, (Bytes{0x11, 0, 0, 0, 1}));

    // Changes version and flags and leaves the other Caps values at their defaults, so the
    // expected payload differs from kCaps in bytes 4 and 8 alone.
    Options v1;
    v1.caps.version = 1;
    v1.caps.flags = 0;
    auto s3 = start(v1);
    auto c3 = connect(*s3);
    ASSERT_TRUE(c3);
    c3->send_auth(kUser, unix_now());
    auto f3 = c3->read_frame();
    ASSERT_TRUE(f3);
    EXPECT_EQ(f3->payload, (Bytes{0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0, 64, 0, 4, 0, 0, 1}));
}

TEST(RefUpstreamFaults, SilentServerLeavesPingsUnanswered) {
    for (bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stall reads" : "no pong");
        Options o;
        (stall ? o.faults.stall_reads : o.faults.no_pong) = true;
        auto server = start(o);
        // Passing ready() with stalled reads is possible because the stall begins after the Caps
        // are sent.
        auto client = ready(*server);
        ASSERT_TRUE(client);
        client->send_frame(0, kFlagData, Bytes{0x10, 0, 0, 0, 1});
        EXPECT_FALSE(client->read_frame(300ms));
        // Both faults look the same to the client, which just gets no answer; the event tells
        // which of them took effect.
        EXPECT_TRUE(has_event(*server, stall ? "reads stalled" : "ping left unanswered"));
    }
}

TEST(RefUpstreamFaults, ServerOpenedStreamAndMalformedRecordsFollowCaps) {
    Options open;
    open.faults.server_open_stream = true;
    auto s1 = start(open);
    auto c1 = ready(*s1);
    ASSERT_TRUE(c1);
    auto syn = c1->read_frame();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->stream_id, 2u);
    EXPECT_EQ(syn->flags, kFlagSyn);
    EXPECT_EQ(syn->payload, (Bytes{0x00, 0x01, 0x01, 127, 0, 0, 1, 0x00, 0x09, 0x00}));

    // A record starts with its length and its padding length, two bytes each and low byte first.
    // The first case announces 65535 bytes, the second 0, less than the 9-byte frame header. The
    // third holds 18 bytes, leaving 9 for the payload, while its frame header claims 10.
    struct Case {
        Malformed kind;
        Bytes prefix;
    } cases[] = {
        {Malformed::OversizedRecord, {0xff, 0xff, 0x01, 0x00}},
        {Malformed::ShortFrame, {0x00, 0x00, 0x00, 0x00}},
        {Malformed::LengthMismatch, {18, 0, 0, 0, 0, 0, 0, 1, kFlagData, 0, 0, 0, 10}},
    };
    for (const auto& c : cases) {
        Options o;
        o.faults.malformed = c.kind;
        auto server = start(o);
        auto client = connect(*server);
        ASSERT_TRUE(client);
        client->send_auth(kUser, unix_now());
        // Read as raw decrypted bytes, since the record after the Caps is deliberately not a valid
        // frame. For the same reason the test does not use ready(), which would consume the Caps.
        const Bytes raw = client->read_plain_for(300ms);
        const Bytes caps_record = [&] {
            // Length 25 is the 9-byte frame header (stream id, flags, payload length) plus the 16
            // Caps bytes; the padding length is 0.
            Bytes r{25, 0, 0, 0, 0, 0, 0, 0, kFlagData, 0, 0, 0, 16};
            r.insert(r.end(), kCaps.begin(), kCaps.end());
            return r;
        }();
        // std::equal() does not check the end of raw, so a short read must stop the test before
        // the comparisons.
        ASSERT_GE(raw.size(), caps_record.size() + c.prefix.size());
        EXPECT_TRUE(std::equal(caps_record.begin(), caps_record.end(), raw.begin()));
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), raw.begin() + caps_record.size()));
    }
}

TEST(RefUpstreamFaults, ByteLimitsCutTheStreamOrTheConnection) {
    TcpEcho echo;
    {
        Options o;
        // The echo returns eight bytes, so the limit falls inside the data: the first four are
        // still delivered and the RST follows.
        o.faults.rst_after_bytes = 4;
        auto server = start(o);
        auto client = ready(*server);
        ASSERT_TRUE(client);
        client->send_frame(1, kFlagSyn, open_connect(echo.port(), "abcdefgh"));
        auto [got, end] = drain_stream(*client, 1);
        EXPECT_EQ(got, "abcd");
        EXPECT_EQ(end, kFlagRst);
    }
    {
        Options o;
        // Zero is a limit of its own and differs from leaving the option unset.
        o.faults.rst_after_bytes = 0;
        auto server = start(o);
        auto client = ready(*server);
        ASSERT_TRUE(client);
        client->send_frame(1, kFlagSyn, open_connect(echo.port(), "abc"));
        // The RST has to be the very first frame on the stream, with no empty Connect confirmation
        // ahead of it.
        auto f = client->read_frame_on(1);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->flags, kFlagRst);
    }
    {
        Options o;
        // This limit counts stream payload over the whole connection; the Caps on stream 0 do not
        // use it up, or fewer than six letters would arrive.
        o.faults.close_after_bytes = 6;
        auto server = start(o);
        auto client = ready(*server);
        ASSERT_TRUE(client);
        client->send_frame(1, kFlagSyn, open_connect(echo.port(), "abcdefgh"));
        auto [got, end] = drain_stream(*client, 1);
        EXPECT_EQ(got, "abcdef");
        EXPECT_EQ(end, 0);  // no FIN or RST: the connection just ends
        EXPECT_TRUE(client->wait_closed());
    }
}

TEST(RefUpstreamFaults, RecordPaddingFollowsEachFrame) {
    Options o;
    o.record_padding = 3;
    auto server = start(o);
    auto client = connect(*server);
    ASSERT_TRUE(client);
    client->send_auth(kUser, unix_now());
    // The padding length 3 stands in its own field and is not part of the 25, so the record takes
    // 4 + 25 + 3 = 32 bytes. Comparing everything read in 300 ms also shows that nothing else is
    // sent unasked.
    Bytes expected{25, 0, 3, 0, 0, 0, 0, 0, kFlagData, 0, 0, 0, 16};
    expected.insert(expected.end(), kCaps.begin(), kCaps.end());
    expected.insert(expected.end(), {0, 0, 0});
    EXPECT_EQ(client->read_plain_for(300ms), expected);
}

TEST(RefUpstreamFaults, HandshakeDelay) {
    Options o;
    o.faults.handshake_delay = 300ms;
    auto server = start(o);
    // Taken before connecting, because the delay starts at the accept. Only a lower bound is
    // checked, so a slow machine cannot fail the test.
    const auto t0 = std::chrono::steady_clock::now();
    auto client = ready(*server);
    ASSERT_TRUE(client);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

}  // namespace
}  // namespace ref_upstream
