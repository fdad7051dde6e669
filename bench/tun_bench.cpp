// TUN mode's TCP path end to end: a kernel socket sends bulk bytes to an address behind a
// TUN device; the packet pump and the user-space endpoint take them in, and a stand-in for
// the accept loop sinks them. The same transfer over plain loopback TCP, in the same run,
// is the baseline; the closing lines print both figures and their ratio. Each is measured
// for one connection and for 8 at once (their aggregate), on a runtime with a loop per
// hardware thread.
//
//   bash scripts/in-netns.sh build/bench/tun_bench            (figures and ratio)
//   bash scripts/in-netns.sh build/bench/tun_bench --smoke    (small sizes, checks only)
//
// It refuses to run unless it starts in a loopback-only namespace, and then moves into a
// fresh network namespace of its own before it adds the device and its routes, so that
// nothing else sharing the suite's namespace sees them.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/byte_pattern.hpp"
#include "rt/runtime.hpp"
#include "tests/support/netns_guard.hpp"
#include "tun-win/packet_pump.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDevice = "tavo-bench0";
constexpr const char* kFarHost = "198.51.100.1";  // behind the device
constexpr std::uint16_t kSinkPort = 9;
constexpr std::size_t kChunk = 64 * 1024;
// Offset i of a transfer carries pattern()[i % kPeriod]; the sinks check every byte.
constexpr std::size_t kPeriod = (std::size_t{1} << 20) + 7;

struct Sizes {
    std::size_t bytes = std::size_t{256} << 20;  // per transfer
    int iterations = 3;
};
Sizes g_sizes;
std::atomic<bool> g_failed{false};

const Bytes& pattern() {
    static const Bytes p = tavo_bench::byte_pattern(kPeriod, kChunk);
    return p;
}

// Checks received bytes against the pattern; counts them.
struct Checker {
    std::uint64_t count = 0;
    bool intact = true;
    void take(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const std::size_t at = count % kPeriod;
            const std::size_t k = std::min(n, kPeriod - at);
            intact = intact && std::memcmp(data, pattern().data() + at, k) == 0;
            count += k;
            data += k;
            n -= k;
        }
    }
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// ---- the sink behind the device ------------------------------------------------------

// Reads to the end, then answers the byte count (8 bytes, big-endian, top bit set when a
// byte differed from the pattern) and closes.
rt::Task<void> sink(std::unique_ptr<tun_win::TunTcpStream> stream) {
    Bytes buf(kChunk);
    Checker check;
    for (;;) {
        auto n = co_await stream->poll_read(buf);
        if (!n) co_return;
        if (*n == 0) break;
        check.take(buf.data(), *n);
    }
    std::uint64_t v = check.count | (check.intact ? 0 : (std::uint64_t{1} << 63));
    std::uint8_t answer[8];
    for (int i = 7; i >= 0; --i, v >>= 8) answer[i] = static_cast<std::uint8_t>(v);
    if (!co_await stream->write(answer)) co_return;
    stream->shutdown();
}

rt::Task<void> accept_loop(rt::Receiver<std::unique_ptr<tun_win::TunTcpStream>> accepted, rt::Executor ex) {
    while (auto stream = co_await accepted.recv()) rt::spawn(ex, sink(std::move(*stream)));
}

