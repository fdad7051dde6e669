// The native relay loop against the reference upstream's side channel (written apart
// from the client's code), with an in-memory adapter transmit channel and UDP echo
// peers. Fake IPs stand for names the reference upstream resolves to a loopback echo;
// LAN peers live on an address added to loopback in a child namespace of their own.

#include "sorvel/client/tun/testing/udp_reply.hpp"
#include "sorvel/client/tun/native_relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "base/env.hpp"
#include "sorvel/client/tun/game_p2p.hpp"
#include "sorvel/client/tun/native_packet.hpp"
#include "tests/support/child_netns.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/ref_upstream/server.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using base::TargetAddr;
using Bytes = std::vector<std::uint8_t>;

constexpr ref_upstream::Uuid kUser{0x6b, 0x1c, 0x2f, 0x40, 0x11, 0x22, 0x43, 0x88,
                                   0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67};
const Ipv4Addr kLoopback{{127, 0, 0, 1}};
const Ipv4Addr kLan{{10, 9, 0, 1}};
const SocketAddr kApp{Ipv4Addr{{10, 7, 0, 2}}, 50001};

// Which senders an Echo answers: all, only the first source port it heard from (a relay
// that reached it first), only the others, or none.
enum class Answer { All, FirstSource, OtherSources, None };

