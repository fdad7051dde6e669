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
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env.hpp"
#include "rt/time.hpp"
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

// Descriptors this process holds now.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Resident memory of this process, in bytes.
std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Polls `cond` for up to `within`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds within = 2s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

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


// One budget for the direct sockets of every flow: a legitimate flow and two flows that
// scan many peers never hold more than its places, the least recently active socket of
// any flow is closed first, and the legitimate flow's peer, active all along, keeps its
// socket and its replies.
TEST_F(DirectGameSockets, SocketsOfAllFlowsStayWithinOneBudgetLeastRecentlyActiveFirst) {
    if (!tavo_test::run_in_child_netns()) return;
    constexpr std::size_t kPlaces = 3;
    env_.sockets = DescriptorBudget::create(kPlaces);
    const Ipv4Addr fake{{198, 18, 0, 9}};
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<Peer>(kLan));
    const SocketAddr apps[] = {kApp, SocketAddr{Ipv4Addr{{10, 7, 0, 3}}, 50002}, SocketAddr{Ipv4Addr{{10, 7, 0, 4}}, 50003}};
    std::vector<std::unique_ptr<DirectUdpFlows>> flows;
    for (int i = 0; i < 3; ++i) flows.push_back(std::make_unique<DirectUdpFlows>(env_));
    const std::size_t base_fds = open_fds();

    // Flow 0 is the legitimate one; flows 1 and 2 scan. `live`: (flow, peer) with an open
    // socket after the step.
    struct Step {
        int flow, peer;
        std::vector<std::pair<int, int>> live;
    };
    const Step steps[] = {
        {0, 0, {{0, 0}}},
        {1, 1, {{0, 0}, {1, 1}}},
        {2, 2, {{0, 0}, {1, 1}, {2, 2}}},
        {0, 0, {{0, 0}, {1, 1}, {2, 2}}},
        {1, 3, {{0, 0}, {2, 2}, {1, 3}}},  // full: the oldest scanned peer's socket goes
        {2, 4, {{0, 0}, {1, 3}, {2, 4}}},
        {0, 0, {{0, 0}, {1, 3}, {2, 4}}},
        {1, 5, {{0, 0}, {2, 4}, {1, 5}}},
        {2, 1, {{0, 0}, {1, 5}, {2, 1}}},  // a peer whose socket was closed gets a new one
    };
    std::uint16_t legit_port = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        std::this_thread::sleep_for(3ms);  // every step is later than the last
        const Peer& to = *peers[static_cast<std::size_t>(st.peer)];
        ASSERT_TRUE(rt_.block_on(flows[static_cast<std::size_t>(st.flow)]->open_direct_udp_flow(
            TargetAddr::ipv4(kLan), to.self.port, Bytes{'h'}, fake, 7000, apps[st.flow])));
        auto got = to.recv();
        ASSERT_TRUE(got);
        if (st.peer == 0) {
            if (legit_port != 0) {
                EXPECT_EQ(got->second, legit_port) << "the legitimate peer kept its socket";
            }
            legit_port = got->second;
        }
        for (int f = 0; f < 3; ++f)
            for (int p = 0; p < 6; ++p)
                EXPECT_EQ(flows[static_cast<std::size_t>(f)]->has_live_socket(peers[static_cast<std::size_t>(p)]->self),
                          std::ranges::count(st.live, std::pair{f, p}) == 1)
                    << "flow " << f << " peer " << p;
        // A place comes free only once the socket that held it is closed: never more
        // descriptors than places, not even for a moment.
        EXPECT_LE(env_.sockets->held(), kPlaces);
        EXPECT_LE(open_fds(), base_fds + kPlaces);
    }
    peers[0]->send_to(legit_port, {'r'});
    EXPECT_EQ(next_reply(), (UdpReply{fake, 7000, {'r'}}));

    flows.clear();
    EXPECT_TRUE(eventually([&] { return env_.sockets->held() == 0 && open_fds() <= base_fds; }));
}

