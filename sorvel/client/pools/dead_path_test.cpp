// A path to the upstream that dies silently under load (a blackhole route: no RST, no
// ICMP), beyond this machine or on it, with a fallback configured. The primary upstream sits in a namespace of its own
// behind a router namespace, joined to this test's child namespace by veth pairs; the
// router's routes toward both ends become blackholes while twenty requests at a time run.
// The connections on the dead path must be retired by their TCP progress, the breaker
// must trip, and requests must reach the fallback within the bound; once the route is
// back, a background trial brings the requests back to the primary.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "rt/time.hpp"
#include "sorvel/client/pools/testing/fixture.hpp"
#include "tests/support/child_netns.hpp"

namespace client::pools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves ten seconds each time it is read: every throttled line gets through,
// so each retired connection's line can be counted.
class LeapingClock final : public base::MonotonicClock {
public:
    base::MonoTime now() const override {
        return base::MonoTime(base::Nanos(ns_.fetch_add(std::chrono::nanoseconds(11s).count()) + 11'000'000'000));
    }

private:
    mutable std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

// Echoes what it reads on each connection accepted on 127.0.0.1:`port` (0: any) of the
// namespace it is made in, until destroyed. A connection is closed, and its thread
// joined, once its peer has closed: the load opens thousands of them, and the descriptors
// of the whole process (both upstreams live in it) must not run out.
class EchoServer {
public:
    explicit EchoServer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 256) != 0)
            throw std::runtime_error("echo server bind");
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                reap_finished();
                auto conn = std::make_unique<Conn>();
                conn->fd = c;
                conn->worker = std::thread([c, done = &conn->done] {
                    char buf[4096];
                    for (;;) {
                        const ssize_t n = ::read(c, buf, sizeof(buf));
                        if (n <= 0 || ::write(c, buf, static_cast<std::size_t>(n)) != n) break;
                    }
                    done->store(true);
                });
                conns_.push_back(std::move(conn));
            }
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::lock_guard lk(mu_);
        for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
        for (auto& c : conns_) {
            c->worker.join();
            ::close(c->fd);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    struct Conn {
        int fd = -1;
        std::thread worker;
        std::atomic<bool> done{false};
    };
    // Joins and closes the connections whose peers have gone; the caller holds mu_.
    void reap_finished() {
        std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) {
            if (!c->done.load()) return false;
            c->worker.join();
            ::close(c->fd);
            return true;
        });
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Conn>> conns_;
};

void must(int status, const char* what) {
    if (status != 0) throw std::runtime_error(std::string(what) + " failed");
}

struct Sample {
    Clock::time_point start;
    Clock::time_point end;
    bool ok = false;
    std::string upstream;
};

// One request: a stream through the pools, four bytes out and their echo back.
rt::Task<std::optional<std::string>> one_request(const UpstreamPools& pools, const config::ResolvedClientConfig& cfg,
                                                 kvxtp::Bytes payload) {
    auto opened = co_await open_with_fallback(pools, cfg, "edge", std::move(payload), "load");
    if (!opened) co_return std::nullopt;
    auto& stream = opened->opened.stream;
    sorvel::mux::MuxBytes ping(4, 0x70);
    if (!co_await sorvel::mux::mux_stream_send(stream, std::move(ping))) co_return std::nullopt;
    std::size_t got = 0;
    while (got < 4) {
        auto ev = co_await sorvel::mux::mux_stream_recv(stream);
        if (!ev || !ev->is_data()) co_return std::nullopt;
        got += ev->data.size();
    }
    co_return opened->upstream_id;
}

// Where the path breaks: beyond this machine (the router drops both ways: our data goes
// out and is never acknowledged), or on it (our own route to the upstream becomes a
// blackhole, as when the network changes, and nothing comes back either: the kernel cannot
// send at all, so our bytes wait unsent with nothing in flight).
enum class Hole { BeyondThisMachine, OnThisMachine };

class DeadPath : public testing::PoolsFixture {
protected:
    void black_holed_under_load(Hole where);
};