// A UDP peer on `addr` that answers datagrams with the same bytes.
class Echo {
public:
    explicit Echo(Ipv4Addr addr = kLoopback, Answer answer = Answer::All, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        std::memcpy(&sa.sin_addr, addr.octets.data(), 4);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        worker_ = std::thread([this, answer] {
            std::uint8_t buf[65536];
            std::uint16_t first_source = 0;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n < 0) continue;
                ++received_;
                const std::uint16_t source = ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
                last_source_ = source;
                if (first_source == 0) first_source = source;
                const bool first = source == first_source;
                if (answer == Answer::None || (answer == Answer::FirstSource && !first) ||
                    (answer == Answer::OtherSources && first))
                    continue;
                ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~Echo() {
        stop_ = true;
        worker_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int received() const { return received_; }
    // Sends unasked to the loopback port the last datagram came from.
    void send_to_last(const Bytes& payload) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(last_source_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::atomic<std::uint16_t> last_source_{0};
    std::thread worker_;
};

config::RuleConfig rule(std::vector<std::string> exact, std::vector<std::string> cidr, std::string kind,
                        std::string upstream = {}) {
    config::RuleConfig r;
    r.match_domain_exact = std::move(exact);
    r.match_cidr = std::move(cidr);
    r.action.kind = std::move(kind);
    if (!upstream.empty()) r.action.upstream = std::move(upstream);
    return r;
}

using testing::ReplyPacket;
using testing::as_udp;

bool is_frag_needed(const tun_win::TunPacket& packet) {
    const auto b = packet.bytes();
    return b.size() == 56 && b[9] == 1 && b[20] == 3 && b[21] == 4;
}

// One flow over the reference upstream: upstream "x" is the flow's, "y" another one;
// other.test is routed to "y", the 10/8 network direct, everything else to "x".
class NativeRelayLoop : public ::testing::Test {
protected:
    NativeRelayLoop() {
        config::RoutingConfig rc;
        rc.default_action.kind = "proxy";
        rc.default_action.upstream = "x";
        rc.rules.push_back(rule({"other.test"}, {}, "proxy", "y"));
        rc.rules.push_back(rule({}, {"10.0.0.0/8"}, "direct"));
        const std::vector<std::string> ids{"x", "y"};
        rules_ = std::make_shared<::routing::RuleSet>(::routing::RuleSet::compile(rc, ids, {}, std::nullopt).value());
        for (const char* id : {"x", "y"}) {
            config::UpstreamConfig u;
            u.id = id;
            cfg_->upstreams.push_back(u);
        }
        cfg_->default_upstream = "x";
        pools::PoolEnv penv;
        penv.diag = &diag_;
        penv.err = [](std::string_view) {};
        pools_ = pools::UpstreamPools::build(cfg_, std::move(penv));
        echo_fake_ = fake_ips_->allocate("echo.test");
        other_fake_ = fake_ips_->allocate("other.test");
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        queue_tx_ = std::move(tx);
        queue_rx_ = std::move(rx);
        auto [ttx, trx] = rt::Channel<tun_win::TunPacket>::bounded(1024);
        tun_tx_ = std::move(ttx);
        tun_rx_ = std::move(trx);
        timing_.keepalive = 100ms;
        timing_.summary = 100ms;
        timing_.idle = 600ms;
        timing_.game_idle = 1200ms;
        timing_.dead_path = 200ms;
    }

    void start_server(ref_upstream::Faults faults = {}, bool allow_non_loopback = false) {
        ref_upstream::Options o;
        o.users = {kUser};
        o.faults = faults;
        o.allow_non_loopback = allow_non_loopback;
        o.resolver = [](std::string_view name) {
            return name == "echo.test" ? std::vector<base::IpAddr>{kLoopback} : std::vector<base::IpAddr>{};
        };
        auto s = ref_upstream::Server::start(std::move(o));
        ASSERT_TRUE(s) << s.error();
        server_ = std::move(*s);
    }

    tun_win::TunUdpDatagram datagram(SocketAddr dst, Bytes payload) const {
        return tun_win::TunUdpDatagram{std::move(payload), dst, kApp, {}};
    }

    // Starts the loop with a first datagram to `target`:`port` (sent to `orig_dst`).
    void start_loop(TargetAddr target, std::uint16_t port, SocketAddr orig_dst, Bytes payload,
                    bool game_source = false) {
        NativeRelayParams p = params(std::move(target), port, orig_dst, std::move(payload), game_source);
        p.flow.queue = std::move(queue_rx_);
        NativeRelayEnv env = loop_env();
        started_ = std::chrono::steady_clock::now();
        // On a strand, as rt::spawn starts it; `off_strand_` starts it on the bare
        // two-thread executor, bound to `cancel_` there.
        if (off_strand_) {
            // The exception is looked at where it ends: passed to this thread, its last
            // owner may free it on a runtime thread through reference counts TSan cannot see.
            auto done = std::make_shared<std::promise<std::expected<void, base::BoxError>>>();
            result_ = done->get_future();
            auto token = asio::bind_cancellation_slot(
                cancel_.slot(), [this, done](std::exception_ptr e, std::expected<void, base::BoxError> r) {
                    ended_by_abort_ = rt::is_aborted(e);
                    done->set_value(std::move(r));
                });
            asio::co_spawn(runtime_.executor(), native_udp_relay_loop(std::move(p), std::move(env)),
                           std::move(token));
        } else {
            result_ = asio::co_spawn(runtime_.make_strand(), native_udp_relay_loop(std::move(p), std::move(env)),
                                     asio::use_future);
        }
    }

    // A flow's parameters, but for its queue.
    NativeRelayParams params(TargetAddr target, std::uint16_t port, SocketAddr orig_dst, Bytes payload,
                             bool game_source = false) {
        NativeRelayParams p;
        p.first = datagram(orig_dst, payload);
        p.upstream_addr = server_->local_addr();
        p.cipher = std::make_unique<NativeUdpCipher>(derive_native_udp_key(crypto::Uuid{kUser}));
        p.upstream_id = "x";
        p.target = std::move(target);
        p.port = port;
        p.orig_dst = orig_dst;
        p.app_addr = kApp;
        p.flow.config = cfg_;
        p.flow.pools = pools_;
        p.flow.routing = rules_;
        p.flow.fake_ips = fake_ips_;
        p.flow.game_source = game_source;
        p.take_place = take_place_;
        return p;
    }

    NativeRelayEnv loop_env() {
        NativeRelayEnv env;
        env.direct.tun_tx = tun_tx_;
        env.direct.counters = &counters_;
        env.direct.diag = &diag_;
        env.direct.err = [this](std::string_view line) { record(line); };
        env.direct.leases = leases_ ? leases_ : tun_win_leases();
        env.direct.gateway = gateway_;
        env.timing = timing_;
        env.reply_source_capacity = reply_source_capacity_;
        if (hooks_) env.p2p = hooks_;
        return env;
    }

    std::shared_ptr<DirectRouteLeases> tun_win_leases() {
        // Only LAN peers go direct here: they need no route, so the registry runs no tool.
        return DirectRouteLeases::create(tun_win::HostRouteRegistry::create({}));
    }

    // The loop's end: success or the error text; fails the test if it does not end in time.
    std::optional<std::string> finish(std::chrono::milliseconds within = 5s) {
        if (result_.wait_for(within) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not end";
            queue_tx_ = {};
            result_.wait();
        }
        ended_ = std::chrono::steady_clock::now();
        auto r = result_.get();
        if (r) return std::nullopt;
        return r.error().display();
    }

    std::optional<tun_win::TunPacket> next_packet(std::chrono::milliseconds within = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = tun_rx_.try_recv()) return std::move(*p);
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    void record(std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
    }
    std::size_t lines_with(std::string_view part) {
        std::lock_guard lk(mu_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }
    std::size_t events_with(std::string_view part) const {
        const auto ev = server_->native_udp_events();
        return static_cast<std::size_t>(
            std::count_if(ev.begin(), ev.end(), [&](const std::string& e) { return e.find(part) != e.npos; }));
    }
    bool wait_event(std::string_view part, std::size_t count = 1, std::chrono::milliseconds within = 3s) const {
        return server_->wait_native_udp(
            [&](const std::vector<std::string>& ev) {
                return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const std::string& e) {
                           return e.find(part) != e.npos;
                       })) >= count;
            },
            within);
    }

    rt::Runtime runtime_{2};
    base::FakeEnv env_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    base::FakeClock diag_clock_;  // moves only when a test moves it past a throttle window
    diag::Diag diag_{env_, diag_clock_, [this](std::string_view line) { record(line); }};
    diag::TransportCounters counters_;
    std::shared_ptr<::routing::RuleSet> rules_;
    std::shared_ptr<config::ResolvedClientConfig> cfg_ = std::make_shared<config::ResolvedClientConfig>();
    std::shared_ptr<pools::UpstreamPools> pools_;
    std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>();
    Ipv4Addr echo_fake_, other_fake_;
    rt::Sender<tun_win::TunUdpDatagram> queue_tx_;
    rt::Receiver<tun_win::TunUdpDatagram> queue_rx_;
    tun_win::PacketSender tun_tx_;
    rt::Receiver<tun_win::TunPacket> tun_rx_;
    NativeRelayTiming timing_;
    P2pHooksFactory hooks_;
    std::function<rt::Task<std::optional<DescriptorBudget::Place>>()> take_place_;  // the flow task's
    bool off_strand_ = false;
    std::size_t reply_source_capacity_ = kNativeReplySourceCapacity;
    asio::cancellation_signal cancel_;  // emitted only on the runtime's threads
    bool ended_by_abort_ = false;       // written before `result_` is ready
    std::shared_ptr<DirectRouteLeases> leases_;
    std::optional<Ipv4Addr> gateway_;
    std::unique_ptr<ref_upstream::Server> server_;
    std::future<std::expected<void, base::BoxError>> result_;
    std::chrono::steady_clock::time_point started_, ended_;
};

TEST_F(NativeRelayLoop, RepliesComeBackFromWhereTheApplicationSent) {
    start_server();
    Echo echo;
    const SocketAddr first_dst{kLoopback, echo.port()};
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), first_dst, Bytes{'o', 'n', 'e'});
    auto reply = next_packet();
    ASSERT_TRUE(reply);
    auto udp = as_udp(*reply);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->src, kLoopback);
    EXPECT_EQ(udp->src_port, echo.port());
    EXPECT_EQ(udp->dst, kApp.ip.v4());
    EXPECT_EQ(udp->dst_port, kApp.port);
    EXPECT_EQ(udp->payload, (Bytes{'o', 'n', 'e'}));

    // A later datagram to a fake IP: the relay resolves the name, and the reply (from
    // another echo's real address) reaches the application from the fake IP it wrote to.
    Echo named;
    const SocketAddr fake_dst{echo_fake_, named.port()};
    ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes{'t', 'w', 'o'})), rt::SendResult::Ok);
    reply = next_packet();
    ASSERT_TRUE(reply);
    udp = as_udp(*reply);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->src, echo_fake_);
    EXPECT_EQ(udp->src_port, named.port());
    EXPECT_EQ(udp->payload, (Bytes{'t', 'w', 'o'}));
    EXPECT_TRUE(wait_event(fmt::format("relayed 3 bytes to echo.test:{}", named.port())));

    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 2u);
    EXPECT_EQ(counters_.data_bytes_sent.load(), 6u);
    EXPECT_EQ(counters_.data_bytes_received.load(), 6u);
    EXPECT_EQ(lines_with("tun-udp: native UDP side-channel active: assoc_id="), 1u);
}

