// Direct connections: address choice, refusals, the copy's half-close and counters.

#include "base/target_addr.hpp"
#include "sorvel/client/relay/direct.hpp"

#include <cstdio>
#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/asio_net.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/relay/conn_end.hpp"
#include "sorvel/client/relay/own_addr.hpp"
#include "sorvel/client/inbound/testing/support.hpp"
#include "sorvel/client/upstream/testing/fixture.hpp"
#include "tests/support/portable_socket.hpp"
#include "tun-win/testing/tcp_app.hpp"

namespace client::relay {
namespace {

using namespace std::chrono_literals;
using inbound::testing::AppConn;
using upstream::testing::closed_port;
using tcp = asio::ip::tcp;

// A loopback listener the test accepts from by hand.
struct Listener {
    Listener() : fd(tavo_test::open_socket(AF_INET, SOCK_STREAM)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::listen(fd, 8);
        tavo_test::sock_len len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        addr = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(sa.sin_port)};
    }
    ~Listener() { tavo_test::close_socket(fd); }
    AppConn accept() const { return AppConn(tavo_test::accept_socket(fd)); }
    int fd;
    base::SocketAddr addr;
};

DirectResolver fixed(std::vector<base::SocketAddr> addrs) {
    return [addrs](const std::string&, std::uint16_t) -> std::expected<std::vector<base::SocketAddr>, base::IoError> {
        return addrs;
    };
}

class DirectTest : public ::testing::Test {
protected:
    std::expected<tcp::socket, base::BoxError> connect(base::TargetAddr target, std::uint16_t port,
                                                       DirectResolver resolver = {},
                                                       std::optional<base::SocketAddr> listener = std::nullopt) {
        return rt_.block_on(direct_connect(std::move(target), port, std::move(resolver), listener));
    }

    static rt::Task<void> relay(std::shared_ptr<std::promise<RelayResult>> done, tcp::socket client,
                                base::TargetAddr target, std::uint16_t port,
                                std::shared_ptr<diag::TransportCounters> counters, DirectTiming timing) {
        done->set_value(co_await direct_connect_relay(std::move(client), std::vector<std::uint8_t>{}, std::move(target),
                                                      port, {}, *counters, timing));
    }

    // Starts a direct relay for a new application connection toward `target`.
    std::future<RelayResult> start_relay(const base::SocketAddr& target, DirectTiming timing = {}) {
        tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        app_ = AppConn::connect_to(base::from_endpoint(acceptor.local_endpoint()));
        tcp::socket sock(rt_.make_strand());
        acceptor.accept(sock);
        auto done = std::make_shared<std::promise<RelayResult>>();
        rt::spawn(rt_.executor(), relay(done, std::move(sock), base::TargetAddr::ipv4(target.ip.v4()), target.port,
                                        counters_, timing));
        return done->get_future();
    }

