// The adapter over real TUN devices, each test in a child network namespace of its own:
// the kernel's stack sends into the device and takes what the writer writes, checksums
// and all.

#include "tun-win/wintun.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "rt/time.hpp"
#include "tests/support/child_netns.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;

// The name takes 10 of the 15 bytes an interface name may have. The tests can share it because
// each makes its device in a namespace of its own.
constexpr const char* kDevice = "tavo-test0";
const base::Ipv4Addr kLocal{{10, 7, 0, 2}};
const base::Ipv4Addr kPeer{{10, 7, 0, 9}};

config::TunConfig tun_named(std::string name) {
    config::TunConfig tun;
    tun.enabled = true;
    tun.interface_name = std::move(name);
    return tun;
}

// The hook keeps a reference to lines, so the vector must outlive the hooks and their copies. The
// other hooks stay as WintunOpenHooks sets them.
WintunOpenHooks quiet_hooks(std::vector<std::string>& lines) {
    WintunOpenHooks hooks;
    hooks.print = [&lines](std::string_view line) { lines.emplace_back(line); };
    return hooks;
}

// Only status 0 counts as success, so a shell that cannot start (-1) and a command that exits with
// an error both give false.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Closes the descriptor at the end of its scope; the -1 of a failed ::socket is skipped.
struct Socket {
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// The octets already stand in network order and are copied as they are, while the port is a host
// number and needs htons.
sockaddr_in sockaddr_of(base::Ipv4Addr ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip.octets.data(), 4);
    return sa;
}