TEST_F(DeadPath, ABlackHoledPathUnderLoadIsRetiredAndRequestsMoveToTheFallbackWithinTheBound) {
    if (!tavo_test::run_in_child_netns(120s)) return;
    black_holed_under_load(Hole::BeyondThisMachine);
}

TEST_F(DeadPath, ARouteLostOnThisMachineUnderLoadIsRetiredAndRequestsMoveToTheFallbackWithinTheBound) {
    if (!tavo_test::run_in_child_netns(120s)) return;
    black_holed_under_load(Hole::OnThisMachine);
}

void DeadPath::black_holed_under_load(Hole where) {

    // client 10.8.0.2 -- 10.8.0.1 router 10.9.0.1 -- 10.9.0.2 primary upstream
    tavo_test::VethPeer router("tavo-c0", "tavo-r0");
    must(tavo_test::run_command({"ip", "addr", "add", "10.8.0.2/24", "dev", "tavo-c0"}), "client address");
    must(tavo_test::run_command({"ip", "route", "add", "default", "via", "10.8.0.1"}), "client route");
    must(router.run({"ip", "addr", "add", "10.8.0.1/24", "dev", "tavo-r0"}), "router address");
    must(router.run({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}), "forwarding");
    std::unique_ptr<tavo_test::VethPeer> far;
    router.on_peer([&] { far = std::make_unique<tavo_test::VethPeer>("tavo-r1", "tavo-u0"); });
    must(router.run({"ip", "addr", "add", "10.9.0.1/24", "dev", "tavo-r1"}), "router far address");
    must(far->run({"ip", "addr", "add", "10.9.0.2/24", "dev", "tavo-u0"}), "upstream address");
    must(far->run({"ip", "route", "add", "default", "via", "10.9.0.1"}), "upstream route");

    // The same echo port on each side's loopback: either upstream reaches "the" target.
    EchoServer near_echo(0);
    std::unique_ptr<EchoServer> far_echo;
    std::unique_ptr<ref_upstream::Server> primary;
    far->on_peer([&] {
        far_echo = std::make_unique<EchoServer>(near_echo.port());
        auto options = server_options();
        options.listen = base::SocketAddr{base::Ipv4Addr{{10, 9, 0, 2}}, 0};
        options.io_threads = 2;
        auto s = ref_upstream::Server::start(options);
        if (!s) throw std::runtime_error(s.error());
        primary = std::move(*s);
    });
    start_server();  // the fallback, on this namespace's loopback

    config::UpstreamConfig edge = standard_upstream();
    edge.id = "edge";
    edge.server = primary->local_addr().to_string();
    config::UpstreamConfig spare = standard_upstream();
    spare.id = "spare";
    auto cfg = pools_config({edge, spare});
    cfg.fallback_upstream = "spare";
    cfg.pool_max_streams_per_conn = 8;
    cfg_ = std::make_shared<const config::ResolvedClientConfig>(cfg);

    // Production timings, but for the breaker's clock, which the test moves by hand.
    LeapingClock leaping;
    diag::Diag connect_diag(diag_env_, leaping, [](std::string_view) {});
    PoolEnv penv;
    penv.connect = env(upstream::ConnectTiming{});
    penv.connect.diag = &connect_diag;
    penv.clock = &clock_;
    penv.diag = diag_.get();
    penv.err = penv.connect.err;
    auto pools = UpstreamPools::build(cfg_, std::move(penv));

    kvxtp::OpenRequest req;
    req.target = base::TargetAddr::ipv4(base::Ipv4Addr{{127, 0, 0, 1}});
    req.port = near_echo.port();
    const kvxtp::Bytes payload = kvxtp::encode_open_request(req).value();

    std::mutex mu;
    std::vector<Sample> samples;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    const auto worker = [&]() -> rt::Task<void> {
        while (!stop.load()) {
            Sample s;
            s.start = Clock::now();
            auto r = co_await rt::with_deadline(one_request(*pools, *cfg_, payload), rt::deadline_after(15s));
            s.end = Clock::now();
            s.ok = r && *r;
            if (s.ok) s.upstream = **r;
            {
                std::lock_guard lk(mu);
                samples.push_back(s);
            }
            if (!s.ok) co_await rt::sleep(50ms);
        }
        running.fetch_sub(1);
    };
    for (int i = 0; i < 20; ++i) {
        running.fetch_add(1);
        rt::spawn(rt_.executor(), worker());
    }
    const auto snapshot = [&] {
        std::lock_guard lk(mu);
        return samples;
    };
    const auto count_lines = [&](std::string_view part) {
        const auto lines = log_->snapshot();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };

    std::this_thread::sleep_for(4s);
    {
        const auto before = snapshot();
        ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const Sample& s) { return s.ok && s.upstream == "edge"; }));
    }
    // The connections on the path: those the client has been let in on and still holds.
    // One it closed before the hole, or one still in its handshake, gets no line.
    const auto conns = primary->connections();
    const auto on_path = static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) {
        return c.auth == ref_upstream::Auth::Accepted && !c.closed;
    }));
    ASSERT_GE(on_path, 3u);  // enough connections that their failures trip the breaker
    if (where == Hole::BeyondThisMachine) {
        must(router.run({"ip", "route", "replace", "blackhole", "10.9.0.2/32"}), "blackhole");
    } else {
        must(tavo_test::run_command({"ip", "route", "replace", "blackhole", "10.9.0.2/32"}), "local blackhole");
    }
    must(router.run({"ip", "route", "replace", "blackhole", "10.8.0.2/32"}), "blackhole back");
    // From here no request can be served by the primary.
    const auto hole = Clock::now();

    // Every connection on the dead path is retired, each with its line. One that had bytes
    // waiting when the hole began goes 10 s later; one whose streams had all been
    // acknowledged and were waiting for answers sends its heartbeat as soon as the first
    // is retired, and goes 10 s after that.
    const char* const retired_line = "nothing acknowledged for 10 s with data in flight";
    std::vector<double> retired_at;  // seconds after the hole, one per line seen
    for (;;) {
        const long seen = count_lines(retired_line);
        while (static_cast<long>(retired_at.size()) < seen)
            retired_at.push_back(std::chrono::duration<double>(Clock::now() - hole).count());
        if (seen >= static_cast<long>(on_path) || Clock::now() - hole >= 45s) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(count_lines(retired_line), static_cast<long>(on_path));
    const double all_retired_s = std::chrono::duration<double>(Clock::now() - hole).count();
    EXPECT_LE(all_retired_s, 25.0) << [&] {
        std::string told = "retired at (s):";
        for (double t : retired_at) told += fmt::format(" {:.1f}", t);
        told += "\nthe lines so far:";
        for (const std::string& l : log_->snapshot()) told += "\n  " + l;
        return told;
    }();
    EXPECT_GE(count_lines("circuit breaker tripped"), 1);
    // The fallback's service is looked at over the same span in every run.
    std::this_thread::sleep_until(hole + 25s);
    const auto during = snapshot();

    std::optional<Clock::time_point> back;
    for (const Sample& s : during)
        if (s.ok && s.start >= hole && (!back || s.end < *back)) back = s.end;
    ASSERT_TRUE(back.has_value()) << "no request succeeded after the hole";
    const double back_s = std::chrono::duration<double>(*back - hole).count();
    double worst_after_s = 0;
    std::size_t after = 0;
    for (const Sample& s : during) {
        if (s.start < *back) continue;
        ++after;
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.upstream, "spare");
        worst_after_s = std::max(worst_after_s, std::chrono::duration<double>(s.end - s.start).count());
    }
    // Full service: from the start of the last request that failed or took more than 5 s on.
    double full_s = 0;
    for (const Sample& s : during) {
        if (s.start < hole) continue;
        if (!s.ok || s.end - s.start > 5s) full_s = std::max(full_s, std::chrono::duration<double>(s.start - hole).count());
    }
    // scripts/measure-dead-path.sh collects these over several runs.
    if (const char* figures = std::getenv("TAVO_DEAD_PATH_FIGURES")) {
        if (std::FILE* f = std::fopen(figures, "a")) {
            std::fprintf(f, "%s connections=%zu first_success_s=%.1f full_service_s=%.1f all_retired_s=%.1f "
                         "longest_after_s=%.2f\n",
                         where == Hole::OnThisMachine ? "on-this-machine" : "beyond", on_path, back_s, full_s,
                         all_retired_s, worst_after_s);
            std::fclose(f);
        }
    }
    // No request started 15 s or more after the hole fails or waits long.
    std::size_t late = 0;
    for (const Sample& s : during) {
        if (s.start < hole + 15s) continue;
        ++late;
        EXPECT_TRUE(s.ok) << std::chrono::duration<double>(s.start - hole).count() << " s after the hole";
        EXPECT_LE(std::chrono::duration<double>(s.end - s.start).count(), 5.0);
    }
    EXPECT_GT(late, 20u);
    std::printf("dead path (%s): %zu connections on the path, all retired within %.1f s; requests served again "
                "%.1f s after the hole; %zu requests after that, the longest %.2f s\n",
                where == Hole::OnThisMachine ? "on this machine" : "beyond it", on_path, all_retired_s, back_s, after,
                worst_after_s);
    // Usually about 11 s: the breaker trips once three connections are retired. When fewer
    // than three had data in flight, the failure that trips it can be a connect into the
    // hole, which takes 4 s to give up; hence the margin.
    EXPECT_LE(back_s, 20.0);
    EXPECT_LE(worst_after_s, 5.0);
    EXPECT_GT(after, 100u);

    // The path comes back; once the breaker's open time has passed, the trial connect
    // (not a user's request) brings the requests back to the primary. The breaker's clock
    // is moved past its open time again whenever a few seconds go by without that, as time
    // itself would: should a trial fail, the next one is owed after the open time.
    if (where == Hole::BeyondThisMachine) {
        must(router.run({"ip", "route", "del", "blackhole", "10.9.0.2/32"}), "route back");
    } else {
        must(tavo_test::run_command({"ip", "route", "del", "blackhole", "10.9.0.2/32"}), "local route back");
    }
    must(router.run({"ip", "route", "del", "blackhole", "10.8.0.2/32"}), "route back");
    const auto restored = Clock::now();
    std::optional<Clock::time_point> primary_again;
    int open_times_passed = 0;
    auto next_advance = restored;
    while (!primary_again && Clock::now() - restored < 60s) {
        if (Clock::now() >= next_advance) {
            clock_.advance(31s);
            ++open_times_passed;
            next_advance = Clock::now() + 5s;
        }
        std::this_thread::sleep_for(100ms);
        for (const Sample& s : snapshot())
            if (s.ok && s.start > restored && s.upstream == "edge" && (!primary_again || s.end < *primary_again))
                primary_again = s.end;
    }
    ASSERT_TRUE(primary_again.has_value()) << "the primary was not taken again within 60 s of its route coming back";
    std::printf("dead path: the primary taken again %.1f s after its route came back (%d open time(s) passed)\n",
                std::chrono::duration<double>(*primary_again - restored).count(), open_times_passed);
    // Let requests run on the primary for a while before looking at those since the route
    // came back.
    std::this_thread::sleep_for(2s);
    {
        // Every request since then was served, none held up: the fallback took them until
        // the trial succeeded, the primary after; the retired connections carry nothing.
        const auto all = snapshot();
        double worst_s = 0;
        std::size_t failed = 0;
        for (const Sample& s : all) {
            if (s.start < restored) continue;
            if (!s.ok) ++failed;
            worst_s = std::max(worst_s, std::chrono::duration<double>(s.end - s.start).count());
        }
        EXPECT_EQ(failed, 0u);
        EXPECT_LE(worst_s, 5.0);
    }

    stop.store(true);
    const auto stopping = Clock::now();
    while (running.load() > 0 && Clock::now() - stopping < 20s) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace client::pools
