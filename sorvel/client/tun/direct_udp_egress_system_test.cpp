// The direct UDP path in child network namespaces: a "physical" namespace beside the
// client's, joined by a veth pair, holds the gateway, UDP peers and a resolver on
// addresses outside the veth subnet; the client's namespace has a default route through
// the gateway and a TUN device holding the half-default routes, as in TUN mode. The
// route tools are fake, so no route to a peer is ever really added: only the physical
// interface on the datagrams (and on the resolver's queries) keeps them off the adapter.

#include "sorvel/client/tun/direct_udp_egress.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "dns/testing/resolver.hpp"
#include "platform/posix/unique_fd.hpp"
#include "rt/runtime.hpp"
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
using platform::posix::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }
constexpr Ipv4Addr kGateway = ip(192, 0, 2, 1);
constexpr Ipv4Addr kClient = ip(192, 0, 2, 2);
constexpr Ipv4Addr kPublicA = ip(203, 0, 113, 10);
constexpr Ipv4Addr kPublicB = ip(203, 0, 113, 20);
constexpr Ipv4Addr kPublicC = ip(203, 0, 113, 30);
constexpr Ipv4Addr kPrivateOffLink = ip(10, 99, 0, 5);
constexpr Ipv4Addr kDns = ip(198, 51, 100, 53);
constexpr Ipv4Addr kApp = ip(10, 7, 0, 2);
constexpr std::uint16_t kAppPort = 50000;
constexpr std::uint16_t kEchoPort = 4000;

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

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A Source-engine server query: a game handshake, so a later target is direct-allowed.
Bytes handshake(std::string_view tag) {
    return bytes("\xFF\xFF\xFF\xFFT" + std::string(tag));
}

// The name asked in a DNS query, dotted.
std::string query_name(const Bytes& query) {
    const Bytes question = dns::testing::question_bytes(query);
    std::string name;
    for (std::size_t i = 0; i < question.size() && question[i] != 0; i += question[i] + 1) {
        if (!name.empty()) name += '.';
        name.append(question.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     question.begin() + static_cast<std::ptrdiff_t>(i) + 1 + question[i]);
    }
    return name;
}

// A UDP socket in the physical namespace with a thread answering each datagram it gets.
class UdpPeer {
public:
    // Called on the peer's thread for each datagram: (socket, payload, sender).
    using Answer = std::function<void(int, const Bytes&, const sockaddr_in&)>;

