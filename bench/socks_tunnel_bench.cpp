// The relay path end to end: a local client speaks SOCKS5 to the client program's mixed
// listener, whose CONNECT goes through the tunnel (disguised TLS, multiplexer) to the
// reference upstream and on to a loopback origin. Every tunnelled figure has a plain
// loopback TCP baseline of the same shape in the same run.
//
// The client program and the reference upstream run as processes of their own, so the
// CPU time and resident size of each side are their own. Modes:
//   upload/N, download/N   N streams (1 or 100) moving bytes to / from the origin; every
//                          byte is checked against the expected pattern at the receiving end
//   setup/...              SOCKS5 CONNECT to the first byte from the target, one after
//                          another, with zero_rtt_max at its default and at 0
//   idle                   the client's RSS growth over many idle tunnelled connections
//
//   bash scripts/bench.sh                       (figures and ratios)
//   bash scripts/in-netns.sh build/bench/socks_tunnel_bench --smoke   (small sizes, checks only)
//   --upstream-threads=N   the reference upstream's I/O threads (default 4)
//   TAVO_BENCH_CLIENT=, TAVO_BENCH_UPSTREAM=   other builds of the two programs
//   --pool-min-size=N      the client's pool_min_size (default 8): the connections kept
//                          open, over which the pool spreads streams in turn; with 1, the
//                          hundred streams share one connection and so one thread a side
//
// Tunnel figures carry the CPU each side used while they ran, in cores (client_cpu,
// upstream_cpu), and the busiest single thread of each side (client_top, upstream_top).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/byte_pattern.hpp"
#include "tests/support/netns_guard.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- sizes -------------------------------------------------------------------------

// Transfers are long enough to measure the steady rate: with 64 MiB on one stream or 4 MiB
// on each of a hundred, the plain copy spent most of its 20-50 ms starting up (a hundred
// plain streams measured 7.5 GiB/s, against 14-16 GiB/s once they run for a second), so
// its ratio to the tunnel said more about start-up than about throughput.
struct Sizes {
    std::size_t single_stream = std::size_t{1} << 30;  // bytes of a one-stream transfer
    std::size_t streams = 100;
    std::size_t per_stream = std::size_t{64} << 20;  // bytes of each of the parallel streams
    std::size_t setups = 200;                        // sequential set-ups per figure
    std::size_t setups_waiting = 40;                 // the same with the early-data wait
    std::size_t idle = 10000;                        // idle tunnelled connections
    int iterations = 3;                              // per throughput figure
};

Sizes g_sizes;
bool g_smoke = false;
std::string g_upstream_threads = "4";
std::string g_pool_min_size = "8";
std::atomic<bool> g_failed{false};

void fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "socks_tunnel_bench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// ---- the byte pattern ----------------------------------------------------------------

// Stream s carries byte pattern()[(seed + i) % kPeriod] at offset i. Distinct seeds make
// bytes that reach the wrong stream fail the check.
constexpr std::size_t kPeriod = (std::size_t{16} << 20) - 61;
constexpr std::size_t kChunk = 256 * 1024;

const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> p = tavo_bench::byte_pattern(kPeriod, kChunk);
    return p;
}

// The pattern bytes for offset `pos` of a stream with `seed`, contiguous for up to kChunk.
const std::uint8_t* pattern_at(std::uint64_t seed, std::uint64_t pos) {
    return pattern().data() + (seed + pos) % kPeriod;
}

// ---- sockets -----------------------------------------------------------------------

int listener(std::uint16_t& port, int backlog = 4096) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, backlog) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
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

void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// ---- the origin: what the streams reach ----------------------------------------------

// A request is a mode byte, the byte count and the pattern seed (u64 big-endian each).
// Upload: the origin reads the bytes to their end, checks each and answers 1 (all there
// and right) or 0. Download: the origin sends the bytes and closes.
constexpr std::uint8_t kUpload = 'U';
constexpr std::uint8_t kDownload = 'D';
constexpr std::size_t kRequestLen = 17;

void serve_origin_connection(int fd) {
    std::uint8_t req[kRequestLen];
    if (!read_exact(fd, req, sizeof(req))) {
        ::close(fd);
        return;
    }
    const std::uint64_t size = get_u64(req + 1);
    const std::uint64_t seed = get_u64(req + 9);
    if (req[0] == kUpload) {
        std::vector<std::uint8_t> buf(kChunk);
        std::uint64_t got = 0;
        bool same = true;
        for (;;) {
            const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            const auto n = static_cast<std::size_t>(r);
            if (same && (got + n > size || std::memcmp(buf.data(), pattern_at(seed, got), n) != 0)) same = false;
            got += n;
        }
        const std::uint8_t verdict = same && got == size ? 1 : 0;
        (void)::send(fd, &verdict, 1, MSG_NOSIGNAL);
    } else if (req[0] == kDownload) {
        std::uint64_t sent = 0;
        while (sent < size) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
            if (!write_all(fd, pattern_at(seed, sent), n)) break;
            sent += n;
        }
    }
    ::close(fd);
}