// Started on an executor that is no strand, the loop's wait over its sources would run
// and cancel its parts on both runtime threads at once (TSan sees it): the loop moves
// itself onto a strand, and its caller's cancellation still ends it there.
TEST_F(NativeRelayLoop, StartedOffAStrandItCarriesABusyFlowAndEndsWhenCancelled) {
    start_server();
    timing_.keepalive = 20ms;
    timing_.summary = 20ms;
    timing_.idle = 60s;
    off_strand_ = true;
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'0'});
    const SocketAddr fake_dst{echo_fake_, echo.port()};
    for (int i = 1; i <= 40; ++i) {
        ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes{static_cast<std::uint8_t>(i)})), rt::SendResult::Ok);
        if (i % 4 == 0) std::this_thread::sleep_for(5ms);
    }
    int replies = 0;
    while (replies < 41 && next_packet()) ++replies;
    EXPECT_EQ(replies, 41);

    asio::post(runtime_.executor(), [this] { cancel_.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(result_.wait_for(5s), std::future_status::ready) << "the cancellation did not reach the loop";
    result_.get();
    EXPECT_TRUE(ended_by_abort_) << "ended by the abort, not as if its flow had";
}

// Which fake IP a reply comes from is remembered per port, for a bounded number of ports:
// past the bound the least recently used is forgotten, and its late reply comes from the
// flow's own destination address instead.
TEST_F(NativeRelayLoop, ReplySourcesAreBoundedAndAForgottenOneFallsBackToTheFlowsDestination) {
    start_server();
    reply_source_capacity_ = 2;
    timing_.keepalive = 10s;  // no keepalive answers among the replies
    timing_.idle = 10s;
    Echo first, b, c, d;
    start_loop(TargetAddr::ipv4(kLoopback), first.port(), SocketAddr{kLoopback, first.port()}, Bytes{'0'});
    ASSERT_TRUE(next_packet());
    const auto reply_from = [&](Echo& peer, Bytes payload) -> std::optional<std::pair<Ipv4Addr, std::uint16_t>> {
        auto p = next_packet();
        if (!p) return std::nullopt;
        auto udp = as_udp(*p);
        if (!udp || udp->payload != payload) return std::nullopt;
        EXPECT_EQ(udp->src_port, peer.port());
        return std::pair{udp->src, udp->src_port};
    };
    for (Echo* peer : {&b, &c, &d}) {
        const Bytes payload{static_cast<std::uint8_t>(peer->port() & 0xff)};
        ASSERT_EQ(queue_tx_.try_send(datagram(SocketAddr{echo_fake_, peer->port()}, payload)), rt::SendResult::Ok);
        const auto from = reply_from(*peer, payload);
        ASSERT_TRUE(from);
        EXPECT_EQ(from->first, echo_fake_);
    }
    // b was used least recently and went when d came; c and d are still known.
    d.send_to_last(Bytes{'d'});
    EXPECT_EQ(reply_from(d, Bytes{'d'}).value().first, echo_fake_);
    b.send_to_last(Bytes{'b'});
    EXPECT_EQ(reply_from(b, Bytes{'b'}).value().first, kLoopback);
    c.send_to_last(Bytes{'c'});
    EXPECT_EQ(reply_from(c, Bytes{'c'}).value().first, echo_fake_);
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(NativeRelayLoop, KeepalivesFlowWhileSilentAndTheIdleTimeEndsIt) {
    const struct {
        const char* name;
        bool game_source;
        std::chrono::milliseconds idle;
    } cases[] = {{"ordinary flow", false, 600ms}, {"game source", true, 1200ms}};
    ref_upstream::Faults silent;
    silent.native_silent = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_server(silent);
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        queue_tx_ = std::move(tx);
        queue_rx_ = std::move(rx);
        Echo echo;
        start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'x'},
                   c.game_source);
        EXPECT_EQ(finish(), std::nullopt);
        const auto lived = ended_ - started_;
        EXPECT_GE(lived, c.idle);
        EXPECT_LT(lived, c.idle + 1500ms);
        // One every 100 ms after the first 100 ms of silence; generous for a loaded machine.
        EXPECT_GE(events_with("keepalive"), static_cast<std::size_t>(c.idle / 100ms / 3));
        EXPECT_FALSE(tun_rx_.try_recv());
    }
}

