// The HTTP proxy through the mixed listener with real clients: curl (-x for http:// URLs,
// -p -x for CONNECT) and raw sockets, direct and through the reference upstream, against
// loopback origin servers that record every request head they receive.

#include "sorvel/client/http/proxy.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "sorvel/client/http/head.hpp"
#include "sorvel/client/inbound/testing/fixture.hpp"

namespace client::http {
namespace {

using namespace std::chrono_literals;
using inbound::testing::eventually;
using inbound::testing::InboundFixture;
using inbound::testing::run_command;
using inbound::testing::to_string;

// A loopback HTTP/1.1 origin on 127.0.0.1 that keeps connections alive, answers every
// request with 200 and its own name as the body, records each request head and every
// byte as received, and after a request with an Upgrade header answers 101 and echoes the
// rest raw (unless it declines upgrades: then 200 as for any other). With a banner it
// speaks first on every connection. With `bare_lf` its response heads end their lines with
// LF alone.
class Origin {
public:
    explicit Origin(std::string name, std::string banner = {}, bool upgrades = true, bool bare_lf = false)
        : name_(std::move(name)), banner_(std::move(banner)), upgrades_(upgrades), bare_lf_(bare_lf) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
        {
            std::lock_guard lk(mu_);
            for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> heads() {
        std::lock_guard lk(mu_);
        return heads_;
    }
    std::string all_heads() {
        std::string all;
        for (const auto& h : heads()) all += h;
        return all;
    }
    std::string received() {
        std::lock_guard lk(mu_);
        return received_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::lock_guard lk(mu_);
            conns_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    bool send_head(int c, std::string head, std::string_view body = {}) const {
        if (bare_lf_) {
            for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) head.erase(at, 1);
        }
        return send_all(c, head + std::string(body));
    }

    static bool send_all(int c, std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int c) {
        if (!banner_.empty() && !send_all(c, banner_)) return;
        std::string buf;
        char chunk[4096];
        bool raw = false;
        for (;;) {
            if (raw) {
                if (!buf.empty() && !send_all(c, buf)) return;
                buf.clear();
            } else if (const auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
                const std::string head = buf.substr(0, end + 4);
                std::size_t body = 0;
                for (std::size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) {
                    const std::string_view line = std::string_view(head).substr(at + 1);
                    if (base::starts_with_ascii_icase(line, "content-length:"))
                        body = std::stoul(std::string(line.substr(15, line.find('\r') - 15)));
                }
                if (buf.size() < end + 4 + body) goto more;
                buf.erase(0, end + 4 + body);
                {
                    std::lock_guard lk(mu_);
                    heads_.push_back(head);
                }
                if (upgrades_ && head.find("\r\nUpgrade:") != std::string::npos) {
                    raw = true;
                    if (!send_head(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n"))
                        return;
                } else if (!send_head(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
                                             "\r\n\r\n",
                                      name_)) {
                    return;
                }
                continue;
            }
        more:
            const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::shutdown(c, SHUT_WR);
                return;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            std::lock_guard lk(mu_);
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string name_;
    std::string banner_;
    bool upgrades_;
    bool bare_lf_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::vector<std::string> heads_;
    std::string received_;
    std::thread thread_;
};

std::string response(std::string_view status) { return http::proxy_response(status); }

// The origin's answer to one request.
std::string ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class HttpProxyTest : public InboundFixture {
protected:
    // Routing: "blocked.test" blocked; names under "direct.test" and the direct origin's
    // port (and a closed port) direct; everything else through "edge". By default the
    // upstream does not offer connect confirmation (short CONNECT wait).
    void start(std::uint32_t caps_flags = 0x0f, base::Nanos head_limit = std::chrono::seconds(5),
               const std::function<void(config::ResolvedClientConfig&)>& tweak = {}) {
        auto options = server_options();
        options.caps.flags = caps_flags;
        // These tests drive the confirmation wait with the target's own bytes.
        options.faults.no_connect_confirm = true;
        options.resolver = [](std::string_view name) -> std::vector<base::IpAddr> {
            if (base::ends_with_ascii_icase(name, ".test")) return {base::IpAddr(base::Ipv4Addr{{127, 0, 0, 1}})};
            return {};
        };
        if (!server_) start_server(options);
        auto routing = proxy_all();
        auto block_name = rule("block");
        block_name.match_domain_exact = {"blocked.test"};
        auto direct_name = rule("direct");
        direct_name.match_domain_suffix = {"direct.test"};
        auto direct_port = rule("direct");
        direct_port.match_port = {direct_site_.port(), closed_.port};
        routing.rules = {block_name, direct_name, direct_port};
        shared_.direct_resolver = [](const std::string&, std::uint16_t port)
            -> std::expected<std::vector<base::SocketAddr>, base::IoError> {
            return std::vector<base::SocketAddr>{{base::Ipv4Addr{{127, 0, 0, 1}}, port}};
        };
        shared_.timing.http_head = head_limit;
        start_listener(routing, tweak);
    }

    std::string proxy() const { return "http://" + listen_addr().to_string(); }
    static std::string url(std::string_view host, std::uint16_t port, std::string_view path = "/") {
        return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
    }
    // What a raw client gets back for `request` until the proxy closes.
    std::string exchange(std::string_view request) const {
        auto conn = connect();
        EXPECT_TRUE(conn.write(request));
        return to_string(conn.read_to_end(5000ms));
    }

    Origin tunnel_site_{"through the tunnel"};
    Origin direct_site_{"straight there"};
    base::SocketAddr closed_ = upstream::testing::closed_port();
};

TEST_F(HttpProxyTest, CurlReachesSitesThroughTheTunnelAndDirectly) {
    start();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string body;
    };
    const std::string tunnel_url = url("site.tunnel.test", tunnel_site_.port(), "/t?q=1");
    const std::string direct_url = url("127.0.0.1", direct_site_.port(), "/d");
    const Case cases[] = {
        {"forwarded through the tunnel", {"-x", proxy(), tunnel_url}, "through the tunnel"},
        {"CONNECT through the tunnel", {"-p", "-x", proxy(), tunnel_url}, "through the tunnel"},
        {"forwarded directly", {"-x", proxy(), direct_url}, "straight there"},
        {"CONNECT directly", {"-p", "-x", proxy(), direct_url}, "straight there"},
        {"direct by name", {"-x", proxy(), url("www.direct.test", direct_site_.port(), "/n")}, "straight there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_command(curl(c.args));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.body);
    }
    // Forwarded requests reach the server in origin form, CONNECT ones as curl wrote them.
    const auto tunnel_heads = tunnel_site_.heads();
    ASSERT_EQ(tunnel_heads.size(), 2u);
    EXPECT_TRUE(tunnel_heads[0].starts_with("GET /t?q=1 HTTP/1.1\r\n")) << tunnel_heads[0];
    EXPECT_TRUE(tunnel_heads[1].starts_with("GET /t?q=1 HTTP/1.1\r\n")) << tunnel_heads[1];
    const auto direct_heads = direct_site_.heads();
    ASSERT_EQ(direct_heads.size(), 3u);
    EXPECT_TRUE(direct_heads[0].starts_with("GET /d HTTP/1.1\r\n")) << direct_heads[0];
    EXPECT_TRUE(direct_heads[2].starts_with("GET /n HTTP/1.1\r\n")) << direct_heads[2];
    EXPECT_TRUE(eventually([&] { return inbound_counters_->data_bytes_received.load() > 0; }));
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());
}

TEST_F(HttpProxyTest, OriginFormWithHostAndBytesAfterTheHead) {
    start();
    for (const std::uint16_t port : {tunnel_site_.port(), direct_site_.port()}) {
        SCOPED_TRACE(port);
        // A POST whose body arrives with the head, then a second request on the same connection.
        const std::string host = "Host: site.tunnel.test:" + std::to_string(port) + "\r\n";
        auto conn = connect();
        ASSERT_TRUE(conn.write("POST /form HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nabcd" + "GET /next HTTP/1.1\r\n" +
                               host + "\r\n"));
        const std::string body = port == tunnel_site_.port() ? "through the tunnel" : "straight there";
        const std::string one = ok(body);
        EXPECT_EQ(to_string(conn.read_n(2 * one.size())), one + one);
    }
    const auto heads = tunnel_site_.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("POST /form HTTP/1.1\r\nHost: site.tunnel.test:")) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET /next HTTP/1.1\r\n")) << heads[1];
    EXPECT_EQ(direct_site_.heads().size(), 2u);
}

TEST_F(HttpProxyTest, RefusalsAreAnsweredWithTheirStatusLines) {
    start(0x0f, 300ms);
    const std::string tunnel_port = std::to_string(tunnel_site_.port());
    struct Case {
        std::string name;
        std::string request;
        std::string_view status;
    };
    const Case cases[] = {
        {"blocked", "CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", http::kStatusForbidden},
        {"blocked, forwarded", "GET http://blocked.test/ HTTP/1.1\r\n\r\n", http::kStatusForbidden},
        {"unknown fake IP", "CONNECT 198.18.0.9:" + tunnel_port + " HTTP/1.1\r\n\r\n", http::kStatusBadGateway},
        {"IPv6 in brackets", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", http::kStatusBadGateway},
        {"bare IPv6", "CONNECT ::1 HTTP/1.1\r\n\r\n", http::kStatusBadGateway},
        {"no closing bracket", "CONNECT [::1 HTTP/1.1\r\n\r\n", http::kStatusBadRequest},
        {"https URI", "GET https://site.example/ HTTP/1.1\r\n\r\n", http::kStatusBadRequest},
        {"origin form without Host", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n", http::kStatusBadRequest},
        {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", http::kStatusBadRequest},
        // Numbers that are no port, and no host: refused whatever the host.
        {"port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", http::kStatusBadRequest},
        {"port 0 of a name", "GET http://site.tunnel.test:0/ HTTP/1.1\r\n\r\n", http::kStatusBadRequest},
        {"port 65536", "CONNECT site.tunnel.test:65536 HTTP/1.1\r\n\r\n", http::kStatusBadRequest},
        {"signed port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:+" + tunnel_port + "\r\n\r\n", http::kStatusBadRequest},
        {"empty host", "CONNECT :" + tunnel_port + " HTTP/1.1\r\n\r\n", http::kStatusBadRequest},
        // Field names that are not tokens, and a Connection that would unframe the body.
        {"control byte before the colon",
         "GET http://site.tunnel.test:" + tunnel_port + "/ HTTP/1.1\r\nProxy-Authorization\x0b: Basic dTpw\r\n\r\n",
         http::kStatusBadRequest},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : site.tunnel.test\r\n\r\n", http::kStatusBadRequest},
        {"Connection naming Content-Length",
         "POST http://site.tunnel.test:" + tunnel_port + "/ HTTP/1.1\r\nContent-Length: 4\r\nConnection: Content-Length\r\n\r\nabcd",
         http::kStatusBadRequest},
        {"closed before the blank line", "GET / HTTP/1.1\r\n", http::kStatusTimeout},
        {"head past the limit", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), http::kStatusTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = connect();
        ASSERT_TRUE(conn.write(c.request));
        if (c.status == http::kStatusTimeout && c.request.size() < 100) conn.shutdown_write();
        EXPECT_EQ(to_string(conn.read_to_end(3000ms)), response(c.status));
    }
    {
        SCOPED_TRACE("head not complete within the time limit");
        auto conn = connect();
        ASSERT_TRUE(conn.write("GET / HTTP/1.1\r\n"));
        EXPECT_EQ(to_string(conn.read_to_end(3000ms)), response(http::kStatusTimeout));
    }
    // A direct connection that cannot be made: 502 before anything else, and the reason.
    for (const std::string& request :
         {"CONNECT 127.0.0.1:" + std::to_string(closed_.port) + " HTTP/1.1\r\n\r\n",
          "GET " + url("127.0.0.1", closed_.port) + " HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(request), response(http::kStatusBadGateway));
    }
    EXPECT_TRUE(tunnel_site_.heads().empty());
    EXPECT_TRUE(eventually([&] { return err_lines().size() == 2; }));
    EXPECT_EQ(err_lines(), (std::vector<std::string>(2, "client conn ended: Connection refused (os error 111)")));
}

TEST_F(HttpProxyTest, AKnownFakeIpIsRoutedByItsName) {
    start();
    const auto fake = shared_.fake_ips->allocate("shop.direct.test");
    auto r = run_command(curl({"-x", proxy(), url(fake.to_string(), direct_site_.port())}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "straight there");
    bool named = false;
    for (const auto& l : route_lines()) named = named || l.find("shop.direct.test") != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(route_lines());
    // The origin is asked for the name, not for the stand-in address.
    ASSERT_FALSE(direct_site_.heads().empty());
    const std::string head = direct_site_.heads().back();
    EXPECT_NE(head.find("\r\nHost: shop.direct.test:" + std::to_string(direct_site_.port()) + "\r\n"),
              std::string::npos)
        << head;
}

TEST_F(HttpProxyTest, ProxyCredentialsNeverReachTheOrigin) {
    start();
    for (const auto& args : {std::vector<std::string>{"-x", proxy(), "-U", "user:secret",
                                                      url("site.tunnel.test", tunnel_site_.port())},
                             std::vector<std::string>{"-x", proxy(), "-U", "user:secret",
                                                      url("127.0.0.1", direct_site_.port())}}) {
        auto r = run_command(curl(args));
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // A later request on the same connection loses its credentials too.
    const std::string host = "Host: x.direct.test:" + std::to_string(direct_site_.port()) + "\r\n";
    auto conn = connect();
    ASSERT_TRUE(conn.write("GET /1 HTTP/1.1\r\n" + host + "\r\nGET /2 HTTP/1.1\r\n" + host +
                           "proxy-authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n"));
    EXPECT_EQ(to_string(conn.read_n(2 * ok("straight there").size())), ok("straight there") + ok("straight there"));
    ASSERT_EQ(tunnel_site_.heads().size(), 1u);
    ASSERT_EQ(direct_site_.heads().size(), 3u);
    // In a chunked body's trailer too.
    for (const std::uint16_t port : {tunnel_site_.port(), direct_site_.port()}) {
        auto trailer = connect();
        const char* site_host = port == tunnel_site_.port() ? "x.tunnel.test" : "x.direct.test";
        ASSERT_TRUE(trailer.write("POST " + url(site_host, port, "/t") +
                                  " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                                  "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\nX-Sum: 1\r\n\r\n"));
        EXPECT_FALSE(trailer.read_n(1).empty());
        EXPECT_TRUE(eventually([&] {
            return (tunnel_site_.received() + direct_site_.received()).find("X-Sum: 1") != std::string::npos;
        }));
    }
    const std::string all = tunnel_site_.received() + direct_site_.received();
    EXPECT_EQ(base::ascii_lower(all).find("proxy-authorization"), std::string::npos) << all;
    EXPECT_EQ(all.find("dXNlcjpzZWNyZXQ="), std::string::npos) << all;
}

// curl --http2 on an http:// URL asks for an upgrade to h2c; an origin that declines it
// keeps speaking HTTP/1.1, and the requests that follow on the connection are still read
// one by one: origin form, routed Host, no proxy credentials.
TEST_F(HttpProxyTest, ADeclinedUpgradeKeepsForwardingRequestByRequest) {
    start();
    Origin plain{"plain", {}, /*upgrades=*/false};
    for (const std::string host : {"up.tunnel.test", "up.direct.test"}) {
        SCOPED_TRACE(host);
        const std::size_t before = plain.heads().size();
        auto r = run_command(curl({"--http2", "-x", proxy(), "-U", "user:secret", url(host, plain.port(), "/1"),
                                   url(host, plain.port(), "/2")}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "plainplain");
        const auto heads = plain.heads();
        ASSERT_EQ(heads.size(), before + 2);
        const std::string want_host = "\r\nHost: " + host + ":" + std::to_string(plain.port()) + "\r\n";
        EXPECT_TRUE(heads[before].starts_with("GET /1 HTTP/1.1" + want_host)) << heads[before];
        EXPECT_NE(heads[before].find("\r\nUpgrade: h2c\r\n"), std::string::npos) << heads[before];
        EXPECT_NE(heads[before].find("\r\nConnection: upgrade\r\n"), std::string::npos) << heads[before];
        EXPECT_TRUE(heads[before + 1].starts_with("GET /2 HTTP/1.1" + want_host)) << heads[before + 1];
    }
    // The same by hand: after the declined upgrade, a request for another host is refused
    // instead of passing raw.
    auto conn = connect();
    ASSERT_TRUE(conn.write("GET " + url("up.direct.test", plain.port(), "/3") +
                           " HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"));
    EXPECT_EQ(to_string(conn.read_n(ok("plain").size())), ok("plain"));
    ASSERT_TRUE(conn.write("GET " + url("other.test", tunnel_site_.port(), "/4") +
                           " HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n"));
    EXPECT_TRUE(conn.read_to_end(3000ms).empty());
    const std::string all = plain.received() + tunnel_site_.received();
    EXPECT_EQ(all.find("/4"), std::string::npos) << all;
    EXPECT_EQ(base::ascii_lower(all).find("proxy-authorization"), std::string::npos) << all;
}

// What routed the request is what the origin is asked for: the Host of an absolute-form
// request is its target's, and the hop-by-hop fields stay with the proxy.
TEST_F(HttpProxyTest, TheOriginGetsTheRoutedHostAndNoHopByHopFields) {
    start();
    for (const std::uint16_t port : {tunnel_site_.port(), direct_site_.port()}) {
        SCOPED_TRACE(port);
        Origin& site = port == tunnel_site_.port() ? tunnel_site_ : direct_site_;
        const std::string host = port == tunnel_site_.port() ? "www.tunnel.test" : "www.direct.test";
        auto r = run_command(curl({"-x", proxy(), "-H", "Host: evil.example", "-H", "Connection: X-Secret",
                                   "-H", "X-Secret: 1", "-H", "Keep-Alive: 5", "-H", "Proxy-Connection: keep-alive",
                                   "-H", "X-Kept: 2", url(host, port, "/h")}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_FALSE(site.heads().empty());
        const std::string head = site.heads().back();
        EXPECT_NE(head.find("\r\nHost: " + host + ":" + std::to_string(port) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nX-Kept: 2\r\n"), std::string::npos) << head;
        for (std::string_view gone : {"evil", "x-secret", "keep-alive", "proxy-connection", "connection:"}) {
            EXPECT_EQ(base::ascii_lower(head).find(gone), std::string::npos) << gone << " in " << head;
        }
    }
}

TEST_F(HttpProxyTest, ARequestForAnotherHostIsNotSentToTheFirst) {
    start();
    Origin other{"the other site"};
    for (const bool tunnel : {true, false}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "direct");
        const std::string first_host = tunnel ? "site.tunnel.test" : "www.direct.test";
        const std::uint16_t first_port = tunnel ? tunnel_site_.port() : direct_site_.port();
        Origin& first = tunnel ? tunnel_site_ : direct_site_;
        const std::size_t before = first.heads().size();

        auto conn = connect();
        ASSERT_TRUE(conn.write("GET " + url(first_host, first_port, "/mine") + " HTTP/1.1\r\n\r\n"));
        const std::string body = tunnel ? "through the tunnel" : "straight there";
        EXPECT_EQ(to_string(conn.read_n(ok(body).size())), ok(body));
        ASSERT_TRUE(conn.write("GET " + url("other.test", other.port(), "/theirs") +
                               " HTTP/1.1\r\nCookie: for-the-other-site\r\n\r\n"));
        EXPECT_TRUE(conn.read_to_end(3000ms).empty());
        ASSERT_EQ(first.heads().size(), before + 1);
        EXPECT_EQ(first.all_heads().find("theirs"), std::string::npos);
        EXPECT_EQ(first.all_heads().find("for-the-other-site"), std::string::npos);
    }
    // curl reuses its proxy connection for the second URL; the refused request is retried
    // on a fresh connection and each site gets only its own request.
    auto r = run_command(curl({"-x", proxy(), url("a.direct.test", direct_site_.port(), "/a"), "-o", "/dev/null",
                               url("b.test", other.port(), "/b"), "-o", "/dev/null", "-w", "%{http_code} "}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "200 200 ");
    EXPECT_EQ(other.all_heads().find("/a"), std::string::npos);
    EXPECT_EQ(direct_site_.all_heads().find("/b"), std::string::npos);
    ASSERT_EQ(other.heads().size(), 1u);
    EXPECT_TRUE(other.heads()[0].starts_with("GET /b HTTP/1.1\r\n"));
}

TEST_F(HttpProxyTest, AnUpgradedConnectionKeepsRelayingAfter101) {
    start();
    for (const std::uint16_t port : {tunnel_site_.port(), direct_site_.port()}) {
        SCOPED_TRACE(port);
        auto conn = connect();
        ASSERT_TRUE(conn.write("GET " + url("ws.tunnel.test", port, "/chat") +
                               " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
        const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n";
        EXPECT_EQ(to_string(conn.read_n(switched.size())), switched);
        // Frames that are not HTTP, even ones that look like a request for another host.
        const std::string frames = std::string("\x81\x05hello\x00\xff", 9) + "GET http://other.test/ HTTP/1.1\r\n\r\n";
        ASSERT_TRUE(conn.write(frames));
        EXPECT_EQ(to_string(conn.read_n(frames.size())), frames);
        ASSERT_TRUE(conn.write("more"));
        EXPECT_EQ(to_string(conn.read_n(4)), "more");
    }
}

// An origin may end its head lines with LF alone (RFC 9112 lets a recipient accept that):
// its 101 switches the connection to raw relaying, and its 200 to an Upgrade request lets
// the pipelined next request go on.
TEST_F(HttpProxyTest, BareLineFeedResponseHeadsAreFollowed) {
    start();
    Origin switching{"lf", {}, /*upgrades=*/true, /*bare_lf=*/true};
    Origin declining{"lf", {}, /*upgrades=*/false, /*bare_lf=*/true};
    for (const std::string host : {"lf.tunnel.test", "lf.direct.test"}) {
        SCOPED_TRACE(host);
        {
            auto conn = connect();
            ASSERT_TRUE(conn.write("GET " + url(host, switching.port(), "/ws") +
                                   " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
            const std::string switched = "HTTP/1.1 101 Switching Protocols\nUpgrade: test\nConnection: Upgrade\n\n";
            EXPECT_EQ(to_string(conn.read_n(switched.size())), switched);
            const std::string frames = std::string("\x81\x02hi", 4);
            ASSERT_TRUE(conn.write(frames));
            EXPECT_EQ(to_string(conn.read_n(frames.size())), frames);
        }
        {
            const std::size_t before = declining.heads().size();
            auto conn = connect();
            ASSERT_TRUE(conn.write("GET " + url(host, declining.port(), "/1") +
                                   " HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n" +
                                   "GET " + url(host, declining.port(), "/2") + " HTTP/1.1\r\n\r\n"));
            const std::string answer = "HTTP/1.1 200 OK\nContent-Length: 2\n\nlf";
            EXPECT_EQ(to_string(conn.read_n(2 * answer.size())), answer + answer);
            const auto heads = declining.heads();
            ASSERT_EQ(heads.size(), before + 2);
            EXPECT_TRUE(heads[before + 1].starts_with("GET /2 HTTP/1.1\r\n")) << heads[before + 1];
        }
    }
}

// A request for the listener itself would come back in as a new client and go out
// again without end; it is refused like a blocked target, before any stream or
// connection is opened, whichever road it was routed to.
TEST_F(HttpProxyTest, RequestsForTheListenerItselfAreRefused) {
    start();
    const std::string self = listen_addr().to_string();
    const std::string self_port = std::to_string(listen_addr().port);
    const std::size_t streams_before = server_->connections().size();  // no warm-up: none
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
        "GET http://" + self + "/ HTTP/1.1\r\n\r\n",
        "CONNECT " + self + " HTTP/1.1\r\n\r\n",
        "CONNECT 0.0.0.0:" + self_port + " HTTP/1.1\r\n\r\n",
        // A name routed direct that resolves to the listener: checked before connecting.
        "GET http://self.direct.test:" + self_port + "/ HTTP/1.1\r\n\r\n",
        "CONNECT self.direct.test:" + self_port + " HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(request), response(http::kStatusForbidden));
    }
    auto r = run_command(curl({"-x", proxy(), "http://" + self + "/"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Seven clients in all, each served once: nothing came back in, nothing went out.
    EXPECT_TRUE(eventually([&] { return finished() == 7; }));
    EXPECT_EQ(finished(), 7u);
    EXPECT_EQ(server_->connections().size(), streams_before);
    bool blocked_line = false;
    for (const auto& l : route_lines()) blocked_line = blocked_line || l == "route " + self + " -> block";
    EXPECT_TRUE(blocked_line) << ::testing::PrintToString(route_lines());
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());
}

class HttpConnectConfirmTest : public HttpProxyTest {};

TEST_F(HttpConnectConfirmTest, WithoutConfirmationTheShortWaitCountsAsConfirmed) {
    start(0x0f);
    upstream::testing::IdleTarget idle;
    auto conn = connect();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.write("CONNECT " + idle.addr().to_string() + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(to_string(conn.read_n(39)), response(http::kStatusEstablished));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 240ms);
    EXPECT_TRUE(conn.silent_for(200ms));
}

TEST_F(HttpConnectConfirmTest, AnUnconfirmedLongWaitFailsAndCountsOneFailure) {
    start(0x2f);
    upstream::testing::IdleTarget idle;
    // A first request makes the pooled connection, whose connect counts as a success.
    auto r = run_command(curl({"-x", proxy(), url("site.tunnel.test", tunnel_site_.port())}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto pool = shared_.pools->get("edge");
    fail(*pool, 2);
    ASSERT_FALSE(pool->breaker_open());
    auto conn = connect();
    ASSERT_TRUE(conn.write("CONNECT " + idle.addr().to_string() + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(conn.read_to_end(5000ms).empty());
    // The third failure in a row opens the breaker.
    EXPECT_TRUE(pool->breaker_open());
    EXPECT_TRUE(eventually([&] { return !err_lines().empty(); }));
    EXPECT_EQ(err_lines(), std::vector<std::string>{"client conn ended: open stream failed: open HTTP CONNECT stream: "
                                                    "tunnel(edge) did not confirm upstream connect within 1s"});
}

TEST_F(HttpConnectConfirmTest, DataFromTheTargetConfirmsAndFollowsThe200) {
    start(0x2f);
    Origin banner{"unused", "hello from the target\r\n"};
    // curl -p: nothing is sent before the 200, so only the target's first bytes confirm.
    auto conn = connect();
    ASSERT_TRUE(conn.write("CONNECT site.tunnel.test:" + std::to_string(banner.port()) + " HTTP/1.1\r\n\r\n"));
    const std::string want = response(http::kStatusEstablished) + "hello from the target\r\n";
    EXPECT_EQ(to_string(conn.read_n(want.size())), want);
    auto r = run_command(curl({"-p", "-x", proxy(), url("site.tunnel.test", tunnel_site_.port())}));
    EXPECT_NE(r.exit_code, 0);  // no banner: the long wait runs out without an answer
    EXPECT_TRUE(tunnel_site_.heads().empty());
}

TEST_F(HttpConnectConfirmTest, TheServersConfirmationEndsTheLongWait) {
    auto options = server_options();
    options.caps.flags = 0x2f;  // offers confirmation, and sends it
    options.resolver = [](std::string_view) -> std::vector<base::IpAddr> {
        return {base::IpAddr(base::Ipv4Addr{{127, 0, 0, 1}})};
    };
    start_server(options);
    start(0x2f);
    // curl -p sends nothing before the 200 and the site says nothing first: only the
    // server's confirmation can end the wait in time.
    auto r = run_command(curl({"-p", "-x", proxy(), url("site.tunnel.test", tunnel_site_.port())}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tunnel_site_.heads().size(), 1u);
}

TEST_F(HttpConnectConfirmTest, AStreamResetDuringTheWaitWithoutFallbackGetsBadGateway) {
    auto options = server_options();
    options.caps.flags = 0x0f;
    options.faults.rst_after_bytes = 0;  // every stream is reset at once; the connection stays
    start_server(options);
    start(0x0f);
    const std::string request = "CONNECT site.tunnel.test:" + std::to_string(tunnel_site_.port()) + " HTTP/1.1\r\n\r\n";
    const std::string line = "client conn ended: open stream failed: open HTTP CONNECT stream: "
                             "tunnel(edge) closed during HTTP CONNECT setup";
    EXPECT_EQ(exchange(request), response(http::kStatusBadGateway));
    // The pooled connection stands now; two failures more would open the breaker at the next.
    auto pool = shared_.pools->get("edge");
    fail(*pool, 2);
    EXPECT_EQ(exchange(request), response(http::kStatusBadGateway));
    EXPECT_TRUE(eventually([&] { return err_lines().size() == 2; }));
    EXPECT_EQ(err_lines(), std::vector<std::string>(2, line));
    // The target's failure, not the upstream's.
    EXPECT_FALSE(pool->breaker_open());
}

// A target that refuses the upstream's connection is no fault of the upstream: however
// often it happens, the breaker stays closed and each client gets a 502 at once.
TEST_F(HttpConnectConfirmTest, RefusedTargetsNeverTripAHealthyUpstreamsBreaker) {
    start(0x0f);
    auto r = run_command(curl({"-x", proxy(), url("site.tunnel.test", tunnel_site_.port())}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto pool = shared_.pools->get("edge");
    fail(*pool, 2);
    const auto refused = upstream::testing::closed_port();
    const std::string requests[] = {
        "CONNECT 127.0.0.1:" + std::to_string(refused.port) + " HTTP/1.1\r\n\r\n",
        "CONNECT site.tunnel.test:" + std::to_string(refused.port) + " HTTP/1.1\r\n\r\n",
        // No port: the default one, where nothing listens here; an answer all the same.
        "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET http://site.tunnel.test:" + std::to_string(refused.port) + "/ HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(request), response(http::kStatusBadGateway));
        EXPECT_FALSE(pool->breaker_open());
    }
}

// A connection that dies during the wait is the upstream's failure, as before.
TEST_F(HttpConnectConfirmTest, AConnectionThatDiesDuringTheWaitStillCounts) {
    auto options = server_options();
    options.caps.flags = 0x0f;
    options.faults.close_after_bytes = 0;  // the first byte from any target closes the connection
    options.resolver = [](std::string_view) { return std::vector<base::IpAddr>{base::IpAddr(base::Ipv4Addr{{127, 0, 0, 1}})}; };
    start_server(options);
    start(0x0f);
    upstream::testing::IdleTarget idle;
    Origin banner{"unused", "hello from the target\r\n"};
    // A first CONNECT to a silent target makes the pooled connection and keeps it.
    auto held = connect();
    ASSERT_TRUE(held.write("CONNECT " + idle.addr().to_string() + " HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(to_string(held.read_n(39)), response(http::kStatusEstablished));
    auto pool = shared_.pools->get("edge");
    fail(*pool, 2);
    auto conn = connect();
    ASSERT_TRUE(conn.write("CONNECT site.tunnel.test:" + std::to_string(banner.port()) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(to_string(conn.read_to_end(3000ms)), response(http::kStatusBadGateway));
    EXPECT_TRUE(pool->breaker_open());
}

TEST_F(HttpConnectConfirmTest, AStreamClosedDuringTheWaitMovesToTheFallback) {
    // "edge" resets every stream at once; "backup" is a second, healthy upstream.
    auto edge_options = server_options();
    edge_options.caps.flags = 0x0f;
    edge_options.faults.rst_after_bytes = 0;
    start_server(edge_options);
    auto backup_options = server_options();
    backup_options.caps.flags = 0x0f;
    backup_options.resolver = [](std::string_view) { return std::vector<base::IpAddr>{base::IpAddr(base::Ipv4Addr{{127, 0, 0, 1}})}; };
    auto backup = ref_upstream::Server::start(backup_options);
    ASSERT_TRUE(backup.has_value()) << backup.error();
    const std::string backup_addr = (*backup)->local_addr().to_string();
    start(0x0f, 5s, [&](config::ResolvedClientConfig& c) {
        auto b = c.upstreams.front();
        b.id = "backup";
        b.server = backup_addr;
        c.upstreams.push_back(b);
        c.fallback_upstream = "backup";
    });
    auto r = run_command(curl({"-p", "-x", proxy(), url("site.tunnel.test", tunnel_site_.port())}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through the tunnel");
    bool warned = false;
    for (const auto& l : route_lines()) {
        warned = warned || l == "warn: open HTTP CONNECT stream: tunnel(edge) closed during HTTP CONNECT setup; "
                                "retrying fallback tunnel(backup)";
    }
    EXPECT_TRUE(warned) << ::testing::PrintToString(route_lines());
    EXPECT_TRUE(err_lines().empty()) << ::testing::PrintToString(err_lines());

    // When the fallback's stream ends too, the client gets a 502; neither upstream counts it.
    for (const char* id : {"edge", "backup"}) fail(*shared_.pools->get(id), 2);
    const auto refused = upstream::testing::closed_port();
    EXPECT_EQ(exchange("CONNECT site.tunnel.test:" + std::to_string(refused.port) + " HTTP/1.1\r\n\r\n"),
              response(http::kStatusBadGateway));
    EXPECT_TRUE(eventually([&] { return !err_lines().empty(); }));
    EXPECT_EQ(err_lines().back(), "client conn ended: open stream failed: open HTTP CONNECT stream: "
                                  "fallback tunnel(backup) closed during HTTP CONNECT setup");
    for (const char* id : {"edge", "backup"}) EXPECT_FALSE(shared_.pools->get(id)->breaker_open()) << id;
}

}  // namespace
}  // namespace client::http
