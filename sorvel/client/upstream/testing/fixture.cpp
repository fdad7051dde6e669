/*
 * Builds what the upstream connection tests run against: loopback ports that refuse, stall or
 * merely complete a connect, the reference server, and configurations pointing at it. start_server
 * has to succeed before an upstream configuration is asked for, since both read the address or key
 * from the running server. env() then ties a connection attempt to the fixture's counters,
 * throttle windows and line log.
 */
#include "sorvel/client/upstream/testing/fixture.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include "tests/support/portable_socket.hpp"

namespace client::upstream::testing {
namespace {

// Binds with port 0, left by the zeroed address, so the kernel picks a free port, which
// getsockname reads back into `addr`. The caller owns the descriptor and decides whether to
// listen; on -1 `addr` is untouched.
int bound_loopback_socket(base::SocketAddr& addr) {
    const int fd = tavo_test::open_socket(AF_INET, SOCK_STREAM);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        tavo_test::close_socket(fd);
        return -1;
    }
    tavo_test::sock_len len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(sa.sin_port)};
    return fd;
}

}  // namespace

base::SocketAddr closed_port() {
    static std::mutex mu;
    // Grows by one port per call and is static, so earlier ports stay reserved while later ones
    // are added. The mutex covers callers on several threads.
    static std::deque<tavo_test::RefusingPort> held;
    std::lock_guard lk(mu);
    return base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, held.emplace_back().port()};
}

SilentPort::SilentPort() {
    listener_ = bound_loopback_socket(addr_);
    ::listen(listener_, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(addr_.port);
    // Fill the accept queue (never accepted), then one more whose SYN is already dropped.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, so a connect that gets no answer cannot hang the constructor. The first
        // filler gets up to a second to finish its handshake and take the queue's place before the
        // second tries; the second gets only 50 ms, as no completion is expected.
        const int fd = tavo_test::open_socket(AF_INET, SOCK_STREAM);
        tavo_test::set_nonblocking(fd, true);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        (void)tavo_test::poll_socket(fd, POLLOUT, std::chrono::milliseconds(i == 0 ? 1000 : 50));
        fillers_.push_back(fd);
    }
}

SilentPort::~SilentPort() {
    for (int fd : fillers_) tavo_test::close_socket(fd);
    tavo_test::close_socket(listener_);
}

IdleTarget::IdleTarget() {
    fd_ = bound_loopback_socket(addr_);
    ::listen(fd_, 64);
}

IdleTarget::~IdleTarget() { tavo_test::close_socket(fd_); }

UpstreamFixture::~UpstreamFixture() = default;

void UpstreamFixture::start_server(ref_upstream::Options options) {
    auto s = ref_upstream::Server::start(std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
}

config::UpstreamConfig UpstreamFixture::standard_upstream() const {
    config::UpstreamConfig u;
    u.id = "edge";
    u.server = server_->local_addr().to_string();
    u.sni = "localhost";
    u.uuid = kUserText;
    u.mode = "standard";
    return u;
}

config::UpstreamConfig UpstreamFixture::reality_upstream() const {
    config::UpstreamConfig u = standard_upstream();
    u.mode = "reality";
    u.sni = "unused.example";
    u.masquerade_domain = "localhost";
    const auto key = server_->reality_public_key();
    u.reality_public_key = hex(key);
    return u;
}

config::ResolvedClientConfig UpstreamFixture::client_config() {
    config::ResolvedClientConfig c;
    c.pool_max_streams_per_conn = 64;
    return c;
}

// The result points into the fixture, so it must not be used after the fixture is gone.
ConnectEnv UpstreamFixture::env(ConnectTiming timing) {
    ConnectEnv e;
    e.timing = timing;
    e.counters = &counters_;
    e.diag = &windows_.diag;
    // The sink holds its own reference to the log, so a line written late by a task still has
    // somewhere to go.
    auto log = log_;
    e.err = [log](std::string_view line) {
        std::lock_guard lk(log->mu);
        log->lines.emplace_back(line);
    };
    return e;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace client::upstream::testing
