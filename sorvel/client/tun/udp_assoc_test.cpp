// The association relay against the reference upstream (written apart from the client's
// code) behind real pools: replies land in an in-memory adapter channel, datagrams reach
// a loopback UDP echo, fake IPs stand for names the reference upstream resolves to it.

#include "sorvel/client/tun/testing/udp_assoc_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "sorvel/client/game/tables.hpp"
#include "tests/support/portable_socket.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {
namespace {

using namespace client::tun::testing;

const Ipv4Addr kLoopback{{127, 0, 0, 1}};
// A name long enough that a datagram of the largest UDP payload no longer fits one frame.
constexpr std::string_view kLongName = "a-name-too-long-for-one-frame.test";
// A Marathon QoS beacon, refused on an association unless the flow was admitted on purpose.
constexpr std::string_view kQosName = "qos-server.eu.cloudapp.azure.com";
constexpr std::uint16_t kQosPort = 3075;

sockaddr_in sockaddr_of(Ipv4Addr addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr.octets.data(), 4);
    return sa;
}

// A loopback UDP peer that answers every datagram with the same bytes.
class Echo {
public:
    explicit Echo(std::uint16_t port = 0) {
        fd_ = tavo_test::open_socket(AF_INET, SOCK_DGRAM);
        sockaddr_in sa = sockaddr_of(kLoopback, port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        tavo_test::sock_len len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        worker_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65536);
            while (!stop_) {
                if (!tavo_test::readable_within(fd_, 20ms)) continue;
                sockaddr_storage from{};
                tavo_test::sock_len flen = sizeof from;
                const long n = tavo_test::recv_from(fd_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &flen);
                if (n < 0) continue;
                ++received_;
                tavo_test::send_to(fd_, buf.data(), static_cast<std::size_t>(n), reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~Echo() {
        stop_ = true;
        worker_.join();
        tavo_test::close_socket(fd_);
    }
    std::uint16_t port() const { return port_; }
    int received() const { return received_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread worker_;
};

// A TCP forwarder to `to` that takes exactly one connection and then stops listening, so
// a later connect through it is refused: the connection it carries is the only one an
// upstream behind it ever gets.
class OneShotForwarder {
public:
    explicit OneShotForwarder(SocketAddr to) : to_(to) {
        listener_ = tavo_test::open_socket(AF_INET, SOCK_STREAM);
        sockaddr_in sa = sockaddr_of(kLoopback, 0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        tavo_test::sock_len len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        addr_ = SocketAddr{kLoopback, ntohs(sa.sin_port)};
        worker_ = std::thread([this] { run(); });
    }
    ~OneShotForwarder() {
        stop_ = true;
        worker_.join();
        for (int fd : {listener_, client_, server_}) tavo_test::close_socket(fd);
    }
    SocketAddr addr() const { return addr_; }

private:
    void run() {
        while (!stop_ && client_ < 0) {
            if (tavo_test::readable_within(listener_, 20ms)) client_ = tavo_test::accept_socket(listener_);
        }
        tavo_test::close_socket(listener_);
        listener_ = -1;
        if (client_ < 0) return;
        server_ = tavo_test::open_socket(AF_INET, SOCK_STREAM);
        sockaddr_in sa = sockaddr_of(to_.ip.v4(), to_.port);
        if (::connect(server_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            tavo_test::PollEntry p[2] = {tavo_test::poll_entry(client_, POLLIN), tavo_test::poll_entry(server_, POLLIN)};
            if (tavo_test::poll_sockets(p, 2, 20ms) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int in = i == 0 ? client_ : server_;
                const long n = tavo_test::recv_bytes(in, buf.data(), buf.size());
                if (n <= 0) return;
                const int out = i == 0 ? server_ : client_;
                for (long off = 0; off < n;) {
                    const long w = tavo_test::send_bytes(out, buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    SocketAddr to_;
    SocketAddr addr_;
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

class UdpAssocRelay : public UdpAssocFixture {
protected:
    UdpAssocRelay() {
        echo_fake_ = fake_ips_->allocate("echo.test");
        long_fake_ = fake_ips_->allocate(std::string(kLongName));
        qos_fake_ = fake_ips_->allocate(std::string(kQosName));
        pool_timing_.long_first_event = 10s;  // the relay's own wait is under test
    }

    // The reference upstream with `faults`, the pools over it ("edge"), and "down" whose
    // connects are refused; `tweak` changes the configuration before the pools are built.
    void start(ref_upstream::Faults faults = {},
               const std::function<void(config::ResolvedClientConfig&)>& tweak = {}) {
        ref_upstream::Options o = server_options();
        o.faults = faults;
        o.resolver = [](std::string_view name) {
            const bool known = name == "echo.test" || name == kLongName || name == kQosName;
            return known ? std::vector<base::IpAddr>{kLoopback} : std::vector<base::IpAddr>{};
        };
        start_server(std::move(o));
        config::ResolvedClientConfig cfg = pools_config({good("edge"), refused("down")});
        if (tweak) tweak(cfg);
        pools_ = make_pools(std::move(cfg));
    }

    // Associations the server saw opened.
    std::size_t associations() const {
        std::size_t n = 0;
        for (const auto& c : server_->connections())
            n += static_cast<std::size_t>(std::count_if(c.events.begin(), c.events.end(), [](const std::string& e) {
                return e.find("udp associate") != std::string::npos;
            }));
        return n;
    }
    // Frames the client sent with `flag` on a stream other than the control stream.
    std::size_t client_stream_frames(std::uint8_t flag) const {
        std::size_t n = 0;
        for (const auto& c : server_->connections())
            for (const auto& f : c.frames)
                if (f.dir == ref_upstream::FrameLogEntry::Dir::In && f.stream_id != 0 && (f.flags & flag)) ++n;
        return n;
    }
    // Waits until the client has reset `count` streams in all.
    bool wait_for_rsts(std::size_t count) const {
        return upstream::testing::eventually(
            [&] { return client_stream_frames(ref_upstream::kFlagRst) >= count; });
    }

    Ipv4Addr echo_fake_, long_fake_, qos_fake_;
};

TEST_F(UdpAssocRelay, SharedAndDedicatedAssociationsCarryDatagramsBothWays) {
    start();
    Echo echo, named;
    const SocketAddr echo_addr{kLoopback, echo.port()};
    const struct {
        const char* name;
        bool dedicated;
        std::size_t connections;  // the server's connections once the flow stands
    } cases[] = {{"shared", false, 1}, {"shared again, on the pooled connection", false, 1},
                 {"dedicated, on a connection of its own", true, 2}};
    std::uint64_t sent = 0, received = 0;
    // The dedicated connection's descriptor place, as the flow task takes it.
    struct FlowHolder final : BudgetHolder {
        void give_up_for_room() override {}
    };
    const auto budget = DescriptorBudget::create(4);
    const auto holder = std::make_shared<FlowHolder>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = counters_.tun_udp_flows_opened.load();
        const auto rsts = client_stream_frames(ref_upstream::kFlagRst);
        auto p = params(TargetAddr::ipv4(kLoopback), echo.port(), echo_addr, bytes("one"), c.dedicated);
        p.idle_timeout = 500ms;
        if (c.dedicated) {
            auto place = rt_.block_on(budget->take(holder, rt::deadline_after(1s)));
            ASSERT_TRUE(place);
            p.connection_place = std::move(*place);
        }
        p.flow.activity = std::make_shared<std::atomic<base::Nanos::rep>>(0);
        const auto activity = p.flow.activity;
        start_relay(std::move(p));

        auto reply = next_reply();
        ASSERT_TRUE(reply);
        EXPECT_GT(activity->load(), 0) << "a reply is activity of the flow, by which its places are given up";
        EXPECT_EQ(reply->src, kLoopback);
        EXPECT_EQ(reply->src_port, echo.port());
        EXPECT_EQ(reply->dst, kApp.ip.v4());
        EXPECT_EQ(reply->dst_port, kApp.port);
        EXPECT_EQ(reply->payload, bytes("one"));
        EXPECT_EQ(server_->connections().size(), c.connections);

        // A later datagram to a fake IP travels as its name; its reply, from the other
        // echo's real address, comes back from the fake IP the application wrote to.
        ASSERT_TRUE(send({echo_fake_, named.port()}, bytes("two")));
        reply = next_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->src, echo_fake_);
        EXPECT_EQ(reply->src_port, named.port());
        EXPECT_EQ(reply->payload, bytes("two"));

        // A private target never enters the tunnel; the flow goes on. A reply from an
        // address the flow sent to as such keeps that address.
        ASSERT_TRUE(send({Ipv4Addr{{192, 168, 1, 20}}, 3478}, bytes("lan")));
        ASSERT_TRUE(send({echo_fake_, echo.port()}, bytes("three")));
        reply = next_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->src, kLoopback);
        EXPECT_EQ(reply->payload, bytes("three"));

        // Silence both ways for the idle time ends the flow: its stream is reset, never
        // finished.
        const auto took = finish();
        EXPECT_GE(took, 500ms);
        EXPECT_TRUE(wait_for_rsts(rsts + 1));
        EXPECT_EQ(client_stream_frames(ref_upstream::kFlagRst), rsts + 1);
        EXPECT_EQ(client_stream_frames(ref_upstream::kFlagFin), 0u);
        EXPECT_EQ(counters_.tun_udp_flows_opened.load(), opened + 1);
        sent += 11;
        received += 11;
        EXPECT_EQ(counters_.data_bytes_sent.load(), sent);
        EXPECT_EQ(counters_.data_bytes_received.load(), received);
        EXPECT_EQ(counters_.tun_udp_replies_sent.load(), received / 11 * 3);
        if (c.dedicated) {
            // Held by the connection until its socket is closed, then back.
            EXPECT_TRUE(upstream::testing::eventually([&] { return budget->held() == 0; }));
            EXPECT_TRUE(server_->wait_until([](const auto& conns) { return conns.size() == 2 && conns[1].closed; },
                                            3000ms));
        }
    }
    EXPECT_EQ(diag_log_->snapshot(),
              std::vector<std::string>{"tun-udp: direct UDP requested for private/local target 192.168.1.20:3478; "
                                       "dropped because direct UDP egress is not implemented"})
        << "the throttled line is written once per window";
    EXPECT_TRUE(lines().empty());
}

// With every datagram place of the pool taken, a new captured flow takes the place of a
// flow that never had a reply and has been quiet for 2 s: that flow ends as if idle (its
// stream reset, no line). A flow that has had a reply keeps its place, and the new one waits.
TEST_F(UdpAssocRelay, AQuietNeverAnsweredFlowGivesItsPlaceToANewFlow) {
    pool_timing_.acquire_wait_limit = 300ms;
    start({}, [](config::ResolvedClientConfig& c) {
        c.pool_max_size = 1;
        c.pool_max_streams_per_conn = 2;  // one datagram place
    });
    Echo echo;
    // A peer that never answers.
    const int silent = tavo_test::open_socket(AF_INET, SOCK_DGRAM);
    sockaddr_in sa = sockaddr_of(kLoopback, 0);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    tavo_test::sock_len len = sizeof sa;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::uint16_t silent_port = ntohs(sa.sin_port);

    const struct {
        const char* name;
        bool answered;
    } cases[] = {{"never answered: gives its place up", false}, {"answered: keeps its place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = c.answered ? echo.port() : silent_port;
        const auto opened = counters_.tun_udp_flows_opened.load();
        const auto rsts = client_stream_frames(ref_upstream::kFlagRst);
        start_relay(params(TargetAddr::ipv4(kLoopback), port, {kLoopback, port}, bytes("one")));
        ASSERT_TRUE(upstream::testing::eventually([&] { return counters_.tun_udp_flows_opened.load() == opened + 1; }));
        // The first datagram has reached its peer, so the flow's quiet clock started before
        // the clock moves on (the flow counts as opened just before it sends).
        if (c.answered) {
            ASSERT_TRUE(next_reply());
        } else {
            ASSERT_TRUE(tavo_test::readable_within(silent, 3000ms));
            char got[16];
            (void)tavo_test::recv_bytes(silent, got, sizeof got);
        }
        clock_.advance(3s);

        auto request = kvxtp::build_open_request(kvxtp::OpenCommand::UdpAssociate, TargetAddr::ipv4(kLoopback), port);
        ASSERT_TRUE(request.has_value());
        auto next = run(pools_->get("edge")->open_pooled_stream(std::move(*request), "new flow",
                                                                pools::StreamUse::CapturedFlow));
        EXPECT_EQ(next.has_value(), !c.answered);
        if (c.answered) {
            EXPECT_EQ(done_.wait_for(200ms), std::future_status::timeout) << "the answered flow goes on";
            close_and_finish();
        } else {
            finish(3s);
            EXPECT_TRUE(wait_for_rsts(rsts + 1));
        }
        EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
    }
    tavo_test::close_socket(silent);
}

TEST_F(UdpAssocRelay, ARealtimeFlowWhoseDedicatedOpenFailsIsRefusedTheSharedPool) {
    start();
    Echo echo;
    // The upstream "gate" reaches the server through one connection only: it goes to the
    // shared pool, and every later connect is refused.
    OneShotForwarder gate(server_->local_addr());
    config::ResolvedClientConfig cfg = *cfg_;
    config::UpstreamConfig up = good("gate");
    up.server = gate.addr().to_string();
    cfg.upstreams.push_back(up);
    pools_ = make_pools(std::move(cfg));

    const SocketAddr echo_addr{kLoopback, echo.port()};
    auto p = params(TargetAddr::ipv4(kLoopback), echo.port(), echo_addr, bytes("pooled"), false, "gate");
    p.idle_timeout = 200ms;
    start_relay(std::move(p));
    ASSERT_TRUE(next_reply());
    finish();
    ASSERT_EQ(associations(), 1u);

    start_relay(params(TargetAddr::ipv4(kLoopback), echo.port(), echo_addr, bytes("realtime"), true, "gate"));
    finish();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with(fmt::format(
        "tun-udp: dedicated stream failed for Ipv4(127.0.0.1):{} (tun-udp: open dedicated UDP_ASSOCIATE stream: "
        "dedicated tunnel(gate) failed: ",
        echo.port())))
        << lines()[0];
    EXPECT_TRUE(lines()[0].ends_with("); refusing shared-pool fallback for realtime UDP\n")) << lines()[0];
    EXPECT_EQ(associations(), 1u) << "the pooled connection was free and never used";
    EXPECT_FALSE(next_reply(100ms));
    EXPECT_EQ(counters_.tun_udp_flows_opened.load(), 1u);
}

TEST_F(UdpAssocRelay, AServerThatDoesNotConfirmEndsTheFlowWithItsLine) {
    Echo echo;
    ref_upstream::Faults silent, caps;
    silent.assoc_no_ready = true;
    caps.assoc_caps_for_ready = true;
    timing_.ready_wait = 300ms;
    const struct {
        const char* name;
        ref_upstream::Faults faults;
        std::string line;  // its start
        std::chrono::milliseconds at_least;
    } cases[] = {
        {"no answer", silent,
         fmt::format("tun-udp: timed out waiting for UdpAssocReady after 300ms (target=Ipv4(127.0.0.1):{}) — server "
                     "may not support UDP_ASSOCIATE or outbound UDP is blocked",
                     echo.port()),
         300ms},
        {"a Caps frame", caps,
         fmt::format("tun-udp: unexpected control frame waiting for UdpAssocReady (target=Ipv4(127.0.0.1):{}): Caps",
                     echo.port()),
         0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.faults);
        lines_->lines.clear();
        const auto rsts = client_stream_frames(ref_upstream::kFlagRst);
        start_relay(params(TargetAddr::ipv4(kLoopback), echo.port(), {kLoopback, echo.port()}, bytes("first")));
        ASSERT_TRUE(send({kLoopback, echo.port()}, bytes("queued meanwhile")));
        const auto took = finish();
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, 3s);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_TRUE(lines()[0].starts_with(c.line)) << lines()[0];
        EXPECT_TRUE(lines()[0].ends_with('\n')) << "one whole line: " << lines()[0];
        EXPECT_TRUE(wait_for_rsts(rsts + 1));
        EXPECT_EQ(client_stream_frames(ref_upstream::kFlagRst), rsts + 1);
        EXPECT_EQ(echo.received(), 0);
        EXPECT_EQ(counters_.tun_udp_flows_opened.load(), 0u);
        EXPECT_FALSE(next_reply(50ms));
    }
}

// Through the default sink, one relay's line after another's: each is whole.
TEST_F(UdpAssocRelay, LinesThroughTheDefaultSinkEndWithALineEnd) {
    Echo echo;
    ref_upstream::Faults silent, caps;
    silent.assoc_no_ready = true;
    caps.assoc_caps_for_ready = true;
    timing_.ready_wait = 300ms;
    default_err_ = true;
    ::testing::internal::CaptureStderr();
    for (const auto& faults : {silent, caps}) {
        start(faults);
        start_relay(params(TargetAddr::ipv4(kLoopback), echo.port(), {kLoopback, echo.port()}, bytes("first")));
        finish();
    }
    // Lines reach standard error through the writer thread.
    EXPECT_TRUE(diag::flush_lines(std::chrono::seconds(30)));
    const std::string written = ::testing::internal::GetCapturedStderr();
    const std::string first =
        fmt::format("tun-udp: timed out waiting for UdpAssocReady after 300ms (target=Ipv4(127.0.0.1):{}) — server "
                    "may not support UDP_ASSOCIATE or outbound UDP is blocked\n",
                    echo.port());
    const std::string second = fmt::format(
        "tun-udp: unexpected control frame waiting for UdpAssocReady (target=Ipv4(127.0.0.1):{}): Caps", echo.port());
    EXPECT_NE(written.find(first), std::string::npos) << written;
    const auto at = written.find(second);
    ASSERT_NE(at, std::string::npos) << written;
    EXPECT_EQ(written.find('\n', at), written.size() - 1) << "the last line ends with its line end: " << written;
    EXPECT_TRUE(lines().empty());
}

TEST_F(UdpAssocRelay, AReplyNoPacketCanCarryIsDroppedAloneAndTheNextArrives) {
    ref_upstream::Faults oversized;
    oversized.assoc_oversized_reply = true;
    start(oversized);
    Echo echo;
    const SocketAddr echo_addr{kLoopback, echo.port()};
    start_relay(params(TargetAddr::ipv4(kLoopback), echo.port(), echo_addr, bytes("one")));
    auto reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, bytes("one"));
    ASSERT_TRUE(send({echo_fake_, echo.port()}, bytes("two")));
    reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, bytes("two"));
    queue_tx_ = {};
    finish();
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 2u);
    EXPECT_EQ(counters_.data_bytes_received.load(), 6u);
    EXPECT_EQ(counters_.tun_udp_replies_dropped.load(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(UdpAssocRelay, AClosedAdapterChannelCostsTheFirstReplyAndEndsTheFlow) {
    start();
    Echo echo;
    tun_rx_ = {};
    auto p = params(TargetAddr::ipv4(kLoopback), echo.port(), {kLoopback, echo.port()}, bytes("one"));
    start_relay(std::move(p));
    finish();  // with its queue still open
    EXPECT_EQ(counters_.tun_udp_replies_dropped.load(), 1u);
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), 0u);
    EXPECT_EQ(counters_.data_bytes_received.load(), 0u);
    EXPECT_TRUE(wait_for_rsts(1));
    EXPECT_TRUE(lines().empty());
}

TEST_F(UdpAssocRelay, ADatagramTooLargeForOneFrameIsDroppedAloneWithItsLine) {
    start();
    Echo echo;
    // The largest UDP payload fits one frame beside a short name, not beside this one:
    // the first datagram and a later one are each dropped alone.
    const Bytes big(tun_win::kMaxUdpPayload, 0x42);
    start_relay(params(TargetAddr::domain(std::string(kLongName)), echo.port(), {long_fake_, echo.port()}, big));
    ASSERT_TRUE(send({long_fake_, echo.port()}, big));
    ASSERT_TRUE(send({echo_fake_, echo.port()}, big));
    auto reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, big);
    EXPECT_EQ(reply->src, echo_fake_);
    queue_tx_ = {};
    finish();
    EXPECT_EQ(echo.received(), 1);
    EXPECT_EQ(counters_.data_bytes_sent.load(), big.size());
    EXPECT_EQ(diag_log_->snapshot(),
              std::vector<std::string>{fmt::format(
                  "tun-udp: dropped datagram to Domain(\"{}\"):{}: {} bytes do not fit in one frame", kLongName,
                  echo.port(), 4 + 1 + 1 + kLongName.size() + 2 + 2 + big.size())});
}

TEST_F(UdpAssocRelay, MarathonRealtimeTargetsAreRefusedUnlessTheFlowWasAdmittedOnPurpose) {
    Echo qos(kQosPort);
    Echo echo;
    for (const bool over_tunnel : {false, true}) {
        SCOPED_TRACE(over_tunnel ? "realtime over the tunnel" : "ordinary flow");
        start({}, [](config::ResolvedClientConfig& c) {
            c.native_udp_game_realtime_enabled = true;
            c.playrush_process_names.insert(std::string(game::tables::MARATHON_EXECUTABLES[0]));
        });
        const auto refusals = game_log_.playrush_refusal_count();
        auto p = params(TargetAddr::ipv4(kLoopback), echo.port(), {kLoopback, echo.port()}, bytes("hello"));
        p.realtime_over_tunnel = over_tunnel;
        start_relay(std::move(p));
        ASSERT_TRUE(next_reply());
        ASSERT_TRUE(send({qos_fake_, kQosPort}, bytes("beacon")));
        ASSERT_TRUE(send({echo_fake_, echo.port()}, bytes("after")));
        // The two echoes answer in either order.
        std::map<Bytes, Ipv4Addr> replies;
        for (int i = 0; i < (over_tunnel ? 2 : 1); ++i) {
            auto reply = next_reply();
            ASSERT_TRUE(reply);
            replies[reply->payload] = reply->src;
        }
        EXPECT_FALSE(next_reply(50ms));
        EXPECT_TRUE(replies.contains(bytes("after")));
        if (over_tunnel) {
            ASSERT_TRUE(replies.contains(bytes("beacon")));
            EXPECT_EQ(replies[bytes("beacon")], qos_fake_);
        }
        queue_tx_ = {};
        finish();
        EXPECT_EQ(game_log_.playrush_refusal_count() - refusals, over_tunnel ? 0u : 1u);
    }
    EXPECT_EQ(qos.received(), 1);
}

}  // namespace
}  // namespace client::tun
