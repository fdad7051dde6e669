// A stand-in application for the owner-table tests: opens the sockets named on its
// command line, prints each one's local address as "IP PORT", then "ready", and keeps
// them open until its standard input ends.
//
//   owner_tables_helper tcp-connect 127.0.0.1 4000 udp-bind :: 0 ...
// Kinds: tcp-connect, udp-connect (sends one byte), tcp-listen, udp-bind (IPv6 sockets
// are dual-stack).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The text after the colon comes from errno, so a caller that finds an error without a failed
// system call sets errno first, as make_addr and main do with EINVAL.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "owner_tables_helper: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Tries ip as IPv4, then as IPv6, and returns the length that connect and bind need for that
// family. Port "0" leaves the choice to the kernel.
socklen_t make_addr(const char* ip, const char* port, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    const auto p = static_cast<std::uint16_t>(std::atoi(port));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(p);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(p);
        return sizeof(sockaddr_in6);
    }
    errno = EINVAL;
    fail(std::string("bad address ") + ip);
}

void print_local(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) fail("getsockname");
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    std::printf("%s %u\n", text, port);
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments come in threes, and an incomplete last group is ignored: with argc 6 the loop runs
    // for i = 1 and stops at i = 4, since 4 + 2 is not below 6.
    for (int i = 1; i + 2 < argc; i += 3) {
        const std::string kind = argv[i];
        sockaddr_storage ss;
        const socklen_t len = make_addr(argv[i + 1], argv[i + 2], ss);
        const bool tcp = kind.starts_with("tcp");
        const int fd = socket(ss.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0) fail("socket");
        const int zero = 0;
        // Has to come before bind. It overrides the system default, so a socket bound to :: takes
        // IPv4 traffic too.
        if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
        if (kind == "tcp-connect" || kind == "udp-connect") {
            if (connect(fd, sa, len) != 0) fail(kind);
            if (!tcp && send(fd, "x", 1, 0) != 1) fail("send");
        } else if (kind == "tcp-listen" || kind == "udp-bind") {
            if (bind(fd, sa, len) != 0) fail(kind);
            if (tcp && listen(fd, 4) != 0) fail("listen");
        } else {
            errno = EINVAL;
            fail("unknown kind " + kind);
        }
        // Runs after connect or bind, when a port given as 0 has become a real one. The descriptor
        // is never closed here; process exit releases it.
        print_local(fd);
    }
    std::printf("ready\n");
    // Standard output into a pipe is fully buffered, so without the flush a reader would wait for
    // "ready" while this process waits for its input to end.
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