// A flow with no datagram queued and none arriving holds no receive buffer of its own:
// dozens of idle flows take less heap than a receive buffer each (all else a flow holds
// comes to half of one). Heap in use is read from the C library's allocator, which a
// sanitizer replaces.
TEST_F(NativeRelayLoop, IdleFlowsHoldNoReceiveBuffer) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "reads the heap in use from glibc's allocator";
#else
    // The upstream is a socket that never answers, outside this process's heap: the
    // reference upstream's own state per association would be counted too.
    start_server();
    Echo sink(kLoopback, Answer::None);
    const SocketAddr silent{kLoopback, sink.port()};
    timing_.keepalive = 30s;
    timing_.idle = 30s;
    Echo echo;
    constexpr std::size_t kFlows = 48;
    std::vector<rt::Sender<tun_win::TunUdpDatagram>> queues;
    std::vector<std::future<std::expected<void, base::BoxError>>> ends;
    const std::size_t before = ::mallinfo2().uordblks;
    for (std::size_t i = 0; i < kFlows; ++i) {
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        NativeRelayParams p = params(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()},
                                     Bytes{'x'});
        p.flow.queue = std::move(rx);
        p.upstream_addr = silent;
        queues.push_back(std::move(tx));
        ends.push_back(asio::co_spawn(runtime_.make_strand(), native_udp_relay_loop(std::move(p), loop_env()),
                                      asio::use_future));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (lines_with("side-channel active") < kFlows && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lines_with("side-channel active"), kFlows);
    std::this_thread::sleep_for(200ms);  // every flow is waiting
    const std::size_t idle = ::mallinfo2().uordblks;
    const std::size_t per_flow = (idle - std::min(idle, before)) / kFlows;
    EXPECT_LT(per_flow, kUdpReplyBufferSize) << "an idle flow holds " << per_flow << " bytes of heap";

    queues.clear();
    for (auto& end : ends) {
        ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(end.get());
    }
#endif
}

TEST_F(NativeRelayLoop, RepliesThatDoNotOpenOrBelongElsewhereAreNeitherWrittenNorKeepTheFlowAlive) {
    ref_upstream::Faults foreign, garbage;
    foreign.native_foreign_assoc = true;
    garbage.native_garbage_replies = true;
    for (const auto& [name, faults] : {std::pair{"foreign assoc_id", foreign}, std::pair{"garbage", garbage}}) {
        SCOPED_TRACE(name);
        start_server(faults);
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        queue_tx_ = std::move(tx);
        queue_rx_ = std::move(rx);
        timing_.keepalive = 10s;  // no keepalives: only the echo's replies come back
        Echo echo;
        start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'x'});
        EXPECT_TRUE(wait_event("reply of 1 bytes"));
        EXPECT_EQ(finish(), std::nullopt);
        EXPECT_LT(ended_ - started_, timing_.idle + 1500ms);
        EXPECT_FALSE(tun_rx_.try_recv());
        EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 0u);
    }
}

