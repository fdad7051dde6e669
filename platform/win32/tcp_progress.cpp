#include "platform/tcp_progress.hpp"

#include <algorithm>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

namespace platform {
namespace {

// SIO_TCP_INFO and its version 0 answer (Windows 10 1703 and later), written here since
// the SDK headers declare them only for builds that target that version as their least.
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);

struct TcpInfoV0 {
    int state;
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us;
    ULONG min_rtt_us;
    ULONG bytes_in_flight;
    ULONG cwnd;
    ULONG snd_wnd;
    ULONG rcv_wnd;
    ULONG rcv_buf;
    ULONG64 bytes_out;
    ULONG64 bytes_in;
    ULONG bytes_reordered;
    ULONG bytes_retrans;
    ULONG fast_retrans;
    ULONG dup_acks_in;
    ULONG timeout_episodes;
    UCHAR syn_retrans;
};

}  // namespace

std::optional<TcpProgress> read_tcp_progress(std::uintptr_t socket) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(socket), kSioTcpInfo, &version, sizeof(version), &info, sizeof(info), &returned,
                 nullptr, nullptr) != 0)
        return std::nullopt;
    TcpProgress out;
    out.unacked = info.bytes_in_flight;
    // No last-ACK time here. Bytes sent once (retransmissions taken out) less those still
    // in flight are the bytes acknowledged; with the duplicate ACKs (which a peer behind
    // a zero window sends for the probes) they make a count that grows with each ACK.
    const std::uint64_t sent_once = info.bytes_out - std::min<std::uint64_t>(info.bytes_out, info.bytes_retrans);
    const std::uint64_t acked = sent_once - std::min<std::uint64_t>(sent_once, info.bytes_in_flight);
    out.acks = acked + info.dup_acks_in;
    return out;
}

}  // namespace platform
