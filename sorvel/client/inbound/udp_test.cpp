// SOCKS5 UDP ASSOCIATE through the listener and the reference upstream to a loopback UDP
// echo server: python3-socks as a real client, and a raw client for the sender check and
// the wait for the server's confirmation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "sorvel/client/game/policy.hpp"
#include "sorvel/client/inbound/socks.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"
#include "sorvel/client/inbound/testing/fixture.hpp"

namespace client::inbound {
namespace {

using namespace std::chrono_literals;
using testing::AppConn;
using testing::Bytes;
using testing::eventually;
using testing::InboundFixture;
using testing::run_command;
using testing::to_string;
using testing::UdpEcho;

// A blocking UDP socket on 127.0.0.1.
class UdpClient {
public:
    UdpClient() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        timeval tv{0, 300000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpClient() { ::close(fd_); }
    std::uint16_t port() const {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void send_to(const base::SocketAddr& to, const Bytes& data) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        std::memcpy(&sa.sin_addr, to.ip.v4().octets.data(), 4);
        sa.sin_port = htons(to.port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    // The next datagram within the receive timeout, or nothing.
    std::optional<Bytes> recv(int tries = 10) const {
        std::uint8_t buf[65536];
        for (int i = 0; i < tries; ++i) {
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n >= 0) return Bytes(buf, buf + n);
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
};

// The SOCKS UDP header for an IPv4 target, then the payload.
Bytes socks_udp(const base::SocketAddr& target, std::string_view payload, std::uint8_t frag = 0) {
    Bytes b;
    b.reserve(10 + payload.size());
    for (std::uint8_t x : {std::uint8_t{0}, std::uint8_t{0}, frag, std::uint8_t{1}}) b.push_back(x);
    for (std::uint8_t x : target.ip.v4().octets) b.push_back(x);
    b.push_back(static_cast<std::uint8_t>(target.port >> 8));
    b.push_back(static_cast<std::uint8_t>(target.port));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The SOCKS UDP header for a name given as raw bytes, then the payload.
Bytes socks_udp_name(const Bytes& name, std::uint16_t port, std::string_view payload) {
    Bytes b = {0, 0, 0, 3, static_cast<std::uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    b.push_back(static_cast<std::uint8_t>(port));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

class UdpAssociateTest : public InboundFixture {
protected:
    // Greeting and UDP ASSOCIATE with DST 0.0.0.0:`port`; the relay's address, or nothing
    // when no success reply came.
    std::optional<base::SocketAddr> associate(AppConn& conn, std::uint16_t port = 0) {
        const Bytes req = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8),
                           static_cast<std::uint8_t>(port)};
        EXPECT_TRUE(conn.write(req));
        const Bytes r = conn.read_n(12);
        if (r.size() != 12 || r[3] != 0) return std::nullopt;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 10), (Bytes{5, 0, 5, 0, 0, 1, 127, 0, 0, 1}));
        return base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, static_cast<std::uint16_t>((r[10] << 8) | r[11])};
    }

    UdpEcho echo_;
};

TEST_F(UdpAssociateTest, Python3SocksClientGetsItsEchoThroughTheTunnel) {
    start_listener();
    const std::string script =
        "import socks, socket\n"
        "s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.set_proxy(socks.SOCKS5, '127.0.0.1', " + std::to_string(listen_addr().port) + ")\n"
        "s.settimeout(5)\n"
        "s.sendto(b'hello udp', ('127.0.0.1', " + std::to_string(echo_.addr().port) + "))\n"
        "data, addr = s.recvfrom(65535)\n"
        "print(data.decode(), addr[0], addr[1])\n";
    auto r = run_command({"/usr/bin/python3", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello udp 127.0.0.1 " + std::to_string(echo_.addr().port) + "\n");
    EXPECT_TRUE(eventually([&] { return inbound_counters_->data_bytes_received.load() == 9; }));
    EXPECT_EQ(inbound_counters_->data_bytes_sent.load(), 9u);
    // The association used a connection of its own.
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());
}

TEST_F(UdpAssociateTest, OnlyTheFirstSenderPortOfTheClientIsServed) {
    start_listener();
    auto conn = connect();
    auto relay = associate(conn);
    ASSERT_TRUE(relay);
    UdpClient app;
    UdpClient intruder;

    app.send_to(*relay, socks_udp(echo_.addr(), "one"));
    auto reply = app.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, socks_udp(echo_.addr(), "one"));

    intruder.send_to(*relay, socks_udp(echo_.addr(), "not yours"));
    app.send_to(*relay, socks_udp(echo_.addr(), "frag", 1));  // fragments are dropped
    EXPECT_FALSE(intruder.recv(3));
    app.send_to(*relay, socks_udp(echo_.addr(), "two"));
    reply = app.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, socks_udp(echo_.addr(), "two"));
    EXPECT_EQ(echo_.received(), 2u);

    // The client's end of the TCP connection ends the association without a line.
    const std::size_t before = finished();
    conn.close();
    EXPECT_TRUE(eventually([&] { return finished() == before + 1; }));
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());
}

TEST_F(UdpAssociateTest, ARequestedPortIsTheOnlyOneServed) {
    start_listener();
    UdpClient app;
    UdpClient other;
    auto conn = connect();
    auto relay = associate(conn, app.port());
    ASSERT_TRUE(relay);
    // The first datagram comes from another port: it does not take the association.
    other.send_to(*relay, socks_udp(echo_.addr(), "first"));
    EXPECT_FALSE(other.recv(3));
    app.send_to(*relay, socks_udp(echo_.addr(), "mine"));
    auto reply = app.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, socks_udp(echo_.addr(), "mine"));
    EXPECT_EQ(echo_.received(), 1u);
}

// A Marathon player's realtime datagram must not take the legacy association: it is
// refused and counted, and the association goes on serving other targets.
TEST_F(UdpAssociateTest, AMarathonRealtimeDatagramIsRefused) {
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) {
        c.playrush_process_names.emplace("marathon.exe");
        c.native_udp_game_realtime_enabled = true;
    });
    auto conn = connect();
    auto relay = associate(conn);
    ASSERT_TRUE(relay);
    UdpClient app;
    const std::uint64_t refusals = game::playrush_refusal_count();
    app.send_to(*relay, socks_udp(base::SocketAddr{base::Ipv4Addr{{35, 217, 8, 9}}, 50003}, "realtime"));
    app.send_to(*relay, socks_udp(base::SocketAddr{base::Ipv4Addr{{104, 29, 0, 1}}, 50001}, "realtime"));
    app.send_to(*relay, socks_udp(echo_.addr(), "ok"));
    auto reply = app.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, socks_udp(echo_.addr(), "ok"));
    EXPECT_EQ(game::playrush_refusal_count(), refusals + 2);
    EXPECT_EQ(inbound_counters_->data_bytes_sent.load(), 2u);  // only "ok" went upstream
}

