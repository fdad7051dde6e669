#include "platform/owner_tables.hpp"

namespace platform {

TcpConnState tcp_state_from_table(std::uint32_t state) {
    if (state < 1 || state > 12) return TcpConnState::Unknown;
    return static_cast<TcpConnState>(state - 1);
}

std::optional<std::uint32_t> OwnerTables::find_owner(SocketProtocol protocol, const base::SocketAddr& local,
                                                     const std::optional<base::SocketAddr>& /*remote*/) {
    const auto family = local.ip.is_v4() ? AddressFamily::V4 : AddressFamily::V6;
    const auto rows = fetch(protocol, family, local.port);
    if (!rows) return std::nullopt;  // an unreadable table reads as "no owner"
    for (const auto& row : *rows) {
        if (row.protocol() != protocol || row.local() != local) continue;
        // A TIME_WAIT row and a row of process 0 belong to the system, not to the
        // application that once held the socket; a live row may follow.
        if (const auto* tcp = std::get_if<TcpEndpoints>(&row.endpoints); tcp && tcp->state == TcpConnState::TimeWait)
            continue;
        if (row.owner_pids.empty() || row.owner_pids.front() == 0) continue;
        return row.owner_pids.front();
    }
    return std::nullopt;
}

}  // namespace platform
