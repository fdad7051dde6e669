// The packet pump with the Linux kernel's TCP as the application's stack: a real TUN
// device carries the half-default routes, the pump and its endpoints answer for every
// address behind them, and a stand-in for the accept loop echoes, sinks or sources bytes.
// Each test runs in a child network namespace of its own.

#include "tun-win/packet_pump.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/lossy_tun.hpp"
#include "tests/support/child_netns.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

constexpr const char* kDevice = "tavo-pump0";
const base::Ipv4Addr kFarHost{{198, 51, 100, 1}};
constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kSinkPort = 9;     // reads to the end, answers the digest and then kSourceBytes
constexpr std::uint16_t kSourcePort = 19;  // sends kSourceBytes and closes
constexpr std::size_t kSourceBytes = 4 << 20;
constexpr std::uint16_t kHttpPort = 80;  // answers one GET with kHttpBodyBytes and closes
constexpr std::size_t kHttpBodyBytes = 3 << 20;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 12));
    return b;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
    Digest finish() {
        Digest d{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, d.data(), &len);
        return d;
    }

private:
    EVP_MD_CTX* ctx_;
};

Digest sha256(std::span<const std::uint8_t> b) {
    Sha256 h;
    h.update(b);
    return h.finish();
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What the stand-in saw, for the test thread.
struct Seen {
    std::mutex mu;
    int resets = 0;
    int accepted = 0;
    // The application ports of the connections handed over: a SYN the kernel resends
    // while the first answer is late hands its connection over again.
    std::set<std::uint16_t> sources;
};

// A small HTTP/1.1 responder: reads the request head, answers a GET with a body of
// pattern bytes and closes.
rt::Task<void> serve_http(std::unique_ptr<TunTcpStream> stream) {
    std::string head;
    Bytes buf(4096);
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await stream->poll_read(buf);
        if (!n || *n == 0) co_return;
        head.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const bool get = head.starts_with("GET / HTTP/1.1\r\n");
    const std::string status = get ? "200 OK" : "400 Bad Request";
    const Bytes body = get ? pattern(kHttpBodyBytes, 7) : Bytes{};
    const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n";
    if (!co_await stream->write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())))
        co_return;
    if (!co_await stream->write(body)) co_return;
    stream->shutdown();
}

rt::Task<void> serve(std::unique_ptr<TunTcpStream> stream, std::shared_ptr<Seen> seen) {
    Bytes buf(65536);
    const auto port = stream->destination().port;
    if (port == kHttpPort) {
        co_await serve_http(std::move(stream));
        co_return;
    }
    if (port == kSourcePort) {
        const Bytes data = pattern(kSourceBytes);
        (void)co_await stream->write(data);
        stream->shutdown();
        co_return;
    }
    Sha256 hash;
    for (;;) {
        auto n = co_await stream->poll_read(buf);
        if (!n) {
            std::lock_guard lk(seen->mu);
            ++seen->resets;
            co_return;
        }
        if (*n == 0) break;
        const std::span<const std::uint8_t> got(buf.data(), *n);
        if (port == kEchoPort) {
            if (!co_await stream->write(got)) co_return;
        } else {
            hash.update(got);
        }
    }
    if (port == kSinkPort) {
        const Digest d = hash.finish();
        if (!co_await stream->write(d)) co_return;
        const Bytes data = pattern(kSourceBytes);
        if (!co_await stream->write(data)) co_return;
    }
    stream->shutdown();
}

rt::Task<void> accept_loop(rt::Receiver<std::unique_ptr<TunTcpStream>> accepted, std::shared_ptr<Seen> seen,
                           rt::Executor ex) {
    while (auto stream = co_await accepted.recv()) {
        {
            std::lock_guard lk(seen->mu);
            ++seen->accepted;
            seen->sources.insert((*stream)->source().port);
        }
        rt::spawn(ex, serve(std::move(*stream), seen));
    }
}