TEST_F(NativeRelayLoop, GameSourceBacklogKeepsOnlyTheNewestAndDuplicatesSmallDatagrams) {
    cfg_->native_udp_duplicate_realtime = true;
    start_server();
    Echo echo;
    const SocketAddr fake_dst{echo_fake_, echo.port()};
    // 40 datagrams wait before the loop takes the first of them.
    for (std::uint8_t i = 0; i < 40; ++i)
        ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes{'q', i})), rt::SendResult::Ok);
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'f'}, true);
    ASSERT_TRUE(wait_event("relayed 2 bytes"));
    std::vector<Bytes> payloads;
    for (int i = 0; i < 2; ++i) {
        auto p = next_packet();
        ASSERT_TRUE(p);
        payloads.push_back(as_udp(*p)->payload);
    }
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), Bytes{'q', 39}), payloads.end());
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), Bytes{'f'}), payloads.end());
    EXPECT_FALSE(next_packet(200ms)) << "only the newest of the 40 was sent";
    EXPECT_EQ(events_with("relayed 2 bytes"), 1u);
    // Each of the two went out twice; the relay dropped both copies.
    EXPECT_EQ(events_with("duplicate counter"), 2u);
    EXPECT_EQ(lines_with("dropped 39 stale datagram(s)"), 1u);
    EXPECT_EQ(lines_with("same-path duplication active"), 1u);
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(NativeRelayLoop, OversizedFirstDatagramEndsTheFlowWithOneSignal) {
    cfg_->native_udp_max_payload = 1200;
    cfg_->native_udp_oversized_policy = config::NativeUdpOversizedPolicy::Drop;
    start_server();
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes(1201, 7));
    EXPECT_EQ(finish(), std::nullopt);
    auto signal = next_packet();
    ASSERT_TRUE(signal);
    ASSERT_TRUE(is_frag_needed(*signal));
    EXPECT_EQ((signal->bytes()[26] << 8) | signal->bytes()[27], 1228);
    EXPECT_FALSE(tun_rx_.try_recv());
    EXPECT_TRUE(server_->native_udp_events().empty()) << "nothing was sent";
}

TEST_F(NativeRelayLoop, OversizedLaterDatagramsAreDroppedAndTheFlowGoesOn) {
    cfg_->native_udp_max_payload = 1200;
    cfg_->native_udp_oversized_policy = config::NativeUdpOversizedPolicy::Drop;
    start_server();
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'a'});
    ASSERT_TRUE(next_packet());
    const SocketAddr fake_dst{echo_fake_, echo.port()};
    ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes(1300, 1))), rt::SendResult::Ok);
    ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes(1400, 2))), rt::SendResult::Ok);
    ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes(1200, 3))), rt::SendResult::Ok);
    auto signal = next_packet();
    ASSERT_TRUE(signal);
    EXPECT_TRUE(is_frag_needed(*signal));
    auto reply = next_packet();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(as_udp(*reply));
    EXPECT_EQ(as_udp(*reply)->payload, Bytes(1200, 3)) << "one signal for both; the limit itself passes";
    EXPECT_EQ(lines_with("tun-udp: native UDP oversized payload for echo.test:"), 2u);
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(NativeRelayLoop, ADatagramRoutedToAnotherUpstreamIsDropped) {
    start_server();
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'a'});
    ASSERT_TRUE(next_packet());
    ASSERT_EQ(queue_tx_.try_send(datagram(SocketAddr{other_fake_, 4000}, Bytes{'b'})), rt::SendResult::Ok);
    ASSERT_EQ(queue_tx_.try_send(datagram(SocketAddr{echo_fake_, echo.port()}, Bytes{'c'})), rt::SendResult::Ok);
    ASSERT_TRUE(next_packet()) << "the flow goes on on its own upstream";
    EXPECT_EQ(lines_with("tun-udp: drop native UDP datagram for other.test:4000 because routing switched upstream "
                         "from x to y within one client UDP flow"),
              1u);
    EXPECT_EQ(events_with("other.test"), 0u);
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(NativeRelayLoop, ASilentRelayOfABusyGameSourceIsReported) {
    ref_upstream::Faults silent;
    silent.native_silent = true;
    start_server(silent);
    timing_.keepalive = 150ms;
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'a'}, true);
    const SocketAddr fake_dst{echo_fake_, echo.port()};
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes{'g'})), rt::SendResult::Ok);
        std::this_thread::sleep_for(50ms);
    }
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
    EXPECT_EQ(lines_with("silent for 0s despite outgoing traffic; outer path may be dropped"), 1u)
        << "throttled to one line";
}

TEST_F(NativeRelayLoop, APrivateTargetWithADirectDecisionLeavesDirectly) {
    if (!tavo_test::run_in_child_netns()) return;
    ASSERT_EQ(tavo_test::run_command({"ip", "addr", "add", "10.9.0.1/32", "dev", "lo"}), 0);
    // Realtime traffic with native realtime on would otherwise stay on the side channel.
    cfg_->native_udp_game_realtime_enabled = true;
    start_server();
    Echo echo;
    Echo lan(kLan);
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'a'}, true);
    ASSERT_TRUE(next_packet());
    ASSERT_EQ(queue_tx_.try_send(datagram(SocketAddr{kLan, lan.port()}, Bytes{'l', 'a', 'n'})), rt::SendResult::Ok);
    auto reply = next_packet();
    ASSERT_TRUE(reply);
    auto udp = as_udp(*reply);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->src, kLan);
    EXPECT_EQ(udp->src_port, lan.port());
    EXPECT_EQ(udp->payload, (Bytes{'l', 'a', 'n'}));
    EXPECT_EQ(lan.received(), 1);
    EXPECT_EQ(events_with("10.9.0.1"), 0u) << "never sealed toward the relay";
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

