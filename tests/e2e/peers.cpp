/*
 * Plain socket helpers that tests use to play both ends of a connection and to watch a process
 * from outside. The server binds a kernel-chosen loopback port and runs one accept thread plus a
 * detached thread per connection. Those threads and the destructor share the open descriptors and
 * a running count under one mutex, and the destructor returns once that count is zero. On the
 * client side, the SOCKS5 handshake builds on the plain TCP connect and hands back a bare
 * descriptor that the caller must close.
 */
#include "tests/e2e/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tavo_e2e {

namespace {

sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

void set_limits(int fd, std::chrono::milliseconds limit) {
    // Whole seconds and the remainder in microseconds go in separately: 1500 ms becomes 1 s and
    // 500000 us.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        // A closed peer (0) and an error or elapsed time limit (-1) both end the read as a
        // failure, and bytes already read are lost to the caller.
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

ThreadedTcpServer::ThreadedTcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
        throw std::runtime_error("test server: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because accept_loop uses the listening socket at once.
    thread_ = std::thread([this] { accept_loop(); });
}

ThreadedTcpServer::~ThreadedTcpServer() {
    // The flag must be set before the shutdown that wakes accept4, or the loop would take the
    // failure for a passing one and go on. Joining before the close keeps the descriptor number
    // valid while the loop uses it, and means open_ cannot grow afterwards.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::unique_lock lk(mu_);
    // Shutting down wakes handlers blocked on their socket. Closing is left to the handler
    // threads.
    for (const int c : open_) ::shutdown(c, SHUT_RDWR);
    cv_.wait(lk, [this] { return running_ == 0; });
}

void ThreadedTcpServer::accept_loop() {
    while (!stop_) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stop_) return;
            // When descriptors run out the connection stays queued and accept4 would fail again
            // immediately, so a short pause avoids a busy loop.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ++accepted_;
        {
            // Counted before the thread exists, so the destructor cannot see zero while a handler
            // is about to start.
            std::lock_guard lk(mu_);
            ++running_;
            open_.push_back(c);
        }
        std::thread([this, c] {
            serve_(c);
            // Removal and close share one lock, so the destructor cannot shut down a number that
            // has since been reused. Notifying under the lock keeps cv_ alive during the call.
            std::lock_guard lk(mu_);
            std::erase(open_, c);
            ::close(c);
            --running_;
            cv_.notify_all();
        }).detach();
    }
}

int tcp_connect(std::uint16_t port, std::chrono::milliseconds limit, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from = loopback(0, source);
    sockaddr_in to = loopback(port);
    set_limits(fd, limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int socks5_connect(std::uint16_t listener_port, std::uint16_t target_port, std::chrono::milliseconds limit,
                   const char* source) {
    const int fd = tcp_connect(listener_port, limit, source);
    if (fd < 0) return -1;
    // Greeting and request go out together, without waiting for the method choice. The port is in
    // network order: 8080 is sent as 0x1f, 0x90.
    const std::uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                                    static_cast<std::uint8_t>(target_port >> 8),
                                    static_cast<std::uint8_t>(target_port & 0xff)};
    std::array<std::uint8_t, 2> method{};
    // Ten bytes is the length of a reply carrying an IPv4 address. Reading exactly that many
    // leaves any tunnelled data in the socket for the caller.
    std::array<std::uint8_t, 10> reply{};
    if (!send_all(fd, request, sizeof request) || !read_exact(fd, method.data(), method.size()) ||
        method != std::array<std::uint8_t, 2>{5, 0} || !read_exact(fd, reply.data(), reply.size()) || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
        // test process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<std::string> control_request(const std::filesystem::path& runtime_dir, const std::string& body) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = (runtime_dir / "korvane-ctl").string();
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            set_limits(fd, std::chrono::seconds(5));
            std::string frame(4, '\0');
            const auto n = static_cast<std::uint32_t>(body.size());
            // The length prefix is little-endian: 300 bytes gives 2c 01 00 00.
            for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
            frame += body;
            send_all(fd, frame.data(), frame.size());
            std::string reply;
            char buf[4096];
            // The reply ends where the other side closes. Its four-byte prefix is dropped unread,
            // so a reply of just the prefix yields an empty string, while a shorter one leads to
            // another attempt.
            for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(r));
            ::close(fd);
            if (reply.size() >= 4) return reply.substr(4);
        } else {
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number is padded on the left and followed by a unit; stoul skips the blanks and
        // stops at the unit. Without such a line the result is 0.
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

}  // namespace tavo_e2e
