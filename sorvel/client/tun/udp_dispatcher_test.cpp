// The UDP dispatcher over an in-memory ingress channel, a recording flow starter, a
// scripted process lookup and a fake clock for the tables' ages.
#include "sorvel/client/tun/udp_dispatcher.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "sorvel/client/inbound/testing/support.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using tun_win::TunUdpDatagram;
using inbound::testing::eventually;

SocketAddr sa(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddr{Ipv4Addr{{a, b, c, d}}, port};
}

const SocketAddr kApp = sa(10, 7, 0, 2, 40001);
const SocketAddr kApp2 = sa(10, 7, 0, 2, 40002);
const SocketAddr kApp3 = sa(10, 7, 0, 2, 40003);
const SocketAddr kAny = sa(0, 0, 0, 0, 0);

// A STUN binding request: type 0x0001, length 0, the magic cookie, a transaction id.
std::vector<std::uint8_t> stun() {
    std::vector<std::uint8_t> p = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    p.resize(20, 0x5A);
    return p;
}
std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x33); }

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        auto cfg = std::make_shared<config::ResolvedClientConfig>();
        cfg->game_p2p_suppress_ttl = 60s;
        cfg->playrush_process_names = {"shooter.exe", "discord.exe"};
        config_ = cfg;
    }
    ~Dispatch() override { finish(); }

    UdpDispatcherEnv env() {
        UdpDispatcherEnv e;
        e.config = config_;
        e.lookup_app = [this](SocketAddr src) -> rt::Task<std::optional<std::string>> {
            std::lock_guard lk(mu_);
            ++lookups_[src];
            if (auto it = apps_.find(src); it != apps_.end()) co_return it->second;
            co_return std::nullopt;
        };
        e.start_flow = [this](UdpFlowStart s) {
            std::lock_guard lk(mu_);
            flows_.push_back(std::make_shared<UdpFlowStart>(std::move(s)));
        };
        e.clock = &clock_;
        e.diag = &diag_;
        e.max_flows = max_flows_;
        e.app_cache_capacity = cache_capacity_;
        return e;
    }

    void start() {
        auto [tx, rx] = rt::Channel<TunUdpDatagram>::bounded(4096);
        tx_ = std::move(tx);
        started_ = true;
        rt::spawn(rt_.executor(), [](rt::Receiver<TunUdpDatagram> in, UdpDispatcherEnv e,
                                     std::atomic<bool>& done) -> rt::Task<void> {
            co_await udp_dispatcher(std::move(in), std::move(e));
            done = true;
        }(std::move(rx), env(), done_));
    }

    // Sends one datagram and waits until the dispatcher has queued it into a flow.
    void send(SocketAddr src, SocketAddr dst, std::vector<std::uint8_t> payload) {
        const std::size_t before = queued();
        push(src, dst, std::move(payload));
        ASSERT_TRUE(eventually([&] { return queued() == before + 1; }));
    }
    // Sends one datagram that the dispatcher is expected to drop; the next send() (or
    // finish()) shows it has been handled, since datagrams are taken in order.
    void push(SocketAddr src, SocketAddr dst, std::vector<std::uint8_t> payload) {
        ASSERT_EQ(tx_.try_send(TunUdpDatagram{std::move(payload), dst, src, {}}), rt::SendResult::Ok);
    }

    void finish() {
        tx_ = {};
        if (started_) (void)eventually([&] { return done_.load(); });
    }

    std::size_t queued() {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& f : flows_) n += f ? f->datagrams.size() : 0;  // null: that flow has ended
        return n;
    }
    std::size_t flow_count() {
        std::lock_guard lk(mu_);
        return flows_.size();
    }
    std::shared_ptr<UdpFlowStart> flow(std::size_t i) {
        std::lock_guard lk(mu_);
        return flows_.at(i);
    }
    // The destinations queued in flow `i`, in order.
    std::vector<SocketAddr> destinations(std::size_t i) {
        auto f = flow(i);
        std::vector<SocketAddr> out;
        while (auto d = f->datagrams.try_recv()) out.push_back(d->destination);
        return out;
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    int lookups(SocketAddr src) {
        std::lock_guard lk(mu_);
        return lookups_[src];
    }

    rt::Runtime rt_{2};
    base::FakeClock clock_;
    base::FakeEnv env_vars_;
    diag::Diag diag_{env_vars_, clock_, [this](std::string_view line) {
                         std::lock_guard lk(mu_);
                         if (line.ends_with('\n')) line.remove_suffix(1);
                         lines_.emplace_back(line);
                     }};
    std::shared_ptr<const config::ResolvedClientConfig> config_;
    std::size_t max_flows_ = kMaxUdpFlows;
    std::size_t cache_capacity_ = kAppNameCacheCapacity;
    std::mutex mu_;
    std::map<SocketAddr, std::string> apps_;
    std::map<SocketAddr, int> lookups_;
    std::vector<std::shared_ptr<UdpFlowStart>> flows_;
    std::vector<std::string> lines_;
    rt::Sender<TunUdpDatagram> tx_;
    std::atomic<bool> done_{false};
    bool started_ = false;
};