// The device with the client's address and a route for the far host, the pump on it and
// the sink behind it. Lives for the whole run.
struct TunWorld {
    bool start() {
        config::TunConfig tun;
        tun.enabled = true;
        tun.interface_name = kDevice;
        tun_win::WintunOpenHooks hooks;
        hooks.print = [](std::string_view) {};
        auto device = tun_win::open_wintun_adapter(tun, false, hooks);
        if (!device) {
            std::fprintf(stderr, "tun_bench: %s\n", device.error().c_str());
            return false;
        }
        if (!run(std::string("ip addr add 10.7.0.2/24 dev ") + kDevice) ||
            !run(std::string("ip route add ") + kFarHost + "/32 dev " + kDevice))
            return false;
        auto [atx, arx] = rt::Channel<std::unique_ptr<tun_win::TunTcpStream>>::bounded(tun_win::kAcceptChannelCapacity);
        auto [utx, urx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(tun_win::kUdpIngressCapacity);
        udp = std::move(urx);
        tun_win::TunPumpInputs in;
        in.io = device->io;
        in.accept = std::move(atx);
        in.udp_ingress = std::move(utx);
        in.session = std::move(device->session);
        in.reader = std::move(device->reader);
        in.writer = std::move(device->writer);
        device->io.reset();
        rt::spawn(runtime.executor(),
                  tun_win::tun_packet_pump(std::move(in), tun_win::TunPumpEnv{.executor = runtime.executor(),
                                                                               .segment_budget = segments}));
        rt::spawn(runtime.executor(), accept_loop(std::move(arx), runtime.executor()));
        return true;
    }

    rt::Runtime runtime{0};
    rt::Receiver<tun_win::TunUdpDatagram> udp;
    // The pump's segment queues: their drops are reported with the figures.
    std::shared_ptr<tun_win::SegmentBudget> segments = std::make_shared<tun_win::SegmentBudget>();
};

// ---- the loopback baseline -----------------------------------------------------------

// One thread per connection, sinking as the stand-in does.
struct LoopbackSink {
    bool start() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) return false;
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        std::thread([fd = fd] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    Bytes buf(kChunk);
                    Checker check;
                    for (;;) {
                        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                        if (n <= 0) break;
                        check.take(buf.data(), static_cast<std::size_t>(n));
                    }
                    std::uint64_t v = check.count | (check.intact ? 0 : (std::uint64_t{1} << 63));
                    std::uint8_t answer[8];
                    for (int i = 7; i >= 0; --i, v >>= 8) answer[i] = static_cast<std::uint8_t>(v);
                    (void)::send(c, answer, sizeof answer, MSG_NOSIGNAL);
                    ::close(c);
                }).detach();
            }
        }).detach();
        return true;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

TunWorld* g_tun = nullptr;
LoopbackSink* g_loopback = nullptr;

// ---- one transfer --------------------------------------------------------------------

// Connects, sends `bytes` of the pattern, half-closes and waits for the sink's count.
// Empty when all arrived intact; else what went wrong.
std::string transfer(const char* host, std::uint16_t port, std::size_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &sa.sin_addr);
    std::string problem;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) problem = "connect failed";
    for (std::size_t sent = 0; problem.empty() && sent < bytes;) {
        const std::size_t n = std::min(kChunk, bytes - sent);
        const ssize_t k = ::send(fd, pattern().data() + sent % kPeriod, n, MSG_NOSIGNAL);
        if (k <= 0) problem = "send failed";
        else sent += static_cast<std::size_t>(k);
    }
    if (problem.empty()) ::shutdown(fd, SHUT_WR);
    std::uint8_t answer[8];
    std::size_t got = 0;
    while (problem.empty() && got < sizeof answer) {
        const ssize_t k = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (k <= 0) problem = "no answer from the sink";
        else got += static_cast<std::size_t>(k);
    }
    ::close(fd);
    if (!problem.empty()) return problem;
    std::uint64_t v = 0;
    for (auto b : answer) v = v << 8 | b;
    if (v >> 63) return "a byte differed from the pattern";
    if (v != bytes) return "the sink counted " + std::to_string(v) + " of " + std::to_string(bytes) + " bytes";
    return {};
}

// Each path's figures per number of connections, for the closing median, range and ratio.
std::mutex g_figures_mu;
std::vector<double> g_tun_mib_s[2], g_loopback_mib_s[2];
constexpr int kConnections[2] = {1, 8};

// `g_sizes.bytes` in all, split over `conns` connections at once.
std::string transfers(bool through_tun, int conns) {
    const std::size_t each = g_sizes.bytes / static_cast<std::size_t>(conns);
    std::vector<std::string> problems(static_cast<std::size_t>(conns));
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            problems[static_cast<std::size_t>(i)] = through_tun ? transfer(kFarHost, kSinkPort, each)
                                                                 : transfer("127.0.0.1", g_loopback->port, each);
        });
    }
    for (auto& t : threads) t.join();
    for (auto& p : problems) {
        if (!p.empty()) return p;
    }
    return {};
}

