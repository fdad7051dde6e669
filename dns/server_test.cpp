#include "dns/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/asio_net.hpp"
#include "dns/testing/resolver.hpp"
#include "dns/wire.hpp"
#include "rt/task_set.hpp"
#include "tests/support/portable_socket.hpp"

namespace dns {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using testing::a_record;
using testing::make_query;
using testing::make_reply;
using testing::ScriptedResolver;
using testing::ScriptedSend;
using testing::SeenQuery;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPoolTtl = 42;
const Ipv4Addr kReal{{203, 0, 113, 7}};

std::shared_ptr<const routing::RuleSet> test_rules() {
    config::RoutingConfig cfg;
    cfg.default_action = config::ActionConfig{"proxy", "up"};
    config::RuleConfig block;
    block.match_domain_suffix = {"blocked.test"};
    block.action = config::ActionConfig{"block", std::nullopt};
    config::RuleConfig direct;
    direct.match_domain_suffix = {"direct.test"};
    direct.action = config::ActionConfig{"direct", std::nullopt};
    cfg.rules = {block, direct};
    const std::vector<std::string> ids{"up"};
    auto set = routing::RuleSet::compile(cfg, ids, {}, std::nullopt);
    EXPECT_TRUE(set.has_value());
    return std::make_shared<const routing::RuleSet>(std::move(*set));
}

// ---- plain socket clients (the test side) -------------------------------------------

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

class UdpPeer {
public:
    UdpPeer() {
        fd_ = tavo_test::open_socket(AF_INET, SOCK_DGRAM);
        const auto sa = loopback(0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    }
    ~UdpPeer() { close(); }
    void close() {
        tavo_test::close_socket(fd_);
        fd_ = -1;
    }
    // From now on a datagram sent here finds no socket and its sender is told the port is
    // unreachable, as after close(); but the port stays bound, so no socket of a test
    // running beside this one can be given it and take the datagram. Connected to itself,
    // the socket takes datagrams from its own address only.
    void refuse_all() const {
        sockaddr_in self{};
        tavo_test::sock_len len = sizeof(self);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&self), len);
    }
    void send(std::uint16_t port, const Bytes& bytes) const {
        const auto sa = loopback(port);
        tavo_test::send_to(fd_, bytes.data(), bytes.size(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    }
    // One datagram and its sender, or nothing within `wait`.
    std::optional<std::pair<Bytes, base::SocketAddr>> recv(std::chrono::milliseconds wait) const {
        if (!tavo_test::readable_within(fd_, wait)) return std::nullopt;
        Bytes buf(65536);
        sockaddr_in from{};
        tavo_test::sock_len len = sizeof(from);
        const auto n = tavo_test::recv_from(fd_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::pair{buf, base::SocketAddr{Ipv4Addr::from_u32(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)}};
    }

private:
    int fd_ = -1;
};

struct TcpResult {
    Bytes received;
    bool closed = false;  // the server closed the connection (rather than our wait ending)
};

// Connects, sends `bytes` (optionally after a pause), then reads until the server closes
// or `wait` passes.
TcpResult tcp_exchange(std::uint16_t port, const Bytes& bytes, std::chrono::milliseconds wait = 3000ms) {
    const int fd = tavo_test::open_socket(AF_INET, SOCK_STREAM);
    const auto sa = loopback(port);
    TcpResult r;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        tavo_test::close_socket(fd);
        return r;
    }
    if (!bytes.empty()) (void)tavo_test::send_bytes(fd, bytes.data(), bytes.size());
    const auto until = std::chrono::steady_clock::now() + wait;
    std::uint8_t buf[4096];
    for (;;) {
        using std::chrono::duration_cast;
        const auto left = duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!tavo_test::readable_within(fd, left)) break;
        const auto n = tavo_test::recv_bytes(fd, buf, sizeof(buf));
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.received.insert(r.received.end(), buf, buf + n);
    }
    tavo_test::close_socket(fd);
    return r;
}

Bytes framed(const Bytes& msg) {
    Bytes out{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
}

#ifdef _WIN32
// dig and dnsperf are programs of the Linux build machine: their cases skip under Wine.
std::string run_command(const std::string&) { return {}; }

bool have_program(const char*) { return false; }
#else
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have_program(const char* name) {
    return run_command(fmt::format("command -v {}", name)).find(name) != std::string::npos;
}
#endif

// ---- the server under test ------------------------------------------------------------

class DnsServerTest : public ::testing::Test {
protected:
    // The direct resolver answers at once, except for names starting with "slow." which it
    // answers after slow_delay_, and names starting with "silent." which it never answers.
    DnsServerTest()
        : resolver_([this](const SeenQuery& q) {
              if (q.name.starts_with("silent.")) return std::vector<ScriptedSend>{};
              return std::vector<ScriptedSend>{
                  {make_reply(q.bytes, 0, {a_record(kReal)}), false,
                   q.name.starts_with("slow.") ? slow_delay_.load() : 0ms}};
          }) {}

    void start(bool with_tcp = true, DnsServerTiming timing = {}) {
        auto state = std::make_shared<DnsServerState>();
        state->rules = test_rules();
        state->pool = pool_;
        state->direct_resolver = std::make_shared<UdpDnsClient>(std::vector{resolver_.addr()},
                                                                DnsClientTiming{.per_server = per_server_});
        state->max_real_lookups = max_real_lookups_;
        // The TCP listener takes the UDP socket's port; another test running at the same time
        // may hold that TCP port already, so draw again until both are free.
        std::shared_ptr<asio::ip::udp::socket> udp;
        std::optional<asio::ip::tcp::acceptor> tcp;
        for (int attempt = 0;; ++attempt) {
            udp = std::make_shared<asio::ip::udp::socket>(
                rt_.executor(), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            port_ = udp->local_endpoint().port();
            if (!with_tcp) break;
            tcp.emplace(rt_.executor());
            const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port_);
            tcp->open(ep.protocol());
#ifndef _WIN32
            // On Windows the option would let this bind take a port another test listens on.
            tcp->set_option(asio::socket_base::reuse_address(true));
#endif
            asio::error_code ec;
            tcp->bind(ep, ec);
            if (!ec) {
                if (listen_) tcp->listen();
                tcp_fd_ = tcp->native_handle();
                break;
            }
            tcp.reset();
            ASSERT_LT(attempt, 50) << "no free UDP+TCP port pair: " << ec.message();
        }
#ifndef _WIN32
        if (recv_errors_) {
            const int on = 1;
            ::setsockopt(udp->native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
        }
#endif
        DnsServerOptions options{.timing = timing, .error_lines = [this](std::string_view line) {
                                     std::lock_guard lk(mu_);
                                     error_lines_.emplace_back(line);
                                 }};
        server_.spawn(serve_split_dns(std::move(state), std::move(udp), std::move(tcp), std::move(options)));
    }

    std::optional<Bytes> udp_ask(const Bytes& query, std::chrono::milliseconds wait = 2000ms) {
        UdpPeer peer;
        peer.send(port_, query);
        auto got = peer.recv(wait);
        if (!got) return std::nullopt;
        return got->first;
    }

    std::vector<std::string> error_lines() {
        std::lock_guard lk(mu_);
        return error_lines_;
    }

    std::atomic<std::chrono::milliseconds> slow_delay_{1000ms};
    base::Nanos per_server_ = 10s;
    std::size_t max_real_lookups_ = kDefaultMaxRealLookups;
    ScriptedResolver resolver_;
    std::shared_ptr<FakeIpPool> pool_ = std::make_shared<FakeIpPool>(1000, kPoolTtl);
    bool recv_errors_ = false;
    bool listen_ = true;
    int tcp_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<std::string> error_lines_;
    rt::Runtime rt_{4};
    rt::TaskSet<void> server_{rt_.executor()};
};

struct DigAnswer {
    std::string status;
    std::vector<std::pair<std::uint32_t, std::string>> a_records;  // TTL, address
};

DigAnswer dig(std::uint16_t port, const std::string& name, bool tcp) {
    const auto out = run_command(fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=3 {} +noall +comments +answer {} A",
                                             port, tcp ? "+tcp" : "+notcp", name));
    DigAnswer r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("status: ([A-Z]+)"))) r.status = m[1];
    const std::regex rr("\\n\\S+\\s+(\\d+)\\s+IN\\s+A\\s+([0-9.]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), rr); it != std::sregex_iterator(); ++it)
        r.a_records.emplace_back(static_cast<std::uint32_t>(std::stoul((*it)[1])), (*it)[2]);
    if (r.status.empty()) ADD_FAILURE() << "dig said: " << out;
    return r;
}

TEST_F(DnsServerTest, DigOverUdpAndTcp) {
    if (!have_program("dig")) GTEST_SKIP() << "dig is not installed";
    start();
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        const std::string proxied = tcp ? "www.via-tcp.test" : "www.via-udp.test";
        const auto fake = dig(port_, proxied, tcp);
        EXPECT_EQ(fake.status, "NOERROR");
        ASSERT_EQ(fake.a_records.size(), 1u);
        EXPECT_EQ(fake.a_records[0].first, kPoolTtl);
        const auto addr = base::parse_ipv4(fake.a_records[0].second);
        ASSERT_TRUE(addr);
        EXPECT_EQ(addr->to_u32() & 0xFFFE0000, 0xC6120000u) << fake.a_records[0].second;
        EXPECT_EQ(pool_->reverse_lookup(*addr), std::optional<std::string>(proxied));

        EXPECT_EQ(dig(port_, "ads.blocked.test", tcp).status, "NXDOMAIN");

        const auto real = dig(port_, "www.direct.test", tcp);
        EXPECT_EQ(real.status, "NOERROR");
        ASSERT_EQ(real.a_records.size(), 1u);
        EXPECT_EQ(real.a_records[0].second, "203.0.113.7");
    }
}

