// The running client under load on its mixed listener: slow clients are each closed at
// their time limit while a normal client is served meanwhile, and many short SOCKS5
// connections, direct and through the tunnel, leave no descriptor behind and no growth of
// memory after the first round.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/e2e/peers.hpp"
#include "tests/support/ref_upstream/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavo_e2e::ChildProcess;
using tavo_e2e::Finished;

const std::string kClient = TAVO_CLIENT_BIN;
const std::string kUuidText = "6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";

std::string hex(const std::array<std::uint8_t, 32>& b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

// Reads four bytes, answers them, then waits for the peer's end.
void echo_four(int fd) {
    char buf[4];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    if (!tavo_e2e::send_all(fd, buf, sizeof buf)) return;
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

// One short client: CONNECT, "ping" there and back, close.
bool ping_through(std::uint16_t listener, std::uint16_t target, const char* source = "127.0.0.1") {
    const int fd = tavo_e2e::socks5_connect(listener, target, 10s, source);
    if (fd < 0) return false;
    char back[4] = {};
    std::size_t got = 0;
    bool ok = tavo_e2e::send_all(fd, "ping", 4);
    while (ok && got < 4) {
        const ssize_t n = ::recv(fd, back + got, 4 - got, 0);
        ok = n > 0;
        if (ok) got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok && std::string(back, 4) == "ping";
}

class ClientUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);
        ::unsetenv("TAVO_VERBOSE_ROUTES");
        // The test's own clients need many descriptors too.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    void start_upstream(std::uint16_t max_streams) {
        ref_upstream::Options opt;
        opt.mode = ref_upstream::Mode::Reality;
        base::random_fill(opt.reality_private_key);
        ref_upstream::Uuid u{};
        std::string digits;
        for (char c : kUuidText)
            if (c != '-') digits += c;
        for (std::size_t i = 0; i < u.size(); ++i)
            u[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
        opt.users.push_back(u);
        opt.caps.max_streams = max_streams;
        auto s = ref_upstream::Server::start(std::move(opt));
        ASSERT_TRUE(s.has_value()) << s.error();
        upstream_ = std::move(*s);
    }

    // Starts the client with `extra` configuration, its descriptor limit raised to the
    // hard limit.
    void start_client(const std::string& extra) {
        const std::string text = fmt::format(
            "mixed_listen = \"127.0.0.1:0\"\n{}"
            "[[upstreams]]\nid = \"edge\"\nserver = \"{}\"\nmode = \"reality\"\nsni = \"unused.example\"\n"
            "masquerade_domain = \"localhost\"\nreality_public_key = \"{}\"\nuuid = \"{}\"\n",
            extra, upstream_->local_addr().to_string(), hex(upstream_->reality_public_key()), kUuidText);
        std::ofstream(temp_.file("client.toml"), std::ios::binary) << text;
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        // Standard error goes to a file: it carries a line per routed connection, and a
        // pipe that nobody reads while the load runs would stop the client.
        client_ = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", fmt::format("exec /usr/bin/prlimit --nofile={0}:{0} '{1}' --config client.toml "
                                                       "2>client.err",
                                                       lim.rlim_max, kClient)},
            temp_.path());
        const std::string listening = "tavo-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:";
        while (auto line = client_->read_out_line(10s)) {
            if (line->starts_with(listening))
                mixed_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(listening.size())));
            if (line->starts_with("tavo-client routing default action: ")) break;
        }
        if (mixed_port_ == 0) {
            (void)client_->wait();
            FAIL() << "the client did not start: " << client_err();
        }
    }

    // Ends the client through the control pipe; its exit code and standard error.
    Finished quit() {
        EXPECT_TRUE(tavo_e2e::control_request(temp_.path(), R"({"kind":"quit"})").has_value());
        Finished f = client_->wait();
        f.err = client_err();
        return f;
    }

    std::string client_err() const {
        std::ifstream in(temp_.file("client.err"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    tavo_test::TempDir temp_;
    std::unique_ptr<ref_upstream::Server> upstream_;
    std::unique_ptr<ChildProcess> client_;
    std::uint16_t mixed_port_ = 0;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Connects from `source`, sends `first` bytes at once and then one byte of `rest` every
// `gap`, answering nothing; the seconds until the listener closes the connection, or a
// negative value when it stays open for 12 s.
double seconds_until_closed(const char* source, std::uint16_t port, const std::string& first, const std::string& rest,
                            std::chrono::milliseconds gap) {
    const int fd = tavo_e2e::tcp_connect(port, 2s, source);
    if (fd < 0) return -1;
    const auto start = Clock::now();
    if (!first.empty()) tavo_e2e::send_all(fd, first.data(), first.size());
    std::size_t next = 0;
    auto next_at = start + gap;
    while (Clock::now() - start < 12s) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_at - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0) {
            char buf[64];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                return seconds_since(start);
            }
            continue;  // the method reply
        }
        if (Clock::now() >= next_at) {
            if (next < rest.size()) (void)::send(fd, &rest[next++], 1, MSG_NOSIGNAL);
            next_at += gap;
        }
    }
    ::close(fd);
    return -1;
}

