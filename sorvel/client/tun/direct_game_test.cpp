// The direct sockets of a native flow, each test in a child namespace of its own where a
// LAN address and a TEST-NET address sit on loopback: peers answer there and nothing
// leaves the machine. Routes go through the scripted route tool.

#include "sorvel/client/tun/direct_game.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "tests/support/child_netns.hpp"
#include "tests/support/fake_tools.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using base::TargetAddr;
using Bytes = std::vector<std::uint8_t>;

const Ipv4Addr kLan{{10, 9, 0, 1}};
const Ipv4Addr kPublic{{203, 0, 113, 5}};
const Ipv4Addr kGateway{{10, 9, 0, 254}};
const SocketAddr kApp{Ipv4Addr{{10, 7, 0, 2}}, 50001};

// A plain UDP socket on `addr`, driven by the test thread.
struct Peer {
    explicit Peer(Ipv4Addr addr) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        std::memcpy(&sa.sin_addr, addr.octets.data(), 4);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        self = SocketAddr{addr, ntohs(sa.sin_port)};
    }
    ~Peer() { ::close(fd); }
    // The next datagram and its sender's port.
    std::optional<std::pair<Bytes, std::uint16_t>> recv(std::chrono::milliseconds wait = 2s) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        Bytes b(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return std::pair{b, ntohs(from.sin_port)};
    }
    void send_to(std::uint16_t port, const Bytes& b) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    SocketAddr self;
};

struct UdpReply {
    Ipv4Addr src;
    std::uint16_t src_port = 0;
    Bytes payload;
    friend bool operator==(const UdpReply&, const UdpReply&) = default;
};

class DirectGameSockets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tavo_test::in_child_netns()) return;
        for (const char* a : {"10.9.0.1/32", "203.0.113.5/32"})
            ASSERT_EQ(tavo_test::run_command({"ip", "addr", "add", a, "dev", "lo"}), 0);
        auto [tx, rx] = rt::Channel<tun_win::TunPacket>::bounded(256);
        tun_rx_ = std::move(rx);
        env_.tun_tx = std::move(tx);
        env_.leases = DirectRouteLeases::create(tun_win::HostRouteRegistry::create(
            tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}));
        env_.gateway = kGateway;
        env_.timing.idle = 300ms;
        env_.counters = &counters_;
        env_.diag = &diag_;
        env_.err = [this](std::string_view line) { record(line); };
    }

    std::optional<UdpReply> next_reply(std::chrono::milliseconds within = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = tun_rx_.try_recv()) {
                auto ip = tun_win::parse_ipv4_packet(p->bytes());
                if (!ip || ip->payload.size() < 8) return std::nullopt;
                EXPECT_EQ(ip->destination, kApp.ip.v4());
                const auto& u = ip->payload;
                EXPECT_EQ((u[2] << 8) | u[3], kApp.port);
                return UdpReply{ip->source, static_cast<std::uint16_t>(u[0] << 8 | u[1]), Bytes(u.begin() + 8, u.end())};
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    void record(std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::size_t route_adds() const {
        const auto l = runner_->lines();
        return static_cast<std::size_t>(
            std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("route.exe add") == 0; }));
    }

    rt::Runtime rt_{2};
    std::shared_ptr<tavo_test::ScriptedToolRunner> runner_ = std::make_shared<tavo_test::ScriptedToolRunner>();
    DirectGameEnv env_;
    rt::Receiver<tun_win::TunPacket> tun_rx_;
    diag::TransportCounters counters_;
    base::FakeEnv fake_env_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    diag::Diag diag_{fake_env_, base::system_clock(), [this](std::string_view line) { record(line); }};
};

