// TUN mode's captured TCP under a flood: kernel sockets open connections through a TUN
// device to a stand-in for the accept loop that reads nothing, and fill them until the
// endpoints' windows are shut. Then a raw socket writes segments with those connections'
// addresses and ports into the device at full rate for a while (at the left edge of the
// window, old duplicates, overlaps and far beyond the window, cycling), as a hostile
// program on the user's machine could. It prints the process's resident memory before,
// during and after the flood, and what the pump writes to the device after the flood
// stops (its endpoints' answers to the segments still queued) and for how long. No figure
// is judged: it is a measurement to read.
//
//   bash scripts/in-netns.sh build/bench/tun_flood [--connections 50] [--seconds 60] [--payload 1380]
//                                                  [--loops N] [--starve 1]
//
// The runtime has a loop per hardware thread unless --loops says otherwise. --starve puts
// every loop on one core and lowers the priority of all but the pump's, so that the
// endpoints on those loops fall behind the pump, as a busy machine would make them.
//
// It refuses to run unless it starts in a loopback-only namespace, and then moves into a
// fresh network namespace of its own before it adds the device and its routes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "rt/runtime.hpp"
#include "tests/support/netns_guard.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/packet_pump.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kDevice = "tavo-flood0";
constexpr const char* kFarHostText = "198.51.100.1";  // behind the device
const base::Ipv4Addr kFarHost{{198, 51, 100, 1}};
const base::Ipv4Addr kApp{{10, 7, 0, 2}};
constexpr std::uint16_t kPort = 9;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct DeviceStats {
    long rx_packets = -1;  // written by the pump
    long tx_packets = -1;  // read by the pump
    long tx_dropped = -1;  // dropped by the kernel: the pump's reader was behind
};

DeviceStats device_stats() {
    ifaddrs* all = nullptr;
    DeviceStats s;
    if (::getifaddrs(&all) != 0) return s;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_addr == nullptr || i->ifa_addr->sa_family == AF_PACKET) && i->ifa_data != nullptr &&
            std::strcmp(i->ifa_name, kDevice) == 0) {
            const auto* st = static_cast<const rtnl_link_stats*>(i->ifa_data);
            s = DeviceStats{static_cast<long>(st->rx_packets), static_cast<long>(st->tx_packets),
                            static_cast<long>(st->tx_dropped)};
        }
    }
    ::freeifaddrs(all);
    return s;
}

// The stand-in for the accept loop: it keeps every stream and reads nothing.
rt::Task<void> hoard(rt::Receiver<std::unique_ptr<tun_win::TunTcpStream>> accepted,
                     std::shared_ptr<std::vector<std::unique_ptr<tun_win::TunTcpStream>>> kept) {
    while (auto stream = co_await accepted.recv()) kept->push_back(std::move(*stream));
}

struct TunWorld {
    explicit TunWorld(std::size_t loops) : runtime(loops) {}

    bool start() {
        config::TunConfig tun;
        tun.enabled = true;
        tun.interface_name = kDevice;
        tun_win::WintunOpenHooks hooks;
        hooks.print = [](std::string_view) {};
        auto device = tun_win::open_wintun_adapter(tun, false, hooks);
        if (!device) {
            std::fprintf(stderr, "tun_flood: %s\n", device.error().c_str());
            return false;
        }
        if (!run(std::string("ip addr add 10.7.0.2/24 dev ") + kDevice) ||
            !run(std::string("ip route add ") + kFarHostText + "/32 dev " + kDevice))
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
                  tun_win::tun_packet_pump(std::move(in), tun_win::TunPumpEnv{.executor = runtime.executor()}));
        rt::spawn(runtime.executor(), hoard(std::move(arx), kept));
        return true;
    }

    // Every loop on core 0; all but the first (the pump's: it was spawned first) at the
    // lowest priority.
    void starve() {
        const std::size_t n = runtime.thread_count();
        for (std::size_t i = 0; i < n; ++i) {
            std::promise<void> done;
            auto f = done.get_future();
            // The pump and the accept loop took the first two turns; these take the next n.
            asio::post(runtime.executor(), [&done, i, n] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(0, &one);
                ::sched_setaffinity(0, sizeof one, &one);
                if ((i + 2) % n != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                done.set_value();
            });
            f.wait();
        }
    }

    rt::Runtime runtime;
    rt::Receiver<tun_win::TunUdpDatagram> udp;
    std::shared_ptr<std::vector<std::unique_ptr<tun_win::TunTcpStream>>> kept =
        std::make_shared<std::vector<std::unique_ptr<tun_win::TunTcpStream>>>();
};

// What the endpoints last told each application port: their next sequence number and the
// application's next one, read off the device.
struct Watched {
    std::array<std::atomic<std::uint32_t>, 65536> seq{};
    std::array<std::atomic<std::uint32_t>, 65536> ack{};
    std::atomic<bool> stop{false};
};