// The device with the client's address and the half-default routes, the pump on it and
// the stand-in behind it.
struct KernelPeer {
    explicit KernelPeer(std::shared_ptr<platform::testing::TunLossRules> loss = nullptr) {
        config::TunConfig tun;
        tun.enabled = true;
        tun.interface_name = kDevice;
        WintunOpenHooks hooks;
        hooks.print = [](std::string_view) {};
        if (loss) hooks.load = platform::testing::lossy_loader(platform::load_tun_driver, loss);
        auto device = open_wintun_adapter(tun, false, hooks);
        if (!device) {
            ADD_FAILURE() << device.error();
            return;
        }
        ok = run(std::string("ip addr add 10.7.0.2/24 dev ") + kDevice) &&
             run(std::string("ip route add 0.0.0.0/1 dev ") + kDevice) &&
             run(std::string("ip route add 128.0.0.0/1 dev ") + kDevice);
        EXPECT_TRUE(ok);

        auto [atx, arx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(kAcceptChannelCapacity);
        auto [utx, urx] = rt::Channel<TunUdpDatagram>::bounded(kUdpIngressCapacity);
        udp = std::move(urx);
        TunPumpInputs in;
        in.io = device->io;
        in.accept = std::move(atx);
        in.udp_ingress = std::move(utx);
        in.session = std::move(device->session);
        in.reader = std::move(device->reader);
        in.writer = std::move(device->writer);
        device->io.reset();
        rt::spawn(runtime.executor(), tun_packet_pump(std::move(in), TunPumpEnv{.executor = runtime.executor()}));
        rt::spawn(runtime.executor(), accept_loop(std::move(arx), seen, runtime.executor()));
    }

    rt::Runtime runtime{3};
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    rt::Receiver<TunUdpDatagram> udp;
    bool ok = false;
};

struct Socket {
    Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

bool connect_to(const Socket& s, std::uint16_t port, int rcvbuf = 0, std::chrono::seconds limit = 30s) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, kFarHost.octets.data(), 4);
    return ::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool send_all(int fd, std::span<const std::uint8_t> b) {
    while (!b.empty()) {
        const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        b = b.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer's FIN (or an error or time-out); what arrived.
Bytes read_to_end(int fd) {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Sends `data` to the echo port from one thread while reading it back on this one.
Bytes echo_through(std::span<const std::uint8_t> data) {
    Socket s;
    if (!connect_to(s, kEchoPort)) return {};
    std::thread writer([&] {
        send_all(s.fd, data);
        ::shutdown(s.fd, SHUT_WR);
    });
    Bytes back = read_to_end(s.fd);
    writer.join();
    return back;
}

// Sends `request` to the sink port, shuts the write side and reads the whole answer: the
// request's digest and then kSourceBytes. `limit`: the longest any one send or read waits.
Bytes sink_exchange(std::span<const std::uint8_t> request, std::chrono::seconds limit = 30s) {
    Socket s;
    if (!connect_to(s, kSinkPort, 0, limit) || !send_all(s.fd, request) || ::shutdown(s.fd, SHUT_WR) != 0) return {};
    return read_to_end(s.fd);
}

void expect_sink_answer(std::span<const std::uint8_t> request, const Bytes& answer) {
    ASSERT_EQ(answer.size(), 32 + kSourceBytes);
    const Digest d = sha256(request);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), answer.begin()));
    EXPECT_EQ(sha256(std::span(answer).subspan(32)), sha256(pattern(kSourceBytes)));
}

TEST(PumpWithKernelPeer, SeveralMebibytesEchoIntact) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok);
    const Bytes data = pattern(6 << 20, 3);
    const Bytes back = echo_through(data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(sha256(back), sha256(data));
}

// The application shuts its write side after the request and then reads a large answer:
// acknowledgments must go on counting after its FIN.
TEST(PumpWithKernelPeer, HalfClosedApplicationReadsALargeAnswer) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok);
    const Bytes request = pattern(3 << 20, 9);
    expect_sink_answer(request, sink_exchange(request));
}

