// The reference upstream's native UDP side channel, driven by a client of the test's own
// on plain sockets: the packet layout is checked against OpenSSL called here directly.

#include "tests/support/ref_upstream/native_udp.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "sorvel/protocol_constants.hpp"
#include "tests/support/ref_upstream/server.hpp"
#include "tests/support/ref_upstream/test_client.hpp"

namespace ref_upstream {
namespace {

using ref_upstream_test::Bytes;
using ref_upstream_test::UdpEcho;
using namespace std::chrono_literals;

constexpr Uuid kUser{0x6b, 0x1c, 0x2f, 0x40, 0x11, 0x22, 0x43, 0x88,
                     0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67};
constexpr Uuid kOther{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The client's packets all carry this prefix, so within a test the counters alone keep them apart.
constexpr std::array<std::uint8_t, 4> kPrefix{0xa1, 0xb2, 0xc3, 0xd4};
constexpr Ipv4Target kLoopback{{127, 0, 0, 1}};

// A UDP socket on 127.0.0.1 connected to the server's port.
struct NativeClient {
    // Connecting the socket lets send and recv go without an address, and makes the kernel pass on
    // datagrams from the server's port alone. A reply sent from another port would not be seen.
    explicit NativeClient(const Server& s) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(s.local_addr().port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~NativeClient() { ::close(fd); }
    void send(const Bytes& b) const { ASSERT_EQ(::send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
    // Gives nothing when no datagram arrives within `wait`, which is how the tests observe
    // silence.
    std::optional<Bytes> recv(std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        // Larger than the largest UDP payload, so a reply is not cut short.
        Bytes b(65536);
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }
    int fd = -1;
};

// kOther is listed before kUser, so packets sealed for kUser open only on the second key tried.
// Returns null after recording the failure, so each test has to check the pointer before using it.
std::unique_ptr<Server> start(Faults faults = {}, std::vector<Uuid> users = {kOther, kUser}) {
    Options o;
    o.users = std::move(users);
    o.faults = faults;
    // Knows a single name, so the tests need no real lookups.
    o.resolver = [](std::string_view name) {
        return name == "echo.test" ? std::vector<base::IpAddr>{base::Ipv4Addr{{127, 0, 0, 1}}}
                                   : std::vector<base::IpAddr>{};
    };
    auto s = Server::start(std::move(o));
    if (!s) {
        ADD_FAILURE() << s.error();
        return nullptr;
    }
    return std::move(*s);
}

// Uses EXPECT and not ASSERT because gtest's fatal assertions need a function that returns void. A
// failed seal gives an empty packet.
Bytes seal(std::uint64_t counter, std::uint32_t assoc, Target target, std::uint16_t port, std::string_view text,
           const Uuid& user = kUser) {
    Datagram d{assoc, std::move(target), port, Bytes(text.begin(), text.end())};
    auto p = seal_native(native_key_for(user), kPrefix, counter, d);
    EXPECT_TRUE(p);
    return p.value_or(Bytes{});
}

// Waits for an event that contains `part`, since relaying runs on the server's threads and may
// finish after the send returns. Association ids in `part` keep a match from coming from another
// association.
bool has_event(const Server& s, std::string_view part, std::chrono::milliseconds wait = 2s) {
    return s.wait_native_udp(
        [&](const std::vector<std::string>& ev) {
            return std::any_of(ev.begin(), ev.end(), [&](const std::string& e) { return e.find(part) != e.npos; });
        },
        wait);
}

TEST(RefUpstreamNativeUdp, PacketLayoutMatchesOpenSslAndTheKeyLabel) {
    // The key: SHA-256 of the 28-byte label and the UUID.
    Bytes msg(sorvel::protocol::NATIVE_UDP_KEY_LABEL.begin(), sorvel::protocol::NATIVE_UDP_KEY_LABEL.end());
    msg.insert(msg.end(), kUser.begin(), kUser.end());
    NativeKey want{};
    SHA256(msg.data(), msg.size(), want.data());
    ASSERT_EQ(native_key_for(kUser), want);

    const Datagram d{7, kLoopback, 9, Bytes{'h', 'i'}};
    // Eight different counter bytes, so that a wrong byte order would show in the header check
    // below.
    const auto p = seal_native(want, kPrefix, 0x0102030405060708ull, d);
    ASSERT_TRUE(p);
    const auto plain = encode_datagram(d).value();
    // 33 is the 17-byte header plus the 16-byte tag; the ciphertext adds nothing of its own.
    ASSERT_EQ(p->size(), plain.size() + 33);
    EXPECT_EQ(Bytes(p->begin(), p->begin() + 17),
              (Bytes{'K', 'V', 'T', 'U', 0x31, 0xa1, 0xb2, 0xc3, 0xd4, 1, 2, 3, 4, 5, 6, 7, 8}));
    // OpenSSL with the nonce taken from bytes 5 to 16 and no associated data.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(plain.size());
    int len = 0;
    // The nonce length is not set here, because 12 bytes is OpenSSL's default for GCM.
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, want.data(), p->data() + 5), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c, out.data(), &len, p->data() + 17, static_cast<int>(plain.size())), 1);
    Bytes tag(p->end() - 16, p->end());
    // The expected tag must be in place before the final call, which compares against it.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(c, out.data() + len, &len), 1);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(out, plain);

    auto opened = open_native(want, *p);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first.counter, 0x0102030405060708ull);
    EXPECT_EQ(opened->second, d);
    Bytes flipped = *p;
    // Byte 12 is the fourth counter byte and goes from 0x04 to 0x44. The magic bytes still match,
    // so the refusal comes from decryption and not from the header test.
    flipped[12] ^= 0x40;  // the nonce is authenticated through the tag
    EXPECT_FALSE(open_native(want, flipped));
}

TEST(RefUpstreamNativeUdp, RelaysUnderTheSecondUsersKeyAndRepliesUnderItsOwnPrefix) {
    auto s = start();
    ASSERT_TRUE(s);
    UdpEcho echo;
    NativeClient c(*s);
    // One packet covers two paths: the key search has to pass over kOther, and the target has to
    // go through the resolver.
    c.send(seal(1, 41, DomainTarget{"echo.test"}, echo.port(), "ping"));
    auto reply = c.recv(2s);
    ASSERT_TRUE(reply);
    auto opened = open_native(native_key_for(kUser), *reply);
    ASSERT_TRUE(opened);
    // The relay draws its prefix at random, so equality with kPrefix is possible but has a chance
    // of one in 2^32.
    EXPECT_NE(opened->first.prefix, kPrefix);
    const auto first_counter = opened->first.counter;
    EXPECT_EQ(opened->second, (Datagram{41, kLoopback, echo.port(), Bytes{'p', 'i', 'n', 'g'}}));

    // A second datagram: the relay's counter moves on.
    c.send(seal(2, 41, kLoopback, echo.port(), "pong"));
    reply = c.recv(2s);
    ASSERT_TRUE(reply);
    opened = open_native(native_key_for(kUser), *reply);
    ASSERT_TRUE(opened);
    EXPECT_GT(opened->first.counter, first_counter);
    // Refers to the first datagram: the event shows the target as the client wrote it, here the
    // name.
    EXPECT_TRUE(has_event(*s, fmt::format("assoc 41 relayed 4 bytes to echo.test:{}", echo.port())));
}

TEST(RefUpstreamNativeUdp, DropsDuplicatesKeepalivesUnknownKeysAndNonLoopbackTargets) {
    auto s = start();
    ASSERT_TRUE(s);
    UdpEcho echo;
    NativeClient c(*s);
    // Kept so that the very same bytes, counter 5 included, can be sent twice.
    const Bytes first = seal(5, 3, kLoopback, echo.port(), "once");
    c.send(first);
    // Taking the one expected reply now leaves the socket empty, so the last check of this test
    // can demand silence.
    ASSERT_TRUE(c.recv(2s));
    c.send(first);  // the same counter again: dropped
    EXPECT_TRUE(has_event(*s, "assoc 3 duplicate counter 5 dropped"));
    // Each further packet gets a new counter. The duplicate test runs before the keepalive and
    // target checks, so a reused one would be reported as a duplicate.
    c.send(seal(6, 3, kLoopback, echo.port(), ""));  // a keepalive is not relayed
    EXPECT_TRUE(has_event(*s, "assoc 3 keepalive"));
    c.send(seal(7, 3, kLoopback, echo.port(), "x", Uuid{}));  // no configured user's key
    EXPECT_TRUE(has_event(*s, "open under no user's key"));
    c.send(seal(8, 3, Ipv4Target{{192, 0, 2, 1}}, 9, "far"));
    EXPECT_TRUE(has_event(*s, "target 192.0.2.1 refused (not loopback)"));
    // By now the events have shown that each packet was handled, so a short wait is enough to
    // catch a stray reply.
    EXPECT_FALSE(c.recv(200ms)) << "nothing but the first datagram is answered";
}

TEST(RefUpstreamNativeUdp, FaultSwitchesBreakTheRepliesAsAsked) {
    struct Case {
        const char* name;
        Faults faults;
        // What the client sees of the echo's reply: nothing, a packet that opens under
        // the user's key with this association id, or one that does not open.
        enum { None, Foreign, Garbage } want;
    };
    Faults silent, foreign, garbage;
    silent.native_silent = true;
    foreign.native_foreign_assoc = true;
    garbage.native_garbage_replies = true;
    // Each case starts its own server, since the faults are fixed when it starts and sessions must
    // not carry over.
    for (const Case& k : {Case{"silent", silent, Case::None}, Case{"foreign", foreign, Case::Foreign},
                          Case{"garbage", garbage, Case::Garbage}}) {
        SCOPED_TRACE(k.name);
        auto s = start(k.faults);
        ASSERT_TRUE(s);
        UdpEcho echo;
        NativeClient c(*s);
        c.send(seal(1, 9, kLoopback, echo.port(), "probe"));
        // The silent case always uses up its whole wait, so it is kept short. The others return as
        // soon as the reply arrives.
        auto reply = c.recv(k.want == Case::None ? 300ms : 2s);
        if (k.want == Case::None) {
            EXPECT_FALSE(reply);
            // Shows that the echo did answer with the 5 bytes of "probe" and the relay held them
            // back; silence alone could also mean that nothing was relayed.
            EXPECT_TRUE(has_event(*s, "assoc 9 reply of 5 bytes withheld"));
            continue;
        }
        ASSERT_TRUE(reply);
        auto opened = open_native(native_key_for(kUser), *reply);
        if (k.want == Case::Garbage) {
            EXPECT_FALSE(opened);
            // The intact header shows that this is a relay packet with a damaged seal and not
            // random bytes.
            EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 5), (Bytes{'K', 'V', 'T', 'U', 0x31}));
        } else {
            ASSERT_TRUE(opened);
            // The client opened association 9, and the fault adds one.
            EXPECT_EQ(opened->second.assoc_id, 10u);
        }
    }
}

}  // namespace
}  // namespace ref_upstream
