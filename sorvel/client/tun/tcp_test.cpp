// Captured TCP connections against the reference upstream behind real pools, a loopback
// HTTP server as the destination, and a captured connection kept in memory: what the
// application sent is queued up front (its end of data included), what comes back is
// recorded.

#include "sorvel/client/tun/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "base/env.hpp"
#include "sorvel/client/inbound/testing/fixture.hpp"
#include "sorvel/client/relay/owner_lookup.hpp"
#include "sorvel/transport/frame.hpp"
#include "tests/support/portable_socket.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/packet_pump.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using inbound::testing::Bytes;
using inbound::testing::to_bytes;
using inbound::testing::to_string;

// Thirty bytes in all (16 for the request line, 12 for the host line, 2 for the blank line). The
// byte counter test compares against this size, and the flood test derives the application's later
// sequence numbers from it.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: site\r\n\r\n";
constexpr std::string_view kBody = "captured-hello";
// The flag that marks the frame opening a stream. streams_opened counts incoming frames that carry
// it.
constexpr std::uint8_t kMuxSyn = sorvel::transport::kFlagSyn;

// What the handler did with one captured connection, shared with the test.
struct StreamRecord {
    // Guards written, shut and aborted, which the handler changes while a test may read them. The
    // two atomics are read without it.
    std::mutex mu;
    Bytes written;
    // Set by shutdown and by abort alike, so it says just that writing has ended. Telling RST from
    // FIN needs aborted.
    bool shut = false;
    bool aborted = false;
    // Set when the stream object is destroyed, which is how a test learns that the handler has let
    // the connection go. The record is shared because it has to outlive the stream.
    std::atomic<bool> dropped{false};
    std::atomic<bool> handshake_asked{false};
    // Plain, not atomic: a test sets it before the stream is handed to the handler and leaves it
    // alone afterwards.
    bool handshake_completes = true;

    std::string text() {
        std::lock_guard lk(mu);
        return to_string(written);
    }
};

// Stands in for the pump's stream without any network. Reads are served from chunks queued at
// construction, writes go to the shared record, and the handshake is settled at once by the
// record's flag, so a test can fix the application's behaviour beforehand and inspect the result
// after the stream is gone.
class MemoryTunStream final : public TunTcpStream {
public:
    MemoryTunStream(base::SocketAddr source, base::SocketAddr destination, std::vector<Bytes> sent,
                    std::optional<base::IoError> read_failure, std::shared_ptr<StreamRecord> record)
        : source_(source), destination_(destination), sent_(std::move(sent)),
          read_failure_(std::move(read_failure)), record_(std::move(record)) {}
    // The handler owns the stream through a unique_ptr, so this runs on whichever path it ends:
    // refused, failed, relayed or never completed.
    ~MemoryTunStream() override { record_->dropped = true; }

    // Hands out at most one chunk per call. With a 16-byte buffer the 30-byte request comes as 16
    // and then 14 bytes, and next_ moves on once the chunk is used up. After the last chunk, each
    // further read gives the failure if there is one, else 0 for the end of data. A queued chunk
    // must not be empty, since it would also read as 0 and look like the end.
    rt::Task<std::expected<std::size_t, base::IoError>> poll_read(std::span<std::uint8_t> buf) override {
        if (next_ == sent_.size()) {
            if (read_failure_) co_return std::unexpected(*read_failure_);
            co_return std::size_t{0};
        }
        Bytes& chunk = sent_[next_];
        const std::size_t n = std::min(buf.size(), chunk.size());
        std::copy_n(chunk.begin(), n, buf.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) ++next_;
        co_return n;
    }
    // After shutdown or abort a write fails with BrokenPipe and records nothing, so bytes sent too
    // late cannot pass for part of the answer. The lock is held across no suspension point.
    rt::Task<std::expected<void, base::IoError>> write(std::span<const std::uint8_t> data) override {
        std::lock_guard lk(record_->mu);
        if (record_->shut) co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::BrokenPipe));
        record_->written.insert(record_->written.end(), data.begin(), data.end());
        co_return std::expected<void, base::IoError>{};
    }
    void shutdown() override {
        std::lock_guard lk(record_->mu);
        record_->shut = true;
    }
    // Marks the stream shut as well, so that writes after a reset fail just as they do after an
    // orderly shutdown.
    void abort() override {
        std::lock_guard lk(record_->mu);
        record_->shut = true;
        record_->aborted = true;
    }
    // Notes that it was asked before answering, which lets a test tell a handler that waited for
    // the handshake from one that never got that far.
    rt::Task<bool> handshake() override {
        record_->handshake_asked = true;
        co_return record_->handshake_completes;
    }
    base::SocketAddr source() const override { return source_; }
    base::SocketAddr destination() const override { return destination_; }