TEST(DispatchPortRule, GameAndRelayPortsAnd443OnlyForStunOrDtls) {
    const std::vector<std::uint8_t> dtls = {0x16, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        std::uint16_t port;
        std::vector<std::uint8_t> payload;
        bool any;
    };
    const Case cases[] = {
        {27015, bytes(10), true}, {3478, bytes(10), true},  {19399, bytes(10), true}, {50000, bytes(10), true},
        {65535, bytes(10), true}, {5349, bytes(10), true},  {8443, bytes(10), true},  {15000, bytes(10), true},
        {15001, bytes(10), false}, {53, bytes(10), false},  {443, bytes(10), false},  {443, stun(), true},
        {443, dtls, true},        {49999, bytes(10), false}, {7785, bytes(10), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_dispatch_port_rule(c.port, c.payload), c.any) << c.port;
}

// Which flows datagrams land in: per socket with any destination for game-like traffic,
// per socket and destination otherwise.
TEST_F(Dispatch, GroupsGameLikeTrafficPerSocketAndTheRestPerDestination) {
    apps_[kApp2] = "Shooter.EXE";
    start();
    struct Step {
        const char* what;
        SocketAddr src;
        SocketAddr dst;
        std::vector<std::uint8_t> payload;
        SocketAddr key_dst;  // kAny: keyed with any destination
    };
    const Step steps[] = {
        {"game server port", kApp, sa(93, 184, 216, 34, 27015), bytes(30), kAny},
        {"second game port, other host: same flow", kApp, sa(93, 184, 216, 35, 27016), bytes(30), kAny},
        {"DNS server one", kApp, sa(9, 9, 9, 9, 53), bytes(30), sa(9, 9, 9, 9, 53)},
        {"DNS server two", kApp, sa(9, 9, 9, 10, 53), bytes(30), sa(9, 9, 9, 10, 53)},
        {"443 ordinary", kApp, sa(93, 184, 216, 40, 443), bytes(30), sa(93, 184, 216, 40, 443)},
        {"game app, public high port", kApp2, sa(93, 184, 216, 50, 40000), bytes(30), kAny},
        {"game app, private address", kApp2, sa(192, 168, 1, 5, 40000), bytes(30), sa(192, 168, 1, 5, 40000)},
        {"game app, port 80", kApp2, sa(93, 184, 216, 50, 80), bytes(30), sa(93, 184, 216, 50, 80)},
    };
    std::map<std::pair<SocketAddr, SocketAddr>, std::size_t> seen;  // key -> flow index
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::size_t before = flow_count();
        send(s.src, s.dst, s.payload);
        const auto key = std::make_pair(s.src, s.key_dst);
        if (auto it = seen.find(key); it != seen.end()) {
            EXPECT_EQ(flow_count(), before) << "joins its flow";
        } else {
            ASSERT_EQ(flow_count(), before + 1) << "starts a flow";
            seen[key] = before;
            EXPECT_EQ(flow(before)->game_source, s.src == kApp2);
        }
    }
    EXPECT_EQ(destinations(0), (std::vector<SocketAddr>{sa(93, 184, 216, 34, 27015), sa(93, 184, 216, 35, 27016)}));
    // A STUN message on 443 is relay traffic of its own: any destination.
    send(kApp3, sa(93, 184, 216, 41, 443), stun());
    EXPECT_EQ(flow_count(), seen.size() + 1);
    send(kApp3, sa(93, 184, 216, 42, 443), stun());
    EXPECT_EQ(flow_count(), seen.size() + 1) << "the second STUN message shares the first one's flow";
    EXPECT_EQ(lookups(kApp), 1) << "one lookup per source while its name is cached";
}

