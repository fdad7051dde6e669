// The IP Helper owner tables and the process names against real sockets: some of this
// process, some of a helper started as "GameHelper.EXE".
//
// Wine lists the sockets but not their owners (every row's owner is 0): under Wine the
// owner checks are left out, and the name of a process is checked through tables that
// name its owner themselves.

#include "platform/owner_tables.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/process_lookup.hpp"
#include "platform/win32/testing/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using testing::Child;

// Holds one Winsock start for its lifetime. Windows counts starts and cleanups per process, so
// several of these can overlap and the library stays up until the last one is gone.
struct Winsock {
    Winsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { ::WSACleanup(); }
};

// A socket of this process on 127.0.0.1:0 (listening when TCP), closed at the end.
class OwnSocket {
public:
    // Checks use EXPECT because the fatal ASSERT macros return from the function and cannot stand
    // in a constructor.
    explicit OwnSocket(SocketProtocol protocol) {
        const bool tcp = protocol == SocketProtocol::Tcp;
        s_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        // Zeroing leaves the port at 0, which lets the system pick a free one, so runs cannot
        // collide on a fixed port.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(s_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        // A TCP socket needs listen() to show up in the owner table in the Listen state that the
        // test checks; a UDP socket is listed once bound.
        if (tcp) {
            EXPECT_EQ(::listen(s_, 4), 0);
        }
        // Reads back the port the system picked; ntohs puts it in host order, the order
        // port_from() gives for table rows.
        int len = sizeof sa;
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len);
        addr_ = {base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(sa.sin_port)};
    }
    ~OwnSocket() { ::closesocket(s_); }
    const base::SocketAddr& addr() const { return addr_; }

private:
    // Declared before the socket: it starts Winsock before the constructor body calls socket(),
    // and as a member it is destroyed only after the destructor body has closed the socket.
    Winsock winsock_;
    SOCKET s_ = INVALID_SOCKET;
    base::SocketAddr addr_;
};

// The system's fetch ignores the port it is given and returns the whole table, so the row is
// picked here by protocol and full local address. A failed fetch is recorded as a test failure and
// gives nullopt, as does a missing row.
std::optional<OwnedSocketEntry> find_row(SocketProtocol protocol, const base::SocketAddr& local) {
    auto rows = system_owner_tables().fetch(protocol, AddressFamily::V4, local.port);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
    if (!rows) return std::nullopt;
    for (auto& row : *rows)
        if (row.protocol() == protocol && row.local() == local) return row;
    return std::nullopt;
}

std::string own_file_name() {
    std::wstring path(32768, L'\0');
    // The call returns the length without the terminator, so the resize cuts the 32768-character
    // buffer to the path itself.
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    const auto file = std::filesystem::path(path).filename().u8string();
    return std::string(file.begin(), file.end());
}

// The system's process names over rows that name their owners.
class NamedRows final : public OwnerTables {
public:
    explicit NamedRows(std::vector<OwnedSocketEntry> rows) : rows_(std::move(rows)) {}
    // Ignores family and port, so a caller gets every stored row of the protocol.
    std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(SocketProtocol protocol, AddressFamily,
                                                                      std::uint16_t) override {
        std::vector<OwnedSocketEntry> out;
        for (const auto& r : rows_)
            if (r.protocol() == protocol) out.push_back(r);
        return out;
    }
    std::optional<std::string> process_name(std::uint32_t pid) override {
        return system_owner_tables().process_name(pid);
    }

private:
    std::vector<OwnedSocketEntry> rows_;
};

TEST(OwnerTablesWindows, SocketsOfThisProcessAreListedWithTheirOwner) {
    // Both sockets live to the end of the test, so their rows exist during each fetch.
    const OwnSocket tcp(SocketProtocol::Tcp), udp(SocketProtocol::Udp);
    const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
    const std::string name = own_file_name();
    EXPECT_EQ(system_owner_tables().process_name(self), name);
    for (const auto* s : {&tcp, &udp}) {
        const auto protocol = s == &tcp ? SocketProtocol::Tcp : SocketProtocol::Udp;
        SCOPED_TRACE(s->addr().to_string());
        const auto row = find_row(protocol, s->addr());
        ASSERT_TRUE(row.has_value());
        if (protocol == SocketProtocol::Tcp) {
            EXPECT_EQ(std::get<TcpEndpoints>(row->endpoints).state, TcpConnState::Listen);
        }
        // The row and the Listen state have been checked by now; only the owner checks are
        // skipped.
        if (testing::under_wine()) continue;
        EXPECT_EQ(row->owner_pids, std::vector<std::uint32_t>{self});
        EXPECT_EQ(system_owner_tables().find_owner(protocol, s->addr(), std::nullopt), self);
        SocketProcessResolver resolver(system_owner_tables(), base::system_clock());
        EXPECT_EQ(resolver.lookup(protocol, s->addr()), (ProcessOwner{base::ascii_lower(name), self}));
    }
}

TEST(OwnerTablesWindows, AHelperKeepsTheCaseOfItsNameAndTheLookupLowersIt) {
    tavo_test::TempDir dir;
    Child helper(testing::copy_helper(dir.path(), L"GameHelper.EXE"),
                 {"sockets", "udp-bind", "127.0.0.1", "0", "tcp-listen", "127.0.0.1", "0"});
    ASSERT_TRUE(helper.started());
    std::vector<base::SocketAddr> sockets;
    for (auto line = helper.read_line(); line && *line != "ready"; line = helper.read_line()) {
        const auto space = line->find(' ');
        sockets.push_back({*base::parse_ip(line->substr(0, space)),
                           static_cast<std::uint16_t>(std::stoi(line->substr(space + 1)))});
    }
    ASSERT_EQ(sockets.size(), 2u);

    EXPECT_EQ(system_owner_tables().process_name(helper.pid()), "GameHelper.EXE");
    const ProcessOwner game{"gamehelper.exe", helper.pid()};
    if (!testing::under_wine()) {
        SocketProcessResolver resolver(system_owner_tables(), base::system_clock());
        EXPECT_EQ(resolver.lookup(SocketProtocol::Udp, sockets[0]), game);
        EXPECT_EQ(resolver.lookup(SocketProtocol::Tcp, sockets[1]), game);
    }
    // The row carries the helper's pid itself, so this name lookup also runs under Wine.
    NamedRows rows({{UdpEndpoints{sockets[0]}, {helper.pid()}}});
    SocketProcessResolver named(rows, base::system_clock());
    EXPECT_EQ(named.lookup(SocketProtocol::Udp, sockets[0]), game);

    // The helper is let go only after the last lookup, since its name can be found by pid only
    // while it runs.
    helper.close_input();
    EXPECT_EQ(helper.wait(), 0u);
}

}  // namespace
}  // namespace platform