// A socket's place comes back on every road out: its idle time, its flow's end, a route
// that cannot be installed, and an open abandoned while the route tool runs.
TEST_F(DirectGameSockets, SocketPlacesComeBackOnEveryRoad) {
    if (!tavo_test::run_in_child_netns()) return;
    env_.sockets = DescriptorBudget::create(4);
    Peer lan(kLan), pub(kPublic);
    const Ipv4Addr fake{{198, 18, 0, 9}};
    auto open = [&](DirectUdpFlows& flows, const Peer& to, base::Nanos limit = 5s) {
        return rt_.block_on(rt::with_deadline(
            flows.open_direct_udp_flow(TargetAddr::ipv4(to.self.ip.v4()), to.self.port, Bytes{'h'}, fake, 7000, kApp),
            rt::deadline_after(limit)));
    };
    const std::size_t base_fds = open_fds();
    const struct {
        const char* road;
        std::function<void(std::unique_ptr<DirectUdpFlows>&)> run;
    } roads[] = {
        {"idle time-out",
         [&](auto& flows) {
             ASSERT_TRUE(open(*flows, lan).value());
             EXPECT_EQ(env_.sockets->held(), 1u);
             std::this_thread::sleep_for(env_.timing.idle + 200ms);
         }},
        {"flow ends",
         [&](auto& flows) {
             ASSERT_TRUE(open(*flows, lan).value());
             ASSERT_TRUE(open(*flows, pub).value());
             EXPECT_EQ(env_.sockets->held(), 2u);
             flows.reset();
         }},
        {"route error",
         [&](auto& flows) {
             runner_->set_script({{.program = "route.exe", .args_prefix = {"add"}, .exit_code = 1}});
             auto r = open(*flows, pub);
             ASSERT_TRUE(r.has_value());
             EXPECT_FALSE(r->has_value());
             runner_->set_script({});
         }},
        {"abandoned while the route is installed",
         [&](auto& flows) {
             runner_->set_script({{.program = "route.exe", .args_prefix = {"add"}, .sleep_ms = 500}});
             EXPECT_FALSE(open(*flows, pub, 50ms).has_value());
             EXPECT_EQ(env_.sockets->held(), 0u);
             runner_->set_script({});
         }},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        // A fresh lease table: the route of an earlier case would still be in place.
        env_.leases = DirectRouteLeases::create(tun_win::HostRouteRegistry::create(
            tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}));
        auto flows = std::make_unique<DirectUdpFlows>(env_);
        r.run(flows);
        EXPECT_TRUE(eventually([&] { return env_.sockets->held() == 0; })) << env_.sockets->held();
        EXPECT_TRUE(eventually([&] { return open_fds() <= base_fds; })) << open_fds() - base_fds;
        while (lan.recv(0ms) || pub.recv(0ms)) {
        }
    }
}

// `slow` opens `slow_peer` (its route still being installed), then `other` opens `peer`
// with the only place taken, given up after `limit`: whether it ended in time, and its error.
rt::Task<std::pair<bool, std::optional<std::string>>> wait_beside_a_slow_bind(DirectUdpFlows& slow,
                                                                              DirectUdpFlows& other,
                                                                              DescriptorBudget& sockets,
                                                                              SocketAddr slow_peer, SocketAddr peer,
                                                                              base::Nanos limit) {
    // Named before the waits: g++ 12 refuses some temporaries inside a co_await.
    const Ipv4Addr fake = Ipv4Addr::from_u32(0xC6120009);  // 198.18.0.9
    const Bytes payload{'h'};
    const TargetAddr slow_target = TargetAddr::ipv4(slow_peer.ip.v4());
    const TargetAddr target = TargetAddr::ipv4(peer.ip.v4());
    rt::TaskSet<std::expected<void, DirectUdpError>> binding(co_await asio::this_coro::executor);
    binding.spawn(slow.open_direct_udp_flow(slow_target, slow_peer.port, payload, fake, 7000, kApp));
    while (sockets.held() == 0) co_await rt::sleep(1ms);
    auto opening = other.open_direct_udp_flow(target, peer.port, payload, fake, 7000, kApp);
    auto r = co_await rt::with_deadline(std::move(opening), rt::deadline_after(limit));
    std::optional<std::string> error;
    if (r && !*r) error = r->error().text;
    (void)co_await binding.join_next();  // the slow open gives its place up once bound
    co_return std::make_pair(r.has_value(), error);
}