private:
    base::SocketAddr source_;
    base::SocketAddr destination_;
    std::vector<Bytes> sent_;
    // Index of the chunk being read. Equal to sent_.size() once all queued data is gone.
    std::size_t next_ = 0;
    // Takes the place of the end of data after the last chunk, so a failure strikes after the
    // request has been delivered, not before it.
    std::optional<base::IoError> read_failure_;
    std::shared_ptr<StreamRecord> record_;
};

// Names the application "testapp" from the `found_at`-th lookup on (0: never).
class CountingLookup final : public platform::ProcessLookup {
public:
    explicit CountingLookup(int found_at) : found_at_(found_at) {}
    // The call number starts at 1. With found_at_ 3, calls 1 and 2 find nothing and call 3 gives
    // the name; with 0 no call does. The address check ties this lookup to streams made by
    // captured(), whose source is kApp.
    std::optional<platform::ProcessOwner> lookup(platform::SocketProtocol protocol,
                                                 const base::SocketAddr& addr) override {
        EXPECT_EQ(protocol, platform::SocketProtocol::Tcp);
        EXPECT_EQ(addr, kApp);
        const int n = ++calls;
        if (found_at_ == 0 || n < found_at_) return std::nullopt;
        return platform::ProcessOwner{"testapp", 7};
    }
    // The application's end of each connection that captured() makes, and therefore the address
    // that the owner lookup must be asked about.
    static constexpr base::SocketAddr kApp{base::Ipv4Addr{{10, 7, 0, 2}}, 40000};
    std::atomic<int> calls{0};

private:
    int found_at_;
};

base::SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return {base::Ipv4Addr{{a, b, c, d}}, port};
}

// Sets just the default action and adds no rules, so a test that uses it unchanged gets the same
// decision for whatever it connects to. An empty upstream becomes nullopt, which is how "block"
// and "direct" are written.
config::RoutingConfig route_all(std::string kind, std::string upstream = {}) {
    config::RoutingConfig r;
    r.default_action = upstream.empty() ? config::ActionConfig{std::move(kind), std::nullopt}
                                        : config::ActionConfig{std::move(kind), std::move(upstream)};
    return r;
}

class TunTcpTest : public inbound::testing::InboundFixture {
protected:
    // Pools over the reference upstream "edge" and the refused upstream "down", with
    // `routing` and default upstream `default_upstream`.
    void start(config::RoutingConfig routing, std::string default_upstream = "edge") {
        diag_env_.set(std::string(diag::kVerboseRoutesVar), "1");  // route lines are written
        // Has to come before the road is filled in below: the config, pools, rules and fake IPs
        // are taken from what the fixture holds once its listener has started.
        start_listener(std::move(routing), [&](config::ResolvedClientConfig& c) {
            c.upstreams.push_back(refused("down"));
            c.default_upstream = default_upstream;
        });
        // The sink holds the log through its own shared_ptr, so a handler that is still writing
        // keeps it alive. Road and handler get the same sink, which puts destination lines and
        // failure lines into one log, apart from the route lines in diag_log_.
        auto log = lines_;
        const upstream::ErrLineSink err = [log](std::string_view line) {
            std::lock_guard lk(log->mu);
            log->lines.emplace_back(line);
        };
        // Starts from fresh inputs, so a loop that calls start for each case inherits nothing.
        // Otherwise the case without a gateway would still hold the egress of the case before it
        // and would connect.
        road_ = TunTcpRoadInputs{};
        road_.config = shared_.config;
        road_.pools = shared_.pools;
        road_.routing = shared_.rules;
        road_.fake_ips = shared_.fake_ips;
        road_.analytics = std::make_shared<config::DomainAnalyticsFlag>(analytics_env_);
        road_.err = err;
        shared_tcp_ = TunTcpShared{};
        shared_tcp_.lookup = lookup_;
        // Shorter than the defaults to keep the tests quick. Three tries still take at least 10 +
        // 20 = 30 ms, which the lookup test checks.
        shared_tcp_.timing = TunTcpTiming{10ms, 20ms};
        shared_tcp_.counters = inbound_counters_.get();
        // The handler reads the verbose switch here, not in diag_env_, so a test can silence
        // ordinary disconnects while route lines are still written.
        shared_tcp_.env = inbound_env_.get();
        shared_tcp_.err = err;
    }

    // The shared values with the road made of `road_` as it stands.
    TunTcpShared shared_tcp() {
        // Built anew at each call, so a test may change road_ and shared_tcp_ between start and
        // serve. Changes made after this call do not reach the road already built. road_ is passed
        // as a copy because tun_tcp_road moves its inputs out.
        TunTcpShared shared = shared_tcp_;
        shared.road = tun_tcp_road(road_);
        return shared;
    }

