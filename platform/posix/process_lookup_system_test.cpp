// The resolver over the running system's tables: sockets of a helper process started
// as "GameHelper.EXE", and of this test process.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/process_lookup.hpp"
#include "platform/posix/owner_helper_process.hpp"

namespace platform {
namespace {

using platform::testing::OwnerHelperProcess;

// A listening TCP or bound UDP socket of this process on ip:0.
class Server {
public:
    // The port stays zero in the cleared address, so bind gets a free one from the kernel and
    // getsockname reads it back for addr_. The EXPECT checks do not stop the constructor, so a
    // failed bind is reported but the test goes on.
    Server(SocketProtocol protocol, const char* ip) {
        const auto addr = *base::parse_ip(ip);
        const int type = protocol == SocketProtocol::Tcp ? SOCK_STREAM : SOCK_DGRAM;
        sockaddr_storage ss{};
        socklen_t len;
        if (addr.is_v4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            std::copy(addr.v4().octets.begin(), addr.v4().octets.end(),
                      reinterpret_cast<std::uint8_t*>(&sin->sin_addr));
            len = sizeof *sin;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            std::copy(addr.v6().octets.begin(), addr.v6().octets.end(), sin6->sin6_addr.s6_addr);
            len = sizeof *sin6;
        }
        // Close-on-exec keeps the descriptor out of the helper process. If the helper inherited
        // it, the socket would have two holders and the cases that expect this process as the
        // owner would be ambiguous.
        fd_ = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
        if (protocol == SocketProtocol::Tcp) {
            // Nothing here calls accept: the kernel completes the helper's connect from the
            // backlog, which is enough for an established connection.
            EXPECT_EQ(::listen(fd_, 8), 0);
        }
        // getsockname reads len as the size of the buffer before it writes the real length, so the
        // value used for bind is replaced by the full size.
        len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        const std::uint16_t port = ntohs(addr.is_v4() ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        addr_ = {addr, port};
    }
    ~Server() { ::close(fd_); }
    const base::SocketAddr& addr() const { return addr_; }
    std::string port() const { return std::to_string(addr_.port); }

private:
    int fd_ = -1;
    base::SocketAddr addr_;
};

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
base::SocketAddr with_ip(const char* ip, std::uint16_t port) { return {*base::parse_ip(ip), port}; }

TEST(ProcessLookupSystem, SocketsResolveToTheirOwningProcess) {
    // These come before the helper because their ports go into its command line, and they stay
    // open until the test ends.
    Server tcp4(SocketProtocol::Tcp, "127.0.0.1"), udp4(SocketProtocol::Udp, "127.0.0.1");
    Server tcp6(SocketProtocol::Tcp, "::1"), udp6(SocketProtocol::Udp, "::1");
    OwnerHelperProcess helper("GameHelper.EXE",
                              {"tcp-connect", "127.0.0.1", tcp4.port(),   // 0
                               "udp-connect", "127.0.0.1", udp4.port(),   // 1
                               "tcp-connect", "::1", tcp6.port(),         // 2
                               "udp-connect", "::1", udp6.port(),         // 3
                               "udp-bind", "0.0.0.0", "0",                // 4
                               "tcp-listen", "0.0.0.0", "0",              // 5
                               "udp-bind", "::", "0",                     // 6 (dual-stack)
                               // UDP on the port of this process's TCP listener
                               "udp-bind", "127.0.0.1", tcp4.port()});    // 7
    const auto& s = helper.sockets();
    // The helper starts as "GameHelper.EXE", but the resolver is expected to report the name in
    // lower case.
    const ProcessOwner game{"gamehelper.exe", helper.pid()};
    // Read from the running executable, so the test does not depend on what its binary is called,
    // and lowered to match the resolver's form.
    const ProcessOwner self{
        base::ascii_lower(std::filesystem::read_symlink("/proc/self/exe").filename().string()),
        static_cast<std::uint32_t>(::getpid())};

    struct Case {
        const char* what;
        SocketProtocol protocol;
        base::SocketAddr query;
        std::optional<ProcessOwner> owner;
    };
    const Case cases[] = {
        {"tcp connection", SocketProtocol::Tcp, s[0], game},
        {"connected udp", SocketProtocol::Udp, s[1], game},
        {"ipv6 tcp connection", SocketProtocol::Tcp, s[2], game},
        {"ipv6 connected udp", SocketProtocol::Udp, s[3], game},
        {"wildcard udp by its own address", SocketProtocol::Udp, s[4], game},
        {"wildcard udp by loopback", SocketProtocol::Udp, with_ip("127.0.0.1", s[4].port), std::nullopt},
        {"wildcard tcp listener", SocketProtocol::Tcp, s[5], game},
        {"dual-stack udp by ::", SocketProtocol::Udp, s[6], game},
        {"dual-stack udp by 0.0.0.0", SocketProtocol::Udp, with_ip("0.0.0.0", s[6].port), std::nullopt},
        {"tcp listener of this process", SocketProtocol::Tcp, tcp4.addr(), self},
        {"udp on the same port", SocketProtocol::Udp, s[7], game},
    };
    SocketProcessResolver resolver(system_owner_tables(), base::system_clock());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resolver.lookup(c.protocol, c.query), c.owner);
    }
    // By both ends of a connection, as the mixed listener asks.
    SocketProcessResolver fresh(system_owner_tables(), base::system_clock());
    // The first address is the helper's own end and the second the listener it connected to;
    // swapping them would ask about this process's side.
    EXPECT_EQ(fresh.lookup_connected(SocketProtocol::Tcp, s[0], tcp4.addr()), game);
    EXPECT_EQ(fresh.lookup_connected(SocketProtocol::Tcp, s[2], tcp6.addr()), game);
}

TEST(ProcessLookupSystem, ConnectionOfAnEndedProcessHasNoOwner) {
    Server server(SocketProtocol::Tcp, "127.0.0.1");
    OwnerHelperProcess helper("GameHelper.EXE", {"tcp-connect", "127.0.0.1", server.port()});
    const auto local = helper.sockets()[0];
    const auto resolver = SocketProcessResolver::create();
    // Finding the owner while the helper still runs shows that the empty result further down comes
    // from its end and not from a wrong address.
    EXPECT_EQ(resolver->lookup(SocketProtocol::Tcp, local), (ProcessOwner{"gamehelper.exe", helper.pid()}));
    helper.finish();
    // A fresh resolver: the first one would still answer from its cache.
    EXPECT_EQ(SocketProcessResolver::create()->lookup(SocketProtocol::Tcp, local), std::nullopt);
}

// A captured datagram's source carries the adapter's address, which no socket is bound
// to: its owner is found through the wildcard socket on the same port.
TEST(ProcessLookupSystem, UdpSourceOwnerFallsBackToTheWildcardSockets) {
    Server connected_peer(SocketProtocol::Udp, "127.0.0.1");
    OwnerHelperProcess helper("GameHelper.EXE", {"udp-bind", "0.0.0.0", "0",                     // 0
                                                 "udp-bind", "::", "0",                          // 1
                                                 "udp-connect", "127.0.0.1", connected_peer.port()});  // 2
    const auto& s = helper.sockets();
    const ProcessOwner game{"gamehelper.exe", helper.pid()};
    struct Case {
        const char* what;
        base::SocketAddr source;
        std::optional<ProcessOwner> exact;  // what the plain lookup finds
        std::optional<ProcessOwner> owner;
    };
    const Case cases[] = {
        {"adapter address, IPv4 wildcard socket", with_ip("10.7.0.2", s[0].port), std::nullopt, game},
        {"adapter address, dual-stack socket", with_ip("10.7.0.2", s[1].port), std::nullopt, game},
        {"the socket's own address", s[2], game, game},
        {"no socket on the port", with_ip("10.7.0.2", connected_peer.addr().port), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new resolver for each case keeps cached answers from one case out of the next. Within
        // a case both lookups share it, so the fallback must also work right after the exact
        // lookup has missed.
        SocketProcessResolver resolver(system_owner_tables(), base::system_clock());
        EXPECT_EQ(resolver.lookup(SocketProtocol::Udp, c.source), c.exact);
        EXPECT_EQ(lookup_udp_source_owner(resolver, c.source), c.owner);
    }
}

}  // namespace
}  // namespace platform
