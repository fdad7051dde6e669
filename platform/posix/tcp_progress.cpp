#include "platform/tcp_progress.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

std::optional<TcpProgress> read_tcp_progress(std::uintptr_t socket) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    TcpProgress out;
    out.unacked = info.tcpi_unacked;
    // The kernel's time of the last ACK received, in milliseconds before now. It is
    // stamped by every acceptable ACK, including the answers to window probes.
    out.since_last_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    return out;
}

}  // namespace platform
