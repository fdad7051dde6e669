#pragma once
// Socket owner tables and process names: which process owns a local TCP or UDP socket,
// and what that process's executable is called.
//
// Windows reads the IP Helper owner-PID tables and the process list; here the tables
// come from /proc/net/{tcp,tcp6,udp,udp6}, owners from the socket inodes under
// /proc/PID/fd and names from /proc/PID/exe.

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

// The operating system's view of socket owners. Implementations are stateless and may
// be called from any thread at once.
class OwnerTables {
public:
    virtual ~OwnerTables() = default;

    // The rows of one protocol's table for one address family, in the table's order.
    // `local_port` is a hint: an implementation may leave out rows bound to another
    // local port (reading owners is costly here), so callers still check every field.
    virtual std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(
        SocketProtocol protocol, AddressFamily family, std::uint16_t local_port) = 0;

    // The file name of the process's executable as the system lists it ("GameHelper.EXE"),
    // as UTF-8 with invalid sequences replaced; none when no such process exists.
    virtual std::optional<std::string> process_name(std::uint32_t pid) = 0;
};

// The running system's tables.
OwnerTables& system_owner_tables();

}  // namespace platform