TEST(PumpWithKernelPeer, AnAbortiveCloseReachesTheHandlerAsAReset) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(60))) return;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok);
    {
        Socket s;
        ASSERT_TRUE(connect_to(s, kEchoPort));
        const Bytes hello = {'h', 'i'};
        ASSERT_TRUE(send_all(s.fd, hello));
        std::uint8_t buf[2];
        ASSERT_EQ(::recv(s.fd, buf, 2, MSG_WAITALL), 2);
        linger lg{1, 0};
        ASSERT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lk(peer.seen->mu);
            if (peer.seen->resets == 1) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no reset reached the handler";
        std::this_thread::sleep_for(10ms);
    }
}

TEST(PumpWithKernelPeer, TwoHundredConnectionsAtOnce) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok);
    constexpr int kConnections = 200;
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            const Bytes data = pattern(64 << 10, static_cast<std::uint8_t>(i));
            if (echo_through(data) == data) ++intact;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(intact.load(), kConnections);
    // Each connection once; on a slow machine some SYNs are resent before their answer
    // and replace their connection, which adds hand-overs but never a connection.
    std::lock_guard lk(peer.seen->mu);
    EXPECT_EQ(peer.seen->sources.size(), static_cast<std::size_t>(kConnections));
    EXPECT_GE(peer.seen->accepted, kConnections);
}

// A real HTTP client through the device: curl's own stack settings, its request and its
// reading of a body that closes the connection.
TEST(PumpWithKernelPeer, CurlFetchesFromAResponderBehindTheDevice) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(60))) return;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok);
    const std::string command =
        "curl --silent --show-error --noproxy '*' --max-time 30 http://" + kFarHost.to_string() + "/";
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    Bytes body;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) body.insert(body.end(), buf, buf + n);
    EXPECT_EQ(::pclose(out), 0);
    ASSERT_EQ(body.size(), kHttpBodyBytes);
    EXPECT_EQ(sha256(body), sha256(pattern(kHttpBodyBytes, 7)));
}

// An application that stops reading closes its window; once it reads again the rest
// arrives.
TEST(PumpWithKernelPeer, AStalledReaderResumesAfterAZeroWindow) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok);
    Socket s;
    ASSERT_TRUE(connect_to(s, kSourcePort, 8192));
    std::this_thread::sleep_for(1500ms);
    const auto resumed = std::chrono::steady_clock::now();
    const Bytes got = read_to_end(s.fd);
    ASSERT_EQ(got.size(), kSourceBytes);
    EXPECT_EQ(sha256(got), sha256(pattern(kSourceBytes)));
    // Under a second when the window's reopening is followed at once; segments sent
    // beyond a small window and repaired one per resend interval took ten times that.
    EXPECT_LT(std::chrono::steady_clock::now() - resumed, 6s);
}

// The first SYN-ACK is held past the kernel's SYN resend (1 s): the kernel takes it once
// it arrives, while the pump has already answered the resent SYN with a new endpoint. Both
// answers must agree, or the connection never carries data.
TEST(PumpWithKernelPeer, ADelayedSynAckAndAResentSynAgree) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    auto loss = std::make_shared<platform::testing::TunLossRules>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    loss->delay_sent = [first](std::span<const std::uint8_t> packet) {
        const auto ip = parse_ipv4_packet(packet);
        if (!ip || ip->protocol != kProtocolTcp) return std::chrono::steady_clock::duration{};
        const auto tcp = parse_tcp_segment(ip->payload);
        if (!tcp || tcp->flags != (kTcpSyn | kTcpAck) || !first->exchange(false))
            return std::chrono::steady_clock::duration{};
        return std::chrono::steady_clock::duration(1500ms);
    };
    KernelPeer peer(loss);
    ASSERT_TRUE(peer.ok);
    const Bytes data = pattern(256 << 10, 1);
    const Bytes back = echo_through(data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(sha256(back), sha256(data));
    std::lock_guard lk(peer.seen->mu);
    EXPECT_GE(peer.seen->accepted, 2) << "the resent SYN replaced the connection";
}