// A new peer that finds every place taken waits for the socket closed for it: when that
// close is slow (here the only socket is still being bound while the route tool runs),
// the wait runs out or is abandoned, the datagram is dropped with the flow's error, and
// nothing is held afterwards.
TEST_F(DirectGameSockets, AWaitForAPlaceThatRunsOutOrIsAbandonedHoldsNothing) {
    if (!tavo_test::run_in_child_netns()) return;
    env_.sockets = DescriptorBudget::create(1);
    env_.timing.place_wait = 100ms;
    Peer lan(kLan), pub(kPublic);
    const std::size_t base_fds = open_fds();
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned" : "runs out");
        runner_->set_script({{.program = "route.exe", .args_prefix = {"add"}, .sleep_ms = 600}});
        env_.leases = DirectRouteLeases::create(tun_win::HostRouteRegistry::create(
            tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}));
        DirectUdpFlows slow(env_), other(env_);
        const auto results = rt_.block_on(wait_beside_a_slow_bind(slow, other, *env_.sockets, pub.self, lan.self,
                                                                  abandoned ? 30ms : 5s));
        EXPECT_EQ(results.first, !abandoned);
        if (!abandoned) {
            EXPECT_EQ(results.second, "no direct UDP socket came free within 100 ms");
        }
        EXPECT_TRUE(eventually([&] { return env_.sockets->held() == 0; })) << env_.sockets->held();
        EXPECT_TRUE(eventually([&] { return open_fds() <= base_fds; })) << open_fds() - base_fds;
        runner_->set_script({});
    }
    // Nothing of that is left in the way: a new peer gets a socket at once.
    DirectUdpFlows fresh(env_);
    EXPECT_TRUE(rt_.block_on(fresh.open_direct_udp_flow(TargetAddr::ipv4(kLan), lan.self.port, Bytes{'h'},
                                                        Ipv4Addr{{198, 18, 0, 9}}, 7000, kApp)));
    EXPECT_TRUE(lan.recv());
}

// A route given up to make room in the lease table is asked for again by the next
// datagram over it, on a peer's own socket as on the fallback socket, instead of that
// datagram following the system's own routes.
TEST_F(DirectGameSockets, ARouteGivenUpIsAskedForAgainByTheNextDatagram) {
    if (!tavo_test::run_in_child_netns()) return;
    Peer pub(kPublic);
    const Ipv4Addr fake{{198, 18, 0, 9}};
    const SocketAddr elsewhere{Ipv4Addr{{198, 51, 100, 7}}, 3478};
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback socket" : "peer socket");
        env_.leases = DirectRouteLeases::create(
            tun_win::HostRouteRegistry::create(
                tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}),
            DirectUdpTiming{}, DirectRouteLimits{.leases = 1});
        const auto table = env_.leases;
        const auto env = std::make_shared<const DirectGameEnv>(env_);
        auto [ok_tx, ok_rx] = rt::Channel<SocketAddr>::bounded(16);
        DirectUdpFlows flows(env_);
        std::unique_ptr<GameDirectFallback> slot;
        auto send_once = [&]() -> bool {
            if (fallback)
                return rt_.block_on(
                           open_game_direct_fallback_socket(slot, pub.self, Bytes{'h'}, fake, 7000, kApp, env, ok_tx))
                    .has_value();
            return rt_.block_on(
                       flows.open_direct_udp_flow(TargetAddr::ipv4(kPublic), pub.self.port, Bytes{'h'}, fake, 7000, kApp))
                .has_value();
        };
        const std::size_t adds = route_adds();
        ASSERT_TRUE(send_once());
        ASSERT_TRUE(pub.recv());
        // Another flow's route takes the table's only place: this flow's route is given up.
        ASSERT_TRUE(rt_.block_on(table->ensure_direct_udp_route(elsewhere, kGateway)));
        ASSERT_EQ(route_adds(), adds + 2);
        ASSERT_TRUE(send_once());
        ASSERT_TRUE(pub.recv());
        EXPECT_EQ(route_adds(), adds + 3) << "the datagram went out without its route";
    }
}