class Origin {
public:
    Origin() {
        fd_ = listener(port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (stop_) return;
                    continue;
                }
                std::thread(serve_origin_connection, c).detach();
            }
        });
    }
    ~Origin() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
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

// The greeter: sends one byte on every connection it accepts and holds it until the peer
// closes. It runs as a forked process of its own, so the descriptors of many idle
// connections are not all counted against one process.
[[noreturn]] void run_greeter(int lfd) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<epoll_event> events(256);
    std::uint8_t buf[4096];
    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == lfd) {
                const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) continue;
                const std::uint8_t hello = 'h';
                (void)::send(c, &hello, 1, MSG_NOSIGNAL);
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) ::close(fd);
        }
    }
}

// ---- child processes -----------------------------------------------------------------

std::filesystem::path g_work;

class Child {
public:
    Child(const std::string& name, std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
        log_ = g_work / (name + ".log");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", args[0]);
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

    // Waits until the log has a line containing `text`; returns that line.
    std::string wait_line(const std::string& text) const {
        for (int i = 0; i < 400; ++i) {
            std::ifstream in(log_);
            std::string line;
            while (std::getline(in, line))
                if (line.find(text) != std::string::npos) return line;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::fprintf(stderr, "no '%s' from %s:\n", text.c_str(), log_.c_str());
        std::ifstream in(log_);
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        std::exit(2);
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// The loopback test identity of the reference upstream, as scripts/run.sh uses it.
constexpr const char* kRefKey = "632f56c4253f5bdc64d8fa5357a5e6fba7cc171f8e2916f55802abd367cf0c4a";
constexpr const char* kRefPublic = "97edd8cec7a49de59544279d3fb6aad753a66100a65b81033d21b7645decd566";
constexpr const char* kRefUuid = "d8606ef4-5353-47da-9873-88a3deb2577c";

std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(listener(port));
    return port;
}

// The programs under test: the ones built beside the benchmark, unless
// TAVO_BENCH_CLIENT / TAVO_BENCH_UPSTREAM name others (an A/B run of two builds).
std::string client_bin() {
    const char* p = std::getenv("TAVO_BENCH_CLIENT");
    return p != nullptr && *p != '\0' ? p : TAVO_CLIENT_BIN;
}
std::string upstream_bin() {
    const char* p = std::getenv("TAVO_BENCH_UPSTREAM");
    return p != nullptr && *p != '\0' ? p : TAVO_REF_UPSTREAM_BIN;
}

// A client program with its own listener, configuration and control endpoint folder.
struct ClientProc {
    std::uint16_t port = 0;
    std::unique_ptr<Child> child;

    ClientProc(const std::string& name, std::uint16_t upstream_port, std::optional<int> zero_rtt_max) {
        port = free_port();
        const auto dir = g_work / name;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        std::ofstream cfg(dir / "client.toml");
        cfg << "mixed_listen = \"127.0.0.1:" << port << "\"\n"
            << "default_upstream = \"local\"\n"
            << "pool_min_size = " << g_pool_min_size << "\n"
            // Scale runs: 40 x 256 streams, so 10,000 connections fit without waiting.
            << "pool_max_size = 40\n"
            << "pool_max_streams_per_conn = 256\n";
        if (zero_rtt_max) cfg << "zero_rtt_max = " << *zero_rtt_max << "\n";
        cfg << "\n[[upstreams]]\nid = \"local\"\nserver = \"127.0.0.1:" << upstream_port << "\"\n"
            << "mode = \"reality\"\nsni = \"localhost\"\nmasquerade_domain = \"localhost\"\n"
            << "reality_public_key = \"" << kRefPublic << "\"\nuuid = \"" << kRefUuid << "\"\n\n"
            << "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"local\" }\n";
        cfg.close();
        child = std::make_unique<Child>(name, std::vector<std::string>{client_bin(), "--config", (dir / "client.toml").string()},
                                        std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir.string()});
        child->wait_line("listening on");
    }

    // A SOCKS5 connection through this client to 127.0.0.1:`target`, ready for data.
    int connect_to(std::uint16_t target) const {
        const int fd = connect_loopback(port);
        const std::uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                                    static_cast<std::uint8_t>(target)};
        std::uint8_t reply[12];
        if (fd < 0 || !write_all(fd, req, sizeof(req)) || !read_exact(fd, reply, sizeof(reply)) || reply[1] != 0 ||
            reply[3] != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }
};

struct World {
    std::uint16_t greeter_port = 0;
    Origin origin;
    std::unique_ptr<Child> upstream;
    std::unique_ptr<ClientProc> client;        // zero_rtt_max at its default
    std::unique_ptr<ClientProc> client_no_rtt;  // zero_rtt_max = 0
};
World* g_world = nullptr;

// ---- CPU and memory of a process ---------------------------------------------------

// CPU time of each thread of `pid` in nanoseconds (schedstat's first field: clock ticks
// are too coarse for transfers of a tenth of a second).
std::map<int, long> thread_cpu_ns(pid_t pid) {
    std::map<int, long> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(base + "/" + e->d_name + "/schedstat");
        long ns = 0;
        if (f >> ns) out[std::atoi(e->d_name)] = ns;
    }
    ::closedir(d);
    return out;
}

long status_kib(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
    return 0;
}

std::size_t open_fds(pid_t pid) {
    std::size_t n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// CPU use of one process over the intervals between start() and stop() (the whole life
// of the watch when never stopped): all threads in cores, and the busiest thread.
class CpuWatch {
public:
    explicit CpuWatch(pid_t pid) : pid_(pid) { start(); }
    void start() {
        before_ = thread_cpu_ns(pid_);
        start_ = Clock::now();
        running_ = true;
    }
    void stop() {
        if (!running_) return;
        running_ = false;
        secs_ += std::chrono::duration<double>(Clock::now() - start_).count();
        for (const auto& [tid, ticks] : thread_cpu_ns(pid_)) {
            auto it = before_.find(tid);
            used_[tid] += ticks - (it == before_.end() ? 0 : it->second);
        }
    }
    void report(benchmark::State& state, const std::string& prefix) {
        stop();
        const double ns_per_s = 1e9;
        long total = 0, top = 0;
        for (const auto& [tid, used] : used_) {
            total += used;
            top = std::max(top, used);
        }
        const double secs = std::max(secs_, 1e-9);
        state.counters[prefix + "_cpu"] = static_cast<double>(total) / ns_per_s / secs;
        state.counters[prefix + "_top"] = static_cast<double>(top) / ns_per_s / secs;
    }

private:
    pid_t pid_;
    std::map<int, long> before_;
    std::map<int, long> used_;
    Clock::time_point start_;
    double secs_ = 0;
    bool running_ = false;
};

// ---- transfers -----------------------------------------------------------------------

enum class Path { Plain, Tunnel };

int open_to_origin(Path path) {
    const std::uint16_t origin = g_world->origin.port();
    return path == Path::Plain ? connect_loopback(origin) : g_world->client->connect_to(origin);
}

// One stream's transfer on a ready connection; empty when every byte arrived intact.
std::optional<std::string> run_transfer(int fd, std::uint8_t mode, std::uint64_t size, std::uint64_t seed) {
    std::uint8_t req[kRequestLen];
    req[0] = mode;
    put_u64(req + 1, size);
    put_u64(req + 9, seed);
    if (!write_all(fd, req, sizeof(req))) return "request not sent";
    if (mode == kUpload) {
        std::uint64_t sent = 0;
        while (sent < size) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
            if (!write_all(fd, pattern_at(seed, sent), n)) return "upload cut short";
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
        std::uint8_t verdict = 0;
        if (!read_exact(fd, &verdict, 1)) return "no verdict from the origin";
        if (verdict != 1) return "the origin got wrong or missing bytes";
        return std::nullopt;
    }
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t got = 0;
    for (;;) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0) return "download failed";
        if (r == 0) break;
        const auto n = static_cast<std::size_t>(r);
        if (got + n > size || std::memcmp(buf.data(), pattern_at(seed, got), n) != 0) return "wrong bytes downloaded";
        got += n;
    }
    if (got != size) return "download cut short";
    return std::nullopt;
}