TEST_F(DirectGameSockets, OnePeerSocketIsReusedUntilBothSidesFallSilent) {
    if (!tavo_test::run_in_child_netns()) return;
    Peer lan(kLan);
    const Ipv4Addr fake{{198, 18, 0, 9}};
    DirectUdpFlows flows(env_);
    auto send = [&](Bytes b) {
        return rt_.block_on(flows.open_direct_udp_flow(TargetAddr::ipv4(kLan), lan.self.port, b, fake, 7000, kApp));
    };
    ASSERT_TRUE(send({'a'}));
    ASSERT_TRUE(send({'b'}));
    auto a = lan.recv();
    auto b = lan.recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->second, kApp.port) << "the application's own port when it is free";
    EXPECT_EQ(b->second, a->second) << "the second datagram reuses the socket";
    EXPECT_EQ(flows.live_sockets(), 1u);

    // A reply from the right address but another port is dropped without a line; the
    // peer's own reply comes back from where the application sent.
    Peer stranger(kLan);
    stranger.send_to(a->second, {'x'});
    lan.send_to(a->second, {'r'});
    auto reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (UdpReply{fake, 7000, {'r'}}));
    EXPECT_FALSE(next_reply(100ms));

    // Silence both ways for the idle time closes the socket; the next datagram gets a new
    // one, again on the application's port, which the old socket gave back.
    std::this_thread::sleep_for(env_.timing.idle + 300ms);
    EXPECT_EQ(flows.live_sockets(), 0u);
    ASSERT_TRUE(send({'c'}));
    auto c = lan.recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->second, kApp.port);
    EXPECT_EQ(flows.live_sockets(), 1u);

    // An unsafe peer is not sent to.
    ASSERT_TRUE(rt_.block_on(
        flows.open_direct_udp_flow(TargetAddr::ipv4(Ipv4Addr{{127, 0, 0, 1}}), 9, Bytes{'u'}, fake, 9, kApp)));
    const auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), "tun-udp: drop unsafe direct UDP target 127.0.0.1:9; never tunneling it\n"),
              1);
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("could not bind") != s.npos; }),
              0);
}

// The application reaches one peer under two addresses (two fake IPs of names that resolve
// to it): the reused socket's replies come from the address of the latest datagram.
TEST_F(DirectGameSockets, RepliesOfAReusedPeerSocketComeFromItsNewestAppVisibleAddress) {
    if (!tavo_test::run_in_child_netns()) return;
    Peer lan(kLan);
    const Ipv4Addr first{{198, 18, 0, 9}}, second{{198, 18, 0, 10}};
    DirectUdpFlows flows(env_);
    auto send = [&](Ipv4Addr visible, Bytes b) {
        return rt_.block_on(flows.open_direct_udp_flow(TargetAddr::ipv4(kLan), lan.self.port, b, visible, 7000, kApp));
    };
    ASSERT_TRUE(send(first, {'a'}));
    auto a = lan.recv();
    ASSERT_TRUE(a);
    lan.send_to(a->second, {'r'});
    EXPECT_EQ(next_reply(), (UdpReply{first, 7000, {'r'}}));

    ASSERT_TRUE(send(second, {'b'}));
    auto b = lan.recv();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->second, a->second) << "the same socket";
    lan.send_to(b->second, {'s'});
    EXPECT_EQ(next_reply(), (UdpReply{second, 7000, {'s'}}));
    EXPECT_EQ(flows.live_sockets(), 1u);
}