TEST_F(DnsServerTest, UdpRepliesComeFromTheListenAddressAndBadDatagramsStayUnanswered) {
    start();
    UdpPeer peer;
    const auto query = make_query(0x0101, "a.proxied.test", kTypeA);
    peer.send(port_, query);
    const auto got = peer.recv(2000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.to_string(), fmt::format("127.0.0.1:{}", port_));
    EXPECT_EQ(testing::parse_reply(got->first)->id, 0x0101);

    // Datagrams the policy leaves unanswered (too short; a response, which answered
    // would let two servers keep each other busy), and one longer than the receive
    // buffer: none is answered, none disturbs the socket.
    peer.send(port_, Bytes{1, 2, 3, 4, 5});
    auto response = make_query(0x0404, "d.proxied.test", kTypeA);
    response[2] |= 0x80;
    peer.send(port_, response);
    auto oversized = make_query(0x0202, "b.proxied.test", kTypeA);
    oversized.resize(2000, 0);
    peer.send(port_, oversized);
    peer.send(port_, make_query(0x0303, "c.proxied.test", kTypeA));
    const auto next = peer.recv(2000ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(testing::parse_reply(next->first)->id, 0x0303);
    EXPECT_FALSE(peer.recv(200ms));
    EXPECT_TRUE(error_lines().empty());
}

TEST_F(DnsServerTest, ASlowLookupHoldsUpOnlyItsOwnReply) {
    start();
    UdpPeer peer;
    peer.send(port_, make_query(0x5100, "slow.direct.test", kTypeA));
    for (std::uint16_t i = 0; i < 10; ++i) {
        const auto id = static_cast<std::uint16_t>(0x6000 + i);
        peer.send(port_, make_query(id, fmt::format("n{}.proxied.test", i), kTypeA));
    }
    std::vector<std::uint16_t> ids;
    while (ids.size() < 11) {
        const auto got = peer.recv(3000ms);
        if (!got) break;
        ids.push_back(testing::parse_reply(got->first)->id);
    }
    ASSERT_EQ(ids.size(), 11u);
    // Asked first, answered last: the ten others did not wait for its lookup.
    EXPECT_EQ(ids.back(), 0x5100);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x5100), 1);
}