    // A physical side that reaches loopback targets without any route.
    void with_gateway() {
        // Call it after start, which clears road_. On its own it changes nothing about routing:
        // the egress is used when split_direct is on as well.
        auto egress = std::make_shared<tun_win::DirectEgress>();
        egress->gateway = base::Ipv4Addr{{127, 0, 0, 1}};
        road_.egress = std::move(egress);
    }

    // The stream reports into whatever record_ points to at this moment. A test that needs an
    // untouched record has to replace record_ first, and keep the old pointer if it still wants to
    // read it.
    std::unique_ptr<TunTcpStream> captured(base::SocketAddr destination,
                                           std::optional<base::IoError> read_failure = std::nullopt) {
        return std::make_unique<MemoryTunStream>(CountingLookup::kApp, destination,
                                                 std::vector<Bytes>{to_bytes(kRequest)}, std::move(read_failure),
                                                 record_);
    }

    // Runs the handler to its end, so the record and the logs can be checked straight afterwards
    // without waiting. The accept loop tests cannot do this, as their handlers are tasks of their
    // own.
    void serve(std::unique_ptr<TunTcpStream> stream) { run(tun_tcp_connection(std::move(stream), shared_tcp())); }

    std::vector<std::string> lines() { return lines_->snapshot(); }
    // Clears the handler's log and the route log together, each under its own lock, so that exact
    // comparisons afterwards see just the connection under test.
    void forget_lines() {
        for (auto* log : {lines_.get(), diag_log_.get()}) {
            std::lock_guard lk(log->mu);
            log->lines.clear();
        }
    }
    // Looks for the body anywhere in the text, because response headers come back in front of it.
    bool answered() { return record_->text().find(kBody) != std::string::npos; }

    inbound::testing::HttpServer http_{std::string(kBody)};
    base::FakeEnv analytics_env_;
    TunTcpRoadInputs road_;
    TunTcpShared shared_tcp_;
    std::shared_ptr<StreamRecord> record_ = std::make_shared<StreamRecord>();
    std::shared_ptr<upstream::testing::LineLog> lines_ = std::make_shared<upstream::testing::LineLog>();
};

