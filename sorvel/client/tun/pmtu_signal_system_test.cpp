// The PMTU signal as the Linux kernel takes it: written into a real TUN device (in a
// child network namespace of the test's own), it lowers the path MTU of the connected
// UDP socket whose datagram it quotes.

#include "sorvel/client/tun/pmtu_signal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "tests/support/child_netns.hpp"
#include "tun-win/wintun.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = "tavo-pmtu0";
const base::Ipv4Addr kLocal{{10, 7, 0, 2}};
const base::Ipv4Addr kPeer{{10, 7, 0, 9}};
constexpr std::uint16_t kPeerPort = 4000;

sockaddr_in sockaddr_of(base::Ipv4Addr ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip.octets.data(), 4);
    return sa;
}

int ip_mtu(int fd) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) != 0) return -1;
    return mtu;
}

TEST(PmtuSignalKernel, LowersTheMtuOfTheQuotedSocket) {
    if (!tavo_test::run_in_child_netns()) return;
    config::TunConfig tun;
    tun.enabled = true;
    tun.interface_name = kDevice;
    tun_win::WintunOpenHooks hooks;
    hooks.print = [](std::string_view) {};
    auto device = tun_win::open_wintun_adapter(tun, false, hooks);
    ASSERT_TRUE(device) << device.error();
    ASSERT_EQ(std::system((std::string("ip addr add 10.7.0.2/24 dev ") + kDevice).c_str()), 0);

    // An application socket on the adapter's address, connected through the adapter.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto local = sockaddr_of(kLocal, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    auto peer = sockaddr_of(kPeer, kPeerPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    const std::uint16_t app_port = ntohs(local.sin_port);
    ASSERT_EQ(ip_mtu(fd), 1500);

    base::FakeEnv env;
    diag::TransportCounters counters;
    diag::Diag quiet(env, base::system_clock(), [](std::string_view) {});
    std::optional<base::MonoTime> last_signal;
    rt::LocalRuntime runtime;
    runtime.block_on([](tun_win::PacketSender tx, std::optional<base::MonoTime>& last, std::uint16_t port,
                        PmtuSignalEnv signal_env) -> rt::Task<void> {
        co_await inject_pmtu_signal(tx, last, 1200, 1400, kPeer, kPeerPort, kLocal, port, signal_env);
    }(device->io->tx, last_signal, app_port, PmtuSignalEnv{base::system_clock(), counters, quiet}));
    EXPECT_EQ(counters.pmtu_blackholes_detected.load(), 1u);

    // The writer thread hands the message to the kernel on its own time.
    int mtu = ip_mtu(fd);
    for (int i = 0; i < 500 && mtu != 1228; ++i) {
        std::this_thread::sleep_for(10ms);
        mtu = ip_mtu(fd);
    }
    EXPECT_EQ(mtu, 1228);
    ::close(fd);
}

}  // namespace
}  // namespace client::tun
