/*
 * Gives the listener tests blocking helpers on plain sockets: a client connection, a small HTTP
 * server, a UDP echo and, outside Windows, a runner for external commands. The reads are bounded
 * through wait_readable, which measures against a deadline, so a peer that says nothing ends a
 * wait instead of hanging the test. The two servers each run one thread that looks at stop_
 * between short waits, and their destructors join it before closing the socket.
 */
#include "sorvel/client/inbound/testing/support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/portable_socket.hpp"

#ifndef _WIN32
// POSIX leaves this declaration to the program. run_command passes it on so that the child
// inherits the environment.
extern char** environ;
#endif

namespace client::inbound::testing {

namespace {

// IPv4 only. The octets are already in network order and are copied as they are; the port has to
// be converted.
sockaddr_in to_sockaddr(const base::SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.ip.v4().octets.data(), 4);
    sa.sin_port = htons(a.port);
    return sa;
}

base::SocketAddr from_sockaddr(const sockaddr_in& sa) {
    base::Ipv4Addr ip;
    std::memcpy(ip.octets.data(), &sa.sin_addr, 4);
    return base::SocketAddr{ip, ntohs(sa.sin_port)};
}

// Tells the port the system picked for a socket bound to port 0.
base::SocketAddr bound_addr(int fd) {
    sockaddr_in sa{};
    tavo_test::sock_len len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return from_sockaddr(sa);
}

int loopback_socket(int type, base::Ipv4Addr host = base::Ipv4Addr{{127, 0, 0, 1}}) {
    const int fd = tavo_test::open_socket(AF_INET, type);
    const base::SocketAddr any{host, 0};
    const auto sa = to_sockaddr(any);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
        throw std::runtime_error("loopback bind failed");
    return fd;
}

// Turns a fixed deadline into the time left, so that repeated calls in a loop share one limit. The
// time is cut to whole milliseconds: with 0.7 ms left it counts as expired.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    return tavo_test::readable_within(fd, left);
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and one that already holds returns without a sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A refused connection gives an AppConn holding -1 instead of an exception.
AppConn AppConn::connect_to(const base::SocketAddr& addr) {
    const int fd = tavo_test::open_socket(AF_INET, SOCK_STREAM);
    const auto sa = to_sockaddr(addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        tavo_test::close_socket(fd);
        return AppConn(-1);
    }
    const int one = 1;
    // Sends small writes at once instead of holding them back to be joined with later ones.
    tavo_test::set_socket_option(fd, IPPROTO_TCP, TCP_NODELAY, one);
    return AppConn(fd);
}

// Closes the socket held so far and takes over the other's. The source is left with -1, so its
// destructor cannot close the descriptor now owned here; without the self check, assigning an
// object to itself would close its own socket.
AppConn& AppConn::operator=(AppConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

AppConn::~AppConn() { close(); }

void AppConn::close() {
    tavo_test::close_socket(fd_);
    fd_ = -1;
}

base::SocketAddr AppConn::local_addr() const { return bound_addr(fd_); }

// A send may take only part of the data, so it repeats from the offset reached. On false some of
// the data may already have gone out.
bool AppConn::write(std::string_view data) const {
    std::size_t off = 0;
    while (off < data.size()) {
        const long n = tavo_test::send_bytes(fd_, data.data() + off, data.size() - off);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool AppConn::write(const Bytes& data) const {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Ends only the sending side: the peer sees the end of the stream while replies can still be read.
void AppConn::shutdown_write() const { ::shutdown(fd_, tavo_test::kShutWrite); }

void AppConn::reset() {
    // Lingering with a time of zero makes the close send a reset instead of an orderly end, so it
    // has to be set before close().
    const linger l{1, 0};
    tavo_test::set_socket_option(fd_, SOL_SOCKET, SO_LINGER, l);
    close();
}

// Returns fewer than n bytes when the limit passes, the peer closes or the read fails, so callers
// have to check the size.
Bytes AppConn::read_n(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes out;
    std::uint8_t buf[65536];
    while (out.size() < n && wait_readable(fd_, deadline)) {
        // Capped at what is still missing, so bytes beyond n stay in the socket for the next read.
        const long got = tavo_test::recv_bytes(fd_, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// The end of the stream, an error and the time limit all just end the result; closed_within can
// tell a close from a timeout.
Bytes AppConn::read_to_end(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes out;
    std::uint8_t buf[65536];
    while (wait_readable(fd_, deadline)) {
        const long got = tavo_test::recv_bytes(fd_, buf, sizeof(buf));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Discards what still arrives. An error counts as closed too; false means the limit passed first.
bool AppConn::closed_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[4096];
    while (wait_readable(fd_, deadline)) {
        const long got = tavo_test::recv_bytes(fd_, buf, sizeof(buf));
        if (got <= 0) return true;
    }
    return false;
}

// A peer that closes makes the socket readable as well, so this is false for a close and not just
// for data.
bool AppConn::silent_for(std::chrono::milliseconds d) const {
    return !wait_readable(fd_, std::chrono::steady_clock::now() + d);
}

// Unlike closed_within, tells an orderly end (0, false) from a failed read (negative, true), after
// discarding data that came first.
bool AppConn::reset_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[4096];
    while (wait_readable(fd_, deadline)) {
        const long got = tavo_test::recv_bytes(fd_, buf, sizeof(buf));
        if (got == 0) return false;
        if (got < 0) return true;
    }
    return false;
}

// The first send after the peer has closed usually still succeeds and merely draws a reset, so it
// keeps sending one byte every 50 ms until a send fails.
bool AppConn::send_fails_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tavo_test::send_bytes(fd_, "x", 1) < 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// ---- HttpServer ------------------------------------------------------------------------

HttpServer::HttpServer(std::string body, base::Ipv4Addr host) : body_(std::move(body)) {
    fd_ = loopback_socket(SOCK_STREAM, host);
    ::listen(fd_, 64);
    // Read before the thread starts, so the address is known once the constructor returns.
    addr_ = bound_addr(fd_);
    thread_ = std::thread([this] { serve(); });
}

// The order matters: the thread uses fd_ until it is joined, so the socket is closed last. A
// connection being served is finished first.
HttpServer::~HttpServer() {
    stop_ = true;
    thread_.join();
    tavo_test::close_socket(fd_);
}

std::vector<std::string> HttpServer::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

// Serves one connection at a time: reads the head, records the request line, answers and waits for
// the client to close.
void HttpServer::serve() {
    while (!stop_) {
        // The short wait bounds how long an idle server takes to notice stop_.
        if (!wait_readable(fd_, std::chrono::steady_clock::now() + 50ms)) continue;
        const int c = tavo_test::accept_socket(fd_);
        if (c < 0) continue;
        // Owns the accepted socket, so leaving the loop body early closes it too.
        AppConn conn(c);
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        char buf[65536];
        while (head.find("\r\n\r\n") == std::string::npos && wait_readable(c, deadline)) {
            const long n = tavo_test::recv_bytes(c, buf, sizeof(buf));
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        {
            std::lock_guard lk(mu_);
            // Recorded before the reply is sent, so a test that has its answer also finds the
            // request in requests().
            requests_.push_back(head.substr(0, head.find("\r\n")));
        }
        std::string reply_body = body_;
        if (head.starts_with("POST /sink")) {
            // Reads the body named by Content-Length and answers with its size.
            std::size_t want = 0;
            const auto cl = head.find("Content-Length: ");
            // "Content-Length: " is 16 characters long, and stoull stops at the carriage return
            // after the digits.
            if (cl != std::string::npos) want = std::stoull(head.substr(cl + 16));
            // The reads for the head may have taken in part of the body. With 120 bytes read and
            // the blank line found at 96, 120 - 96 - 4 = 20 of them are body.
            std::size_t have = head.size() - end - 4;
            // Each wait gets a fresh 30 seconds, so a long upload may go on while data keeps
            // coming. The bytes are counted, not kept, and an upload cut short is answered with
            // the smaller count.
            while (have < want && wait_readable(c, std::chrono::steady_clock::now() + 30s)) {
                const long n = tavo_test::recv_bytes(c, buf, sizeof(buf));
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
            }
            reply_body = std::to_string(have);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_body.size()) +
                                  "\r\nConnection: close\r\n\r\n";
        (void)conn.write(reply);
        (void)conn.write(reply_body);
        // The client sees the end of the reply, then gets up to two seconds to close first;
        // closing at once with input unread could reset the connection and lose the reply.
        conn.shutdown_write();
        (void)conn.closed_within(2s);
    }
}

// ---- UdpEcho ---------------------------------------------------------------------------

UdpEcho::UdpEcho() {
    fd_ = loopback_socket(SOCK_DGRAM);
    addr_ = bound_addr(fd_);
    thread_ = std::thread([this] {
        std::uint8_t buf[65536];
        while (!stop_) {
            if (!wait_readable(fd_, std::chrono::steady_clock::now() + 50ms)) continue;
            sockaddr_in from{};
            tavo_test::sock_len len = sizeof(from);
            const long n = tavo_test::recv_from(fd_, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is an empty datagram, which is counted and echoed like others.
            if (n < 0) continue;
            // Counted before the echo is sent, so a client holding its echo is already included.
            ++received_;
            tavo_test::send_to(fd_, buf, static_cast<std::size_t>(n), reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UdpEcho::~UdpEcho() {
    stop_ = true;
    thread_.join();
    tavo_test::close_socket(fd_);
}

#ifndef _WIN32
// ---- run_command -----------------------------------------------------------------------

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    // Runs argv[0], looked up in PATH, and collects both output streams until they end or the
    // limit passes. argv must hold at least the program's name.
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies made by dup2
    // below as 1 and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay in place during the call. The null
    // pointer added below ends the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write ends are closed next: while it held one open, reading would never reach
    // the end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawnp returns its error number, so rc is used and not errno.
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together, since a child blocked on a full error pipe would never
    // finish the output being read.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Output gathered before the kill is kept in the result.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted wait goes back to the deadline check.
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report only POLLHUP; reading it then gives 0, which marks the
            // stream as ended.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, and so does the closing loop at the end.
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, as after the limit, has no exit status and gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

}  // namespace client::inbound::testing