    AppConn app_{-1};
    std::shared_ptr<diag::TransportCounters> counters_ = std::make_shared<diag::TransportCounters>();
    rt::Runtime rt_{2};
};

TEST_F(DirectTest, NamesUseTheirFirstReachableIpv4Address) {
    Listener target;
    const base::SocketAddr v6{base::parse_ip("::1").value(), target.addr.port};
    auto c = connect(base::TargetAddr::domain("two.example"), target.addr.port,
                     fixed({v6, closed_port(), target.addr}));
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(base::from_endpoint(c->remote_endpoint()), target.addr);
    asio::ip::tcp::no_delay nd;
    c->get_option(nd);
    EXPECT_TRUE(nd.value());
}

TEST_F(DirectTest, FailuresSayWhy) {
    const auto refused = closed_port();
    const std::string refused_text = base::IoError::from_os(tavo_test::kErrConnRefused).display();
    const base::SocketAddr v6{base::parse_ip("::1").value(), 80};
    struct Case {
        std::string name;
        base::TargetAddr target;
        DirectResolver resolver;
        std::string text;
        std::optional<base::IoErrorKind> kind;
    };
    const Case cases[] = {
        {"only IPv6 resolved", base::TargetAddr::domain("v6.example"), fixed({v6}), "no IPv4 addresses resolved", {}},
        {"nothing resolved", base::TargetAddr::domain("none.example"), fixed({}), "no IPv4 addresses resolved", {}},
        {"every attempt refused", base::TargetAddr::domain("r.example"), fixed({refused, refused}),
         refused_text, base::IoErrorKind::ConnectionRefused},
        {"IPv6 target", base::TargetAddr::ipv6(v6.ip.v6()), {},
         "IPv6 direct target is disabled in TAVO IPv4-only mode", {}},
        {"address refused", base::TargetAddr::ipv4(refused.ip.v4()), {}, refused_text,
         base::IoErrorKind::ConnectionRefused},
        {"lookup failed", base::TargetAddr::domain("no-such-host.invalid"), {},
         "failed to lookup address information: ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = connect(c.target, c.name == "address refused" ? refused.port : 80, c.resolver);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().display().starts_with(c.text)) << r.error().display();
        if (c.kind) {
            ASSERT_NE(r.error().downcast<base::IoError>(), nullptr);
            EXPECT_EQ(r.error().downcast<base::IoError>()->kind(), *c.kind);
        }
    }
}

TEST_F(DirectTest, AClientHalfCloseStillLetsTheAnswerThroughAndCountsBothWays) {
    Listener target;
    auto done = start_relay(target.addr);
    AppConn server = target.accept();
    ASSERT_TRUE(app_.write("question"));
    app_.shutdown_write();
    EXPECT_EQ(inbound::testing::to_string(server.read_to_end()), "question");  // FIN passed on
    ASSERT_TRUE(server.write("the answer"));
    server.shutdown_write();
    EXPECT_EQ(inbound::testing::to_string(app_.read_to_end()), "the answer");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(counters_->data_bytes_sent.load(), 8u);
    EXPECT_EQ(counters_->data_bytes_received.load(), 10u);
}

TEST_F(DirectTest, AResetFromTheTargetCountsNothingForTheCopy) {
    Listener target;
    auto done = start_relay(target.addr);
    AppConn server = target.accept();
    ASSERT_TRUE(app_.write("hello"));
    EXPECT_EQ(inbound::testing::to_string(server.read_n(5)), "hello");
    server.reset();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_quiet_disconnect_error(r.error())) << r.error().display();
    EXPECT_EQ(counters_->data_bytes_sent.load(), 0u);
    EXPECT_EQ(counters_->data_bytes_received.load(), 0u);
    EXPECT_TRUE(app_.closed_within(2s));
}

// A connection that has ended one way while the other side never answers, reads or closes
// is reset on both sides once nothing has moved for the bound; bytes still moving keep it.
TEST_F(DirectTest, AHalfClosedConnectionGoneQuietIsResetOnBothSides) {
    const DirectTiming timing{.half_closed_idle = 300ms};
    for (const bool client_closes : {true, false}) {
        SCOPED_TRACE(client_closes ? "the client sent FIN, the target is silent" : "the target sent FIN, the client is silent");
        Listener target;
        auto done = start_relay(target.addr, timing);
        AppConn server = target.accept();
        const AppConn& closer = client_closes ? app_ : server;
        const AppConn& silent = client_closes ? server : app_;
        ASSERT_TRUE(closer.write("bye"));
        closer.shutdown_write();
        EXPECT_EQ(inbound::testing::to_string(silent.read_n(3)), "bye");
        EXPECT_TRUE(silent.closed_within(5s));  // the FIN passed on
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(done.get().has_value());
        // The side that finished still waited for an answer: it sees a reset, not a clean end.
        // Wine ends a socket closed with a zero linger time with a FIN, where Windows and
        // Linux send a reset: that check is theirs alone.
        if (!tavo_test::under_wine()) {
            EXPECT_TRUE(closer.reset_within(5s));
        }
        EXPECT_TRUE(silent.send_fails_within(5s));
    }
}

TEST_F(DirectTest, AHalfClosedConnectionThatStillCarriesBytesIsKept) {
    Listener target;
    auto done = start_relay(target.addr, DirectTiming{.half_closed_idle = 1s});
    AppConn server = target.accept();
    ASSERT_TRUE(app_.write("q"));
    app_.shutdown_write();
    EXPECT_EQ(inbound::testing::to_string(server.read_n(1)), "q");
    // A slow answer, one byte every 100 ms for well past the bound.
    std::string answer;
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(server.write("a"));
        answer += 'a';
    }
    server.shutdown_write();
    EXPECT_EQ(inbound::testing::to_string(app_.read_to_end()), answer);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
}

rt::Task<void> tun_relay(std::shared_ptr<std::promise<RelayResult>> done, std::unique_ptr<TunTcpStream> client,
                         base::SocketAddr target, std::shared_ptr<diag::TransportCounters> counters) {
    auto conn = co_await direct_connect(base::TargetAddr::ipv4(target.ip.v4()), target.port);
    if (!conn) {
        done->set_value(std::unexpected(std::move(conn.error())));
        co_return;
    }
    done->set_value(co_await direct_relay(std::move(client), std::move(*conn), *counters));
}

