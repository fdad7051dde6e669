// SOCKS5 through the mixed listener with real clients: curl for CONNECT on every road
// (tunnel through the reference upstream, direct, refused direct, block, fake IPs), raw
// sockets for the handshake's refusals.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"
#include "sorvel/client/inbound/testing/fixture.hpp"
#include "tests/support/sockets.hpp"

namespace client::inbound {
namespace {

using namespace std::chrono_literals;
using testing::AppConn;
using testing::Bytes;
using testing::eventually;
using testing::HttpServer;
using testing::InboundFixture;
using testing::run_command;
using testing::to_string;

// A loopback server that answers each connection's first bytes with a few bytes of its
// own and then resets the connection.
class ResettingServer {
public:
    ResettingServer() {
        const tavo_test::LoopbackListener l = tavo_test::listen_on_loopback(16);
        fd_ = l.fd;
        addr_ = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, l.port};
        thread_ = std::thread([this] {
            for (;;) {
                AppConn c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
                if (!c.valid()) return;
                (void)c.read_n(1, 2000ms);
                c.write(std::string_view("partial"));
                c.reset();
            }
        });
    }
    ~ResettingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    ResettingServer(const ResettingServer&) = delete;
    ResettingServer& operator=(const ResettingServer&) = delete;
    base::SocketAddr addr() const { return addr_; }

private:
    int fd_ = -1;
    base::SocketAddr addr_;
    std::thread thread_;
};

// Reads until the connection ends; the errno of a failed read, or 0 for a clean end.
int read_until_end(const AppConn& conn, std::size_t& received) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(conn.fd(), buf, sizeof(buf), 0);
        if (n == 0) return 0;
        if (n < 0) return errno == EINTR ? read_until_end(conn, received) : errno;
        received += static_cast<std::size_t>(n);
    }
}

class SocksTest : public InboundFixture {
protected:
    // Routing: "blocked.test" and 127.0.0.2 blocked; names under "direct.test" and the
    // direct server's port (and a closed port) direct; everything else through "edge".
    void start() {
        auto routing = proxy_all();
        auto block_name = rule("block");
        block_name.match_domain_exact = {"blocked.test"};
        auto block_addr = rule("block");
        block_addr.match_cidr = {"127.0.0.2/32"};
        auto direct_name = rule("direct");
        direct_name.match_domain_suffix = {"direct.test"};
        auto direct_port = rule("direct");
        direct_port.match_port = {direct_site_.port(), closed_.port, resetting_site_.addr().port};
        routing.rules = {block_name, block_addr, direct_name, direct_port};
        shared_.direct_resolver = [](const std::string& host, std::uint16_t port)
            -> std::expected<std::vector<base::SocketAddr>, base::IoError> {
            if (base::ends_with_ascii_icase(host, "direct.test"))
                return std::vector<base::SocketAddr>{{base::Ipv4Addr{{127, 0, 0, 1}}, port}};
            return std::unexpected(base::IoError::custom(base::IoErrorKind::Uncategorized,
                                                         "failed to lookup address information: Name or service not known"));
        };
        start_listener(routing);
    }

    std::string proxy(bool hostname) const {
        return std::string(hostname ? "socks5h://" : "socks5://") + listen_addr().to_string();
    }
    static std::string url(std::string_view host, std::uint16_t port) {
        return "http://" + std::string(host) + ":" + std::to_string(port) + "/";
    }

    HttpServer tunnel_site_{"through the tunnel"};
    ResettingServer resetting_site_;
    HttpServer direct_site_{"straight there"};
    base::SocketAddr closed_ = upstream::testing::closed_port();
};