// Takes one request down each kind of route and checks what the application got, what was logged
// and how the stream ended. Failures that come after the handshake must abort the stream; a block
// refuses the connection and simply drops it.
TEST_F(TunTcpTest, EachDecisionCarriesOrDropsTheConnection) {
    struct Case {
        std::string name;
        config::RoutingConfig routing;
        std::string default_upstream;
        bool split_direct;
        bool gateway;
        bool answered;
        std::string route;     // the route line's verdict
        std::string err_line;  // the line's start; empty: none
        bool aborted;          // the application gets RST, not FIN
    };
    // The odd pairings are deliberate. Direct through the physical side has "down" as its default
    // upstream, so an answer proves that no tunnel was used. Direct to the default upstream has a
    // gateway although split_direct is off, which shows that the gateway alone does not send
    // traffic past the tunnel.
    const std::vector<Case> cases = {
        {"tunnel", route_all("proxy", "edge"), "edge", false, false, true, "-> tunnel(edge)", "", false},
        {"block", route_all("block"), "edge", false, true, false, "-> block", "", false},
        {"direct through the physical side", route_all("direct"), "down", true, true, true, "-> direct", "", false},
        {"direct without a gateway", route_all("direct"), "edge", true, false, false, "-> direct",
         "tun tcp: tun: split_direct enabled but physical gateway is unknown", true},
        {"direct to the default upstream", route_all("direct"), "edge", false, true, true, "-> direct", "", false},
        {"direct-to-tunnel names its open", route_all("direct"), "down", false, true, false, "-> direct",
         "tun tcp: tun: open stream (direct-to-tunnel): tunnel(down) failed: ", true},
        {"tunnel open fails", route_all("proxy", "down"), "edge", false, true, false, "-> tunnel(down)",
         "tun tcp: tun: open stream: tunnel(down) failed: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.routing, c.default_upstream);
        road_.split_direct = c.split_direct;
        if (c.gateway) with_gateway();
        record_ = std::make_shared<StreamRecord>();
        forget_lines();
        // The counters are compared as differences, so whatever was counted before this connection
        // does not matter.
        const auto sent_before = inbound_counters_->data_bytes_sent.load();
        const auto received_before = inbound_counters_->data_bytes_received.load();

        serve(captured(http_.addr()));

        EXPECT_TRUE(record_->dropped);
        EXPECT_EQ(answered(), c.answered) << record_->text();
        {
            std::lock_guard lk(record_->mu);
            EXPECT_EQ(record_->aborted, c.aborted);
        }
        // A decision is logged once even when the connection then fails, so the failing cases
        // expect their route line as well as their error line.
        EXPECT_EQ(route_lines(),
                  std::vector<std::string>{fmt::format("route {} {}", http_.addr().to_string(), c.route)});
        if (c.err_line.empty()) {
            EXPECT_TRUE(lines().empty()) << lines().front();
        } else {
            ASSERT_EQ(lines().size(), 1u);
            // Compares just the start of the line, since the cause after "failed: " comes from the
            // connection attempt and may differ between systems.
            EXPECT_EQ(lines()[0].substr(0, c.err_line.size()), c.err_line) << lines()[0];
        }
        // Both ways are counted once the copy (or relay) has ended cleanly.
        if (c.answered) {
            // Sent is the request alone, 30 bytes. Received covers headers and body, so it is
            // compared with the whole recorded text and not with the size of kBody.
            EXPECT_EQ(inbound_counters_->data_bytes_sent.load() - sent_before, kRequest.size());
            EXPECT_EQ(inbound_counters_->data_bytes_received.load() - received_before, record_->text().size());
        }
    }
}

TEST_F(TunTcpTest, DestinationsThatAreNotServed) {
    start(route_all("proxy", "edge"));
    dns::FakeIpPool& fake = *road_.fake_ips;
    const base::Ipv4Addr site = fake.allocate("site.test");

    // A fake IP goes through the tunnel as its name.
    serve(captured({site, http_.port()}));
    EXPECT_TRUE(answered());
    // The route line shows the name and not the fake address, which proves that the address was
    // turned back into its name before the decision.
    EXPECT_EQ(route_lines(), std::vector<std::string>{fmt::format("route site.test:{} -> tunnel(edge)", http_.port())});

    // An address of the fake range that was never handed out: dropped without a line.
    forget_lines();
    record_ = std::make_shared<StreamRecord>();
    base::Ipv4Addr unknown = site;
    // One address was handed out in this test, so its neighbour is in the pool's range but belongs
    // to no name. With no name to go to, the connection is refused.
    unknown.octets[3] = static_cast<std::uint8_t>(unknown.octets[3] + 1);
    serve(captured({unknown, 443}));
    EXPECT_TRUE(record_->dropped);
    EXPECT_TRUE(record_->text().empty());
    EXPECT_TRUE(route_lines().empty());
    EXPECT_TRUE(lines().empty());

    // IPv6: one line, no route decision.
    base::Ipv6Addr six{};
    // This is 2001:db8::1, from the range reserved for documentation.
    six.octets = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    serve(captured({six, 443}));
    EXPECT_TRUE(route_lines().empty());
    EXPECT_EQ(lines(), std::vector<std::string>{"tun-tcp: drop IPv6 flow 2001:db8::1:443 because TAVO egress is IPv4-only"});
}

// The rule blocks "testapp" while the default action is the tunnel, so the route line reveals
// whether the name was found in time to affect the decision.
TEST_F(TunTcpTest, TheApplicationIsLookedUpAtMostThreeTimes) {
    config::RoutingConfig routing = route_all("proxy", "edge");
    config::RuleConfig by_process;
    by_process.match_process_name = {"testapp"};
    by_process.action.kind = "block";
    routing.rules.push_back(by_process);
    struct Case {
        int found_at;
        int calls;
        std::string route;
    };
    // Found at once means one call. Found on the third try means three calls and still a block.
    // Never found means the handler gives up after three calls and goes on without a name, so the
    // rule cannot match and the tunnel is taken.
    for (const Case& c : {Case{1, 1, "-> block"}, Case{3, 3, "-> block"}, Case{0, 3, "-> tunnel(edge)"}}) {
        SCOPED_TRACE(c.found_at);
        start(routing);
        auto lookup = std::make_shared<CountingLookup>(c.found_at);
        // Set after start, which would otherwise put the fixture's own lookup back.
        shared_tcp_.lookup = lookup;
        forget_lines();
        const auto began = std::chrono::steady_clock::now();
        serve(captured(http_.addr()));
        EXPECT_EQ(lookup->calls.load(), c.calls);
        if (c.calls == 3) {
            // Only a lower limit is checked, because a busy machine may stretch the pauses but
            // cannot shorten them.
            EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);  // both pauses
        }
        EXPECT_EQ(route_lines(), std::vector<std::string>{fmt::format("route {} {}", http_.addr().to_string(), c.route)});
    }
}

