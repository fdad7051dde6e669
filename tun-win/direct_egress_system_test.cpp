// Direct egress in child network namespaces: a "physical" namespace beside the client's,
// joined by a veth pair, holds the gateway, a web server and a resolver on addresses
// outside the veth subnet; the client's namespace has a default route through the
// gateway and a TUN device holding the half-default routes, as in TUN mode. The route
// tools are fake, so no /32 route is ever really added: only the sockets' binding to the
// veth keeps their packets off the adapter.

#include "tun-win/direct_egress.hpp"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/testing/resolver.hpp"
#include "platform/posix/unique_fd.hpp"
#include "rt/runtime.hpp"
#include "tests/support/child_netns.hpp"
#include "tests/support/fake_tools.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using platform::posix::UniqueFd;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }
constexpr Ipv4Addr kGateway = ip(192, 0, 2, 1);
constexpr Ipv4Addr kWeb = ip(198, 51, 100, 10);
constexpr Ipv4Addr kDns = ip(198, 51, 100, 53);
const std::string kBody = "hello from the physical side";

sockaddr_in sockaddr_of(Ipv4Addr a, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(a.to_u32());
    return sa;
}

void must(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error(what + " failed");
}

// The two namespaces, the servers in the physical one, and the adapter's reader.
class Network {
public:
    Network() : net_({kWeb.to_string(), kDns.to_string()}) {
        net_.phys().on_peer([&] {
            web_ = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in web = sockaddr_of(kWeb, 80);
            must(::bind(web_->get(), reinterpret_cast<const sockaddr*>(&web), sizeof web) ||
                     ::listen(web_->get(), 16),
                 "web listener");
            dns_ = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in dns = sockaddr_of(kDns, 53);
            must(::bind(dns_->get(), reinterpret_cast<const sockaddr*>(&dns), sizeof dns), "resolver socket");
        });
        web_thread_ = std::thread([this] { serve_web(); });
        dns_thread_ = std::thread([this] { serve_dns(); });
    }
    ~Network() {
        ::shutdown(web_->get(), SHUT_RDWR);
        ::shutdown(dns_->get(), SHUT_RDWR);
        web_thread_.join();
        dns_thread_.join();
    }

    int captured() { return net_.captured(); }

private:
    // Answers each request with kBody and closes.
    void serve_web() {
        for (;;) {
            const int c = ::accept(web_->get(), nullptr, nullptr);
            if (c < 0) return;
            char req[512];
            (void)!::read(c, req, sizeof req);
            const std::string resp = "HTTP/1.0 200 OK\r\n\r\n" + kBody;
            (void)!::write(c, resp.data(), resp.size());
            ::close(c);
        }
    }
    // Answers every A query with the web server's address.
    void serve_dns() {
        for (;;) {
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(dns_->get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            const auto reply = dns::testing::make_reply(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                                                        0, {dns::testing::a_record(kWeb)});
            (void)::sendto(dns_->get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    tavo_test::TunBesideGateway net_;
    std::unique_ptr<UniqueFd> web_;
    std::unique_ptr<UniqueFd> dns_;
    std::thread web_thread_;
    std::thread dns_thread_;
};

class DirectEgressNetns : public ::testing::Test {
protected:
    std::shared_ptr<DirectEgress> egress() {
        auto e = std::make_shared<DirectEgress>();
        e->registry = registry_;
        e->gateway = kGateway;
        e->filter.set_adapter_subnet(ip(10, 7, 0, 2), 24);
        e->resolvers = {{kDns, 53}};
        return e;
    }
    // GET / over a connection, after its route is gone.
    std::string fetch(asio::ip::tcp::socket& sock) {
        return rt_.block_on([](asio::ip::tcp::socket& s) -> rt::Task<std::string> {
            const std::string req = "GET / HTTP/1.0\r\n\r\n";
            co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
            std::string out;
            char buf[256];
            for (;;) {
                std::error_code ec;
                const std::size_t n =
                    co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                out.append(buf, n);
                if (ec) co_return out;
            }
        }(sock));
    }
    static std::string line(const std::string& verb, Ipv4Addr a) {
        return "route.exe " + verb + " " + a.to_string() + " mask 255.255.255.255 192.0.2.1" +
               (verb == "add" ? " metric 1" : "");
    }

    std::shared_ptr<tavo_test::ScriptedToolRunner> runner_ = std::make_shared<tavo_test::ScriptedToolRunner>();
    std::shared_ptr<HostRouteRegistry> registry_ =
        HostRouteRegistry::create(RouteTools{runner_, RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}});
    rt::Runtime rt_{2};
};

TEST_F(DirectEgressNetns, ReachesTheServerThroughTheVethOnly) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;

    // Without the binding, the adapter captures the same connect.
    {
        UniqueFd plain(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in web = sockaddr_of(kWeb, 80);
        (void)::connect(plain.get(), reinterpret_cast<const sockaddr*>(&web), sizeof web);
        std::this_thread::sleep_for(200ms);
        ASSERT_GT(net.captured(), 0);
    }

    auto by_ip = rt_.block_on(connect_direct_target(egress(), base::TargetAddr::ipv4(kWeb), 80));
    ASSERT_TRUE(by_ip.has_value()) << by_ip.error().display();
    auto by_name = rt_.block_on(connect_direct_target(egress(), base::TargetAddr::domain("web.test."), 80));
    ASSERT_TRUE(by_name.has_value()) << by_name.error().display();
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{line("add", kWeb), line("delete", kWeb), line("add", kDns),
                                                          line("delete", kDns), line("add", kWeb),
                                                          line("delete", kWeb)}));

    // The routes are gone; the connections still go out through the veth.
    EXPECT_NE(fetch(*by_ip).find(kBody), std::string::npos);
    EXPECT_NE(fetch(*by_name).find(kBody), std::string::npos);
    EXPECT_EQ(net.captured(), 0);
    EXPECT_EQ(registry_->holders("198.51.100.10/32", kGateway), 0u);
    EXPECT_EQ(registry_->holders("198.51.100.53/32", kGateway), 0u);
}

TEST_F(DirectEgressNetns, ConcurrentConnectsShareOneRoute) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    // The add waits until the second connect holds its share too.
    runner_->set_on_call([&](const tavo_test::ToolCall& c) {
        if (c.args.empty() || c.args[0] != "add") return;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (registry_->holders("198.51.100.10/32", kGateway) < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    });
    auto connect_one = [&] {
        auto s = rt_.block_on(connect_direct_target(egress(), base::TargetAddr::ipv4(kWeb), 80));
        return s.has_value() ? fetch(*s) : s.error().display();
    };
    auto first = std::async(std::launch::async, connect_one);
    auto second = std::async(std::launch::async, connect_one);
    EXPECT_NE(first.get().find(kBody), std::string::npos);
    EXPECT_NE(second.get().find(kBody), std::string::npos);
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{line("add", kWeb), line("delete", kWeb)}));
    EXPECT_EQ(registry_->holders("198.51.100.10/32", kGateway), 0u);
    EXPECT_EQ(net.captured(), 0);
}

}  // namespace
}  // namespace tun_win
