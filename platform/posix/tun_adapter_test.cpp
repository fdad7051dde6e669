// The TUN device name rule: what TUNSETIFF would misread or cut is refused before the
// kernel sees it. And a real device, in a child network namespace, keeps a burst that
// its session has not read yet, as the Windows ring would.

#include "platform/tun_adapter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tests/support/child_netns.hpp"

namespace platform {
namespace {

TEST(TunDeviceName, RefusesWhatTheKernelWouldMisreadOrCut) {
    const struct {
        std::string name;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"Korvane", ""},
        {"tavo-0_x.y", ""},
        {"abcdefghijklmno", ""},  // 15 bytes, the most that fits
        {"", "interface name is empty"},
        {"abcdefghijklmnop", "interface name \"abcdefghijklmnop\" is longer than 15 bytes"},
        {"x%d", "interface name \"x%d\" may not hold '%', '/', ':' or white space"},
        {"a/b", "interface name \"a/b\" may not hold '%', '/', ':' or white space"},
        {"a:b", "interface name \"a:b\" may not hold '%', '/', ':' or white space"},
        {"a b", "interface name \"a b\" may not hold '%', '/', ':' or white space"},
        {"a\tb", "interface name \"a\\tb\" may not hold '%', '/', ':' or white space"},
        {std::string("a\0b", 3), "interface name \"a\\0b\" may not hold '%', '/', ':' or white space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tun_device_name_problem(c.name), c.problem);
    }
}

// Far more packets than the kernel's default queue of 500 are sent into the device while
// nobody reads it; every one is there to read afterwards.
TEST(LinuxTunDevice, KeepsABurstItsSessionHasNotReadYet) {
    if (!tavo_test::run_in_child_netns()) return;
    constexpr const char* kDevice = "tavo-test0";
    constexpr int kBurst = 3000;
    constexpr std::uint16_t kPort = 5353;
    auto driver = load_tun_driver();
    ASSERT_TRUE(driver);
    auto adapter = (*driver)->create_adapter(kDevice, "", TunGuid{});
    ASSERT_TRUE(adapter);
    auto session = (*adapter)->start_session(64 << 20);
    ASSERT_TRUE(session);
    ASSERT_EQ(std::system((std::string("ip addr add 10.7.0.2/24 dev ") + kDevice).c_str()), 0);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.7.0.9", &to.sin_addr);
    const std::string payload(1200, 'x');
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    ::close(fd);

    // Other packets the kernel may send on the link are not counted.
    int arrived = 0;
    for (;;) {
        const auto got = session->receive();
        if (!std::holds_alternative<TunReceived>(got)) {
            EXPECT_TRUE(std::holds_alternative<TunRingEmpty>(got));
            break;
        }
        const auto bytes = std::get<TunReceived>(got).bytes;
        if (bytes.size() == 20 + 8 + payload.size() && bytes[9] == IPPROTO_UDP && bytes[22] == (kPort >> 8) &&
            bytes[23] == (kPort & 0xff))
            ++arrived;
        session->release_receive(bytes);
    }
    EXPECT_EQ(arrived, kBurst);
}

}  // namespace
}  // namespace platform
