// A UDP application for the TUN end-to-end tests: one socket sends a datagram to each peer
// in turn and waits for that peer's answer before going on to the next.
//
//   udp_exchange IP:PORT HEX [IP:PORT HEX ...]
//
// HEX is the payload. Each answer is printed as "IP:PORT HEX" (where it came from, what
// it held); datagrams from anywhere else are passed over. A peer that stays silent gets
// its datagram again, up to five times a second apart, and then "IP:PORT none". Tests
// copy this program under an application's name, since the client sees a socket's owner
// by its executable's name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool parse_peer(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const unsigned char* data, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Reads until `peer` answers or `until` passes.
bool await_answer(int fd, const sockaddr_in& peer, std::chrono::steady_clock::time_point until, std::string& hex) {
    unsigned char buf[2048];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || !same_peer(from, peer)) continue;
        hex = to_hex(buf, static_cast<std::size_t>(n));
        return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s IP:PORT HEX [IP:PORT HEX ...]\n", argv[0]);
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    int status = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        sockaddr_in peer{};
        if (!parse_peer(argv[i], peer)) return 2;
        const std::vector<unsigned char> payload = from_hex(argv[i + 1]);
        std::string answer;
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                         sizeof peer) < 0)
                std::perror("sendto");
            answered = await_answer(fd, peer, std::chrono::steady_clock::now() + std::chrono::seconds(1), answer);
        }
        std::printf("%s %s\n", argv[i], answered ? answer.c_str() : "none");
        if (!answered) status = 1;
    }
    ::close(fd);
    return status;
}