// Open descriptors (sockets among them): the process's handles on Windows.
int open_descriptors() {
#ifdef _WIN32
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return static_cast<int>(handles);
#else
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator{}));
#endif
}

// A silent resolver and a flood of direct names: only the bound's worth of lookups wait
// (each with its socket); the rest get SERVFAIL at once, and the slots come back.
TEST_F(DnsServerTest, RealLookupsInFlightAreBounded) {
    max_real_lookups_ = 8;
    per_server_ = 3000ms;
    start();
    const int before = open_descriptors();
    UdpPeer peer;
    constexpr std::uint16_t kFlood = 40;
    const auto sent_at = std::chrono::steady_clock::now();
    for (std::uint16_t i = 0; i < kFlood; ++i)
        peer.send(port_, make_query(i, fmt::format("silent.n{}.direct.test", i), kTypeA));

    std::vector<std::uint16_t> servfail_ids;
    while (servfail_ids.size() < kFlood - 8) {
        const auto got = peer.recv(1000ms);
        if (!got) break;
        const auto reply = testing::parse_reply(got->first);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rcode, kRcodeServFail);
        servfail_ids.push_back(reply->id);
    }
    // Well before a lookup could have timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 2000ms);
    ASSERT_EQ(servfail_ids.size(), kFlood - 8u);
    // The peer's socket is one more descriptor; a few spare for the runtime's own.
    EXPECT_LE(open_descriptors(), before + 1 + 8 + 2);
    // Fake answers are not lookups and are not held back.
    const auto fake = udp_ask(make_query(0x7001, "www.proxied.test", kTypeA), 500ms);
    ASSERT_TRUE(fake);
    EXPECT_EQ(testing::parse_reply(*fake)->rcode, kRcodeNoError);

    // The eight held lookups end with SERVFAIL after the resolver's wait; then the slots
    // are free again and a direct name is looked up.
    for (int i = 0; i < 8; ++i) {
        const auto got = peer.recv(5000ms);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(testing::parse_reply(got->first)->rcode, kRcodeServFail);
    }
    const auto asked = resolver_.seen_names();
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const std::string& n) { return n.starts_with("silent"); }),
              8);
    const auto real = udp_ask(make_query(0x7002, "www.direct.test", kTypeA));
    ASSERT_TRUE(real);
    const auto parsed = testing::parse_reply(*real);
    EXPECT_EQ(parsed->rcode, kRcodeNoError);
    ASSERT_EQ(parsed->answers.size(), 1u);
    EXPECT_EQ(testing::answer_v4(parsed->answers[0]), kReal);
}

