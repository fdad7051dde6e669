#pragma once
// Socket helpers of the tests' own peers: a listening socket on 127.0.0.1, and a count of
// this network namespace's half-closed TCP sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tavo_test {

struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing. Closing it is
// the caller's; shutdown(fd, SHUT_RDWR) wakes a thread blocked in accept.
inline LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(l.fd, backlog);
    l.port = ntohs(sa.sin_port);
    return l;
}

// Sockets of this network namespace in FIN-WAIT-2 whose remote port is `port`.
inline std::size_t fin_wait2_toward(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    std::size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "05")
            ++n;
    }
    return n;
}

}  // namespace tavo_test