TEST_F(UdpAssociateTest, ADatagramTooLargeForOneFrameIsDroppedAlone) {
    start_listener();
    // A fake IP mapped back to a long name makes the largest datagram outgrow one frame.
    std::string name;
    for (int i = 0; i < 4; ++i) name += std::string(60, 'a' + i) + ".";
    name += "tunnel.test";
    const base::SocketAddr fake{shared_.fake_ips->allocate(name), echo_.addr().port};
    auto conn = connect();
    auto relay = associate(conn);
    ASSERT_TRUE(relay);
    UdpClient app;
    app.send_to(*relay, socks_udp(fake, std::string(socks::kMaxUdpDatagram - 10, 'x')));
    app.send_to(*relay, socks_udp(echo_.addr(), "still here"));
    auto reply = app.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, socks_udp(echo_.addr(), "still here"));
    EXPECT_EQ(echo_.received(), 1u);
}

// A name that is not UTF-8 costs that one datagram: the association and its control
// connection go on, and the next datagram is answered.
TEST_F(UdpAssociateTest, ADatagramWhoseNameIsNotUtf8IsDroppedAlone) {
    start_listener();
    auto conn = connect();
    auto relay = associate(conn);
    ASSERT_TRUE(relay);
    UdpClient app;
    app.send_to(*relay, socks_udp_name(Bytes{'b', 0xff, 0xfe, 'd'}, echo_.addr().port, "lost"));
    app.send_to(*relay, socks_udp(echo_.addr(), "next"));
    auto reply = app.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, socks_udp(echo_.addr(), "next"));
    EXPECT_EQ(echo_.received(), 1u);
    EXPECT_TRUE(conn.silent_for(200ms));  // the control connection is still open
    EXPECT_EQ(finished(), 0u);
}