TEST_F(ClientUnderLoad, SlowClientsAreClosedAtTheirLimitsWhileANormalClientIsServed) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(64));
    tavo_e2e::ThreadedTcpServer target(echo_four);
    ASSERT_NO_FATAL_FAILURE(start_client("pool_min_size = 1\n"));

    constexpr int kEach = 30;
    std::vector<double> silent(kEach);
    std::vector<double> trickling(kEach);
    std::vector<std::thread> threads;
    // Silent clients, each from a /24 of its own so that none of them engages the
    // listener's per-network backoff: closed at the 2 s first-byte limit.
    for (int i = 0; i < kEach; ++i) {
        threads.emplace_back([&, i] {
            const std::string source = fmt::format("127.1.{}.1", i + 1);
            silent[static_cast<std::size_t>(i)] = seconds_until_closed(source.c_str(), mixed_port_, "", "", 1s);
        });
    }
    // SOCKS5 clients that start at once and then trickle their greeting and request a
    // byte every 600 ms: closed at the 5 s limit of the SOCKS5 exchange.
    const std::string greeting_rest = std::string("\x01\x00", 2) + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
    for (int i = 0; i < kEach; ++i) {
        threads.emplace_back([&, i] {
            trickling[static_cast<std::size_t>(i)] =
                seconds_until_closed("127.0.0.1", mixed_port_, "\x05", greeting_rest, 600ms);
        });
    }
    // Meanwhile a normal client is served at once, again and again.
    const auto start = Clock::now();
    int served = 0;
    while (Clock::now() - start < 6s) {
        const auto t = Clock::now();
        EXPECT_TRUE(ping_through(mixed_port_, target.port()));
        EXPECT_LT(seconds_since(t), 1.5);
        ++served;
        std::this_thread::sleep_for(500ms);
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(served, 5);
    for (int i = 0; i < kEach; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(silent[static_cast<std::size_t>(i)], 1.9);
        EXPECT_LE(silent[static_cast<std::size_t>(i)], 4.0);
        EXPECT_GE(trickling[static_cast<std::size_t>(i)], 4.9);
        EXPECT_LE(trickling[static_cast<std::size_t>(i)], 7.5);
    }

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err.find("backoff engaged"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Sanitizer"), std::string::npos) << f.err;
}

TEST_F(ClientUnderLoad, TenThousandShortSocksClientsLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(256));
    tavo_e2e::ThreadedTcpServer direct_target(echo_four);
    tavo_e2e::ThreadedTcpServer tunnel_target(echo_four);
    ASSERT_NO_FATAL_FAILURE(start_client(fmt::format(
        "pool_min_size = 1\npool_max_size = 40\npool_max_streams_per_conn = 256\n"
        "[routing]\ndefault_action = {{ kind = \"proxy\", upstream = \"edge\" }}\n"
        "[[routing.rules]]\nmatch_port = [{}]\naction = {{ kind = \"direct\" }}\n",
        direct_target.port())));
    const pid_t pid = client_->pid();

    constexpr int kRounds = 10;
    constexpr int kPerRound = 1000;
    constexpr int kWorkers = 32;
    // Every client has a source address of its own among 64, so that the closed
    // connections' waiting ports never run short.
    const auto round = [&](std::uint16_t target) {
        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&] {
                for (int i; (i = next++) < kPerRound;) {
                    const std::string source = fmt::format("127.2.{}.1", i % 64);
                    if (!ping_through(mixed_port_, target, source.c_str())) ++failed;
                }
            });
        }
        for (auto& t : workers) t.join();
        return failed.load();
    };
    // The client's descriptors once the relays of a round have wound down.
    const auto settled_descriptors = [&](std::size_t at_most) {
        std::size_t n = tavo_e2e::open_descriptors(pid);
        for (const auto until = Clock::now() + 10s; n > at_most && Clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            n = tavo_e2e::open_descriptors(pid);
        }
        return n;
    };

    for (const auto& [road, target] : {std::pair{"direct", direct_target.port()}, std::pair{"tunnel", tunnel_target.port()}}) {
        SCOPED_TRACE(road);
        ASSERT_EQ(round(target), 0);
        std::this_thread::sleep_for(500ms);
        const std::size_t fds_after_first = settled_descriptors(0);
        const std::size_t rss_after_first = tavo_e2e::resident_kib(pid);
        const auto start = Clock::now();
        for (int r = 1; r < kRounds; ++r) ASSERT_EQ(round(target), 0) << "round " << r;
        const double secs = seconds_since(start);
        EXPECT_LE(settled_descriptors(fds_after_first), fds_after_first);
        const std::size_t rss_after_last = tavo_e2e::resident_kib(pid);
        RecordProperty(std::string(road) + "_rounds_2_to_10_seconds", std::to_string(secs));
        RecordProperty(std::string(road) + "_rss_kib", fmt::format("{} -> {}", rss_after_first, rss_after_last));
#if !defined(__SANITIZE_ADDRESS__)
        // Freed memory may stay with the allocator, but the later rounds must fit in what
        // the first one left: no growth per connection.
        EXPECT_LE(rss_after_last, rss_after_first + rss_after_first / 4 + 4096)
            << rss_after_first << " KiB after the first round";
#endif
    }

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err.find("Sanitizer"), std::string::npos) << f.err;
}

}  // namespace