// Blocking everything is enough here: the destination line is written before the route decision,
// so it appears without any connection being made.
TEST_F(TunTcpTest, TheDestinationLineFollowsTheAnalyticsSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool fake_target;
        bool line;
    };
    // Off values are recognised in mixed case too, and an unset variable means off. The last case
    // has the switch on but a plain IP as its target, which has no name to report.
    const std::vector<Case> cases = {
        {"1", true, true}, {std::nullopt, true, false}, {"0", true, false},
        {"OFF", true, false}, {"False", true, false}, {"1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset") + (c.fake_target ? " fake" : " real"));
        start(route_all("block"));
        if (c.value) {
            analytics_env_.set(std::string(config::kDomainAnalyticsVar), *c.value);
        } else {
            analytics_env_.unset(std::string(config::kDomainAnalyticsVar));
        }
        road_.analytics = std::make_shared<config::DomainAnalyticsFlag>(analytics_env_);
        forget_lines();
        // Exercises the clean-up in analytics_name. The outer spaces go first, then both dots,
        // then the case is lowered, giving games.example.com. Trimming has to lead, because dots
        // followed by a space are not at the end of the name.
        const base::Ipv4Addr fake = road_.fake_ips->allocate(" Games.Example.COM.. ");
        serve(captured(c.fake_target ? base::SocketAddr{fake, 443} : v4(93, 184, 216, 34, 443)));
        EXPECT_EQ(lines(), c.line ? std::vector<std::string>{"domain-analytics: destination=games.example.com"}
                                  : std::vector<std::string>{});
    }
}

// What TUN mode's road does unlike the listener's: the destination line is written
// before the route decision's line, and the listener's own address is no refusal (a
// captured connection never comes from the listener).
TEST_F(TunTcpTest, TunModesRoadDiffersFromTheListenersWhereItShould) {
    {
        SCOPED_TRACE("destination line first");
        start(route_all("block"));
        analytics_env_.set(std::string(config::kDomainAnalyticsVar), "1");
        auto route_log = diag_log_;
        // Sends the destination line into the route log, since the order of two lines can be
        // compared only within one log. It replaces the sink set by start and so must come before
        // serve builds the road.
        road_.err = [route_log](std::string_view line) {
            std::lock_guard lk(route_log->mu);
            route_log->lines.emplace_back(line);
        };
        forget_lines();
        const base::Ipv4Addr fake = road_.fake_ips->allocate("order.test");
        serve(captured({fake, 443}));
        EXPECT_EQ(route_lines(),
                  (std::vector<std::string>{"domain-analytics: destination=order.test", "route order.test:443 -> block"}));
    }
    {
        SCOPED_TRACE("the listener's own address");
        start(route_all("direct"));
        road_.split_direct = true;
        with_gateway();
        record_ = std::make_shared<StreamRecord>();
        forget_lines();
        serve(captured(listen_addr()));
        // Carried to the listener like any direct target: the listener answers the request.
        const std::string own = fmt::format("route {} ", listen_addr().to_string());
        const auto routes = route_lines();
        // Looks for particular lines instead of comparing the whole log, so further lines, such as
        // those of the listener handling the same request, do not disturb the check.
        EXPECT_NE(std::ranges::find(routes, own + "-> direct"), routes.end()) << fmt::format("{}", fmt::join(routes, "\n"));
        EXPECT_EQ(std::ranges::find(routes, own + "-> block"), routes.end());
        EXPECT_TRUE(record_->text().starts_with("HTTP/1.1 ")) << record_->text();
        EXPECT_TRUE(lines().empty());
    }
}

TEST_F(TunTcpTest, OrdinaryDisconnectsAreToldOnlyWithVerboseRoutes) {
    // Given to the stream as its read failure, so the relay gets the whole request first and meets
    // the reset on the next read.
    const base::IoError reset = base::IoError::from_os(tavo_test::kErrConnReset);
    struct Case {
        std::optional<std::string> verbose;
        bool line;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"off", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.verbose.value_or("unset"));
        start(route_all("direct"));
        road_.split_direct = true;
        with_gateway();
        if (c.verbose) {
            inbound_env_->set(std::string(diag::kVerboseRoutesVar), *c.verbose);
        } else {
            inbound_env_->unset(std::string(diag::kVerboseRoutesVar));
        }
        forget_lines();
        // The application resets after its request.
        serve(captured(http_.addr(), reset));
        // The expected text is the bare error after the prefix, so this also checks that the relay
        // passes the reset on without wrapping it.
        EXPECT_EQ(lines(), c.line ? std::vector<std::string>{"tun tcp: " + reset.display()}
                                  : std::vector<std::string>{});
    }
}

TEST_F(TunTcpTest, TheAcceptLoopServesEveryConnectionUntilTheChannelCloses) {
    start(route_all("proxy", "edge"));
    // Room for all three connections, since nothing receives until the loop runs below and
    // try_send does not wait.
    auto [tx, rx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(4);
    std::vector<std::shared_ptr<StreamRecord>> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(std::make_shared<StreamRecord>());
        record_ = records.back();
        ASSERT_EQ(tx.try_send(captured(http_.addr())), rt::SendResult::Ok);
    }
    // Closes the channel. The loop still takes the queued connections and then ends; with the
    // sender open it would wait for a fourth for ever.
    tx.reset();
    run(tun_tcp_accept_loop(std::move(rx), shared_tcp()));
    for (const auto& r : records) {
        // The loop may end before the handlers it spawned, so their end has to be waited for. Once
        // the stream is gone nothing more can be written, which makes the text complete for the
        // next check.
        EXPECT_TRUE(inbound::testing::eventually([&] { return r->dropped.load(); }));
        EXPECT_NE(r->text().find(kBody), std::string::npos);
    }
}