// A UDP socket bound to kLocal, reading with a time limit.
Socket bound_udp_socket(std::uint16_t& port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for the caller.
    // The device must have its address by now, since bind refuses an address no interface holds.
    auto sa = sockaddr_of(kLocal, 0);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // If the packet is lost, recvfrom gives -1 after 10 seconds instead of blocking the test for
    // good.
    timeval tv{10, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Opens kDevice and gives it kLocal/24; the session has brought the link up.
std::optional<TunDevice> open_with_address(std::vector<std::string>& lines) {
    auto device = open_wintun_adapter(tun_named(kDevice), false, quiet_hooks(lines));
    EXPECT_TRUE(device) << device.error();
    // EXPECT_TRUE records a failure but goes on, and ASSERT macros do not fit a function that
    // returns a value, so the failure is handed back as an empty optional for the caller to assert
    // on.
    if (!device) return std::nullopt;
    EXPECT_TRUE(run(std::string("ip addr add 10.7.0.2/24 dev ") + kDevice));
    return std::move(*device);
}

TEST(LinuxTun, PacketFromASocketReachesTheReceiveChannel) {
    // The body runs only where this returns true; on false the test ends here without checking
    // anything in this process.
    if (!tavo_test::run_in_child_netns()) return;
    std::vector<std::string> lines;
    auto device = open_with_address(lines);
    ASSERT_TRUE(device);
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is matched; what stands before the semicolon is left open.
    EXPECT_NE(lines[0].find("; adapter `tavo-test0` created"), std::string::npos) << lines[0];
    EXPECT_EQ(device->interface_index, ::if_nametoindex(kDevice));

    std::uint16_t port = 0;
    auto sock = bound_udp_socket(port);
    const std::string payload = "to the adapter";
    auto to = sockaddr_of(kPeer, 5353);
    // A successful sendto shows no more than that the kernel took the datagram. Whether it came
    // through the device is seen in the receive channel below.
    ASSERT_EQ(::sendto(sock.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));

    // Other packets the kernel may send on the link (none expected for IPv4) are skipped.
    rt::LocalRuntime runtime;
    const auto io = device->io;
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would stay behind in the lambda object.
    const bool found = runtime.block_on([](std::shared_ptr<TunIo> tun_io, std::uint16_t src_port,
                                           std::string want) -> rt::Task<bool> {
        // The deadline is set once, before the loop, so skipped packets do not lengthen the wait
        // beyond 10 seconds in all.
        const auto until = rt::deadline_after(10s);
        auto guard = co_await tun_io->rx.lock();
        for (;;) {
            auto got = co_await guard->recv_until(until);
            if (!got) co_return false;
            const auto ip = parse_ipv4_packet(got->bytes());
            // The size check has to come before the ports are read, because a shorter payload
            // would be indexed past its end.
            if (!ip || ip->protocol != kProtocolUdp || ip->payload.size() < kUdpHeaderLen) continue;
            const auto udp = ip->payload;
            const std::uint16_t sport = static_cast<std::uint16_t>(udp[0] << 8 | udp[1]);
            // Ports are big-endian on the wire: 5353 arrives as 0x14 0xE9, and 0x14 << 8 | 0xE9
            // gives 5353 again.
            const std::uint16_t dport = static_cast<std::uint16_t>(udp[2] << 8 | udp[3]);
            if (ip->source != kLocal || ip->destination != kPeer || sport != src_port || dport != 5353) continue;
            // The first datagram with the right addresses and ports decides the result; a
            // different text gives false at once.
            co_return std::string(udp.begin() + kUdpHeaderLen, udp.end()) == want;
        }
    }(io, port, payload));
    EXPECT_TRUE(found);
}

TEST(LinuxTun, WrittenPacketPassesTheKernelsChecksAndReachesASocket) {
    if (!tavo_test::run_in_child_netns()) return;
    std::vector<std::string> lines;
    auto device = open_with_address(lines);
    ASSERT_TRUE(device);
    std::uint16_t port = 0;
    auto sock = bound_udp_socket(port);

    const std::string bad_text = "bad checksum";
    const std::string good_text = "from the adapter";
    // kPeer is the source, so to the kernel the packet looks as if it came in from the far side of
    // the link.
    auto bad = build_udp_packet(kPeer, 4000, kLocal, port,
                                std::span(reinterpret_cast<const std::uint8_t*>(bad_text.data()), bad_text.size()));
    // The checksum is bytes 6 and 7 of the UDP header, which follows the IPv4 header. Flipping
    // bits there leaves the addresses, ports and lengths right, so the checksum is the one thing
    // wrong.
    bad[kIpv4HeaderLen + 6] ^= 0x5a;  // the UDP checksum
    const auto good = build_udp_packet(
        kPeer, 4000, kLocal, port, std::span(reinterpret_cast<const std::uint8_t*>(good_text.data()), good_text.size()));

    rt::LocalRuntime runtime;
    const auto io = device->io;
    runtime.block_on([](std::shared_ptr<TunIo> tun_io, std::vector<std::uint8_t> first,
                        std::vector<std::uint8_t> second) -> rt::Task<void> {
        // The bad packet must go first: the socket is read once, so finding good_text there shows
        // that the packet ahead of it was dropped.
        co_await send_tun_packet(tun_io->tx, TunPacket(std::move(first)));
        co_await send_tun_packet(tun_io->tx, TunPacket(std::move(second)));
    }(io, bad, good));

    // The kernel drops the packet whose checksum is wrong; the next one arrives.
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0) << "nothing arrived";
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), good_text);
    EXPECT_EQ(ntohs(from.sin_port), 4000);
    EXPECT_EQ(std::memcmp(&from.sin_addr, kPeer.octets.data(), 4), 0);
}

