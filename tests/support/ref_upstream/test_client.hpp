#pragma once
// A minimal client for the reference upstream's own tests: OpenSSL's TLS 1.3 client over
// memory BIOs (so the test sees and can restore the ServerHello's session id) and frames
// built by hand. It shares no code with the server beyond the constants.

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/net.hpp"

namespace ref_upstream_test {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using namespace std::chrono_literals;

struct ClientOptions {
    std::string sni = "localhost";
    std::string ciphersuites;  // empty: OpenSSL's default TLS 1.3 list
    // Reality mode: the server's session id is taken out of the ServerHello and replaced by
    // the id this client sent before OpenSSL sees it, as the system's client does.
    bool reality = false;
};

struct TestFrame {
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    Bytes payload;
};

class TestClient {
public:
    static std::expected<std::unique_ptr<TestClient>, std::string> connect(
        const base::SocketAddr& server, const ClientOptions& opt = {});
    ~TestClient();

    std::string cipher() const;
    Bytes exporter(std::size_t len = 32);
    const Key32& client_random() const { return client_random_; }
    const std::optional<Key32>& client_share() const { return client_share_; }
    const Bytes& server_session_id() const { return server_session_id_; }

    void send_plain(std::span<const std::uint8_t> bytes);
    // The 26-byte auth record, masked with this session's exporter output.
    void send_auth(std::span<const std::uint8_t, 16> uuid, std::uint64_t unix_seconds,
                   std::uint8_t version = 1);
    void send_frame(std::uint32_t stream_id, std::uint8_t flags, std::span<const std::uint8_t> payload = {});

    // The next frame the server sent; nothing on timeout or end of connection.
    std::optional<TestFrame> read_frame(std::chrono::milliseconds timeout = 3000ms);
    // The next frame on one stream, skipping others (kept for later reads).
    std::optional<TestFrame> read_frame_on(std::uint32_t stream_id,
                                           std::chrono::milliseconds timeout = 3000ms);
    // Raw record bytes as far as they arrived (for malformed-record checks).
    Bytes read_plain_for(std::chrono::milliseconds duration);
    // True when the server closes the connection (TCP or TLS) within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout = 3000ms);

private:
    TestClient() = default;
    bool flush();
    // Reads once from the socket into the TLS engine; false on end or timeout.
    bool pump(std::chrono::milliseconds timeout);
    void drain_tls();  // TLS -> plain_
    std::optional<TestFrame> take_frame();

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool reality_ = false;
    bool eof_ = false;
    Key32 client_random_{};
    std::optional<Key32> client_share_;
    Bytes client_session_id_;
    Bytes server_session_id_;
    Bytes hello_out_;  // the first bytes sent (the ClientHello record)
    Bytes raw_in_;     // server bytes held back until the ServerHello is complete
    bool server_hello_done_ = false;
    Bytes plain_;
    std::vector<TestFrame> held_;
};

// Loopback echo peers for relay tests.
class TcpEcho {
public:
    TcpEcho();
    ~TcpEcho();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ref_upstream_test