// A game source stays one for 180 s after its last datagram, even for datagrams that would
// not qualify alone, and must qualify afresh after that. A Discord process is never one.
TEST_F(Dispatch, GameSourcesLastThreeMinutesAndDiscordIsNeverOne) {
    apps_[kApp] = "shooter.exe";
    apps_[kApp2] = "Discord.exe";
    start();
    send(kApp, sa(93, 184, 216, 50, 40000), bytes(30));  // flow 0, any destination, game source
    ASSERT_TRUE(flow(0)->game_source);
    {
        std::lock_guard lk(mu_);
        apps_.erase(kApp);  // the name no longer qualifies once the cache entry expires
    }
    clock_.advance(179s);
    send(kApp, sa(93, 184, 216, 51, 40001), bytes(30));
    EXPECT_EQ(flow_count(), 1u) << "still a game source, refreshed";
    EXPECT_EQ(lookups(kApp), 2);
    clock_.advance(180s);
    send(kApp, sa(93, 184, 216, 52, 40002), bytes(30));
    EXPECT_EQ(flow_count(), 1u) << "180 s exactly still counts";
    clock_.advance(181s);
    send(kApp, sa(93, 184, 216, 53, 40003), bytes(30));
    ASSERT_EQ(flow_count(), 2u) << "lost: keyed by destination";
    EXPECT_FALSE(flow(1)->game_source);

    send(kApp2, sa(93, 184, 216, 50, 40000), bytes(30));
    ASSERT_EQ(flow_count(), 3u);
    EXPECT_FALSE(flow(2)->game_source) << "named in the playrush list, but Discord";
    send(kApp2, sa(93, 184, 216, 51, 40000), bytes(30));
    EXPECT_EQ(flow_count(), 4u) << "keyed by destination";
}

// After relay activity a candidate-sized datagram to a public peer takes the socket's one
// flow; to a fake address it does not. The candidate decision line says so.
TEST_F(Dispatch, RelayActivityMakesLaterCandidatesShareTheSocketsFlow) {
    start();
    send(kApp, sa(93, 184, 216, 34, 40000), bytes(100));
    ASSERT_EQ(flow_count(), 1u) << "no relay activity yet: keyed by destination";
    send(kApp, sa(93, 184, 216, 60, 3478), stun());  // TURN/STUN: any destination
    ASSERT_EQ(flow_count(), 2u);
    send(kApp, sa(93, 184, 216, 70, 40000), bytes(100));
    EXPECT_EQ(flow_count(), 2u) << "a candidate after relay activity joins the any-destination flow";
    send(kApp, sa(198, 18, 0, 5, 40000), bytes(100));
    EXPECT_EQ(flow_count(), 3u) << "fake addresses are never candidates";
    clock_.advance(61s);
    send(kApp, sa(93, 184, 216, 71, 40000), bytes(100));
    EXPECT_EQ(flow_count(), 4u) << "relay activity is stale after the suppress time";

    const auto all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "tun-udp: game P2P TURN/STUN activity observed: src_addr=10.7.0.2:40001, "
                        "target=93.184.216.60:3478, payload_len=20, recent_activity_scope=same_src_addr"),
              all.end())
        << ::testing::PrintToString(all);
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "tun-udp: game P2P dispatcher candidate decision: src_addr=10.7.0.2:40001, "
                        "target=93.184.216.34:40000, payload_len=100, recent_activity=false, "
                        "classified_as_game_p2p=false"),
              all.end())
        << ::testing::PrintToString(all);
}

// A full queue drops the newest datagram with one line per 10 s; an ended flow's next
// datagram starts a new flow that gets it first.
TEST_F(Dispatch, FullQueuesAndEndedFlows) {
    start();
    const SocketAddr game = sa(93, 184, 216, 34, 27015);
    for (std::size_t i = 0; i < kUdpFlowQueueCapacity; ++i) send(kApp, game, bytes(30));
    for (int i = 0; i < 5; ++i) push(kApp, game, bytes(31));
    send(kApp, sa(9, 9, 9, 9, 53), bytes(30));
    ASSERT_EQ(flow_count(), 2u);
    EXPECT_EQ(flow(0)->datagrams.size(), kUdpFlowQueueCapacity);
    const auto full = lines();
    EXPECT_EQ(std::count(full.begin(), full.end(),
                         "tun-udp: UDP flow queue saturated for src_addr=10.7.0.2:40001; dropping newest datagram "
                         "to preserve NAT mapping"),
              1)
        << ::testing::PrintToString(full);

    // The first flow ends: its receiver goes. Its key's next datagram starts a new flow.
    {
        std::lock_guard lk(mu_);
        flows_[0].reset();
    }
    send(kApp, sa(93, 184, 216, 99, 27016), bytes(40));
    ASSERT_EQ(flow_count(), 3u);
    auto first = flow(2)->datagrams.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->destination, sa(93, 184, 216, 99, 27016));
}