void watch(Watched& w) {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(::if_nametoindex(kDevice));
    ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(65536);
    while (!w.stop.load()) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        const auto ip = tun_win::parse_ipv4_packet(std::span(buf.data(), static_cast<std::size_t>(n)));
        if (!ip || ip->protocol != tun_win::kProtocolTcp || ip->source != kFarHost) continue;
        const auto tcp = tun_win::parse_tcp_segment(ip->payload);
        if (!tcp || (tcp->flags & tun_win::kTcpAck) == 0) continue;
        w.seq[tcp->dst_port].store(tcp->seq);
        w.ack[tcp->dst_port].store(tcp->ack);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 50;
    int seconds = 60;
    std::size_t payload = 1380;
    std::size_t loops = 0;
    bool starve = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (key == "--connections") connections = static_cast<int>(v);
        else if (key == "--seconds") seconds = static_cast<int>(v);
        else if (key == "--payload") payload = static_cast<std::size_t>(v);
        else if (key == "--loops") loops = static_cast<std::size_t>(v);
        else if (key == "--starve") starve = v != 0;
    }
    if (const std::string problem = tavo_test::loopback_only_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run: %s; run it through scripts/in-netns.sh\n", problem.c_str());
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !run("ip link set lo up")) {
        std::fprintf(stderr, "tun_flood: cannot make a network namespace of its own\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    TunWorld tun(loops);
    if (!tun.start()) return 2;
    if (starve) tun.starve();
    auto watched = std::make_unique<Watched>();
    std::thread watcher([&] { watch(*watched); });

    // The connections, each filled until its window is shut.
    const long rss_start = rss_kib();
    std::vector<int> fds;
    std::vector<std::uint16_t> ports;
    const Bytes chunk(65536, 0x42);
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kFarHostText, &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            std::fprintf(stderr, "tun_flood: connect failed\n");
            return 1;
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ports.push_back(ntohs(sa.sin_port));
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
    }
    for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 2s;) {
        bool moved = false;
        for (const int fd : fds) {
            while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) moved = true;
        }
        if (moved) quiet_since = Clock::now();
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2s);
    const long rss_before = rss_kib();
    std::printf("%d connections filled, %zu loops%s: RSS %ld MiB at start, %ld MiB before the flood\n", connections,
                tun.runtime.thread_count(), starve ? " (starved)" : "", rss_start / 1024, rss_before / 1024);

    // The flood: two threads, each over every connection in turn.
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0) {
        std::fprintf(stderr, "tun_flood: no raw socket\n");
        return 1;
    }
    std::atomic<bool> flooding{true};
    std::atomic<long> written{0};
    auto flood = [&](int lane) {
        const Bytes data(payload, 0x66);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, kFarHostText, &to.sin_addr);
        long n = 0;
        for (std::uint32_t k = static_cast<std::uint32_t>(lane); flooding.load(); k += 2) {
            const std::size_t c = k % ports.size();
            const std::uint16_t port = ports[c];
            const std::uint32_t next = watched->ack[port].load();
            const std::uint32_t their = watched->seq[port].load();
            const auto len = static_cast<std::uint32_t>(payload);
            std::uint32_t seq = next;  // at the left edge of the shut window
            switch ((k / static_cast<std::uint32_t>(ports.size())) % 4) {
                case 1: seq = next - len; break;                      // an old duplicate
                case 2: seq = next - len / 2; break;                  // an overlap
                case 3: seq = next + 100000 + (k % 64) * len; break;  // far beyond the window
                default: break;
            }
            const Bytes packet = tun_win::build_tcp_segment(kApp, port, kFarHost, kPort, seq, their,
                                                            tun_win::kTcpAck | tun_win::kTcpPsh, 65535, data,
                                                            std::nullopt, std::nullopt);
            if (::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++n;
        }
        written += n;
    };
    const DeviceStats at_start = device_stats();
    std::thread a(flood, 0), b(flood, 1);
    long peak = rss_before;
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(1s);
        const long now = rss_kib();
        peak = std::max(peak, now);
        if (s % 10 == 0 || s == seconds)
            std::printf("  %2d s: RSS %ld MiB (+%ld MiB)\n", s, now / 1024, (now - rss_before) / 1024);
        std::fflush(stdout);
    }
    flooding = false;
    a.join();
    b.join();
    const DeviceStats at_stop = device_stats();
    const auto stopped = Clock::now();

    // What the pump writes after the flood: until a whole second passes without a packet.
    DeviceStats last = at_stop;
    auto last_change = stopped;
    while (Clock::now() - last_change < 1s) {
        std::this_thread::sleep_for(20ms);
        const DeviceStats now = device_stats();
        if (now.rx_packets != last.rx_packets) last_change = Clock::now();
        last = now;
    }
    const double drain = std::chrono::duration<double>(last_change - stopped).count();
    const long rss_after = rss_kib();
    std::printf("flood of %zu-byte segments for %d s: %ld written, %ld read by the pump, %ld dropped at the device\n",
                payload, seconds, written.load(), at_stop.tx_packets - at_start.tx_packets,
                at_stop.tx_dropped - at_start.tx_dropped);
    std::printf("RSS before %ld MiB, peak %ld MiB (+%ld MiB), after %ld MiB\n", rss_before / 1024, peak / 1024,
                (peak - rss_before) / 1024, rss_after / 1024);
    std::printf("after the flood stopped: %ld packets written by the pump over %.2f s\n",
                last.rx_packets - at_stop.rx_packets, drain);
    std::fflush(stdout);
    watched->stop = true;
    watcher.join();
    // The pump and its threads are not taken down: the process ends here.
    std::_Exit(0);
}
