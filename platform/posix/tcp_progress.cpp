#include "platform/tcp_progress.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

// The kernel's own tcp_info, which (unlike the C library's copy) has the peer's window.
// clang-format off
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
// clang-format on

namespace platform {

std::optional<TcpProgress> read_tcp_progress(std::uintptr_t socket) {
    const int fd = static_cast<int>(socket);
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    TcpProgress out;
    out.unacked = info.tcpi_unacked;
    // The kernel's time of the last ACK received, in milliseconds before now. It is
    // stamped by every acceptable ACK, including the answers to window probes.
    out.since_last_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    // The bytes that never left: with no route the kernel keeps them queued and nothing is
    // in flight. A kernel too old to tell the peer's window gets them not judged at all.
    int unsent = 0;
    const bool knows_window = len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd);
    if (knows_window && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0) {
        out.unsent = static_cast<std::uint64_t>(unsent);
        out.window_closed = info.tcpi_snd_wnd == 0;
    }
    return out;
}

}  // namespace platform