// Handshakes to public peers leave a non-game flow directly, each new peer behind a host
// route. While another flow's install hangs in the route tool and holds the only install
// place, the route of every new peer is refused at once: the flow writes that refusal once
// per throttle window however many peers it reaches, while a failure of the route tool
// itself is written every time.
TEST_F(NativeRelayLoop, RefusedDirectRoutesAreWrittenOncePerWindowToolFailuresEveryTime) {
    start_server();
    timing_.keepalive = 10s;  // only the sync datagrams' echoes come back
    timing_.idle = 10s;
    auto runner = std::make_shared<tavo_test::ScriptedToolRunner>();
    const auto table = DirectRouteLeases::create(
        tun_win::HostRouteRegistry::create(
            tun_win::RouteTools{runner, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}),
        DirectUdpTiming{}, DirectRouteLimits{.installs = 1});
    leases_ = table;
    gateway_ = Ipv4Addr{{192, 0, 2, 1}};
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'a'});
    ASSERT_TRUE(next_packet());

    // Another flow's install hangs in the route tool. The opener is declared before the
    // gate, so the gate opens before the opener is waited for.
    std::future<void> holder;
    tavo_test::ToolGate gate(*runner, "route.exe add 203.0.113.50 ");
    holder = std::async(std::launch::async, [&] {
        (void)runtime_.block_on(table->ensure_direct_udp_route(SocketAddr{Ipv4Addr{{203, 0, 113, 50}}, 27015},
                                                               gateway_));
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (table->installs() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(table->installs(), 1u);

    // A Source-engine query: a game handshake, which leaves directly whatever the route decision.
    const auto handshake = [](std::uint8_t tag) { return Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'T', tag}; };
    const auto peer = [](std::uint8_t last) { return SocketAddr{Ipv4Addr{{203, 0, 113, last}}, 4000}; };
    // A tunnelled datagram after the direct ones: its echo shows the loop has handled them.
    std::uint8_t syncs = 0;
    const auto sync = [&] {
        const Bytes payload{'s', ++syncs};
        ASSERT_EQ(queue_tx_.try_send(datagram(SocketAddr{echo_fake_, echo.port()}, payload)), rt::SendResult::Ok);
        auto reply = next_packet();
        ASSERT_TRUE(reply);
        ASSERT_TRUE(as_udp(*reply));
        EXPECT_EQ(as_udp(*reply)->payload, payload);
    };
    const auto to_new_peers = [&](std::uint8_t first_last, int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(queue_tx_.try_send(datagram(peer(static_cast<std::uint8_t>(first_last + i)), handshake('n'))),
                      rt::SendResult::Ok);
        sync();
    };
    constexpr std::string_view kRefused = "refused: 1 route installs already waiting";
    to_new_peers(100, 20);
    EXPECT_EQ(lines_with(kRefused), 1u);
    EXPECT_EQ(lines_with("tun-udp: direct game UDP egress failed for 203.0.113.100:4000 from native flow: direct UDP "
                         "route for 203.0.113.100/32 refused: 1 route installs already waiting"),
              1u);
    diag_clock_.advance(diag::THROTTLE_WINDOW);
    to_new_peers(130, 5);
    EXPECT_EQ(lines_with(kRefused), 2u) << "one line per throttle window";

    EXPECT_NE(holder.wait_for(0s), std::future_status::ready) << "the install holding the place ended early";

    // The place is free again; the route tool fails for a new peer twice in a row.
    gate.open();
    holder.get();
    runner->set_script({{.program = "route.exe", .args_prefix = {"add", "203.0.113.20"}, .times = 2, .exit_code = 1}});
    ASSERT_EQ(queue_tx_.try_send(datagram(peer(20), handshake('1'))), rt::SendResult::Ok);
    ASSERT_EQ(queue_tx_.try_send(datagram(peer(20), handshake('2'))), rt::SendResult::Ok);
    sync();
    EXPECT_EQ(lines_with("tun-udp: direct game UDP egress failed for 203.0.113.20:4000 from native flow: "), 2u);
    EXPECT_EQ(lines_with(kRefused), 2u);
    EXPECT_EQ(events_with("203.0.113."), 0u) << "never sealed toward the relay";
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

// Records every call; a payload starting with 'c' is consumed, one starting with 'n' is a
// candidate sent natively.
class RecordingHooks final : public P2pHooks {
public:
    explicit RecordingHooks(std::shared_ptr<std::vector<std::string>> calls, std::shared_ptr<std::mutex> mu)
        : calls_(std::move(calls)), mu_(std::move(mu)) {}
    P2pObservation p2p_observe_outgoing(const TargetAddr& target, std::uint16_t port,
                                        std::span<const std::uint8_t> payload, const SocketAddr&,
                                        const SocketAddr& src) override {
        add(fmt::format("observe {}:{} {} from {}", target.debug(), port, payload.size(), src.to_string()));
        return {false, payload.front() == 'n'};
    }
    rt::Task<P2pVerdict> p2p_decide(const TargetAddr&, std::uint16_t port, std::span<const std::uint8_t> payload,
                                    bool classified, bool is_game_flow, bool, P2pDirectSend direct) override {
        add(fmt::format("decide {} port={} classified={} game={} orig_dst_port={}", static_cast<char>(payload.front()),
                        port, classified, is_game_flow, direct.orig_dst_port));
        if (payload.front() == 'c') co_return P2pVerdict{P2pVerdict::Kind::Consumed, {}, {}};
        if (payload.front() == 'n')
            co_return P2pVerdict{P2pVerdict::Kind::NativeCandidate, CandidateKey{direct.orig_dst_addr, 1},
                                 Bytes(payload.begin(), payload.end())};
        co_return P2pVerdict::native();
    }
    rt::Task<void> p2p_after_native_send(CandidateKey key, Bytes payload, P2pDirectSend direct) override {
        add(fmt::format("after_native_send {} {} orig_dst_port={}", key.port, static_cast<char>(payload.front()),
                        direct.orig_dst_port));
        co_return;
    }
    void p2p_on_native_reply(const TargetAddr& target, std::uint16_t) override {
        add("on_native_reply " + target.debug());
    }
    void p2p_on_direct_ok(const SocketAddr& peer) override { add("on_direct_ok " + peer.to_string()); }
    void p2p_summary_tick() override { add("summary_tick"); }
    void note_relay_activity() override { add("relay_activity"); }

private:
    void add(std::string s) {
        std::lock_guard lk(*mu_);
        calls_->push_back(std::move(s));
    }
    std::shared_ptr<std::vector<std::string>> calls_;
    std::shared_ptr<std::mutex> mu_;
};

TEST_F(NativeRelayLoop, TheWatcherSeesEachDatagramAndItsVerdictHolds) {
    auto calls = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    std::promise<rt::Sender<SocketAddr>> direct_ok;
    hooks_ = [&](P2pFlowInfo info) {
        // The loop's direct-OK channel holds 64 reports; the 65th waits for room.
        for (std::size_t i = 0; i < kDirectOkCapacity; ++i)
            EXPECT_EQ(info.direct_ok.try_send(SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 1}), rt::SendResult::Ok);
        EXPECT_EQ(info.direct_ok.try_send(SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 1}), rt::SendResult::Full);
        direct_ok.set_value(info.direct_ok);
        return std::make_unique<RecordingHooks>(calls, mu);
    };
    timing_.idle = 5s;
    auto has = [&](std::string_view call) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lk(*mu);
                if (std::find(calls->begin(), calls->end(), call) != calls->end()) return true;
            }
            std::this_thread::sleep_for(3ms);
        }
        return false;
    };
    start_server();
    Echo echo;
    start_loop(TargetAddr::ipv4(kLoopback), echo.port(), SocketAddr{kLoopback, echo.port()}, Bytes{'f'});
    ASSERT_TRUE(next_packet());
    EXPECT_TRUE(has("on_native_reply Ipv4(127.0.0.1)"));
    EXPECT_TRUE(has("summary_tick"));

    const SocketAddr fake_dst{echo_fake_, echo.port()};
    ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes{'c'})), rt::SendResult::Ok);
    ASSERT_EQ(queue_tx_.try_send(datagram(fake_dst, Bytes{'n'})), rt::SendResult::Ok);
    auto reply = next_packet();
    ASSERT_TRUE(reply);
    EXPECT_EQ(as_udp(*reply)->payload, Bytes{'n'}) << "the consumed datagram never reached the relay";
    EXPECT_TRUE(has(fmt::format("observe Domain(\"echo.test\"):{} 1 from {}", echo.port(), kApp.to_string())));
    EXPECT_TRUE(has(fmt::format("decide c port={} classified=false game=false orig_dst_port={}", echo.port(),
                                echo.port())));
    EXPECT_TRUE(has(fmt::format("after_native_send 1 n orig_dst_port={}", echo.port())));

    auto tx = direct_ok.get_future().get();
    // The loop drains the reports the factory filled the channel with.
    rt::SendResult sent = rt::SendResult::Full;
    for (int i = 0; i < 1000 && sent == rt::SendResult::Full; ++i) {
        sent = tx.try_send(SocketAddr{Ipv4Addr{{203, 0, 113, 9}}, 1});
        if (sent == rt::SendResult::Full) std::this_thread::sleep_for(3ms);
    }
    ASSERT_EQ(sent, rt::SendResult::Ok);
    EXPECT_TRUE(has("on_direct_ok 203.0.113.9:1"));
    EXPECT_EQ(events_with("relayed 1 bytes"), 2u);
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
}