// A reply longer than the receive buffer is dropped whole on both kinds of socket, not
// written into the adapter cut short; the socket goes on and the next reply arrives.
TEST_F(DirectGameSockets, RepliesLongerThanTheBufferAreDroppedWhole) {
    if (!tavo_test::run_in_child_netns()) return;
    env_.receive_buffer = 8;
    const Bytes too_long(9, 'L');
    const Bytes fits(8, 'f');
    const Ipv4Addr fake{{198, 18, 0, 9}};

    Peer lan(kLan);
    DirectUdpFlows flows(env_);
    ASSERT_TRUE(rt_.block_on(flows.open_direct_udp_flow(TargetAddr::ipv4(kLan), lan.self.port, Bytes{'a'}, fake,
                                                        7000, kApp)));
    auto at_lan = lan.recv();
    ASSERT_TRUE(at_lan);
    lan.send_to(at_lan->second, too_long);
    lan.send_to(at_lan->second, fits);
    EXPECT_EQ(next_reply(), (UdpReply{fake, 7000, fits}));
    EXPECT_FALSE(next_reply(100ms));

    auto env = std::make_shared<const DirectGameEnv>(env_);
    auto [ok_tx, ok_rx] = rt::Channel<SocketAddr>::bounded(64);
    std::unique_ptr<GameDirectFallback> slot;
    Peer pub(kPublic);
    ASSERT_TRUE(rt_.block_on(
        open_game_direct_fallback_socket(slot, pub.self, Bytes{'b'}, fake, pub.self.port, kApp, env, ok_tx)));
    auto at_pub = pub.recv();
    ASSERT_TRUE(at_pub);
    pub.send_to(at_pub->second, too_long);
    pub.send_to(at_pub->second, fits);
    EXPECT_EQ(next_reply(), (UdpReply{fake, pub.self.port, fits}));
    EXPECT_FALSE(next_reply(100ms));
}

TEST_F(DirectGameSockets, FallbackSocketServesPublicPeersAndEndsWithItsFlow) {
    if (!tavo_test::run_in_child_netns()) return;
    auto env = std::make_shared<const DirectGameEnv>(env_);
    auto [ok_tx, ok_rx] = rt::Channel<SocketAddr>::bounded(64);
    std::unique_ptr<GameDirectFallback> slot;
    auto send = [&](SocketAddr peer, Ipv4Addr visible, Bytes b) {
        return rt_.block_on(open_game_direct_fallback_socket(slot, peer, b, visible, peer.port, kApp, env, ok_tx));
    };

    // A private peer is refused before anything is made.
    Peer lan(kLan);
    auto refused = send(lan.self, kLan, {'p'});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "game direct fallback rejected non-public game peer " + lan.self.to_string());
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(route_adds(), 0u);

    // Two peers on one public address: one socket, one route, each reply from its own
    // app-visible address, each reported.
    Peer one(kPublic), two(kPublic);
    const Ipv4Addr fake_one{{198, 18, 0, 10}}, fake_two{{198, 18, 0, 11}}, fake_newer{{198, 18, 0, 12}};
    ASSERT_TRUE(send(one.self, fake_one, {'1'}));
    ASSERT_TRUE(send(two.self, fake_two, {'2'}));
    auto at_one = one.recv();
    auto at_two = two.recv();
    ASSERT_TRUE(at_one && at_two);
    EXPECT_EQ(at_one->second, at_two->second);
    EXPECT_EQ(route_adds(), 1u);
    one.send_to(at_one->second, {'A'});
    EXPECT_EQ(next_reply(), (UdpReply{fake_one, one.self.port, {'A'}}));
    two.send_to(at_two->second, {'B'});
    EXPECT_EQ(next_reply(), (UdpReply{fake_two, two.self.port, {'B'}}));
    EXPECT_EQ(ok_rx.try_recv().value(), one.self);
    EXPECT_EQ(ok_rx.try_recv().value(), two.self);

    // A replaced mapping: the newest app-visible address is written.
    ASSERT_TRUE(send(one.self, fake_newer, {'3'}));
    ASSERT_TRUE(one.recv());
    one.send_to(at_one->second, {'C'});
    EXPECT_EQ(next_reply(), (UdpReply{fake_newer, one.self.port, {'C'}}));

    // An unregistered sender is dropped with the throttled line.
    Peer stranger(kPublic);
    stranger.send_to(at_one->second, {'?'});
    EXPECT_FALSE(next_reply(100ms));
    const auto l = lines();
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [](const std::string& s) {
                                return s.find("drop game direct fallback reply from unexpected peer 203.0.113.5:") !=
                                       s.npos;
                            }),
              1);

    // The flow ends: its reply task and socket go, and the application's port is free.
    slot.reset();
    bool freed = false;
    for (int i = 0; i < 200 && !freed; ++i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kApp.port);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        freed = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (!freed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace client::tun