// Every 100th new data-carrying TCP packet vanishes on its way in, out or both: fast
// retransmit, the resend timer and the resends on partial acknowledgments repair the
// stream. The request and the answer take turns, so that the acknowledgments of a
// direction with a hole are bare duplicates the kernel counts: while our own data flows
// at the same time, each of them carries a new sequence number or data, the kernel sees
// no duplicates and (with nothing kept out of order here) repairs by its back-off timer.
struct LossCase {
    const char* name;
    bool inbound;
    bool outbound;
};

class PumpLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(PumpLoss, IsRepaired) {
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    // While only resends are acknowledged the kernel takes no round-trip sample, so its
    // resend timer keeps doubling from one hole to the next, by default up to two minutes:
    // under a sanitizer on two cores one stream stalled for more than 100 s. Its ceiling
    // is set to the lowest the kernel takes, 1 s, in this namespace only and before any
    // socket is made (each takes it at its start; kernels without the setting keep theirs).
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_rto_max_ms", "w")) {
        std::fputs("1000", f);
        std::fclose(f);
    }
    auto loss = std::make_shared<platform::testing::TunLossRules>();
    // Only first transmissions are dropped: the endpoint keeps nothing out of order, so a
    // sender repairs one hole by sending everything after it again, and dropping those
    // resends as well would only test the kernel's back-off.
    struct Dropper {
        std::mutex mu;
        std::uint32_t highest = 0;
        bool seen = false;
        int count = 0;
    };
    auto every_100th_new_data = [](std::shared_ptr<Dropper> d) {
        return [d](std::span<const std::uint8_t> packet) {
            const auto ip = parse_ipv4_packet(packet);
            if (!ip || ip->protocol != kProtocolTcp) return false;
            const auto tcp = parse_tcp_segment(ip->payload);
            if (!tcp || tcp->payload.empty()) return false;
            std::lock_guard lk(d->mu);
            const std::uint32_t end = tcp->seq + static_cast<std::uint32_t>(tcp->payload.size());
            if (d->seen && static_cast<std::int32_t>(end - d->highest) <= 0) return false;  // a resend
            d->seen = true;
            d->highest = end;
            return ++d->count % 100 == 0;
        };
    };
    if (GetParam().inbound) loss->drop_received = every_100th_new_data(std::make_shared<Dropper>());
    if (GetParam().outbound) loss->drop_sent = every_100th_new_data(std::make_shared<Dropper>());
    KernelPeer peer(loss);
    ASSERT_TRUE(peer.ok);
    // The endpoint keeps nothing out of order and offers no selective acknowledgment, so a
    // hole that falls where the kernel's last recovery ended is left to its resend timer
    // (a second fast retransmit there could be a false one), which doubles at each such
    // hole while only resends are acknowledged. From the usual 200 ms floor a few of them
    // took 3 to over 30 s; the floor here is the loopback-like path's own.
    for (const char* route : {"0.0.0.0/1", "128.0.0.0/1"})
        ASSERT_TRUE(run(std::string("ip route change ") + route + " dev " + kDevice + " rto_min 10ms"));
    const auto started = std::chrono::steady_clock::now();
    const Bytes request = pattern(2 << 20, 5);
    // From a round trip stretched by a slow machine (a sanitizer build on two cores) one
    // stream waited 30 s in a row before the timer's ceiling was lowered.
    expect_sink_answer(request, sink_exchange(request, 100s));
    // A few seconds when repairs go as they should, tens on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    EXPECT_EQ(loss->dropped_received.load() > 0, GetParam().inbound);
    EXPECT_EQ(loss->dropped_sent.load() > 0, GetParam().outbound);
}

INSTANTIATE_TEST_SUITE_P(PumpWithKernelPeer, PumpLoss,
                         ::testing::Values(LossCase{"inbound", true, false}, LossCase{"outbound", false, true},
                                           LossCase{"both", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tun_win
