// Bulk transfer through the mixed listener: a local client speaks SOCKS5 to the listener,
// whose CONNECT goes through the tunnel (disguised TLS, multiplexer) to the reference
// upstream on loopback and on to a loopback sink. The baseline sends the same bytes over
// one plain loopback TCP connection to the same sink, in the same run.
//
//   bash scripts/in-netns.sh build/bench/socks_tunnel_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "base/asio_net.hpp"
#include "sorvel/client/inbound/backoff.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/client/inbound/mixed.hpp"
#include "sorvel/client/routing/load.hpp"
#include "tests/support/ref_upstream/server.hpp"

namespace {

constexpr std::size_t kTransfer = 64 * 1024 * 1024;
constexpr std::array<std::uint8_t, 16> kUser{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

int loopback_listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(fd, 64);
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Reads each connection to its end, then answers one byte and closes.
class Sink {
public:
    Sink() {
        fd_ = loopback_listener(port_);
        thread_ = std::thread([this] {
            std::vector<std::uint8_t> buf(256 * 1024);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                while (::recv(c, buf.data(), buf.size(), 0) > 0) {
                }
                const std::uint8_t ok = 1;
                (void)::send(c, &ok, 1, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends the whole buffer on `fd`, half-closes and waits for the sink's byte.
bool transfer(int fd, const std::vector<std::uint8_t>& data) {
    if (!write_all(fd, data.data(), data.size())) return false;
    ::shutdown(fd, SHUT_WR);
    std::uint8_t ok = 0;
    return read_exact(fd, &ok, 1);
}

rt::Task<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, client::relay::InboundShared shared,
                           rt::Executor ex) {
    for (;;) {
        auto strand = rt::detail::new_strand(ex);
        auto [ec, sock] = co_await acceptor->async_accept(strand, rt::kAsTuple);
        if (ec) co_return;
        std::error_code pec;
        const auto client = base::from_endpoint(sock.remote_endpoint(pec));
        rt::spawn(strand, client::inbound::serve_mixed_connection(std::move(sock), client, shared));
    }
}

// The listener with its tunnel, set up once for the whole run.
struct Proxy {
    Proxy() {
        ref_upstream::Options options;
        options.users = {kUser};
        server = std::move(*ref_upstream::Server::start(options));

        config::ResolvedClientConfig cfg;
        config::UpstreamConfig up;
        up.id = "edge";
        up.server = server->local_addr().to_string();
        up.sni = "localhost";
        up.uuid = "00112233-4455-6677-8899-aabbccddeeff";
        up.mode = "standard";
        cfg.upstreams = {up};
        cfg.default_upstream = "edge";
        cfg.pool_max_size = 4;
        cfg.pool_max_streams_per_conn = 64;
        cfg.pool_idle_timeout_secs = 300;
        auto shared_cfg = std::make_shared<const config::ResolvedClientConfig>(cfg);
        std::vector<std::string> ids{"edge"};
        shared.config = shared_cfg;
        shared.rules = std::make_shared<const routing::RuleSet>(std::move(*client::routing::load_routing(cfg, ids)));
        client::pools::PoolEnv env;
        env.err = [](std::string_view) {};
        env.connect.err = [](std::string_view) {};
        shared.pools = client::pools::UpstreamPools::build(shared_cfg, std::move(env));
        shared.backoff = std::make_shared<client::inbound::InboundBackoff>();
        shared.active = std::make_shared<std::atomic<bool>>(true);
        shared.fake_ips = std::make_shared<dns::FakeIpPool>();
        shared.err = [](std::string_view) {};

        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            runtime.make_strand(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acceptor->local_endpoint().port();
        rt::spawn(acceptor->get_executor(), accept_loop(acceptor, shared, runtime.executor()));
    }

    // A SOCKS5 connection to 127.0.0.1:`target` through the listener, ready for data.
    int connect_through(std::uint16_t target) const {
        const int fd = connect_loopback(port);
        const std::uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                                    static_cast<std::uint8_t>(target)};
        std::uint8_t reply[12];
        if (fd < 0 || !write_all(fd, req, sizeof(req)) || !read_exact(fd, reply, sizeof(reply)) || reply[3] != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    std::unique_ptr<ref_upstream::Server> server;
    client::relay::InboundShared shared;
    std::uint16_t port = 0;
    rt::Runtime runtime{0};
};

Sink& sink() {
    static Sink s;
    return s;
}
Proxy& proxy() {
    static Proxy* p = new Proxy();  // lives until exit; its tasks may still be running
    return *p;
}
const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(kTransfer);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
        return d;
    }();
    return data;
}

void BM_PlainLoopbackTcp(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = connect_loopback(sink().port());
        if (fd < 0 || !transfer(fd, payload())) state.SkipWithError("plain transfer failed");
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_Socks5ThroughTunnel(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = proxy().connect_through(sink().port());
        if (fd < 0 || !transfer(fd, payload())) state.SkipWithError("tunnel transfer failed");
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

BENCHMARK(BM_PlainLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Socks5ThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
