// Direct egress's Windows side on loopback: the blocking connect, which sets no interface
// option and so needs no interface that holds the gateway (192.0.2.1 here, on no
// interface), and the one DNS exchange with WSAPoll. Wine delivers no
// port-unreachable to a connected UDP socket, so the refused exchange (reported as a
// refusal, as on POSIX) is not checked here.

#include "tun-win/direct_egress.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/portable_socket.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;

constexpr Ipv4Addr kLoopback{{127, 0, 0, 1}};
// A gateway that no interface's network holds (as behind a PPP-style /32 link).
constexpr Ipv4Addr kGateway{{192, 0, 2, 1}};

struct Socket {
    explicit Socket(int type) : s(::socket(AF_INET, type, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        int len = sizeof sa;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Socket() { ::closesocket(s); }
    SOCKET s;
    std::uint16_t port = 0;
};

// The reply to `query` with one A record, 192.0.2.4.
Bytes reply_to(const Bytes& query) {
    Bytes out = query;
    out[2] |= 0x80;
    out[7] = 1;
    for (const std::uint8_t b : {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 4}) out.push_back(b);
    return out;
}

TEST(DirectEgressWindows, ConnectsWhateverInterfaceHoldsTheGatewayOrFailsWithTheSystemsError) {
    Socket listener(SOCK_STREAM);
    ASSERT_EQ(::listen(listener.s, 4), 0);
    auto sock = direct_connect_job({kLoopback, listener.port}, kGateway);
    ASSERT_TRUE(sock.has_value()) << sock.error().display();
    const SOCKET accepted = ::accept(listener.s, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    ASSERT_EQ(::send(sock->get(), "hi", 2, 0), 2);
    char buf[2] = {};
    EXPECT_EQ(::recv(accepted, buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    ::closesocket(accepted);

    const tavo_test::RefusingPort closed;
    const auto refused = direct_connect_job({kLoopback, closed.port()}, kGateway);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), base::IoErrorKind::ConnectionRefused) << refused.error().display();
}

TEST(DirectEgressWindows, OneDnsExchangeTakesOnlyTheReplyAndWaitsOnce) {
    // Answers each query with a datagram that is no reply, then the reply, while `answer`
    // holds; runs until it is stopped.
    struct Responder {
        Socket socket{SOCK_DGRAM};
        std::atomic<bool> answer{true};
        std::atomic<bool> stop{false};
        std::thread thread{[this] {
            char buf[512];
            for (;;) {
                sockaddr_in from{};
                int len = sizeof from;
                const int n = ::recvfrom(socket.s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (stop) return;
                if (n <= 0 || !answer) continue;
                const Bytes query(buf, buf + n);
                Bytes wrong_id = reply_to(query);
                wrong_id[1] ^= 1;
                for (const Bytes& b : {wrong_id, reply_to(query)})
                    ::sendto(socket.s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                             reinterpret_cast<const sockaddr*>(&from), len);
            }
        }};
        ~Responder() {
            stop = true;
            const Socket poke(SOCK_DGRAM);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(socket.port);
            ::sendto(poke.s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            thread.join();
        }
    } resolver_side;
    const Socket& resolver = resolver_side.socket;
    std::atomic<bool>& answer = resolver_side.answer;
    DirectEgressTiming timing{.dns_send = 1s, .dns_reply = 5s};
    const auto query = build_direct_dns_query("a.example", 0x1234);
    ASSERT_TRUE(query.has_value());
    const auto got = direct_dns_lookup_job(*query, 0x1234, {kLoopback, resolver.port}, kGateway, timing);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, (std::vector<Ipv4Addr>{Ipv4Addr{{192, 0, 2, 4}}}));

    // A resolver that stays silent: the one wait ends the exchange.
    answer = false;
    timing.dns_reply = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const auto silent = direct_dns_lookup_job(*query, 0x1234, {kLoopback, resolver.port}, kGateway, timing);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind(), base::IoErrorKind::WouldBlock) << silent.error().display();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
}  // namespace tun_win
