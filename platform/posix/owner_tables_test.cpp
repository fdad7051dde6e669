// The procfs owner tables against real sockets: a helper process under a known name
// owns some, this test process others.

#include "platform/owner_tables.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "platform/posix/owner_helper_process.hpp"

namespace platform {
namespace {

using testing::OwnerHelperProcess;

// A socket of this process bound to ip:0 (listening when TCP), closed at the end; an
// inheritable one is shared with every process started meanwhile.
class OwnSocket {
public:
    OwnSocket(SocketProtocol protocol, const base::IpAddr& ip, bool inheritable = false) {
        const int family = ip.is_v4() ? AF_INET : AF_INET6;
        const int type = protocol == SocketProtocol::Tcp ? SOCK_STREAM : SOCK_DGRAM;
        fd_ = ::socket(family, type | (inheritable ? 0 : SOCK_CLOEXEC), 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (ip.is_v4()) {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            std::copy(ip.v4().octets.begin(), ip.v4().octets.end(),
                      reinterpret_cast<std::uint8_t*>(&sa->sin_addr));
            len = sizeof(sockaddr_in);
        } else {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            std::copy(ip.v6().octets.begin(), ip.v6().octets.end(), sa->sin6_addr.s6_addr);
            len = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
        if (protocol == SocketProtocol::Tcp) {
            EXPECT_EQ(::listen(fd_, 8), 0);
        }
        len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        addr_ = {ip, ntohs(ip.is_v4() ? sin->sin_port : sin6->sin6_port)};
    }
    ~OwnSocket() { ::close(fd_); }
    const base::SocketAddr& addr() const { return addr_; }
    std::string port() const { return std::to_string(addr_.port); }

private:
    int fd_ = -1;
    base::SocketAddr addr_;
};

const base::IpAddr kLo4 = *base::parse_ip("127.0.0.1");
const base::IpAddr kLo6 = *base::parse_ip("::1");

// The row of `local`; for TCP, `remote` (the peer, or the zero address of a listener)
// picks among rows that share the local end: a closed connection of another test may
// linger (TIME_WAIT, LAST_ACK) on a port the kernel has since handed out again.
std::optional<OwnedSocketEntry> find_row(SocketProtocol protocol, const base::SocketAddr& local,
                                         std::optional<base::SocketAddr> remote = std::nullopt) {
    auto rows = system_owner_tables().fetch(
        protocol, local.ip.is_v4() ? AddressFamily::V4 : AddressFamily::V6, local.port);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
    if (!rows) return std::nullopt;
    for (auto& row : *rows) {
        if (row.protocol() != protocol || row.local() != local) continue;
        if (remote && protocol == SocketProtocol::Tcp) {
            const auto& tcp = std::get<TcpEndpoints>(row.endpoints);
            const bool listener = remote->port == 0;
            if (listener ? tcp.state != TcpConnState::Listen : tcp.remote != *remote) continue;
        }
        return row;
    }
    return std::nullopt;
}

TEST(OwnerTables, RowsCarryEndpointsStateAndOwner) {
    OwnSocket tcp4(SocketProtocol::Tcp, kLo4), udp4(SocketProtocol::Udp, kLo4);
    OwnSocket tcp6(SocketProtocol::Tcp, kLo6);
    OwnSocket shared(SocketProtocol::Udp, kLo4, /*inheritable=*/true);
    OwnerHelperProcess helper("GameHelper.EXE", {"tcp-connect", "127.0.0.1", tcp4.port(),
                                                 "udp-connect", "127.0.0.1", udp4.port(),
                                                 "tcp-connect", "::1", tcp6.port(),
                                                 "tcp-listen", "0.0.0.0", "0",
                                                 "udp-bind", "::", "0"});
    const auto& s = helper.sockets();
    const auto self = static_cast<std::uint32_t>(::getpid());
    struct Case {
        SocketProtocol protocol;
        base::SocketAddr local;
        std::vector<std::uint32_t> owners;
        std::optional<base::SocketAddr> remote;  // TCP rows
        TcpConnState state;
    };
    const Case cases[] = {
        {SocketProtocol::Tcp, s[0], {helper.pid()}, tcp4.addr(), TcpConnState::Established},
        {SocketProtocol::Udp, s[1], {helper.pid()}, std::nullopt, {}},
        {SocketProtocol::Tcp, s[2], {helper.pid()}, tcp6.addr(), TcpConnState::Established},
        {SocketProtocol::Tcp, s[3], {helper.pid()}, base::SocketAddr{}, TcpConnState::Listen},
        {SocketProtocol::Udp, s[4], {helper.pid()}, std::nullopt, {}},
        {SocketProtocol::Tcp, tcp4.addr(), {self}, base::SocketAddr{}, TcpConnState::Listen},
        {SocketProtocol::Udp, udp4.addr(), {self}, std::nullopt, {}},
        // Inherited across the spawn: every holder, in ascending order.
        {SocketProtocol::Udp, shared.addr(), {std::min(self, helper.pid()), std::max(self, helper.pid())},
         std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local.to_string());
        const auto row = find_row(c.protocol, c.local, c.remote);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->owner_pids, c.owners);
        if (c.protocol == SocketProtocol::Tcp) {
            const auto& tcp = std::get<TcpEndpoints>(row->endpoints);
            EXPECT_EQ(tcp.state, c.state);
            if (c.state == TcpConnState::Listen) {
                EXPECT_EQ(tcp.remote.port, 0);
            } else {
                EXPECT_EQ(tcp.remote, *c.remote);
            }
        }
    }
    // The wildcard-bound and the specific sockets really are what the helper says.
    EXPECT_TRUE(s[3].ip.is_unspecified() && s[3].ip.is_v4());
    EXPECT_TRUE(s[4].ip.is_unspecified() && s[4].ip.is_v6());
    EXPECT_EQ(s[1].ip, kLo4);
}

TEST(OwnerTables, NetlinkFindsOneSocketItsUserAndItsOwner) {
    OwnSocket tcp4(SocketProtocol::Tcp, kLo4), tcp6(SocketProtocol::Tcp, kLo6), udp4(SocketProtocol::Udp, kLo4);
    OwnerHelperProcess helper("GameHelper.EXE", {"tcp-connect", "127.0.0.1", tcp4.port(),
                                                 "tcp-connect", "::1", tcp6.port(),
                                                 "udp-connect", "127.0.0.1", udp4.port(),
                                                 "tcp-listen", "0.0.0.0", "0"});
    const auto& s = helper.sockets();
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    struct Case {
        const char* what;
        SocketProtocol protocol;
        base::SocketAddr local;
        std::optional<base::SocketAddr> remote;
    };
    const Case cases[] = {
        {"tcp by both ends", SocketProtocol::Tcp, s[0], tcp4.addr()},
        {"ipv6 tcp by both ends", SocketProtocol::Tcp, s[1], tcp6.addr()},
        {"tcp by its local end", SocketProtocol::Tcp, s[0], std::nullopt},
        {"connected udp", SocketProtocol::Udp, s[2], std::nullopt},
        {"wildcard listener", SocketProtocol::Tcp, s[3], std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = query_socket_diag(c.protocol, c.local, c.remote);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        // The kernel keeps only the port's sockets (and with both ends, just the one).
        ASSERT_EQ(found->size(), 1u);
        const DiagSocket& socket = found->front();
        EXPECT_EQ(socket.local, c.local);
        EXPECT_EQ(socket.uid, uid);
        EXPECT_NE(socket.inode, 0u);
        EXPECT_EQ(socket_inode_owner(socket.inode, socket.uid), helper.pid());
        EXPECT_EQ(system_owner_tables().find_owner(c.protocol, c.local, c.remote), helper.pid());
    }
    // A far end the socket is not connected to: the port's sockets are read instead and
    // the local end still decides.
    EXPECT_EQ(system_owner_tables().find_owner(SocketProtocol::Tcp, s[0], udp4.addr()), helper.pid());
    const auto miss = query_socket_diag(SocketProtocol::Tcp, s[0], udp4.addr());
    ASSERT_FALSE(miss.has_value());
    EXPECT_EQ(miss.error().os_code(), ENOENT);
    // Same port, other address: nobody.
    EXPECT_EQ(system_owner_tables().find_owner(SocketProtocol::Tcp, {kLo4, s[3].port}, std::nullopt), std::nullopt);
    EXPECT_EQ(socket_inode_owner(std::numeric_limits<std::uint32_t>::max(), uid), std::nullopt);
}

TEST(OwnerTables, SocketsOfAnEndedProcessHaveNoOwner) {
    OwnSocket server(SocketProtocol::Tcp, kLo4);
    OwnerHelperProcess helper("GameHelper.EXE", {"tcp-connect", "127.0.0.1", server.port()});
    const auto local = helper.sockets()[0];
    ASSERT_TRUE(find_row(SocketProtocol::Tcp, local).has_value());
    helper.finish();
    // The closed connection may linger (FIN_WAIT2, TIME_WAIT) but belongs to nobody.
    if (const auto row = find_row(SocketProtocol::Tcp, local)) {
        EXPECT_TRUE(row->owner_pids.empty());
    }
}

TEST(OwnerTables, ProcessNameIsTheExecutableFileName) {
    OwnerHelperProcess mixed("GameHelper.EXE", {});
    EXPECT_EQ(system_owner_tables().process_name(mixed.pid()), "GameHelper.EXE");
    // A name that is not UTF-8 keeps its valid part; the rest reads as U+FFFD.
    OwnerHelperProcess odd("Caf\xc3\xa9\xff.exe", {});
    EXPECT_EQ(system_owner_tables().process_name(odd.pid()), "Caf\xc3\xa9\xef\xbf\xbd.exe");
    // Removing the file after the start does not change the name.
    std::filesystem::remove(mixed.exe());
    EXPECT_EQ(system_owner_tables().process_name(mixed.pid()), "GameHelper.EXE");
    // Above any possible pid_max.
    EXPECT_EQ(system_owner_tables().process_name(999'999'999), std::nullopt);
}

TEST(OwnerTables, TcpStateNumbersFollowTheWindowsTable) {
    EXPECT_EQ(tcp_state_from_table(1), TcpConnState::Closed);
    EXPECT_EQ(tcp_state_from_table(2), TcpConnState::Listen);
    EXPECT_EQ(tcp_state_from_table(5), TcpConnState::Established);
    EXPECT_EQ(tcp_state_from_table(11), TcpConnState::TimeWait);
    EXPECT_EQ(tcp_state_from_table(12), TcpConnState::DeleteTcb);
    EXPECT_EQ(tcp_state_from_table(0), TcpConnState::Unknown);
    EXPECT_EQ(tcp_state_from_table(13), TcpConnState::Unknown);
}

}  // namespace
}  // namespace platform