    UdpPeer(const tavo_test::VethPeer& ns, Ipv4Addr addr, std::uint16_t port, Answer answer)
        : answer_(std::move(answer)) {
        ns.on_peer([&] {
            fd_ = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in sa = sockaddr_of(addr, port);
            must(::bind(fd_->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), "peer socket");
        });
        thread_ = std::thread([this] {
            for (;;) {
                std::uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_->get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0 || stopping_) return;
                ++received_;
                answer_(fd_->get(), Bytes(buf, buf + n), from);
            }
        });
    }
    ~UdpPeer() {
        stopping_ = true;
        ::shutdown(fd_->get(), SHUT_RDWR);
        thread_.join();
    }
    int fd() const { return fd_->get(); }
    int received() const { return received_; }

    static void send(int fd, const Bytes& b, const sockaddr_in& to) {
        (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    static Answer echo() {
        return [](int fd, const Bytes& b, const sockaddr_in& from) { send(fd, b, from); };
    }

private:
    Answer answer_;
    std::unique_ptr<UniqueFd> fd_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> received_{0};
};

// The two namespaces, echo peers on the public and the private off-link addresses, a
// resolver, and the adapter's reader.
class Network {
public:
    Network()
        : net_({kPublicA.to_string(), kPublicB.to_string(), kPublicC.to_string(), kPrivateOffLink.to_string(),
                kDns.to_string()}) {
        dns_ = std::make_unique<UdpPeer>(net_.phys(), kDns, 53, [this](int fd, const Bytes& q, const sockaddr_in& from) {
            ++dns_queries_;
            const std::string name = query_name(q);
            std::vector<dns::testing::Record> records;
            std::uint8_t rcode = 3;
            if (auto it = names_.find(name); it != names_.end()) {
                records.push_back(dns::testing::a_record(it->second));
                rcode = 0;
            }
            UdpPeer::send(fd, dns::testing::make_reply(q, rcode, records), from);
        });
    }

    const tavo_test::VethPeer& phys() const { return net_.phys(); }
    int dns_queries() const { return dns_queries_; }

    int captured() { return net_.captured(); }

private:
    tavo_test::TunBesideGateway net_;
    const std::map<std::string, Ipv4Addr> names_{
        {"echo.test", kPublicA}, {"alias.test", kPublicA}, {"private.test", kPrivateOffLink}};
    std::atomic<int> dns_queries_{0};
    std::unique_ptr<UdpPeer> dns_;
};

// A reply the loop wrote into the adapter.
struct Reply {
    SocketAddr source;
    SocketAddr destination;
    Bytes payload;
};

config::RuleConfig rule(std::vector<std::string> domains, std::vector<std::string> cidrs, std::string kind) {
    config::RuleConfig r;
    r.match_domain_exact = std::move(domains);
    r.match_cidr = std::move(cidrs);
    r.action.kind = std::move(kind);
    if (r.action.kind == "proxy") r.action.upstream = "x";
    return r;
}

// Runs loops against the network: direct by default, "tunnel.test" and 10.88.0.0/16
// through the upstream "x", "block.test" blocked. Lines of both kinds are recorded.
class DirectUdpEgressNetns : public ::testing::Test {
protected:
    DirectUdpEgressNetns() {
        config::RoutingConfig rc;
        rc.default_action.kind = "direct";
        rc.rules.push_back(rule({"tunnel.test"}, {}, "proxy"));
        rc.rules.push_back(rule({}, {"10.88.0.0/16"}, "proxy"));
        rc.rules.push_back(rule({"block.test"}, {}, "block"));
        const std::vector<std::string> ids{"x"};
        rules_ = std::make_shared<::routing::RuleSet>(::routing::RuleSet::compile(rc, ids, {}, std::nullopt).value());
        config::UpstreamConfig u;
        u.id = "x";
        cfg_->upstreams.push_back(u);
        cfg_->default_upstream = "x";
        pools::PoolEnv penv;
        penv.diag = &diag_;
        penv.err = [](std::string_view) {};
        pools_ = pools::UpstreamPools::build(cfg_, std::move(penv));
    }

    DirectUdpEgressEnv env() {
        DirectUdpEgressEnv e;
        e.config = cfg_;
        e.routing = rules_;
        e.pools = pools_;
        e.fake_ips = fake_ips_;
        e.leases = leases_;
        e.gateway = kGateway;
        e.adapter = AdapterSubnet{kApp, 24};
        e.physical = physical_interface_for(kGateway);
        e.dns_servers = {{kDns, 53}};
        if (e.physical) e.dns_socket_hook = physical_dns_socket_hook(*e.physical);
        e.dns_timing = {.per_server = 500ms};
        e.timing = {.idle = 3s};
        e.counters = &counters_;
        e.diag = &diag_;
        e.err = [this](std::string_view line) { record(line); };
        return e;
    }

    static DirectUdpFirstDatagram first(TargetAddr target, SocketAddr orig_dst, Bytes payload) {
        const std::uint16_t port = orig_dst.port;
        return {std::move(payload), std::move(target), port, orig_dst, SocketAddr{kApp, kAppPort}};
    }
    static tun_win::TunUdpDatagram datagram(SocketAddr dst, Bytes payload) {
        tun_win::TunUdpDatagram d;
        d.payload = std::move(payload);
        d.destination = dst;
        d.source = SocketAddr{kApp, kAppPort};
        return d;
    }
    SocketAddr fake(const std::string& name, std::uint16_t port = kEchoPort) {
        return SocketAddr{fake_ips_->allocate(name), port};
    }

    // Starts the loop; its queue and its replies are the fixture's.
    void start(DirectUdpFirstDatagram f, DirectUdpEgressEnv e) {
        auto qrx = connect(e);
        result_ = std::async(std::launch::async, [this, f = std::move(f), e = std::move(e), qrx = std::move(qrx)]() mutable {
            return rt_.block_on(direct_udp_egress_loop(std::move(f), std::nullopt, std::move(qrx), std::move(e)));
        });
    }
    // As start(), with the loop cancelled at `deadline`; the future is true when the loop
    // ended by that cancellation.
    std::future<bool> start_until(DirectUdpFirstDatagram f, DirectUdpEgressEnv e, base::MonoTime deadline) {
        auto qrx = connect(e);
        return std::async(std::launch::async,
                          [this, f = std::move(f), e = std::move(e), qrx = std::move(qrx), deadline]() mutable {
                              return !rt_.block_on(rt::with_deadline(direct_udp_egress_loop(std::move(f), std::nullopt,
                                                                                            std::move(qrx), std::move(e)),
                                                                     deadline))
                                          .has_value();
                          });
    }
    // The loop's queue and replies become the fixture's; returns the loop's end of the queue.
    rt::Receiver<tun_win::TunUdpDatagram> connect(DirectUdpEgressEnv& e) {
        auto [qtx, qrx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        auto [ptx, prx] = rt::Channel<tun_win::TunPacket>::bounded(256);
        queue_ = std::move(qtx);
        replies_ = std::move(prx);
        e.tun_tx = std::move(ptx);
        return std::move(qrx);
    }
    void send(SocketAddr dst, Bytes payload) {
        ASSERT_EQ(queue_.try_send(datagram(dst, std::move(payload))), rt::SendResult::Ok);
    }
    std::optional<Reply> reply(base::Nanos limit = 3s) {
        auto got = rt_.block_on(replies_.recv_until(rt::deadline_after(limit)));
        if (!got) return std::nullopt;
        const auto packet = tun_win::parse_ipv4_packet(got->bytes());
        if (!packet || packet->protocol != tun_win::kProtocolUdp || packet->payload.size() < 8) return std::nullopt;
        const auto& u = packet->payload;
        return Reply{SocketAddr{packet->source, static_cast<std::uint16_t>((u[0] << 8) | u[1])},
                     SocketAddr{packet->destination, static_cast<std::uint16_t>((u[2] << 8) | u[3])},
                     Bytes(u.begin() + 8, u.end())};
    }
    // Ends the flow by closing its queue, and its result.
    std::expected<void, std::string> finish() {
        queue_ = {};
        return wait_result();
    }
    std::expected<void, std::string> wait_result(std::chrono::seconds limit = 10s) {
        if (result_.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the loop did not end");
        return result_.get();
    }

    void record(std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
    }
    bool saw(std::string_view text) {
        std::lock_guard lk(mu_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all_lines() {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& l : lines_) out += l + (l.ends_with('\n') ? "" : "\n");
        return out;
    }
    static std::string add_line(Ipv4Addr a) {
        return "route.exe add " + a.to_string() + " mask 255.255.255.255 192.0.2.1 metric 1";
    }
    static std::string delete_line(Ipv4Addr a) {
        return "route.exe delete " + a.to_string() + " mask 255.255.255.255 192.0.2.1";
    }

    base::FakeEnv env_vars_;
    base::FakeClock diag_clock_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    diag::Diag diag_{env_vars_, diag_clock_, [this](std::string_view line) { record(line); }};
    diag::TransportCounters counters_;
    std::shared_ptr<::routing::RuleSet> rules_;
    std::shared_ptr<config::ResolvedClientConfig> cfg_ = std::make_shared<config::ResolvedClientConfig>();
    std::shared_ptr<pools::UpstreamPools> pools_;
    std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>();
    std::shared_ptr<tavo_test::ScriptedToolRunner> runner_ = std::make_shared<tavo_test::ScriptedToolRunner>();
    std::shared_ptr<tun_win::HostRouteRegistry> registry_ = tun_win::HostRouteRegistry::create(
        tun_win::RouteTools{runner_, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}});
    std::shared_ptr<DirectRouteLeases> leases_ = DirectRouteLeases::create(registry_, {.lease = 200ms});
    rt::Runtime rt_{2};
    rt::Sender<tun_win::TunUdpDatagram> queue_;
    rt::Receiver<tun_win::TunPacket> replies_;
    std::future<std::expected<void, std::string>> result_;
};

TEST_F(DirectUdpEgressNetns, ResolverQueriesLeaveThroughThePhysicalInterface) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    const auto physical = physical_interface_for(kGateway);
    ASSERT_TRUE(physical);
    EXPECT_EQ(physical->name, "tavo-phy0");
    const dns::DnsClientTiming timing{.per_server = 500ms};

    auto bound = rt_.block_on(resolve_direct_udp_target({{kDns, 53}}, TargetAddr::domain("echo.test"), 27015, timing,
                                                        physical_dns_socket_hook(*physical)));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    EXPECT_EQ(*bound, (SocketAddr{kPublicA, 27015}));
    EXPECT_EQ(net.captured(), 0);

    // Without the hook the adapter's routes take the same query.
    auto plain = rt_.block_on(resolve_direct_udp_target({{kDns, 53}}, TargetAddr::domain("echo.test"), 27015, timing));
    EXPECT_FALSE(plain.has_value());
    EXPECT_GT(net.captured(), 0);
    EXPECT_EQ(net.dns_queries(), 1);
}

TEST_F(DirectUdpEgressNetns, RepliesComeBackUnderTheAddressTheApplicationUsed) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    UdpPeer public_echo(net.phys(), kPublicA, kEchoPort, UdpPeer::echo());
    UdpPeer private_echo(net.phys(), kPrivateOffLink, kEchoPort, UdpPeer::echo());
    const SocketAddr echo_fake = fake("echo.test");
    const SocketAddr alias_fake = fake("alias.test");
    const SocketAddr app{kApp, kAppPort};

    // A game handshake first: every later target of the flow may go direct.
    start(first(TargetAddr::domain("echo.test"), echo_fake, handshake("hello")), env());
    auto r = reply();
    ASSERT_TRUE(r) << all_lines();
    EXPECT_EQ(r->source, echo_fake);  // the fake IP, not the peer's address
    EXPECT_EQ(r->destination, app);
    EXPECT_EQ(r->payload, handshake("hello"));
    EXPECT_TRUE(saw("tun-udp: direct UDP egress active: client_local_port=50000, target=")) << all_lines();
    EXPECT_TRUE(saw(":4000, direct_socket_local=0.0.0.0:50000\n")) << all_lines();

    // The same domain again: no second lookup.
    send(echo_fake, bytes("again"));
    r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, echo_fake);
    EXPECT_EQ(net.dns_queries(), 1);

    // A private peer the system would send into the adapter leaves through the veth too.
    send(SocketAddr{kPrivateOffLink, kEchoPort}, bytes("private"));
    r = reply();
    ASSERT_TRUE(r) << all_lines();
    EXPECT_EQ(r->source, (SocketAddr{kPrivateOffLink, kEchoPort}));
    EXPECT_EQ(r->payload, bytes("private"));

    // Another name for the same peer re-maps it: its replies now carry the newer address.
    send(alias_fake, bytes("alias"));
    r = reply();
    ASSERT_TRUE(r) << all_lines();
    EXPECT_EQ(r->source, alias_fake);
    EXPECT_EQ(net.dns_queries(), 2);

    EXPECT_EQ(net.captured(), 0);
    EXPECT_EQ(public_echo.received(), 3);
    EXPECT_EQ(private_echo.received(), 1);

    ASSERT_TRUE(finish().has_value());
    // Counted once the loop is over: a reply is counted after the adapter took it.
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 4u);
    const std::uint64_t sent = handshake("hello").size() + 5 + 7 + 5;
    EXPECT_EQ(counters_.data_bytes_sent.load(), sent);
    EXPECT_EQ(counters_.data_bytes_received.load(), sent);
    // One route per peer address, the private one included; given back after the flow
    // ends and its leases run out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (runner_->lines().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    auto lines = runner_->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], add_line(kPublicA));
    EXPECT_EQ(lines[1], add_line(kPrivateOffLink));
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(lines[2], delete_line(kPrivateOffLink));
    EXPECT_EQ(lines[3], delete_line(kPublicA));
}