// A captured connection's direct copy: the target's reset reaches the application as RST,
// the target's close as FIN.
TEST_F(DirectTest, ACapturedConnectionGetsTheTargetsResetAsRstAndItsCloseAsFin) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        // Wine closes the target's socket with a zero linger time by a FIN, not a reset.
        if (reset && tavo_test::under_wine()) continue;
        Listener target;
        tun_win::testing::FakeTcpApp app(rt_);
        app.handshake();
        auto done = std::make_shared<std::promise<RelayResult>>();
        rt::spawn(rt_.executor(), tun_relay(done, app.take_stream(), target.addr, counters_));
        AppConn server = target.accept();
        // The copy runs once the application's bytes come through.
        app.data(inbound::testing::to_bytes("hi"));
        ASSERT_EQ(inbound::testing::to_string(server.read_n(2)), "hi");
        ASSERT_TRUE(server.write("partial"));
        if (reset) {
            server.reset();
        } else {
            server.shutdown_write();
        }
        std::optional<std::uint8_t> end;
        while (auto seg = app.next(3s)) {
            if (seg->flags & (tun_win::kTcpRst | tun_win::kTcpFin)) {
                end = seg->flags;
                break;
            }
        }
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, reset ? (tun_win::kTcpRst | tun_win::kTcpAck) : (tun_win::kTcpFin | tun_win::kTcpAck));
        if (!reset) app.send(tun_win::kTcpFin | tun_win::kTcpAck, app.app_seq, app.our_next + 8, 65535);
        auto result = done->get_future();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get().has_value(), !reset);
    }
}

}  // namespace
}  // namespace client::relay

namespace client::relay {
namespace {

TEST(OwnListener, WhichTargetsReachTheListener) {
    const auto v4 = [](std::string_view ip, std::uint16_t port) { return base::SocketAddr{base::parse_ip(ip).value(), port}; };
    struct Case {
        base::SocketAddr listen;
        base::SocketAddr target;
        bool reaches;
    };
    const Case cases[] = {
        {v4("127.0.0.1", 1080), v4("127.0.0.1", 1080), true},
        {v4("127.0.0.1", 1080), v4("127.0.0.1", 1081), false},
        {v4("127.0.0.1", 1080), v4("127.0.0.2", 1080), false},  // bound to one loopback address only
        {v4("127.0.0.1", 1080), v4("0.0.0.0", 1080), true},     // the unspecified address is loopback
        {v4("0.0.0.0", 1080), v4("127.0.0.9", 1080), true},     // a wildcard: any own address
        {v4("0.0.0.0", 1080), v4("0.0.0.0", 1080), true},
        {v4("0.0.0.0", 1080), v4("192.0.2.1", 1080), false},    // not this machine's
        {v4("0.0.0.0", 1080), v4("127.0.0.1", 8080), false},
        {v4("::", 1080), v4("127.0.0.1", 1080), true},          // dual stack
        {v4("::1", 1080), v4("127.0.0.1", 1080), false},
    };
    for (const auto& c : cases) {
        if (tavo_test::under_wine() && c.target.ip == base::parse_ip("192.0.2.1").value()) {
            // Wine binds a socket to an address no interface has: the own-address probe
            // cannot tell, so this row is Windows's alone.
            std::printf("skipped under Wine: %s / %s\n", c.listen.to_string().c_str(), c.target.to_string().c_str());
            continue;
        }
        EXPECT_EQ(reaches_listener(c.listen, c.target), c.reaches) << c.listen.to_string() << " / " << c.target.to_string();
    }
}

// Checked on the resolved addresses, before any connection is made: a name such as
// localhost that leads back to the listener never reaches it.
TEST_F(DirectTest, AnAddressOfTheListenerIsNotConnectedTo) {
    Listener self;
    Listener other;
    const std::optional<base::SocketAddr> listener = self.addr;
    const base::SocketAddr wildcard{base::Ipv4Addr{}, self.addr.port};
    struct Case {
        std::string name;
        base::TargetAddr target;
        DirectResolver resolver;
        std::optional<base::SocketAddr> listener;
    };
    const Case cases[] = {
        {"its address", base::TargetAddr::ipv4(self.addr.ip.v4()), {}, listener},
        {"a name for it", base::TargetAddr::domain("localhost"), fixed({self.addr}), listener},
        {"a name whose first address is refused", base::TargetAddr::domain("two.example"),
         fixed({closed_port(), self.addr}), listener},
        {"any own address of a wildcard listener", base::TargetAddr::domain("lo.example"),
         fixed({base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 3}}, self.addr.port}}), wildcard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = connect(c.target, self.addr.port, c.resolver, c.listener);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().downcast<OwnListenerTarget>(), nullptr) << r.error().display();
    }
    // Nothing was connected to the listener.
    EXPECT_FALSE(tavo_test::readable_within(self.fd, 100ms));
    // Another port of the same address is connected to as usual.
    auto ok = connect(base::TargetAddr::ipv4(other.addr.ip.v4()), other.addr.port, {}, listener);
    EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace client::relay