// N streams at once, each moving `per_stream` bytes; the time runs from when every
// connection is ready until the last transfer has ended.
void bm_transfer(benchmark::State& state, Path path, std::uint8_t mode, std::size_t streams) {
    const std::size_t per_stream = streams == 1 ? g_sizes.single_stream : g_sizes.per_stream;
    std::uint64_t seed = 1;
    std::optional<CpuWatch> client_cpu, upstream_cpu;
    if (path == Path::Tunnel) {
        client_cpu.emplace(g_world->client->child->pid());
        upstream_cpu.emplace(g_world->upstream->pid());
    }
    double busy = 0;
    for (auto _ : state) {
        std::vector<int> fds(streams, -1);
        for (auto& fd : fds) fd = open_to_origin(path);
        if (std::ranges::any_of(fds, [](int fd) { return fd < 0; })) {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
            fail(state, "a connection could not be opened");
            break;
        }
        std::vector<std::optional<std::string>> errors(streams);
        std::barrier start(static_cast<std::ptrdiff_t>(streams + 1));
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < streams; ++i) {
            workers.emplace_back([&, i, s = seed + i * 7919] {
                start.arrive_and_wait();
                errors[i] = run_transfer(fds[i], mode, per_stream, s);
            });
        }
        seed += streams * 7919;
        // CPU counts only while the bytes move, not while the connections open.
        if (client_cpu) client_cpu->start();
        if (upstream_cpu) upstream_cpu->start();
        start.arrive_and_wait();
        const auto t0 = Clock::now();
        for (auto& w : workers) w.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (client_cpu) client_cpu->stop();
        if (upstream_cpu) upstream_cpu->stop();
        busy += secs;
        state.SetIterationTime(secs);
        for (int fd : fds) ::close(fd);
        for (const auto& e : errors)
            if (e) {
                fail(state, *e);
                break;
            }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * per_stream));
    if (client_cpu) client_cpu->report(state, "client");
    if (upstream_cpu) upstream_cpu->report(state, "upstream");
}