TEST_F(DirectUdpEgressNetns, LaterDatagramsAreRoutedOneByOne) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    UdpPeer echo_a(net.phys(), kPublicA, kEchoPort, UdpPeer::echo());
    UdpPeer echo_b(net.phys(), kPublicB, kEchoPort, UdpPeer::echo());
    UdpPeer echo_c(net.phys(), kPublicC, 9999, UdpPeer::echo());
    // The route to B fails once.
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add", kPublicB.to_string()}, .times = 1, .exit_code = 1}});

    // A plain first payload from an application that is no game: later public targets
    // go direct only as game handshakes.
    start(first(TargetAddr::ipv4(kPublicA), SocketAddr{kPublicA, kEchoPort}, bytes("first")), env());
    ASSERT_TRUE(reply()) << all_lines();

    struct Case {
        const char* name;
        SocketAddr dst;
        Bytes payload;
        std::string line;  // empty: dropped without a line
    };
    const Case dropped[] = {
        {"blocked", fake("block.test"), handshake("b"), ""},
        {"tunnel", fake("tunnel.test"), handshake("t"),
         "tun-udp: drop datagram for tunnel.test:4000 because direct UDP flow cannot switch to TAVO upstream x\n"},
        {"private to the tunnel", SocketAddr{ip(10, 88, 0, 7), kEchoPort}, handshake("p"),
         "tun-udp: direct UDP requested for private/local target 10.88.0.7:4000; dropped because direct UDP egress "
         "is not implemented"},
        {"not direct-allowed", SocketAddr{kPublicC, 9999}, bytes("plain"),
         "tun-udp: direct UDP requested for target 203.0.113.30:9999; dropped because direct UDP egress is not "
         "implemented"},
        {"unresolved", fake("missing.test"), handshake("m"),
         "tun-udp: direct UDP target resolution failed for missing.test:4000: "},
        {"unsafe", SocketAddr{ip(169, 254, 1, 1), kEchoPort}, handshake("u"),
         "tun-udp: drop unsafe direct UDP target 169.254.1.1:4000; never tunneling it\n"},
        {"route fails", SocketAddr{kPublicB, kEchoPort}, handshake("r"),
         "tun-udp: direct route setup failed for 203.0.113.20:4000: "},
    };
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.name);
        send(c.dst, c.payload);
        EXPECT_FALSE(reply(300ms));
        if (!c.line.empty()) {
            EXPECT_TRUE(saw(c.line)) << all_lines();
        }
    }
    EXPECT_EQ(echo_b.received(), 0);
    EXPECT_EQ(echo_c.received(), 0);

    // The failed route is tried again by the next datagram.
    send(SocketAddr{kPublicB, kEchoPort}, handshake("again"));
    const auto r = reply();
    ASSERT_TRUE(r) << all_lines();
    EXPECT_EQ(r->source, (SocketAddr{kPublicB, kEchoPort}));
    EXPECT_EQ(runner_->lines(),
              (std::vector<std::string>{add_line(kPublicA), add_line(kPublicB), add_line(kPublicB)}));
    EXPECT_EQ(net.captured(), 0);
    ASSERT_TRUE(finish().has_value());
}