// The watcher in the loop, end to end: public peers on TEST-NET addresses in a namespace
// across a veth from the client's (its far end the gateway), the relay allowed to reach
// them, the fallback socket's host routes through the scripted route tool. Under
// low_ping with N = 2 and T = 500 ms, a peer that answers only the relay ends NativeOk,
// one that answers only the direct path ends DirectOk, and a silent one is suppressed
// after its direct probes.
TEST_F(NativeRelayLoop, GamePeersEndInTheStateTheirAnswersGive) {
    if (!tavo_test::run_in_child_netns()) return;
    tavo_test::VethPeer veth("phys0", "phys1");
    ASSERT_EQ(tavo_test::run_command({"ip", "addr", "add", "192.0.2.1/24", "dev", "phys0"}), 0);
    ASSERT_EQ(tavo_test::run_command({"ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2"}), 0);
    ASSERT_EQ(veth.run({"ip", "addr", "add", "192.0.2.2/24", "dev", "phys1"}), 0);
    for (const char* a : {"203.0.113.5/32", "203.0.113.9/32"})
        ASSERT_EQ(veth.run({"ip", "addr", "add", a, "dev", "lo"}), 0);
    const Ipv4Addr peers_addr{{203, 0, 113, 5}};
    const Ipv4Addr turn_addr{{203, 0, 113, 9}};
    cfg_->game_p2p_fallback_policy = config::GameP2pFallbackPolicy::LowPing;
    cfg_->game_p2p_no_reply_packets = 2;
    cfg_->game_p2p_no_reply_timeout = 500ms;
    cfg_->game_p2p_suppress_ttl = 60s;
    auto runner = std::make_shared<tavo_test::ScriptedToolRunner>();
    leases_ = DirectRouteLeases::create(tun_win::HostRouteRegistry::create(
        tun_win::RouteTools{runner, tun_win::RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}}));
    gateway_ = Ipv4Addr{{192, 0, 2, 2}};
    hooks_ = game_p2p_hooks;
    timing_.idle = 10s;
    start_server({}, true);
    // The flow's places as the flow task takes them: the side channel's before the loop
    // starts, then, through the flow's own taker, the fallback socket's.
    struct FlowHolder final : BudgetHolder {
        void give_up_for_room() override {}
    };
    const auto budget = DescriptorBudget::create(8);
    const auto holder = std::make_shared<FlowHolder>();
    auto side_channel = runtime_.block_on(budget->take(holder, rt::deadline_after(1s)));
    ASSERT_TRUE(side_channel);
    take_place_ = [budget, holder] { return budget->take(holder, rt::deadline_after(2s)); };

    std::unique_ptr<Echo> turn_echo, via_relay_echo, direct_only_echo, silent_echo;
    veth.on_peer([&] {
        turn_echo = std::make_unique<Echo>(turn_addr, Answer::All, 3478);
        via_relay_echo = std::make_unique<Echo>(peers_addr, Answer::FirstSource);
        direct_only_echo = std::make_unique<Echo>(peers_addr, Answer::OtherSources);
        silent_echo = std::make_unique<Echo>(peers_addr, Answer::None);
    });
    const Echo& via_relay = *via_relay_echo;
    const Echo& direct_only = *direct_only_echo;
    const Echo& silent = *silent_echo;
    // A STUN binding request to the TURN server opens the flow: relay activity.
    Bytes stun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    stun.resize(20, 0x07);
    start_loop(TargetAddr::ipv4(turn_addr), 3478, SocketAddr{turn_addr, 3478}, stun);
    ASSERT_TRUE(next_packet());

    std::map<std::uint16_t, std::size_t> replies;  // by the peer port they came from
    constexpr int kRounds = 16;  // 100 ms apart: the silent peer's suppression needs about 2 T
    for (int round = 0; round < kRounds; ++round) {
        for (const Echo* e : {&via_relay, &direct_only, &silent})
            ASSERT_EQ(queue_tx_.try_send(datagram(SocketAddr{peers_addr, e->port()}, Bytes(100, 0x55))),
                      rt::SendResult::Ok);
        std::this_thread::sleep_for(100ms);
        while (auto p = tun_rx_.try_recv())
            if (auto u = as_udp(*p); u && u->src == peers_addr) ++replies[u->src_port];
    }
    const auto line = [](const Echo& e, std::string_view state) {
        return fmt::format("target=203.0.113.5:{}, state={}", e.port(), state);
    };
    const auto has_line = [&](const Echo& e, std::string_view state) {
        for (int i = 0; i < 300; ++i) {
            if (lines_with(line(e, state)) > 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(has_line(via_relay, "NativeOk, native_socket_local="));
    EXPECT_EQ(lines_with(line(via_relay, "NativeNoReply")), 0u);
    EXPECT_TRUE(has_line(direct_only, "NativeNoReply, native_packets="));
    EXPECT_TRUE(has_line(direct_only, "DirectProbing, native_packets="));
    EXPECT_TRUE(has_line(direct_only, "DirectOk\n"));
    EXPECT_EQ(lines_with(line(direct_only, "SuppressedToForceTurn")), 0u);
    EXPECT_TRUE(has_line(silent, "NativeNoReply, native_packets="));
    EXPECT_TRUE(has_line(silent, "DirectProbing, native_packets="));
    EXPECT_TRUE(has_line(silent, "SuppressedToForceTurn, direct_packets="));
    EXPECT_EQ(lines_with("tun-udp: GameP2P flow diagnostics enabled: assoc_id="), 1u);
    EXPECT_GT(replies[via_relay.port()], 0u);
    EXPECT_GT(replies[direct_only.port()], 0u) << "the direct path's replies reach the application";
    EXPECT_EQ(replies[silent.port()], 0u);
    EXPECT_TRUE(wait_event(fmt::format("bytes to 203.0.113.5:{}", via_relay.port()), kRounds))
        << "a peer answering on the relay keeps the native channel";
    EXPECT_EQ(lines_with("game P2P direct fallback socket active"), 1u);
    EXPECT_EQ(budget->held(), 2u) << "the fallback socket holds a place of the flow's own";
    queue_tx_ = {};
    EXPECT_EQ(finish(), std::nullopt);
    side_channel.reset();
    for (int i = 0; i < 200 && budget->held() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(budget->held(), 0u) << "the fallback socket's place comes back once it is closed";
}

}  // namespace
}  // namespace client::tun