// A route refused because every install place is taken comes back marked refused, so the
// flow can throttle its line, both for a new peer and for a peer whose route was given up
// and is asked for again; a failure of the route tool itself on either road is not.
TEST_F(DirectGameSockets, OnlyARouteRefusedForWantOfAnInstallPlaceComesBackRefused) {
    if (!tavo_test::run_in_child_netns()) return;
    Peer pub(kPublic);
    const Ipv4Addr fake{{198, 18, 0, 9}};
    const SocketAddr elsewhere{Ipv4Addr{{198, 51, 100, 7}}, 3478};
    const SocketAddr hung{Ipv4Addr{{198, 51, 100, 8}}, 3478};
    const struct {
        const char* road;
        bool renewal;      // the peer's route was installed, then given up to make room
        bool places_busy;  // else the route tool fails
    } roads[] = {
        {"new peer, every install place taken", false, true},
        {"renewal, every install place taken", true, true},
        {"new peer, the route tool fails", false, false},
        {"renewal, the route tool fails", true, false},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        // One live lease and one install place: the second route gives the first up, and an
        // install that hangs holds every place.
        const auto table = DirectRouteLeases::create(
            tun_win::HostRouteRegistry::create(
                tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}),
            DirectUdpTiming{}, DirectRouteLimits{.leases = 1, .installs = 1});
        env_.leases = table;
        DirectUdpFlows flows(env_);
        auto send = [&] {
            return rt_.block_on(
                flows.open_direct_udp_flow(TargetAddr::ipv4(kPublic), pub.self.port, Bytes{'h'}, fake, 7000, kApp));
        };
        if (r.renewal) {
            ASSERT_TRUE(send());
            ASSERT_TRUE(pub.recv());
            ASSERT_TRUE(rt_.block_on(table->ensure_direct_udp_route(elsewhere, kGateway)));
        }
        // Declared before the gate, so the gate opens before the hung opener is waited for.
        std::future<void> holder;
        std::optional<tavo_test::ToolGate> gate;
        if (r.places_busy) {
            gate.emplace(*runner_, "route.exe add " + hung.ip.to_string() + " ");
            holder = std::async(std::launch::async,
                                [&] { (void)rt_.block_on(table->ensure_direct_udp_route(hung, kGateway)); });
            ASSERT_TRUE(eventually([&] { return table->installs() == 1; }, 5s));
        } else {
            runner_->set_script({{.program = "route.exe", .args_prefix = {"add", kPublic.to_string()}, .exit_code = 1}});
        }
        const auto sent = send();
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().refused, r.places_busy) << sent.error().text;
        if (r.places_busy) {
            EXPECT_EQ(sent.error().text, "direct UDP route for 203.0.113.5/32 refused: 1 route installs already waiting");
            EXPECT_NE(holder.wait_for(0s), std::future_status::ready) << "the install holding the place ended early";
        } else {
            EXPECT_FALSE(sent.error().text.empty());
        }
        EXPECT_FALSE(pub.recv(50ms)) << "sent without its route";
        gate.reset();
        if (holder.valid()) holder.get();
        runner_->set_script({});
    }
}