// Past the lease bound the route nobody sends over goes before the route of a flow that
// keeps sending; a flow whose route was given up all the same asks for it again with its
// next datagram.
TEST_F(DirectUdpEgressNetns, RoutesInUseAreTheLastGivenUpAndAreAskedForAgain) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    UdpPeer echo_a(net.phys(), kPublicA, kEchoPort, UdpPeer::echo());
    auto e = env();
    const auto table = DirectRouteLeases::create(registry_, {.lease = 10s}, {.leases = 2});
    e.leases = table;
    auto take_and_leave = [&](Ipv4Addr addr) {
        std::this_thread::sleep_for(5ms);  // later than anything before
        auto lease = rt_.block_on(table->ensure_direct_udp_route(SocketAddr{addr, 27015}, kGateway));
        ASSERT_TRUE(lease && lease->has_value());
    };
    auto wait_line = [&](const std::string& line) {
        const auto until = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            const auto l = runner_->lines();
            if (std::find(l.begin(), l.end(), line) != l.end()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    };
    const Ipv4Addr other = ip(203, 0, 113, 40);

    start(first(TargetAddr::ipv4(kPublicA), SocketAddr{kPublicA, kEchoPort}, handshake("a1")), e);
    ASSERT_TRUE(reply()) << all_lines();
    take_and_leave(kPublicB);  // another flow's, which ended
    std::this_thread::sleep_for(5ms);
    send(SocketAddr{kPublicA, kEchoPort}, handshake("a2"));
    ASSERT_TRUE(reply()) << all_lines();
    take_and_leave(kPublicC);
    ASSERT_TRUE(wait_line(delete_line(kPublicB))) << "the unused route stayed";
    auto lines = runner_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), delete_line(kPublicA)), 0) << "the busy flow's route went";

    // Quiet since, the flow's route is now the least recently used one, and goes.
    take_and_leave(other);
    ASSERT_TRUE(wait_line(delete_line(kPublicA)));
    send(SocketAddr{kPublicA, kEchoPort}, handshake("a3"));
    ASSERT_TRUE(reply()) << all_lines();
    lines = runner_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), add_line(kPublicA)), 2) << "sent without its route";
    EXPECT_EQ(echo_a.received(), 3);
    EXPECT_EQ(net.captured(), 0);
    ASSERT_TRUE(finish().has_value());
}