// Set-ups one after another: connect (through SOCKS5 for the tunnel) until the greeter's
// byte arrives, then close.
void bm_setup(benchmark::State& state, const ClientProc* client, std::size_t count) {
    const std::uint16_t greeter = g_world->greeter_port;
    std::optional<CpuWatch> client_cpu, upstream_cpu;
    if (client != nullptr) {
        client_cpu.emplace(client->child->pid());
        upstream_cpu.emplace(g_world->upstream->pid());
    }
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = client != nullptr ? client->connect_to(greeter) : connect_loopback(greeter);
            std::uint8_t hello = 0;
            const bool ok = fd >= 0 && read_exact(fd, &hello, 1) && hello == 'h';
            if (fd >= 0) ::close(fd);
            if (!ok) {
                fail(state, "a set-up did not reach the first byte");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    if (client_cpu) client_cpu->report(state, "client");
    if (upstream_cpu) upstream_cpu->report(state, "upstream");
}

// Many tunnelled connections held open at once, each having had its first byte from the
// target: how much the client's (and the upstream's) resident size grew.
void bm_idle(benchmark::State& state, std::size_t count) {
    const ClientProc& client = *g_world->client;
    const pid_t cpid = client.child->pid();
    const pid_t upid = g_world->upstream->pid();
    for (auto _ : state) {
        const std::size_t client_fds = open_fds(cpid);
        const long client_before = status_kib(cpid, "VmRSS");
        const long upstream_before = status_kib(upid, "VmRSS");
        constexpr std::size_t kOpeners = 100;
        std::vector<std::vector<int>> held(kOpeners);
        std::atomic<std::size_t> failed{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> openers;
        for (std::size_t t = 0; t < kOpeners; ++t) {
            openers.emplace_back([&, t] {
                for (std::size_t i = t; i < count; i += kOpeners) {
                    const int fd = client.connect_to(g_world->greeter_port);
                    std::uint8_t hello = 0;
                    if (fd < 0 || !read_exact(fd, &hello, 1) || hello != 'h') {
                        if (fd >= 0) ::close(fd);
                        ++failed;
                        continue;
                    }
                    held[t].push_back(fd);
                }
            });
        }
        for (auto& o : openers) o.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long client_after = status_kib(cpid, "VmRSS");
        const long upstream_after = status_kib(upid, "VmRSS");
        state.SetIterationTime(secs);
        state.counters["open"] = static_cast<double>(count - failed);
        state.counters["client_rss_growth_MiB"] = static_cast<double>(client_after - client_before) / 1024.0;
        state.counters["client_KiB_per_conn"] = static_cast<double>(client_after - client_before) / static_cast<double>(count);
        state.counters["upstream_rss_growth_MiB"] = static_cast<double>(upstream_after - upstream_before) / 1024.0;
        state.counters["client_threads"] = static_cast<double>(status_kib(cpid, "Threads"));
        for (auto& v : held)
            for (int fd : v) ::close(fd);
        if (failed > 0) fail(state, std::to_string(failed.load()) + " idle connections could not be opened");
        // Whatever runs next starts once the client has let go of these connections.
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (open_fds(cpid) > client_fds + 16 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// Raises the descriptor limit to the hard limit; false when even that is below `need`.
bool raise_nofile(std::size_t need, rlim_t& hard) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    hard = lim.rlim_max;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need;
}

void register_all(bool idle_possible) {
    const int iters = g_sizes.iterations;
    auto reg = [&](const std::string& name, auto fn, int iterations) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
    };
    for (const auto& [mode, mode_name] : {std::pair{kUpload, "upload"}, std::pair{kDownload, "download"}}) {
        for (std::size_t streams : {std::size_t{1}, g_sizes.streams}) {
            for (const auto& [path, path_name] : {std::pair{Path::Plain, "plain"}, std::pair{Path::Tunnel, "tunnel"}}) {
                const std::string name = std::string(mode_name) + "/" + std::to_string(streams) + "/" + path_name;
                reg(name, [mode = mode, streams, path = path](benchmark::State& s) { bm_transfer(s, path, mode, streams); },
                    iters);
            }
        }
    }
    reg("setup/plain", [](benchmark::State& s) { bm_setup(s, nullptr, g_sizes.setups); }, 1);
    reg("setup/tunnel_zero_rtt_default",
        [](benchmark::State& s) { bm_setup(s, g_world->client.get(), g_sizes.setups_waiting); }, 1);
    reg("setup/tunnel_zero_rtt_0", [](benchmark::State& s) { bm_setup(s, g_world->client_no_rtt.get(), g_sizes.setups); },
        1);
    if (idle_possible) reg("idle/tunnel", [](benchmark::State& s) { bm_idle(s, g_sizes.idle); }, 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            g_smoke = true;
            continue;
        }
        if (std::strncmp(argv[i], "--upstream-threads=", 19) == 0) {
            g_upstream_threads = argv[i] + 19;
            continue;
        }
        if (std::strncmp(argv[i], "--pool-min-size=", 16) == 0) {
            g_pool_min_size = argv[i] + 16;
            continue;
        }
        args.push_back(argv[i]);
    }
    if (const std::string problem = tavo_test::loopback_only_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run: %s; run it through scripts/in-netns.sh\n", problem.c_str());
        return 2;
    }
    if (g_smoke) {
        g_sizes = Sizes{.single_stream = 1 << 20,
                        .streams = 100,
                        .per_stream = 64 * 1024 + 13,
                        .setups = 5,
                        .setups_waiting = 3,
                        .idle = 300,
                        .iterations = 1};
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Every idle connection holds a descriptor here, at the client and at the upstream
    // (and one at the greeter, which has a process of its own).
    rlim_t hard = 0;
    const bool idle_possible = raise_nofile(g_sizes.idle + 1024, hard);
    if (!idle_possible) {
        std::fprintf(stderr,
                     "idle/tunnel skipped: RLIMIT_NOFILE's hard limit %llu is below the %zu descriptors it needs\n",
                     static_cast<unsigned long long>(hard), g_sizes.idle + 1024);
    }

    char tmpl[] = "/tmp/tavo-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    g_work = tmpl;

    // The greeter is forked before any thread starts.
    std::uint16_t greeter_port = 0;
    const int greeter_fd = listener(greeter_port, 65535);
    const pid_t greeter = ::fork();
    if (greeter == 0) run_greeter(greeter_fd);
    ::close(greeter_fd);

    (void)pattern();
    int status = 0;
    {
        World world;
        world.greeter_port = greeter_port;
        const std::uint16_t upstream_port = free_port();
        world.upstream = std::make_unique<Child>(
            "upstream",
            std::vector<std::string>{upstream_bin(), "--listen", "127.0.0.1:" + std::to_string(upstream_port),
                                     "--mode", "reality", "--reality-private-key", kRefKey, "--uuid", kRefUuid,
                                     "--caps-max-streams", "256", "--io-threads", g_upstream_threads},
            std::vector<std::string>{});
        world.upstream->wait_line("listening on");
        world.client = std::make_unique<ClientProc>("client", upstream_port, std::nullopt);
        world.client_no_rtt = std::make_unique<ClientProc>("client-no-rtt", upstream_port, 0);
        g_world = &world;

        register_all(idle_possible);
        int bargc = static_cast<int>(args.size());
        benchmark::Initialize(&bargc, args.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_world = nullptr;
        status = g_failed ? 1 : 0;
        // The clients first, then the upstream: the children end in reverse order.
        world.client_no_rtt.reset();
        world.client.reset();
    }
    ::kill(greeter, SIGKILL);
    ::waitpid(greeter, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(g_work, ec);
    if (status != 0) std::fprintf(stderr, "socks_tunnel_bench: FAILED (see above)\n");
    return status;
}