// Many associations at once open no more dedicated connections than the bound; the rest
// share the pool, every one of them is served, and no fallback line is written for them.
TEST_F(UdpAssociateTest, AssociationsBeyondTheDedicatedBoundShareThePool) {
    // Room for them all among the pool's datagram places (half of its stream slots).
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) { c.pool_max_streams_per_conn = 128; });
    constexpr std::size_t kAssociations = 200;
    std::vector<AppConn> conns;
    std::vector<base::SocketAddr> relays;
    for (std::size_t i = 0; i < kAssociations; ++i) {
        conns.push_back(connect());
        auto relay = associate(conns.back());
        ASSERT_TRUE(relay) << "association " << i;
        relays.push_back(*relay);
    }
    const auto open_connections = [&] {
        std::size_t open = 0;
        for (const auto& c : server().connections()) open += c.closed ? 0 : 1;
        return open;
    };
    const std::size_t pool_max = shared_.config->pool_max_size;
    EXPECT_LE(open_connections(), kMaxDedicatedAssociations + pool_max);
    for (std::size_t i = 0; i < kAssociations; ++i) {
        UdpClient app;
        app.send_to(relays[i], socks_udp(echo_.addr(), "hi"));
        auto reply = app.recv();
        ASSERT_TRUE(reply) << "association " << i;
        EXPECT_EQ(*reply, socks_udp(echo_.addr(), "hi"));
    }
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());
    // The places are given back: once all have closed, a new association has one again.
    conns.clear();
    ASSERT_TRUE(eventually([&] { return finished() == kAssociations; }, 20000ms));
    ASSERT_TRUE(eventually([&] { return open_connections() <= pool_max; }, 20000ms));
    const std::size_t before = server().connections().size();
    auto conn = connect();
    ASSERT_TRUE(associate(conn));
    EXPECT_EQ(server().connections().size(), before + 1);
}

TEST_F(UdpAssociateTest, AStreamResetBeforeReadyEndsWithItsLine) {
    auto options = server_options();
    options.faults.rst_after_bytes = 0;  // every stream is reset at once
    start_server(std::move(options));
    start_listener();
    auto conn = connect();
    EXPECT_FALSE(associate(conn));
    ASSERT_TRUE(eventually([&] { return !err_lines().empty(); }));
    EXPECT_EQ(err_lines().back(), "client conn ended: server closed UDP_ASSOCIATE stream before READY");
}

TEST_F(UdpAssociateTest, TheReadyWaitEndsWhenTheClientLeavesOrTimeRunsOut) {
    auto options = server_options();
    options.faults.stall_reads = true;  // the server never confirms
    start_server(std::move(options));
    shared_.timing.udp_ready = 30s;
    start_listener();
    {
        auto conn = connect();
        EXPECT_TRUE(conn.write(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(conn.read_n(2), (Bytes{5, 0}));
        const std::size_t before = finished();
        conn.close();
        EXPECT_TRUE(eventually([&] { return finished() == before + 1; }, 3000ms));
    }
}

TEST_F(UdpAssociateTest, AnUnconfirmedAssociationIsDroppedAfterItsLimit) {
    auto options = server_options();
    options.faults.stall_reads = true;
    start_server(std::move(options));
    shared_.timing.udp_ready = 300ms;
    start_listener();
    auto conn = connect();
    EXPECT_TRUE(conn.write(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(conn.read_n(2), (Bytes{5, 0}));
    EXPECT_TRUE(conn.read_to_end(3s).empty());  // closed without a reply
    EXPECT_TRUE(err_lines().empty());
}

}  // namespace
}  // namespace client::inbound