// At the limit a new flow ends the least recently active one (its queue closes once it is
// drained) and is served at once; flows still in use go on.
TEST_F(Dispatch, AFullTableEndsTheLeastRecentlyActiveFlowForTheNewOne) {
    max_flows_ = 2;
    start();
    const SocketAddr dns = sa(9, 9, 9, 9, 53);
    send(kApp, dns, bytes(10));   // flow 0
    send(kApp2, dns, bytes(10));  // flow 1
    send(kApp, dns, bytes(11));   // flow 0 is active again
    // Its stamp, which its sockets' places are given up by, moved on with it.
    EXPECT_GT(flow(0)->activity->load(), flow(1)->activity->load());
    send(kApp3, dns, bytes(10));  // flow 2 ends flow 1
    ASSERT_EQ(flow_count(), 3u);
    EXPECT_EQ(destinations(2), std::vector<SocketAddr>{dns}) << "the new flow has its datagram";
    EXPECT_EQ(destinations(1), std::vector<SocketAddr>{dns});
    auto ended = flow(1)->datagrams.try_recv();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), rt::RecvError::Closed) << "the least recently active flow was ended";
    EXPECT_EQ(destinations(0).size(), 2u);
    EXPECT_EQ(flow(0)->datagrams.try_recv().error(), rt::RecvError::Empty) << "the active flow goes on";

    // A flood of new sources never locks a flow out: each is served, the table holds two.
    for (std::uint16_t port = 1; port <= 50; ++port) send(sa(10, 7, 0, 3, port), dns, bytes(10));
    ASSERT_EQ(flow_count(), 53u);
    std::size_t open = 0;
    for (std::size_t i = 0; i < 53; ++i) {
        auto f = flow(i);
        while (f->datagrams.try_recv()) {
        }
        open += f->datagrams.try_recv().error() == rt::RecvError::Empty;
    }
    EXPECT_EQ(open, 2u);
    EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
}

// With the cache full of live entries a new source evicts the one that expires soonest.
TEST_F(Dispatch, AFullNameCacheEvictsTheEntryThatExpiresSoonest) {
    cache_capacity_ = 3;
    const SocketAddr a = sa(10, 7, 0, 2, 1001), b = sa(10, 7, 0, 2, 1002), c = sa(10, 7, 0, 2, 1003),
                     d = sa(10, 7, 0, 2, 1004);
    apps_[a] = "one.exe";
    apps_[c] = "three.exe";
    start();
    const SocketAddr dns = sa(9, 9, 9, 9, 53);
    send(a, dns, bytes(10));  // expires in 8 s
    send(b, dns, bytes(10));  // no name: expires in 1 s, the soonest
    send(c, dns, bytes(10));  // 8 s
    send(d, dns, bytes(10));  // evicts b
    for (const SocketAddr& s : {a, c, d, b}) send(s, dns, bytes(10));
    EXPECT_EQ(lookups(a), 1);
    EXPECT_EQ(lookups(c), 1);
    EXPECT_EQ(lookups(b), 2) << "evicted, so looked up again";
}

// The ingress channel closing ends the dispatcher; its flows then find their queues closed
// once they have taken what was queued.
TEST_F(Dispatch, IngressClosingEndsTheDispatcherAndDrainsEveryFlow) {
    start();
    send(kApp, sa(9, 9, 9, 9, 53), bytes(10));
    send(kApp, sa(9, 9, 9, 9, 53), bytes(11));
    finish();
    ASSERT_TRUE(done_.load());
    auto f = flow(0);
    EXPECT_TRUE(f->datagrams.try_recv().has_value());
    EXPECT_TRUE(f->datagrams.try_recv().has_value());
    auto end = f->datagrams.try_recv();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), rt::RecvError::Closed);
}

}  // namespace
}  // namespace client::tun