TEST_F(DnsServerTest, TheUdpLoopRestartsAfterAReceiveError) {
#ifdef _WIN32
    GTEST_SKIP() << "the receive error comes from Linux's IP_RECVERR";
#endif
    // The server socket reports ICMP errors: a reply to a closed port makes its next
    // receive fail with "connection refused". UDP alone: as when the TCP bind fails.
    recv_errors_ = true;
    slow_delay_ = 100ms;
    start(/*with_tcp=*/false);
    UdpPeer gone;
    gone.send(port_, make_query(0x0909, "slow.direct.test", kTypeA));
    gone.refuse_all();
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (error_lines().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    const std::string expected =
        "tavo-dns: UDP serve error (Connection refused (os error 111)), restarting in 100 ms\n";
    ASSERT_EQ(error_lines(), std::vector<std::string>{expected});
    const auto answered = udp_ask(make_query(0x0A0A, "after.proxied.test", kTypeA));
    ASSERT_TRUE(answered);
    EXPECT_EQ(testing::parse_reply(*answered)->id, 0x0A0A);
}

TEST_F(DnsServerTest, TcpFraming) {
    start(true, DnsServerTiming{.tcp_read_timeout = 300ms});
    const auto query = make_query(0x7777, "t.proxied.test", kTypeA);

    // A good query: one reply with its length in front, then the connection closes.
    const auto one = tcp_exchange(port_, framed(query));
    EXPECT_TRUE(one.closed);
    ASSERT_GE(one.received.size(), 2u);
    const std::size_t len = (std::size_t{one.received[0]} << 8) | one.received[1];
    EXPECT_EQ(len, one.received.size() - 2);
    const auto reply = testing::parse_reply(std::span(one.received).subspan(2));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 0x7777);
    EXPECT_EQ(reply->answers.size(), 1u);

    // Two queries back to back: only the first is answered.
    auto two = framed(query);
    const auto second = framed(make_query(0x8888, "u.proxied.test", kTypeA));
    two.insert(two.end(), second.begin(), second.end());
    const auto both = tcp_exchange(port_, two);
    EXPECT_TRUE(both.closed);
    EXPECT_EQ(both.received, one.received);

    // The largest accepted request: a query followed by padding up to 8192 bytes.
    auto largest = query;
    largest.resize(8192, 0);
    const auto big = tcp_exchange(port_, framed(largest));
    EXPECT_TRUE(big.closed);
    EXPECT_EQ(big.received, one.received);

    struct Refused {
        const char* what;
        Bytes bytes;
    };
    auto too_long = framed(query);
    too_long[0] = 0x20;  // 8193 announced
    too_long[1] = 0x01;
    Bytes stalled_after_prefix{0, static_cast<std::uint8_t>(query.size())};
    const Refused refused[] = {
        {"length 0", {0, 0}},
        {"length 8193", too_long},
        {"nothing sent", {}},
        {"prefix, then nothing", stalled_after_prefix},
        {"unanswerable request", framed({1, 2, 3, 4, 5})},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const auto started = std::chrono::steady_clock::now();
        const auto got = tcp_exchange(port_, r.bytes);
        EXPECT_TRUE(got.closed);
        EXPECT_TRUE(got.received.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
}

TEST_F(DnsServerTest, AnAcceptErrorDoesNotEndDnsOverTcp) {
    // A listener that is bound but not listening fails every accept until it listens.
    listen_ = false;
    start(true, DnsServerTiming{.tcp_accept_retry_pause = 20ms});
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::listen(tcp_fd_, 16), 0);
    const auto got = tcp_exchange(port_, framed(make_query(0x4444, "late.proxied.test", kTypeA)));
    ASSERT_GE(got.received.size(), 2u);
    EXPECT_EQ(testing::parse_reply(std::span(got.received).subspan(2))->id, 0x4444);
}

TEST_F(DnsServerTest, DnsperfWhileOneQueryWaitsOnASlowResolver) {
    if (!have_program("dnsperf")) GTEST_SKIP() << "dnsperf is not installed";
    slow_delay_ = 5000ms;
    start();
    UdpPeer slow;
    slow.send(port_, make_query(0x5105, "slow.direct.test", kTypeA));

    const std::string path = ::testing::TempDir() + "dnsperf-queries.txt";
    {
        std::ofstream f(path);
        for (int i = 0; i < 200; ++i) f << "host" << i << ".proxied.test A\n";
        f << "ads.blocked.test A\nwww.proxied.test AAAA\nwww.proxied.test MX\n";
    }
    const auto out = run_command(fmt::format("dnsperf -s 127.0.0.1 -p {} -d {} -l 3 -t 2 -q 64", port_, path));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Queries sent:\\s+(\\d+)"))) << out;
    const long sent = std::stol(m[1]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Queries completed:\\s+(\\d+)"))) << out;
    const long completed = std::stol(m[1]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) << out;
    const double qps = std::stod(m[1]);
    std::printf("dnsperf: %ld sent, %ld completed, %.0f queries per second\n", sent, completed, qps);
    EXPECT_GT(sent, 1000);
    EXPECT_EQ(completed, sent);
    // The slow query was answered only after all that, and still answered.
    const auto slow_reply = slow.recv(5000ms);
    ASSERT_TRUE(slow_reply);
    EXPECT_EQ(testing::parse_reply(slow_reply->first)->id, 0x5105);
}

}  // namespace
}  // namespace dns