// Streams the application opened at the reference upstream so far.
std::size_t streams_opened(const ref_upstream::Server& server) {
    // Adds up over all connections the server has logged, earlier ones included. Tests therefore
    // take the number before and after and compare the difference.
    std::size_t n = 0;
    for (const auto& conn : server.connections())
        for (const auto& f : conn.frames)
            if (f.dir == ref_upstream::FrameLogEntry::Dir::In && (f.flags & kMuxSyn) != 0) ++n;
    return n;
}

// Runs the same connection with and without a completed handshake. The second run shows that the
// zeros of the first come from the handshake and not from a setup in which nothing would have
// happened anyway.
TEST_F(TunTcpTest, AConnectionWhoseHandshakeNeverCompletesCostsNothing) {
    for (const bool completes : {false, true}) {
        SCOPED_TRACE(completes ? "completed" : "never completed");
        start(route_all("proxy", "edge"));
        record_ = std::make_shared<StreamRecord>();
        record_->handshake_completes = completes;
        forget_lines();
        const std::size_t opened = streams_opened(server());
        const std::size_t asked = [&] {
            std::lock_guard lk(lookup_->mu);
            return lookup_->asked.size();
        }();
        serve(captured(http_.addr()));
        EXPECT_TRUE(record_->handshake_asked);
        EXPECT_TRUE(record_->dropped);
        EXPECT_EQ(answered(), completes);
        EXPECT_EQ(route_lines().size(), completes ? 1u : 0u);
        EXPECT_TRUE(lines().empty());
        {
            std::lock_guard lk(lookup_->mu);
            // One lookup and not three, because the fixture's lookup finds the owner at the first
            // try.
            EXPECT_EQ(lookup_->asked.size() - asked, completes ? 1u : 0u);
        }
        EXPECT_EQ(streams_opened(server()) - opened, completes ? 1u : 0u);
        std::lock_guard lk(record_->mu);
        // A connection that never completed is just dropped. The handler returns before any path
        // that would abort it.
        EXPECT_FALSE(record_->aborted);
    }
}

