#pragma once
// Test peers for the inbound tests: a blocking application socket, a loopback HTTP
// server, a loopback UDP echo server and a runner for child processes (curl, python3).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net.hpp"

namespace client::inbound::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Polls `cond` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms);

Bytes to_bytes(std::string_view s);
std::string to_string(const Bytes& b);

// One blocking TCP socket of a test "application".
class AppConn {
public:
    static AppConn connect_to(const base::SocketAddr& addr);
    explicit AppConn(int fd) : fd_(fd) {}
    AppConn(AppConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    AppConn& operator=(AppConn&& o) noexcept;
    ~AppConn();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    base::SocketAddr local_addr() const;

    bool write(std::string_view data) const;
    bool write(const Bytes& data) const;
    void shutdown_write() const;
    // Closes with an RST.
    void reset();
    void close();

    // Exactly n bytes, or what arrived before the end, an error or the time limit.
    Bytes read_n(std::size_t n, std::chrono::milliseconds limit = 5000ms) const;
    // Everything until the peer's end (or an error, or the time limit).
    Bytes read_to_end(std::chrono::milliseconds limit = 5000ms) const;
    // True when the peer closed (end of input or reset) within the limit, discarding data.
    bool closed_within(std::chrono::milliseconds limit) const;
    // True when nothing at all arrives, and the connection stays open, for `d`.
    bool silent_for(std::chrono::milliseconds d) const;
    // True when the receiving side ends with a reset (not a clean end of input) within the
    // limit; data that arrives first is discarded.
    bool reset_within(std::chrono::milliseconds limit) const;
    // For a connection that has already read its peer's FIN: true when sending fails (the
    // peer reset it) within the limit.
    bool send_fails_within(std::chrono::milliseconds limit) const;

private:
    int fd_ = -1;
};

// A loopback HTTP/1.1 server: answers every request with 200 and `body` (Connection:
// close), or, for "GET /sink", reads the Content-Length body and answers its size.
class HttpServer {
public:
    // Listens on `host` (loopback unless a test hands it a host of a namespace of its own).
    explicit HttpServer(std::string body, base::Ipv4Addr host = base::Ipv4Addr{{127, 0, 0, 1}});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    base::SocketAddr addr() const { return addr_; }
    std::uint16_t port() const { return addr_.port; }
    // The request lines seen so far.
    std::vector<std::string> requests();

private:
    void serve();
    int fd_ = -1;
    base::SocketAddr addr_;
    std::string body_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback UDP server that sends each datagram back to its sender.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    base::SocketAddr addr() const { return addr_; }
    std::size_t received() const { return received_.load(); }

private:
    int fd_ = -1;
    base::SocketAddr addr_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

#ifndef _WIN32
// The client programs the tests run (curl, python3) exist on the Linux build machine only.
struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (found on PATH) with the arguments, waiting at most `limit`.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20000ms);
#endif

}  // namespace client::inbound::testing