void bm_bulk(benchmark::State& state, bool through_tun, int shape) {
    auto& figures = through_tun ? g_tun_mib_s[shape] : g_loopback_mib_s[shape];
    const int conns = kConnections[shape];
    const std::size_t total = g_sizes.bytes / static_cast<std::size_t>(conns) * static_cast<std::size_t>(conns);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const std::string problem = transfers(through_tun, conns);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!problem.empty()) {
            g_failed = true;
            std::fprintf(stderr, "tun_bench: %s\n", problem.c_str());
            state.SkipWithError(problem.c_str());
            break;
        }
        state.SetIterationTime(secs);
        std::lock_guard lk(g_figures_mu);
        figures.push_back(static_cast<double>(total) / secs / (1 << 20));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Packets the kernel dropped at the device because its queue toward our reader was full.
long device_drops() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return -1;
    long n = -1;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        // The link entry is the one with statistics; a TUN device has no link address.
        if ((i->ifa_addr == nullptr || i->ifa_addr->sa_family == AF_PACKET) && i->ifa_data != nullptr &&
            std::strcmp(i->ifa_name, kDevice) == 0)
            n = static_cast<long>(static_cast<const rtnl_link_stats*>(i->ifa_data)->tx_dropped);
    }
    ::freeifaddrs(all);
    return n;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
            continue;
        }
        args.push_back(argv[i]);
    }
    if (const std::string problem = tavo_test::loopback_only_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run: %s; run it through scripts/in-netns.sh\n", problem.c_str());
        return 2;
    }
    // Before any thread starts: the namespace is the process's own only while it has one.
    if (::unshare(CLONE_NEWNET) != 0 || !run("ip link set lo up")) {
        std::fprintf(stderr, "tun_bench: cannot make a network namespace of its own\n");
        return 2;
    }
    if (smoke) g_sizes = Sizes{.bytes = (std::size_t{1} << 20) + 13, .iterations = 1};
    ::signal(SIGPIPE, SIG_IGN);

    TunWorld tun;
    LoopbackSink loopback;
    if (!tun.start() || !loopback.start()) return 2;
    g_tun = &tun;
    g_loopback = &loopback;

    for (int shape = 0; shape < 2; ++shape) {
        for (const bool through_tun : {false, true}) {
            const std::string name = std::string("bulk/") + (through_tun ? "tun" : "loopback") + "/connections:" +
                                     std::to_string(kConnections[shape]);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [through_tun, shape](benchmark::State& s) { bm_bulk(s, through_tun, shape); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(g_sizes.iterations);
        }
    }
    int bargc = static_cast<int>(args.size());
    benchmark::Initialize(&bargc, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (int shape = 0; shape < 2; ++shape) {
        const auto& tun_figures = g_tun_mib_s[shape];
        const auto& loopback_figures = g_loopback_mib_s[shape];
        const double t = median(tun_figures);
        const double l = median(loopback_figures);
        const auto [t_min, t_max] = std::ranges::minmax(tun_figures.empty() ? std::vector<double>{0} : tun_figures);
        const auto [l_min, l_max] =
            std::ranges::minmax(loopback_figures.empty() ? std::vector<double>{0} : loopback_figures);
        std::printf("bulk %zu bytes over %d connection(s), %zu loops, median of %zu [min..max]: tun %.1f MiB/s "
                    "[%.1f..%.1f], loopback %.1f MiB/s [%.1f..%.1f], tun/loopback %.3f\n",
                    g_sizes.bytes, kConnections[shape], tun.runtime.thread_count(), tun_figures.size(), t, t_min,
                    t_max, l, l_min, l_max, l > 0 ? t / l : 0.0);
    }
    std::printf("packets dropped at the device: %ld, segments dropped at the pump's queues: %llu\n",
                device_drops(), static_cast<unsigned long long>(tun.segments->dropped()));
    std::fflush(stdout);
    // The pump and its threads are not taken down: the process ends here.
    std::_Exit(g_failed ? 1 : 0);
}