// Flows ending on other loops while new peers of other flows have sockets closed to make
// room: nothing hangs (a socket's last reference never goes while the budget's lock is
// held), and every place and descriptor comes back.
TEST_F(DirectGameSockets, FlowsEndingOnOtherLoopsWhileTheBudgetIsFullLeaveItWhole) {
    if (!tavo_test::run_in_child_netns()) return;
    constexpr std::size_t kPlaces = 64;
    env_.sockets = DescriptorBudget::create(kPlaces);
    env_.timing.place_wait = 200ms;
    const Ipv4Addr fake{{198, 18, 0, 9}};
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 48; ++i) peers.push_back(std::make_unique<Peer>(kLan));
    const std::size_t base_fds = open_fds();
    const auto until = std::chrono::steady_clock::now() + 3s;
    auto worker = [&](int w) {
        const SocketAddr app{Ipv4Addr{{10, 7, 0, static_cast<std::uint8_t>(10 + w)}}, 50000};
        for (std::size_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
            auto flows = std::make_unique<DirectUdpFlows>(env_);
            for (std::size_t p = 0; p < 16; ++p) {
                const Peer& to = *peers[(static_cast<std::size_t>(w) * 16 + p + round) % peers.size()];
                (void)rt_.block_on(rt::with_deadline(
                    flows->open_direct_udp_flow(TargetAddr::ipv4(kLan), to.self.port, Bytes{'s'}, fake, 7000, app),
                    rt::deadline_after(2s)));
            }
            flows.reset();  // its reply tasks end on their loops, the last to hold their sockets
        }
    };
    std::vector<std::future<void>> workers;
    for (int w = 0; w < 6; ++w) workers.push_back(std::async(std::launch::async, worker, w));
    for (auto& f : workers) {
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "a loop hung on the socket budget";
            std::abort();  // the hung threads cannot be joined
        }
    }
    EXPECT_TRUE(eventually([&] { return env_.sockets->held() == 0; }, 5s)) << env_.sockets->held();
    EXPECT_TRUE(eventually([&] { return open_fds() <= base_fds; }, 5s)) << open_fds() - base_fds;
}

// An idle direct socket, per peer or the fallback one, holds no receive buffer; a reply
// of any size that fits is still received whole.
TEST_F(DirectGameSockets, IdleSocketsHoldNoReceiveBuffer) {
    if (!tavo_test::run_in_child_netns()) return;
    constexpr std::size_t kBuffer = 32u << 20;  // large enough to see in the resident size
    env_.receive_buffer = kBuffer;
    // The sockets wait for their replies here, not for their idle time: a slow machine must
    // not close them before the large reply comes.
    env_.timing.idle = 30s;
    const Ipv4Addr fake{{198, 18, 0, 9}};
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<Peer>(kLan));
    Peer pub(kPublic);
    DirectUdpFlows flows(env_);
    auto env = std::make_shared<const DirectGameEnv>(env_);
    auto [ok_tx, ok_rx] = rt::Channel<SocketAddr>::bounded(64);
    std::unique_ptr<GameDirectFallback> slot;

    const std::size_t before = rss_bytes();
    for (const auto& p : peers)
        ASSERT_TRUE(rt_.block_on(flows.open_direct_udp_flow(TargetAddr::ipv4(kLan), p->self.port, Bytes{'h'}, fake,
                                                            7000, kApp)));
    ASSERT_TRUE(rt_.block_on(
        open_game_direct_fallback_socket(slot, pub.self, Bytes{'f'}, fake, pub.self.port, kApp, env, ok_tx)));
    std::vector<std::uint16_t> ports;
    for (const auto& p : peers) {
        auto got = p->recv();
        ASSERT_TRUE(got);
        ports.push_back(got->second);
    }
    ASSERT_TRUE(pub.recv());
    std::this_thread::sleep_for(100ms);  // every reply task is waiting
    const std::size_t idle = rss_bytes();
    EXPECT_LT(idle - std::min(idle, before), kBuffer / 2) << "five idle sockets hold " << (idle - before) << " bytes";

    const Bytes large(60000, 'L');
    peers[0]->send_to(ports[0], large);
    EXPECT_EQ(next_reply(), (UdpReply{fake, 7000, large}));
}

}  // namespace
}  // namespace client::tun
