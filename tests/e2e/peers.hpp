#pragma once
// Raw peers for the fault and load tests of the running client: loopback TCP servers with
// a handler per connection, SOCKS5 CONNECT by hand, a control request, and the client's
// descriptors and memory as /proc shows them.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavo_e2e {

// A loopback TCP server; every accepted connection is handed to `serve` on a thread of
// its own, which owns the descriptor (closed after `serve` returns). The destructor stops
// accepting, shuts every open connection down and waits for the handlers.
class ThreadedTcpServer {
public:
    explicit ThreadedTcpServer(std::function<void(int fd)> serve);
    ~ThreadedTcpServer();
    ThreadedTcpServer(const ThreadedTcpServer&) = delete;
    ThreadedTcpServer& operator=(const ThreadedTcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t accepted() const { return accepted_.load(); }

private:
    void accept_loop();
    std::function<void(int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t running_ = 0;
    std::vector<int> open_;  // connections whose handler still runs
    std::thread thread_;
};

// A connected TCP socket from `source` (an address in 127.0.0.0/8) to 127.0.0.1:`port`,
// with send and receive time limits of `limit`; -1 on failure.
int tcp_connect(std::uint16_t port, std::chrono::milliseconds limit, const char* source = "127.0.0.1");

// The greeting and a CONNECT to 127.0.0.1:`target_port` through the listener; the socket
// once the success reply is read, else -1 (the socket closed). `source` as for tcp_connect.
int socks5_connect(std::uint16_t listener_port, std::uint16_t target_port, std::chrono::milliseconds limit,
                   const char* source = "127.0.0.1");

// Writes all of `data`; false on an error (errno tells which).
bool send_all(int fd, const void* data, std::size_t n);

// One framed request on the control endpoint in `runtime_dir`, asked until an answer comes
// or 5 s pass; the reply's body.
std::optional<std::string> control_request(const std::filesystem::path& runtime_dir, const std::string& body);

// What /proc says of a process: open descriptors, and resident memory in KiB.
std::size_t open_descriptors(pid_t pid);
std::size_t resident_kib(pid_t pid);

}  // namespace tavo_e2e