TEST_F(SocksTest, CurlReachesSitesThroughTheTunnelAndDirectly) {
    start();
    struct Case {
        std::string name;
        bool hostname;
        std::string host;
        std::uint16_t port;
        std::string body;
    };
    const Case cases[] = {
        {"tunnel, name sent", true, "site.tunnel.test", tunnel_site_.port(), "through the tunnel"},
        {"tunnel, address sent", false, "127.0.0.1", tunnel_site_.port(), "through the tunnel"},
        {"direct by name", true, "www.direct.test", direct_site_.port(), "straight there"},
        {"direct by port", false, "127.0.0.1", direct_site_.port(), "straight there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_command(curl({"-x", proxy(c.hostname), url(c.host, c.port)}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.body);
    }
    EXPECT_EQ(tunnel_site_.requests().size(), 2u);
    EXPECT_EQ(direct_site_.requests().size(), 2u);
    // Every stream went through the reference upstream's one pooled connection.
    EXPECT_TRUE(server().wait_until([](const auto& conns) { return conns.size() == 1; }, 2000ms));
    EXPECT_TRUE(eventually([&] { return inbound_counters_->data_bytes_received.load() > 0; }));
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());
}

TEST_F(SocksTest, RefusalsReachCurlAsTheirReplyCodes) {
    start();
    struct Case {
        std::string name;
        bool hostname;
        std::string url;
        int rep;
    };
    const Case cases[] = {
        {"blocked name", true, url("blocked.test", tunnel_site_.port()), 2},
        {"blocked address", false, url("127.0.0.2", tunnel_site_.port()), 2},
        {"refused direct", false, url("127.0.0.1", closed_.port), 5},
        {"unknown fake IP", false, url("198.18.0.99", tunnel_site_.port()), 4},
        // The listener itself, by address or by a name routed direct that resolves to it.
        {"the listener", false, url("127.0.0.1", listen_addr().port), 2},
        {"the listener by name", true, url("self.direct.test", listen_addr().port), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_command(curl({"-x", proxy(c.hostname), c.url}));
        EXPECT_EQ(r.exit_code, 97) << r.err;
        EXPECT_NE(r.err.find(". (" + std::to_string(c.rep) + ")"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(tunnel_site_.requests().empty());
    // A refused direct connection still says why; the other refusals print nothing.
    EXPECT_EQ(err_lines(), std::vector<std::string>{"client conn ended: Connection refused (os error 111)"});
    // Nothing reached the listener again: one client task per curl run, and no stream.
    EXPECT_TRUE(eventually([&] { return finished() == std::size(cases); }));
    EXPECT_EQ(finished(), std::size(cases));
    EXPECT_TRUE(server().connections().empty());
}

TEST_F(SocksTest, AKnownFakeIpIsRoutedAndOpenedAsItsName) {
    start();
    const auto fake = shared_.fake_ips->allocate("shop.direct.test");
    auto r = run_command(curl({"-x", proxy(false), url(fake.to_string(), direct_site_.port())}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "straight there");
    bool named = false;
    for (const auto& l : route_lines()) named = named || l.find("shop.direct.test") != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(route_lines());

    // Through the tunnel the open request carries the name; the upstream resolves it.
    const auto tunnelled = shared_.fake_ips->allocate("shop.tunnel.test");
    r = run_command(curl({"-x", proxy(false), url(tunnelled.to_string(), tunnel_site_.port())}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through the tunnel");
}

TEST_F(SocksTest, EarlyDataRidesInTheOpenRequestUpToZeroRttMax) {
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) { c.zero_rtt_max = 1024; });
    auto conn = connect();
    // Greeting, CONNECT to the site and 2000 bytes of request, all before any reply.
    Bytes hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                   static_cast<std::uint8_t>(tunnel_site_.port() >> 8),
                   static_cast<std::uint8_t>(tunnel_site_.port())};
    std::string request = "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    const std::size_t body = 2000 - request.size() - 4 - 4;
    request += std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
    ASSERT_EQ(request.size(), 2000u);
    hello.insert(hello.end(), request.begin(), request.end());
    ASSERT_TRUE(conn.write(hello));
    const Bytes replies = conn.read_n(12);
    EXPECT_EQ(replies, (Bytes{5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
    const std::string answer = to_string(conn.read_to_end());
    EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(body)), std::string::npos) << answer;
    // The SYN carried the first read, at most 1024 bytes.
    bool syn_with_data = false;
    for (const auto& c : server().connections()) {
        for (const auto& f : c.frames) {
            if (f.dir == ref_upstream::FrameLogEntry::Dir::In && (f.flags & 0x02) && f.stream_id != 0) {
                syn_with_data = f.length > 1024 - 1 && f.length <= 1024 + 64;
            }
        }
    }
    EXPECT_TRUE(syn_with_data);
}

TEST_F(SocksTest, HandshakeRefusalsAnswerAsTheProtocolSays) {
    shared_.timing.socks_handshake = 300ms;
    start();
    struct Case {
        std::string name;
        Bytes send;
        Bytes reply;      // everything the client receives before the close
        std::string line; // the end-of-connection line, if any
    };
    const Case cases[] = {
        {"user/password only", {5, 1, 2}, {5, 0xFF}, ""},
        {"SOCKS4 greeting", {4, 1, 0}, {}, ""},
        {"greeting then silence", {5, 1, 0}, {5, 0}, ""},
        {"BIND", {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, ""},
        {"command 9", {5, 1, 0, 5, 9, 0, 1}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, ""},
        {"address type 5", {5, 1, 0, 5, 1, 0, 5}, {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}, ""},
        {"reserved byte set", {5, 1, 0, 5, 1, 1, 1}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
         "client conn ended: invalid SOCKS5 request"},
        // A malformed name is answered before the close.
        {"empty name", {5, 1, 0, 5, 1, 0, 3, 0}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
         "client conn ended: invalid SOCKS5 domain length"},
        {"name not UTF-8", {5, 1, 0, 5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
         "client conn ended: invalid utf-8 sequence of 1 bytes from index 0"},
        {"port 0", {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, ""},
        {"IPv6 target", {5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
         {5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}, ""},
        {"request cut short", {5, 1, 0, 5, 1}, {5, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines_before = err_lines().size();
        auto conn = connect();
        ASSERT_TRUE(conn.write(c.send));
        if (c.name == "request cut short") conn.shutdown_write();
        EXPECT_EQ(conn.read_to_end(3s), c.reply);
        conn.close();
        const auto lines = err_lines();
        if (c.name == "request cut short") {
            EXPECT_TRUE(eventually([&] { return err_lines().size() == lines_before + 1; }));
            EXPECT_EQ(err_lines().back(), "client conn ended: early eof");
        } else if (c.line.empty()) {
            EXPECT_EQ(lines.size(), lines_before);
        } else {
            EXPECT_TRUE(eventually([&] { return err_lines().size() == lines_before + 1; }));
            EXPECT_EQ(err_lines().back(), c.line);
        }
    }
}

// A refusal that leaves part of the request unread still ends with a FIN after the reply,
// not with a reset that could throw the reply away: what the client sent is read first.
TEST_F(SocksTest, RefusalsEndCleanlyWhateverTheClientSentBeyond) {
    shared_.timing.refusal_drain = 2s;
    start();
    struct Case {
        std::string name;
        Bytes send;
        Bytes reply;
    };
    const Case cases[] = {
        {"no acceptable method", {5, 1, 2, 5, 1, 0, 1}, {5, 0xFF}},
        {"BIND, its address unread", {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"empty name, port unread", {5, 1, 0, 5, 1, 0, 3, 0, 0, 80}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"blocked, data sent early", {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 2, 0, 80, 'G', 'E', 'T'},
         {5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = connect();
        Bytes send = c.send;
        send.insert(send.end(), 3000, 'x');  // more than the request, sent at once
        ASSERT_TRUE(conn.write(send));
        EXPECT_EQ(conn.read_n(c.reply.size(), 3s), c.reply);
        // Then the end, as a FIN: a read gives 0 instead of a reset.
        pollfd p{conn.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        char b = 0;
        EXPECT_EQ(::recv(conn.fd(), &b, 1, 0), 0) << std::strerror(errno);
    }
}

TEST_F(SocksTest, AFailedTunnelOpenRepliesGeneralFailure) {
    start_listener(std::nullopt, [](config::ResolvedClientConfig& c) {
        c.upstreams = {pools::testing::PoolsFixture::refused("edge")};
    });
    auto r = run_command(curl({"-x", proxy(true), url("site.tunnel.test", tunnel_site_.port())}));
    EXPECT_EQ(r.exit_code, 97) << r.err;
    EXPECT_NE(r.err.find(". (1)"), std::string::npos) << r.err;
    ASSERT_TRUE(eventually([&] { return !err_lines().empty(); }));
    EXPECT_TRUE(err_lines().back().starts_with("client conn ended: open stream failed: open SOCKS TCP stream: "))
        << err_lines().back();
}

// A download cut short on its way (the tunnel stream reset by the upstream, or a direct
// target that resets) reaches the application as a reset connection, never as a clean end
// that would pass a truncated download off as whole.
TEST_F(SocksTest, ADownloadCutShortEndsWithAReset) {
    auto options = server_options();
    options.faults.rst_after_bytes = 1000;
    start_server(std::move(options));
    start();
    HttpServer big_site{std::string(200000, 'x')};
    const std::string big_url = url("127.0.0.1", big_site.port());

    // curl 56: "Recv failure: Connection reset by peer" (a clean end would give 18 or 0).
    const std::vector<std::string> curls[] = {
        {"-x", proxy(false), big_url},
        {"-x", "http://" + listen_addr().to_string(), big_url},
        {"-p", "-x", "http://" + listen_addr().to_string(), big_url},
    };
    for (const auto& args : curls) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = run_command(curl(args));
        EXPECT_EQ(r.exit_code, 56) << r.err;
    }

    // A raw SOCKS5 client sees ECONNRESET after what arrived, on the tunnel and the direct road.
    const base::SocketAddr targets[] = {big_site.addr(), resetting_site_.addr()};
    for (const base::SocketAddr& target : targets) {
        SCOPED_TRACE(target.to_string());
        AppConn conn = connect();
        ASSERT_TRUE(conn.write(Bytes{5, 1, 0}));
        ASSERT_EQ(conn.read_n(2), (Bytes{5, 0}));
        Bytes req{5, 1, 0, 1};
        req.insert(req.end(), target.ip.v4().octets.begin(), target.ip.v4().octets.end());
        req.push_back(static_cast<std::uint8_t>(target.port >> 8));
        req.push_back(static_cast<std::uint8_t>(target.port));
        ASSERT_TRUE(conn.write(req));
        const Bytes reply = conn.read_n(10);
        ASSERT_EQ(reply.size(), 10u);
        ASSERT_EQ(reply[1], 0);
        ASSERT_TRUE(conn.write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::size_t received = 0;
        EXPECT_EQ(read_until_end(conn, received), ECONNRESET);
        EXPECT_GT(received, 0u);
    }
}

// An open lost because the upstream resets its connections is an ordinary disconnect, also
// when its text names the tunnel and its fallback: the end-of-connection line is written
// only in verbose mode.
TEST_F(SocksTest, AnOpenLostToResetConnectionsIsQuietUnlessVerbose) {
    auto options = server_options();
    options.faults.reset_at_accept = true;
    start_server(std::move(options));
    start_listener(std::nullopt, [this](config::ResolvedClientConfig& c) {
        c.upstreams = {good("edge"), good("backup")};
        c.fallback_upstream = "backup";
    });
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        if (verbose) inbound_env_->set("TAVO_VERBOSE_ROUTES", "1");
        const std::size_t before = finished();
        auto r = run_command(curl({"-x", proxy(false), url("127.0.0.1", tunnel_site_.port())}));
        EXPECT_EQ(r.exit_code, 97) << r.err;
        ASSERT_TRUE(eventually([&] { return finished() == before + 1; }));
        std::vector<std::string> ends;
        for (const auto& line : err_lines())
            if (line.starts_with("client conn ended: ")) ends.push_back(line);
        if (!verbose) {
            EXPECT_TRUE(ends.empty()) << ::testing::PrintToString(ends);
        } else {
            ASSERT_EQ(ends.size(), 1u);
            // The reset lands before or during the TLS handshake, whichever the timing gives.
            std::vector<std::string> lines;
            for (const char* first : {"transport I/O: ", "TLS: vyre TLS I/O: "}) {
                for (const char* second : {"transport I/O: ", "TLS: vyre TLS I/O: "}) {
                    const auto reset = [&](const char* layer) {
                        return "open SOCKS TCP stream: acquire upstream: " + server().local_addr().to_string() + ": " +
                               layer + "Connection reset by peer (os error 104)";
                    };
                    lines.push_back("client conn ended: open stream failed: open SOCKS TCP stream: tunnel(edge) failed: " +
                                    reset(first) + "; fallback tunnel(backup) failed: " + reset(second));
                }
            }
            EXPECT_NE(std::find(lines.begin(), lines.end(), ends[0]), lines.end()) << ends[0];
        }
    }
}

// An upstream that promises to confirm every connect (Caps flag 0x20) and then answers an
// open with nothing at all: the client, which got its success reply at once as always, is
// reset once the confirmation wait has passed, each such open counts as a failure of the
// upstream, one throttled line names it, and once the breaker trips new connections go to
// the fallback.
TEST_F(SocksTest, AnOpenTheUpstreamNeverAnswersIsResetCountedAndMovesToTheFallback) {
    auto silent = server_options();
    silent.caps.flags = 0x2f;
    silent.faults.no_connect_confirm = true;
    start_server(std::move(silent));
    auto answering = ref_upstream::Server::start(server_options());
    ASSERT_TRUE(answering.has_value()) << answering.error();
    const std::string backup_server = (*answering)->local_addr().to_string();
    start_listener(std::nullopt, [&](config::ResolvedClientConfig& c) {
        auto backup = good("backup");
        backup.server = backup_server;
        c.upstreams = {good("edge"), backup};
        c.fallback_upstream = "backup";
    });
    const base::SocketAddr target = target_.addr();  // accepts and never sends
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        AppConn conn = connect();
        ASSERT_TRUE(conn.write(Bytes{5, 1, 0}));
        ASSERT_EQ(conn.read_n(2), (Bytes{5, 0}));
        Bytes req{5, 1, 0, 1};
        req.insert(req.end(), target.ip.v4().octets.begin(), target.ip.v4().octets.end());
        req.push_back(static_cast<std::uint8_t>(target.port >> 8));
        req.push_back(static_cast<std::uint8_t>(target.port));
        ASSERT_TRUE(conn.write(req));
        const auto asked = std::chrono::steady_clock::now();
        const Bytes reply = conn.read_n(10, 500ms);  // not held back by the wait
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], 0);
        EXPECT_TRUE(conn.reset_within(5000ms));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, pool_timing_.long_first_event - 100ms);
    }
    const std::string line = "warn: open SOCKS TCP stream: tunnel(edge) did not confirm upstream connect within 1s; "
                             "connection reset";
    const auto written = route_lines();
    EXPECT_EQ(std::count(written.begin(), written.end(), line), 1) << ::testing::PrintToString(written);
    ASSERT_TRUE(eventually([&] {
        return log_->contains("upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s");
    }));
    for (const auto& l : err_lines()) EXPECT_FALSE(l.starts_with("client conn ended: ")) << l;

    auto r = run_command(curl({"-x", proxy(false), url("127.0.0.1", tunnel_site_.port())}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through the tunnel");
    EXPECT_EQ((*answering)->connections().size(), 1u);
}

}  // namespace
}  // namespace client::inbound