// While every install place is taken, a route to a new peer is refused at once for each
// datagram: the flow writes that refusal once per throttle window however many peers it
// reaches, while a failure of the route tool itself is written every time.
TEST_F(DirectUdpEgressNetns, RefusedRoutesAreThrottledToolFailuresAreNot) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    UdpPeer echo_a(net.phys(), kPublicA, kEchoPort, UdpPeer::echo());
    auto e = env();
    const auto table = DirectRouteLeases::create(registry_, {.lease = 10s}, {.installs = 1});
    e.leases = table;
    start(first(TargetAddr::ipv4(kPublicA), SocketAddr{kPublicA, kEchoPort}, handshake("a")), e);
    ASSERT_TRUE(reply()) << all_lines();

    // Another flow's install hangs in the route tool and holds the only place. The opener
    // is declared before the gate, so the gate opens before the opener is waited for.
    const Ipv4Addr hung = ip(203, 0, 113, 50);
    std::future<void> holder;
    tavo_test::ToolGate gate(*runner_, add_line(hung));
    holder = std::async(std::launch::async,
                        [&] { (void)rt_.block_on(table->ensure_direct_udp_route(SocketAddr{hung, 27015}, kGateway)); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (table->installs() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(table->installs(), 1u);

    auto count = [&](std::string_view text) {
        std::lock_guard lk(mu_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // Datagrams to `n` new peers, then one to A: its echo shows the flow has handled them.
    auto to_new_peers = [&](std::uint8_t first_last, int n) {
        for (int i = 0; i < n; ++i)
            send(SocketAddr{ip(203, 0, 113, static_cast<std::uint8_t>(first_last + i)), kEchoPort}, handshake("new"));
        send(SocketAddr{kPublicA, kEchoPort}, handshake("sync"));
        ASSERT_TRUE(reply()) << all_lines();
    };
    constexpr std::string_view kRefused = "refused: 1 route installs already waiting";
    to_new_peers(100, 20);
    EXPECT_EQ(count(kRefused), 1) << all_lines();
    EXPECT_TRUE(saw("tun-udp: direct route setup failed for 203.0.113.100:4000: direct UDP route for "
                    "203.0.113.100/32 refused: 1 route installs already waiting\n"))
        << all_lines();
    diag_clock_.advance(diag::THROTTLE_WINDOW);
    to_new_peers(130, 5);
    EXPECT_EQ(count(kRefused), 2) << all_lines();

    // The place is free again; the route tool fails for B twice in a row.
    gate.open();
    holder.get();
    runner_->set_script(
        {{.program = "route.exe", .args_prefix = {"add", kPublicB.to_string()}, .times = 2, .exit_code = 1}});
    send(SocketAddr{kPublicB, kEchoPort}, handshake("b1"));
    send(SocketAddr{kPublicB, kEchoPort}, handshake("b2"));
    send(SocketAddr{kPublicA, kEchoPort}, handshake("sync"));
    ASSERT_TRUE(reply()) << all_lines();
    EXPECT_EQ(count("tun-udp: direct route setup failed for 203.0.113.20:4000: "), 2) << all_lines();
    EXPECT_EQ(count(kRefused), 2) << all_lines();
    ASSERT_TRUE(finish().has_value());
}

// A flow cancelled (its deadline) while a new peer's route is being installed ends once
// the route tool has finished; when the tool failed, the flow writes no failure line for
// what was a cancel.
TEST_F(DirectUdpEgressNetns, FlowCancelledDuringAFailingInstallWritesNoFailureLine) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    UdpPeer echo_a(net.phys(), kPublicA, kEchoPort, UdpPeer::echo());
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add", kPublicB.to_string()}, .exit_code = 1}});
    tavo_test::ToolGate gate(*runner_, add_line(kPublicB));
    const base::MonoTime deadline = rt::deadline_after(2s);
    auto cancelled = start_until(first(TargetAddr::ipv4(kPublicA), SocketAddr{kPublicA, kEchoPort}, handshake("a")),
                                 env(), deadline);
    ASSERT_TRUE(reply()) << all_lines();
    send(SocketAddr{kPublicB, kEchoPort}, handshake("b"));
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto installing = [&] {
        const auto l = runner_->lines();
        return std::find(l.begin(), l.end(), add_line(kPublicB)) != l.end();
    };
    while (!installing() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(installing()) << all_lines();
    std::this_thread::sleep_until(deadline + 200ms);
    EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout) << "the flow ended while the route tool ran";
    gate.open();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
    EXPECT_FALSE(saw("tun-udp: direct route setup failed")) << all_lines();
}

TEST_F(DirectUdpEgressNetns, FirstTargetEndsTheFlowWhenUnsafeOrNotResolvable) {
    // No peer is reached here: the suite's own namespace will do.
    auto e = env();
    auto unsafe = rt_.block_on(direct_udp_egress_loop(
        first(TargetAddr::ipv4(ip(127, 0, 0, 1)), SocketAddr{ip(127, 0, 0, 1), 27015}, bytes("x")), std::nullopt,
        rt::Channel<tun_win::TunUdpDatagram>::bounded(1).second, e));
    EXPECT_TRUE(unsafe.has_value());
    EXPECT_TRUE(saw("tun-udp: drop unsafe direct UDP target 127.0.0.1:27015; never tunneling it\n")) << all_lines();

    e.dns_servers = {};
    auto unresolved = rt_.block_on(direct_udp_egress_loop(
        first(TargetAddr::ipv6(base::parse_ip("2001:db8::1").value().v6()), SocketAddr{kPublicA, 27015}, bytes("x")),
        std::nullopt, rt::Channel<tun_win::TunUdpDatagram>::bounded(1).second, e));
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error(), "direct UDP egress supports IPv4 targets only");
    EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DirectUdpEgressNetns, OnlyTheApplicationAndKnownPeersKeepTheFlow) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    constexpr auto kIdle = 600ms;
    // A peer that answers each datagram with five replies, 300 ms apart.
    UdpPeer ticker(net.phys(), kPublicA, kEchoPort, [](int fd, const Bytes& b, const sockaddr_in& from) {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(300ms);
            UdpPeer::send(fd, b, from);
        }
    });
    auto e = env();
    e.timing.idle = kIdle;
    auto started = std::chrono::steady_clock::now();
    const base::MonoTime stamped_from = base::system_clock().now();
    auto ticking = first(TargetAddr::ipv4(kPublicA), SocketAddr{kPublicA, kEchoPort}, bytes("tick"));
    ticking.activity = std::make_shared<std::atomic<base::Nanos::rep>>(0);
    const auto ticked = ticking.activity;
    start(std::move(ticking), e);
    ASSERT_TRUE(wait_result().has_value());
    // Alive through the last reply (1.5 s), longer than the idle time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms + kIdle - 100ms);
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 5u);
    // The replies moved the flow's activity stamp on, by which its socket's place is given
    // up last.
    EXPECT_GE(base::MonoTime(base::Nanos(ticked->load())), stamped_from + 1400ms);

    // A silent peer, while another one keeps sending to the flow's socket: the flow ends
    // one idle time after the application's datagram.
    UdpPeer silent(net.phys(), kPublicB, kEchoPort, [](int, const Bytes&, const sockaddr_in&) {});
    UdpPeer stranger(net.phys(), kPublicC, kEchoPort, [](int, const Bytes&, const sockaddr_in&) {});
    std::atomic<bool> done{false};
    std::thread spam([&] {
        const sockaddr_in flow_socket = sockaddr_of(kClient, kAppPort);
        // Bounded, so a flow that it wrongly keeps alive still ends and the test fails.
        const auto stop = std::chrono::steady_clock::now() + 3s;
        while (!done && std::chrono::steady_clock::now() < stop) {
            UdpPeer::send(stranger.fd(), bytes("noise"), flow_socket);
            std::this_thread::sleep_for(50ms);
        }
    });
    started = std::chrono::steady_clock::now();
    auto asking = first(TargetAddr::ipv4(kPublicB), SocketAddr{kPublicB, kEchoPort}, bytes("hello?"));
    asking.activity = std::make_shared<std::atomic<base::Nanos::rep>>(0);
    const auto asked = asking.activity;
    start(std::move(asking), e);
    const auto ended = wait_result();
    const auto lasted = std::chrono::steady_clock::now() - started;
    done = true;
    spam.join();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_GE(lasted, kIdle - 50ms);
    EXPECT_LT(lasted, kIdle + 500ms);
    EXPECT_EQ(silent.received(), 1);
    EXPECT_TRUE(saw("tun-udp: drop direct UDP reply from unexpected peer 203.0.113.30:4000; known_peers=1"))
        << all_lines();
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 5u);
    EXPECT_EQ(asked->load(), 0) << "a stranger's datagrams are no activity of the flow";
}

