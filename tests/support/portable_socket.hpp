#pragma once
// Plain blocking sockets for test peers (scripted servers, application clients) on POSIX
// and on Windows alike. A socket is an int on both: Winsock's handles are small values,
// and INVALID_SOCKET narrows to -1. Only what differs between the two is wrapped here:
// start-up, closing, polling, non-blocking mode, byte-buffer casts and option setting;
// and, for tests that need a refusal, a loopback port held where nothing listens.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavo_test {

// OS error codes as base::IoError::from_os takes them: errno values on POSIX, Winsock's
// and GetLastError's on Windows (<cerrno>'s ECONNRESET there is the C library's own).
#ifdef _WIN32
inline constexpr int kErrConnRefused = WSAECONNREFUSED;
inline constexpr int kErrConnReset = WSAECONNRESET;
inline constexpr int kErrConnAborted = WSAECONNABORTED;
inline constexpr int kErrBrokenPipe = ERROR_BROKEN_PIPE;
#else
inline constexpr int kErrConnRefused = ECONNREFUSED;
inline constexpr int kErrConnReset = ECONNRESET;
inline constexpr int kErrConnAborted = ECONNABORTED;
inline constexpr int kErrBrokenPipe = EPIPE;
#endif

// True when the test runs under Wine, which does not model every Windows behaviour.
inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

#ifdef _WIN32
using sock_len = int;
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kSendFlags = 0;  // Winsock raises no SIGPIPE
#else
using sock_len = socklen_t;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// A new socket (close-on-exec on POSIX), or -1.
inline int open_socket(int family, int type, int protocol = 0) {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return -1;
    const SOCKET s = ::socket(family, type, protocol);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
#endif
}

// The next connection of a listening socket (close-on-exec on POSIX), or -1.
inline int accept_socket(int listener) {
#ifdef _WIN32
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

inline void close_socket(int fd) {
    if (fd < 0) return;
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
#else
using PollEntry = pollfd;
#endif

inline PollEntry poll_entry(int fd, short events) {
#ifdef _WIN32
    return PollEntry{static_cast<SOCKET>(fd), events, 0};
#else
    return PollEntry{fd, events, 0};
#endif
}

// Waits on several sockets at once; the number ready, 0 on time-out, -1 on error.
inline int poll_sockets(PollEntry* entries, std::size_t count, std::chrono::milliseconds timeout) {
    const int ms = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
#ifdef _WIN32
    return ::WSAPoll(entries, static_cast<ULONG>(count), ms);
#else
    return ::poll(entries, static_cast<nfds_t>(count), ms);
#endif
}

// The events of `events` (POLLIN, POLLOUT) that became ready within `timeout`, with
// POLLHUP/POLLERR added when they occur; 0 on time-out or error.
inline short poll_socket(int fd, short events, std::chrono::milliseconds timeout) {
    PollEntry p = poll_entry(fd, events);
    return poll_sockets(&p, 1, timeout) > 0 ? p.revents : 0;
}

inline bool readable_within(int fd, std::chrono::milliseconds timeout) {
    return poll_socket(fd, POLLIN, timeout) != 0;
}

inline bool set_nonblocking(int fd, bool on) {
#ifdef _WIN32
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &mode) == 0;
#else
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
#endif
}

template <typename T>
bool set_socket_option(int fd, int level, int name, const T& value) {
    return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

inline long send_bytes(int fd, const void* data, std::size_t len) {
    return static_cast<long>(::send(fd, static_cast<const char*>(data), static_cast<int>(len), kSendFlags));
}

inline long recv_bytes(int fd, void* data, std::size_t len) {
    return static_cast<long>(::recv(fd, static_cast<char*>(data), static_cast<int>(len), 0));
}

inline long send_to(int fd, const void* data, std::size_t len, const sockaddr* to, sock_len to_len) {
    return static_cast<long>(::sendto(fd, static_cast<const char*>(data), static_cast<int>(len), 0, to, to_len));
}

inline long recv_from(int fd, void* data, std::size_t len, sockaddr* from, sock_len* from_len) {
    return static_cast<long>(::recvfrom(fd, static_cast<char*>(data), static_cast<int>(len), 0, from, from_len));
}

// A loopback TCP port where connects are refused for as long as this object lives: a
// socket bound to it that never listens. A port picked and closed again promises nothing,
// since a test running beside this one (in this process or another of the suite) may be
// given it for a listener of its own. While this socket holds it, no other socket can
// bind it: it asks for no SO_REUSEADDR, and on Windows it asks for SO_EXCLUSIVEADDRUSE,
// without which a socket that asks for reuse there could still bind over it.
class RefusingPort {
public:
    RefusingPort() : fd_(open_socket(AF_INET, SOCK_STREAM)) {
#ifdef _WIN32
        (void)set_socket_option(fd_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#endif
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sock_len len = sizeof(sa);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            close_socket(fd_);
            throw std::runtime_error("no loopback port to hold");
        }
        port_ = ntohs(sa.sin_port);
    }
    ~RefusingPort() { close_socket(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace tavo_test