// Captured connections share the mixed listener's bound on owner lookups at once.
TEST_F(TunTcpTest, OwnerLookupsShareTheListenersBound) {
    start(route_all("block"));
    {
        std::lock_guard lk(lookup_->mu);
        // Makes each lookup last long enough to overlap with others. Instant lookups could finish
        // one after another and never come near the limit.
        lookup_->delay = 30ms;
    }
    auto [tx, rx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(64);
    std::vector<std::shared_ptr<StreamRecord>> records;
    for (int i = 0; i < 24; ++i) {
        records.push_back(std::make_shared<StreamRecord>());
        record_ = records.back();
        ASSERT_EQ(tx.try_send(captured(http_.addr())), rt::SendResult::Ok);
    }
    tx.reset();
    run(tun_tcp_accept_loop(std::move(rx), shared_tcp()));
    for (const auto& r : records) EXPECT_TRUE(inbound::testing::eventually([&] { return r->dropped.load(); }));
    std::lock_guard lk(lookup_->mu);
    EXPECT_EQ(lookup_->asked.size(), 24u);
    EXPECT_LE(lookup_->most_at_once, static_cast<int>(relay::kOwnerLookupsAtOnce));
    // Without this the upper limit would also hold for lookups made strictly one at a time, and
    // the test would prove nothing about the bound.
    EXPECT_GE(lookup_->most_at_once, 2);
}

// Linux lists one entry per thread of the process in this directory. Where the directory does not
// exist, the iterator throws.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The packet pump over in-memory adapter channels, with the real accept loop and handler
// behind it: a SYN flood of 20,000 connections that never complete their handshake, and
// one real connection in its middle, served through the tunnel while the flood's
// connections still wait for their handshake. The flood opens no stream at the upstream,
// looks no owner up and adds only a few threads.
TEST_F(TunTcpTest, ASynFloodCostsNothingUpstreamWhileARealConnectionIsServed) {
    start(route_all("proxy", "edge"));
    {
        std::lock_guard lk(lookup_->mu);
        lookup_->delay = 20ms;
    }
    const std::size_t opened_before = streams_opened(server());
    // The first channel carries packets from the pump back to the adapter, the second carries
    // captured packets into the pump, the third hands connections to the accept loop, and the last
    // is for UDP, which this test does not send.
    auto [ttx, trx] = rt::Channel<tun_win::TunPacket>::bounded(tun_win::kTunChannelCapacity);
    auto [ctx, crx] = rt::Channel<tun_win::TunPacket>::bounded(tun_win::kTunChannelCapacity);
    auto [atx, arx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(tun_win::kAcceptChannelCapacity);
    auto [utx, urx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(tun_win::kUdpIngressCapacity);
    // Kept under its own name because the test feeds the pump through it and later ends the pump
    // by resetting it.
    rt::Sender<tun_win::TunPacket> captured_tx = std::move(ctx);
    tun_win::TunPumpInputs in;
    in.io = std::make_shared<tun_win::TunIo>(std::move(ttx), std::move(crx));
    in.accept = std::move(atx);
    in.udp_ingress = std::move(utx);
    rt::Runtime pump_rt{2};
    auto pump_done = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
    // coroutine's frame, whereas the closure object is a temporary that is gone once this
    // statement ends, so a capture used after the first suspension would dangle.
    rt::spawn(pump_rt.executor(), [](tun_win::TunPumpInputs inputs, rt::Executor ex,
                                     std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
        // The flood's connections stay half-open for the whole test, however slow the machine.
        tun_win::TunPumpTiming timing;
        timing.tcp.handshake_wait = std::chrono::seconds(120);
        // Named: g++ 12 destroys a temporary passed by value to a coroutine inside a
        // co_await twice (its segment budget's count then drops below zero).
        tun_win::TunPumpEnv env{.executor = ex, .timing = timing};
        co_await tun_win::tun_packet_pump(std::move(inputs), std::move(env));
        done->store(true);
    }(std::move(in), pump_rt.executor(), pump_done));
    rt::spawn(pump_rt.executor(), tun_tcp_accept_loop(std::move(arx), shared_tcp()));

    const base::Ipv4Addr app_ip{{10, 7, 0, 2}};
    const base::Ipv4Addr dst_ip = http_.addr().ip.v4();
    const std::uint16_t dst_port = http_.addr().port;
    // Outside the flood's source ports, which run from 1024 to 21023, so segments for the real
    // connection can be picked out by port alone.
    constexpr std::uint16_t kRealPort = 60000;
    const auto packet = [&](std::uint16_t sport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                            std::string_view payload = {}, std::optional<std::uint16_t> mss = std::nullopt) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
        return tun_win::TunPacket(tun_win::build_tcp_segment(app_ip, sport, dst_ip, dst_port, seq, ack, flags, 65535,
                                                             std::span(p, payload.size()), mss, std::nullopt));
    };
    // Waits and tries again while the channel is full, so no packet of the flood is lost. It
    // relies on try_send leaving the packet in place when it answers Full. The ASSERT returns from
    // this lambda only and does not stop the test.
    const auto capture = [&](tun_win::TunPacket p) {
        for (;;) {
            const auto r = captured_tx.try_send(std::move(p));
            if (r != rt::SendResult::Full) {
                ASSERT_EQ(r, rt::SendResult::Ok);
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    };

    // The adapter's other side: what comes back for the real connection is kept, the
    // rest counted; the thread count is sampled meanwhile.
    struct Back {
        std::mutex mu;
        std::vector<tun_win::TcpSegment> real;
        std::size_t syn_acks = 0;
        std::size_t most_threads = 0;
    };
    auto back = std::make_shared<Back>();
    std::atomic<bool> stop{false};
    // Taken after the pump's runtime exists but before the drain thread starts, so the drain
    // thread counts towards the growth allowed at the end.
    const std::size_t threads_before = thread_count();
    std::thread drain([&, back] {
        auto sampled = std::chrono::steady_clock::now();
        while (!stop) {
            if (std::chrono::steady_clock::now() - sampled > 50ms) {
                sampled = std::chrono::steady_clock::now();
                std::lock_guard lk(back->mu);
                back->most_threads = std::max(back->most_threads, thread_count());
            }
            // Does not block, so the thread notices stop even when the pump sends nothing more.
            auto got = trx.try_recv();
            if (!got) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const auto ip = tun_win::parse_ipv4_packet(got->bytes());
            if (!ip) continue;
            const auto seg = tun_win::parse_tcp_segment(ip->payload);
            if (!seg) continue;
            std::lock_guard lk(back->mu);
            // Needs exactly these two flags. It counts the answers to the flood and to the real
            // connection together.
            if (seg->flags == (tun_win::kTcpSyn | tun_win::kTcpAck)) ++back->syn_acks;
            if (seg->dst_port == kRealPort) {
                back->real.push_back(tun_win::TcpSegment::of(*got, *seg));
            }
        }
    });
    // The next segment back for the real connection after the first `seen`.
    const auto real_after = [&](std::size_t seen) -> std::optional<tun_win::TcpSegment> {
        // Polls until the segment with index seen has arrived: 0 gives the first, which should be
        // the SYN-ACK. Gives up after 30 seconds with nullopt, so a lost answer fails the test
        // instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lk(back->mu);
                if (back->real.size() > seen) return back->real[seen];
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    };

    // The two halves use ports 1024 to 11023 and 11024 to 21023, so each SYN is a connection of
    // its own and not a repeat. None of them is ever acknowledged.
    constexpr int kFlood = 20000;
    const auto flood_began = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood / 2; ++i) capture(packet(static_cast<std::uint16_t>(1024 + i), 7, 0, tun_win::kTcpSyn));
    capture(packet(kRealPort, 1000, 0, tun_win::kTcpSyn, {}, 1400));
    for (int i = kFlood / 2; i < kFlood; ++i) capture(packet(static_cast<std::uint16_t>(1024 + i), 7, 0, tun_win::kTcpSyn));

    const auto syn_ack = real_after(0);
    ASSERT_TRUE(syn_ack);
    ASSERT_EQ(syn_ack->flags, tun_win::kTcpSyn | tun_win::kTcpAck);
    // A SYN takes up one sequence number, so the first byte of the answer follows at seq + 1. For
    // the same reason the application, having started at 1000, goes on at 1001.
    const std::uint32_t ours = syn_ack->seq + 1;
    capture(packet(kRealPort, 1001, ours, tun_win::kTcpAck));
    capture(packet(kRealPort, 1001, ours, tun_win::kTcpAck | tun_win::kTcpPsh, kRequest));
    std::string answer;
    bool fin = false;
    std::uint32_t next = ours;
    // Starts at 1 to pass over the SYN-ACK, then plays a minimal receiver: it takes data in order
    // and acknowledges each segment it sees until the FIN.
    for (std::size_t seen = 1; !fin;) {
        const auto seg = real_after(seen++);
        if (!seg) break;
        ASSERT_EQ(seg->flags & tun_win::kTcpRst, 0);
        // Takes a segment only if it begins where the last one ended. With next at 5001, 100 bytes
        // at 5001 move it to 5101, and a repeat at 5001 is then ignored, though it is still
        // acknowledged with 5101.
        if (seg->seq == next && !seg->payload.empty()) {
            answer.append(seg->payload.begin(), seg->payload.end());
            next += static_cast<std::uint32_t>(seg->payload.size());
        }
        if ((seg->flags & tun_win::kTcpFin) && seg->seq == next) {
            fin = true;
            // A FIN takes up one sequence number like a SYN, so the acknowledgement below has to
            // cover it.
            next += 1;
        }
        // The request filled 1001 to 1030, so the application's own sequence number stays at 1031
        // from here on.
        capture(packet(kRealPort, static_cast<std::uint32_t>(1001 + kRequest.size()), next, tun_win::kTcpAck));
    }
    const auto served_after = std::chrono::steady_clock::now() - flood_began;
    RecordProperty("served_after_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(served_after).count()));
    EXPECT_NE(answer.find(kBody), std::string::npos) << answer;
    EXPECT_TRUE(fin);
    // Served while every connection of the flood still waits for its handshake; a few
    // seconds here (the request waits behind the second half of the flood).
    EXPECT_LT(served_after, 60s);
    // Shows that the flood really reached the pump's TCP side: 20,000 answers plus the real one.
    // At least and not exactly, since a SYN-ACK may be sent again while its acknowledgement is
    // missing.
    EXPECT_TRUE(inbound::testing::eventually([&] {
        std::lock_guard lk(back->mu);
        return back->syn_acks >= static_cast<std::size_t>(kFlood) + 1;
    }));
    // The application closes its side too, with its FIN at 1031, so the real connection ends in
    // order before the pump is stopped.
    capture(packet(kRealPort, static_cast<std::uint32_t>(1001 + kRequest.size()), next,
                   tun_win::kTcpFin | tun_win::kTcpAck));

    // The drain thread uses locals of this test by reference, so it is joined before any of them
    // goes away.
    stop = true;
    drain.join();
    captured_tx.reset();  // the pump ends and lets every connection go
    // Letting thousands of half-open connections go takes a while on a loaded machine (and
    // longer under Wine).
    EXPECT_TRUE(inbound::testing::eventually([&] { return pump_done->load(); }, 30s));

    EXPECT_EQ(streams_opened(server()) - opened_before, 1u);
    {
        std::lock_guard lk(lookup_->mu);
        // Names the real connection's source and nothing else, so it checks two things at once: no
        // flood connection was looked up, and the real one was looked up once.
        EXPECT_EQ(lookup_->asked, (std::vector<base::SocketAddr>{base::SocketAddr{app_ip, kRealPort}}));
    }
    std::lock_guard lk(back->mu);
    RecordProperty("threads_before", std::to_string(threads_before));
    RecordProperty("threads_most", std::to_string(back->most_threads));
    // The allowance is a small fixed number, far below the 20,000 connections, so a thread per
    // waiting connection would fail here at once.
    EXPECT_LE(back->most_threads, threads_before + 8) << "threads grew from " << threads_before;
}

}  // namespace
}  // namespace client::tun