// The first open creates the device, which stays behind when its session ends; the second open has
// to find it and attach to it.
TEST(LinuxTun, LeftoverDeviceIsOpenedAgain) {
    if (!tavo_test::run_in_child_netns()) return;
    std::vector<std::string> lines;
    std::uint32_t index = 0;
    {
        auto device = open_wintun_adapter(tun_named(kDevice), false, quiet_hooks(lines));
        ASSERT_TRUE(device) << device.error();
        index = device->interface_index;
        // Give the session up and wait until both threads have let go, so the device
        // is free to be attached again.
        auto session = std::move(device->session);
        *device = TunDevice();
        // The signal stops the reader. The writer ends because clearing the device above dropped
        // io and the sender in it.
        session->signal_shutdown();
        // At most 2000 rounds of 5 ms, about 10 seconds. A count of 1 means that the local
        // variable holds the last share.
        for (int i = 0; i < 2000 && session.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(session.use_count(), 1);
    }
    {
        auto again = open_wintun_adapter(tun_named(kDevice), false, quiet_hooks(lines));
        ASSERT_TRUE(again) << again.error();
        // The unchanged index shows that the same device was attached again, not a new one under
        // the old name.
        EXPECT_EQ(again->interface_index, index);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("` created"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("` reused-leftover"), std::string::npos) << lines[1];
}

// The device deleted under a running session (as `ip link del` or a driver removal does):
// the reader says which adapter was lost and why, then the receive channel closes.
TEST(LinuxTun, DeletedDeviceIsToldThenTheReceiveChannelCloses) {
    if (!tavo_test::run_in_child_netns()) return;
    std::vector<std::string> lines;
    std::mutex mu;
    std::vector<std::string> errors;
    WintunOpenHooks hooks = quiet_hooks(lines);
    // The reader thread calls this hook while the test thread owns the vector, hence the mutex.
    hooks.err = [&](std::string_view line) {
        std::lock_guard lk(mu);
        errors.emplace_back(line);
    };
    auto device = open_wintun_adapter(tun_named(kDevice), false, hooks);
    ASSERT_TRUE(device) << device.error();
    ASSERT_TRUE(run(std::string("ip link del dev ") + kDevice));

    rt::LocalRuntime runtime;
    const auto end = runtime.block_on([](std::shared_ptr<TunIo> tun_io) -> rt::Task<rt::RecvError> {
        const auto until = rt::deadline_after(10s);
        auto guard = co_await tun_io->rx.lock();
        for (;;) {
            // Packets that come before the end are passed over. The error itself is returned, so
            // that the check below can tell a closed channel from another reason to stop.
            auto got = co_await guard->recv_until(until);
            if (!got) co_return got.error();
        }
    }(device->io));
    EXPECT_EQ(end, rt::RecvError::Closed);
    std::lock_guard lk(mu);
    // The reader reports before it closes the channel, so once Closed has been seen the line is
    // already in errors and needs no further wait.
    EXPECT_EQ(errors, std::vector<std::string>{fmt::format("tavo-tun: adapter `{}` lost: {}", kDevice,
                                                           base::IoError::from_os(EBADFD).display())});
}

TEST(LinuxTun, UnusableNamesAreRefusedBeforeAnyDeviceIsMade) {
    if (!tavo_test::run_in_child_netns()) return;
    // Linux takes a name such as "x%d" as a pattern and fills in a number, so the device would not
    // bear the name asked for. The long name has 16 letters, one over the limit.
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
        {"", "wintun: interface name is empty"},
        {"x%d", "wintun: interface name \"x%d\" may not hold '%', '/', ':' or white space"},
        {"abcdefghijklmnop", "wintun: interface name \"abcdefghijklmnop\" is longer than 15 bytes"},
        {"a b", "wintun: interface name \"a b\" may not hold '%', '/', ':' or white space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        auto device = open_wintun_adapter(tun_named(c.name), false, quiet_hooks(lines));
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error(), c.error);
        // A refused name ends the open before the line about the adapter is printed.
        EXPECT_TRUE(lines.empty());
    }
    // Only loopback exists.
    struct if_nameindex* ifs = ::if_nameindex();
    ASSERT_NE(ifs, nullptr);
    std::vector<std::string> names;
    // An entry with index 0 ends the list. The names are copied because if_freenameindex releases
    // the strings.
    for (auto* p = ifs; p->if_index != 0; ++p) names.emplace_back(p->if_name);
    ::if_freenameindex(ifs);
    EXPECT_EQ(names, std::vector<std::string>{"lo"});
}

}  // namespace
}  // namespace tun_win