TEST_F(DirectUdpEgressNetns, PastThePeerCapacityTheLeastRecentlyUsedPeerGoes) {
    if (!tavo_test::run_in_child_netns()) return;
    Network net;
    // A answers late: by then B and C have pushed it out of a flow that keeps two peers.
    UdpPeer late(net.phys(), kPublicA, kEchoPort, [](int fd, const Bytes& b, const sockaddr_in& from) {
        std::this_thread::sleep_for(500ms);
        UdpPeer::send(fd, b, from);
    });
    UdpPeer echo_b(net.phys(), kPublicB, kEchoPort, UdpPeer::echo());
    UdpPeer echo_c(net.phys(), kPublicC, kEchoPort, UdpPeer::echo());
    auto e = env();
    e.peer_capacity = 2;
    start(first(TargetAddr::ipv4(kPublicA), SocketAddr{kPublicA, kEchoPort}, handshake("a")), e);
    send(SocketAddr{kPublicB, kEchoPort}, handshake("b"));
    send(SocketAddr{kPublicC, kEchoPort}, handshake("c"));
    auto r1 = reply();
    auto r2 = reply();
    ASSERT_TRUE(r1 && r2) << all_lines();
    EXPECT_FALSE(reply(800ms)) << "a forgotten peer's reply reaches the adapter";
    EXPECT_EQ(late.received(), 1);
    EXPECT_TRUE(saw("tun-udp: drop direct UDP reply from unexpected peer 203.0.113.10:4000; known_peers=2"))
        << all_lines();
    // A's lease went with it: its route is deleted while the flow still runs.
    const auto until = std::chrono::steady_clock::now() + 3s;
    auto has_delete = [&] {
        const auto lines = runner_->lines();
        return std::find(lines.begin(), lines.end(), delete_line(kPublicA)) != lines.end();
    };
    while (!has_delete() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_delete());
    const auto lines = runner_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), delete_line(kPublicB)), 0);
    ASSERT_TRUE(finish().has_value());
}

}  // namespace
}  // namespace client::tun
