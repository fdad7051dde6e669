#pragma once
// Socket owner tables and process names: which process owns a local TCP or UDP socket,
// and what that process's executable is called.
//
// Windows reads the IP Helper owner-PID tables and the process list. Here one socket is
// asked for through the kernel's socket-diagnostics netlink query, which gives its inode
// and user; the owner is the first process of that user holding the inode under
// /proc/PID/fd. Whole tables come from /proc/net/{tcp,tcp6,udp,udp6}, the fallback when
// netlink cannot answer, and names from /proc/PID/exe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace platform {

enum class SocketProtocol { Tcp, Udp };
enum class AddressFamily { V4, V6 };

// A TCP row's state, in the order of the Windows table's state numbers 1..12.
enum class TcpConnState {
    Closed,
    Listen,
    SynSent,
    SynReceived,
    Established,
    FinWait1,
    FinWait2,
    CloseWait,
    Closing,
    LastAck,
    TimeWait,
    DeleteTcb,
    Unknown,
};

// 1..12 in the order above; any other number is Unknown.
TcpConnState tcp_state_from_table(std::uint32_t state);

struct TcpEndpoints {
    base::SocketAddr local;
    base::SocketAddr remote;
    TcpConnState state = TcpConnState::Unknown;
};

struct UdpEndpoints {
    base::SocketAddr local;
};

// One row of an owner table. IPv6 scope ids are not kept; ports are in host order.
struct OwnedSocketEntry {
    std::variant<TcpEndpoints, UdpEndpoints> endpoints;
    // The owning process ids. Windows gives exactly one (0 when the system holds the
    // row, as for TIME_WAIT); here a socket shared across fork() lists every holder in
    // ascending order, and a socket no visible process holds lists none.
    std::vector<std::uint32_t> owner_pids;

    SocketProtocol protocol() const {
        return std::holds_alternative<TcpEndpoints>(endpoints) ? SocketProtocol::Tcp
                                                               : SocketProtocol::Udp;
    }
    const base::SocketAddr& local() const {
        if (const auto* tcp = std::get_if<TcpEndpoints>(&endpoints)) return tcp->local;
        return std::get<UdpEndpoints>(endpoints).local;
    }
};

// The operating system's view of socket owners. Implementations may be called from any
// thread at once.
class OwnerTables {
public:
    virtual ~OwnerTables() = default;

    // The rows of one protocol's table for one address family, in the table's order.
    // `local_port` is a hint: an implementation may leave out rows bound to another
    // local port (reading owners is costly here), so callers still check every field.
    virtual std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(
        SocketProtocol protocol, AddressFamily family, std::uint16_t local_port) = 0;

    // The first live owner of the local socket `local` of the protocol: a row whose local
    // end is exactly `local` (the unspecified address is no wildcard), not in TIME_WAIT,
    // with an owner other than 0. `remote`, when given, is the far end of a connected TCP
    // socket; it lets the system find that one socket without reading a table, and a
    // socket found so may also be one that holds `local` through an IPv4-mapped address.
    // None when there is no such socket or it cannot be read. The default reads
    // fetch()'s rows.
    virtual std::optional<std::uint32_t> find_owner(SocketProtocol protocol, const base::SocketAddr& local,
                                                    const std::optional<base::SocketAddr>& remote);

    // The file name of the process's executable as the system lists it ("GameHelper.EXE"),
    // as UTF-8 with invalid sequences replaced; none when no such process exists.
    virtual std::optional<std::string> process_name(std::uint32_t pid) = 0;
};

// The running system's tables.
OwnerTables& system_owner_tables();

#ifndef _WIN32
// One socket as the kernel's socket diagnostics report it.
struct DiagSocket {
    base::SocketAddr local;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0: held by no descriptor (TIME_WAIT)
};

// The sockets of the protocol bound to `local`'s port in its address family, not in
// TIME_WAIT; with `remote` (TCP only), just the one connected socket from `local` to
// `remote`. Asked through one netlink query; an error when netlink cannot answer.
std::expected<std::vector<DiagSocket>, base::IoError> query_socket_diag(SocketProtocol protocol,
                                                                        const base::SocketAddr& local,
                                                                        const std::optional<base::SocketAddr>& remote);

// The first process of user `uid` that holds the socket `inode` open, looking at the
// processes that held sockets lately first; none when no process we may look into does.
std::optional<std::uint32_t> socket_inode_owner(std::uint64_t inode, std::uint32_t uid);
#endif

}  // namespace platform
