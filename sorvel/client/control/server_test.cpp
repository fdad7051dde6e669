/*
 * Runs the real control server on a two-thread runtime and talks to it over the Unix socket in a
 * temporary directory, comparing framed replies byte for byte. The fixture swaps the environment,
 * clock, counters, game log, exit and line sink through one shared ControlDeps, which a test
 * adjusts before start() because the server's tasks read that same object. The exit and line
 * callbacks run on runtime threads and record under `mu`, and the tests wait on `cv` for them or
 * read the records. The last two tests leave the server out and check how the process itself ends,
 * each in a forked child.
 */
#include "sorvel/client/control/server.hpp"

#include <gtest/gtest.h>

#include "base/target_addr.hpp"
#include "tests/support/temp_dir.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "sorvel/client/control/testing/doubles.hpp"

// The quit tests end a forked child that starts a thread of its own, in a test process
// whose earlier cases may have left threads running (the diagnostic line writer).
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace client::control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tavo_test::TempDir;

std::string framed(std::string_view body) {
    const auto bytes = ::control::frame_message(body);
    return std::string(bytes.begin(), bytes.end());
}

// A length with no body behind it, so that a test can announce more bytes than it sends.
std::string length_only(std::uint32_t length) {
    const auto bytes = ::control::encode_frame_length(length);
    return std::string(bytes.begin(), bytes.end());
}

// The zeroed struct supplies the NUL after the copied path, so the path has to be shorter than
// sun_path (108 bytes on Linux).
sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return sa;
}

// A client of the control socket, on blocking calls with a receive limit so that a
// server that never answers fails the test instead of hanging it.
class Client {
public:
    // Retries for a while: the server creates the endpoint shortly after it starts.
    explicit Client(const std::string& path) {
        const auto sa = unix_addr(path);
        // 400 attempts with 5 ms between them give the server about two seconds to create its
        // endpoint. Each attempt uses a new socket instead of reusing one whose connect has
        // failed.
        for (int i = 0; i < 400; ++i) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) break;
            ::close(fd_);
            // Back to -1, so that the check after the loop sees the failure and the destructor
            // does not close the same descriptor twice.
            fd_ = -1;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(fd_, 0) << "no control endpoint at " << path;
        // The limit counts for each recv, not for the whole exchange.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends everything it can; the server may close early.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has already closed would
            // raise SIGPIPE and end the whole test process; this way send fails and the loop
            // stops.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closes one direction only: the server reads an end of stream, while its reply can still be
    // received here.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes; nullopt when it does not close in time.
    std::optional<std::string> receive_all() {
        // An empty string and nullopt mean different things to the tests: "" is a close without a
        // reply, nullopt a server that kept the connection open past the receive limit.
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // Unread request bytes at the server's close show here as a reset.
            if (n == 0 || errno == ECONNRESET) return out;
            return std::nullopt;
        }
    }

    // A receive that would block means there is neither data nor a close to report. A waiting
    // reply byte would be consumed and the answer would be false, so this suits clients that
    // expect no reply.
    bool still_open() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_ = -1;
};

struct ServerTest : ::testing::Test, testing::HandlesFixture {
    // `clock` is declared before `game_log` and so exists when the log is built with it. The log's
    // own lines are dropped.
    ServerTest() : game_log(clock, [](std::string_view) {}) {
        // The server derives its socket's directory from this variable, which keeps the endpoint
        // away from one that a real client on the machine may own.
        env.set("XDG_RUNTIME_DIR", runtime_dir.path());
        deps->env = &env;
        deps->clock = &clock;
        deps->counters = &counters;
        deps->game_log = &game_log;
        // Records the moment instead of ending the process, so a quit request can be tested in
        // this process.
        deps->exit_process = [this] {
            std::lock_guard lock(mu);
            exits.push_back(Clock::now());
            cv.notify_all();
        };
        deps->error_line = [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
            cv.notify_all();
        };
    }

    // Call it once `deps` and the config are set up: the tasks share the ControlDeps object and
    // read it without a lock.
    void start() {
        rt::spawn(runtime.executor(), control_pipe_server(runtime.executor(), handles(), deps));
    }
    // The file name has to match the one the platform endpoint creates inside the runtime
    // directory.
    std::string socket_path() const { return runtime_dir.path() + "/korvane-ctl"; }

    // One connection: send `bytes`, optionally end the sending side, collect the rest.
    std::optional<std::string> exchange(std::string_view bytes, bool finish = false) {
        // A new connection for each exchange, since the server closes after one reply.
        Client client(socket_path());
        client.send(bytes);
        if (finish) client.finish_sending();
        return client.receive_all();
    }

    TempDir runtime_dir;
    base::FakeEnv env;
    base::FakeClock clock;
    diag::TransportCounters counters;
    game::GamePolicyLog game_log;
    std::shared_ptr<ControlDeps> deps = std::make_shared<ControlDeps>();
    // Guards `exits` and `lines`, which the callbacks fill from runtime threads.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> exits;
    std::vector<std::string> lines;
    rt::Runtime runtime{2};  // last: its tasks stop before anything they use goes away
};

TEST_F(ServerTest, EveryRequestGetsItsExactReply) {
    // Each value set here appears in the status reply below: 41.6 becomes "rtt 42 ms", the breaker
    // open for 30 s hides the spare pool's round trip, one reconnect attempt is counted, and one
    // refused game flow brings the warning.
    main_pool->set_queued(2);
    main_pool->set_health({std::nullopt, 41.6, 0});
    spare_pool->set_health({clock.now() + 30s, 0.0, 3});
    counters.reconnect_attempts.add(1);
    game_log.log_playrush_udp_unavailable(base::TargetAddr::ipv4({{20, 33, 1, 2}}), 50003, "test");
    start();

    // Compared as text, so the order of the keys, the null of a missing error and the counters at
    // zero are part of what clients can rely on.
    const std::string status_reply =
        R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(main)","upstreams":[)j"
        R"j({"id":"main","server":"relay.example:443","warm_connections":2,"last_error":"rtt 42 ms","tls_mode":"reality"},)j"
        R"j({"id":"spare","server":"[2001:db8::1]:8443","warm_connections":0,"last_error":"circuit breaker open","tls_mode":"standard"},)j"
        R"j({"id":"nopool","server":"10.0.0.9:443","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)j"
        R"j("active_upstream_id":")j" +
        upstream_user_digest("3F2504E0-4F89-11D3-9A0C-0305E82C3301") +
        R"j(","transport_counters":{"reality_handshakes_ok":0,"reality_handshakes_failed":0,)j"
        R"j("reality_replays_rejected":0,"pq_handshakes_ok":0,"pq_handshakes_failed":0,"ech_handshakes_ok":0,)j"
        R"j("ech_fallbacks_to_reality":0,"fastpath_triggered":0,"fastpath_skipped_non_tls":0,"shaping_reprofiles":0,)j"
        R"j("quic_handshakes_ok":0,"quic_handshakes_failed":0,"rekey_events":0,"cover_traffic_bytes":0,)j"
        R"j("key_rotations":0,"pmtu_blackholes_detected":0,"pmtu_mss_clamp_applied":0,"reconnect_attempts":1,)j"
        R"j("reconnect_success":0,"reconnect_failed":0,"resume_attempts":0,"resume_success":0,"resume_failed":0,)j"
        R"j("tun_udp_flows_opened":0,"tun_udp_replies_sent":0,"tun_udp_replies_dropped":0,"tun_udp_ingress_dropped":0,)j"
        R"j("data_bytes_sent":0,"data_bytes_received":0},)j"
        R"j("playrush_warning":"Playrush UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping."})j";

    struct Case {
        std::string request;
        std::string reply;
        bool active_after;
    };
    // The order matters: the flag carries over from case to case, so status must report
    // "active":false after the set_active before it, and the last case turns the flag on again.
    const std::vector<Case> cases = {
        {R"({"kind":"ping"})", R"({"kind":"pong"})", true},
        {R"({"kind":"ping","x":1})", R"({"kind":"pong"})", true},
        {R"({"kind":"set_mode","mode":"proxy"})", R"({"kind":"ok"})", true},
        {R"({"kind":"set_mode","mode":"tun"})",
         R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})",
         true},
        {R"({"active":false,"kind":"set_active"})", R"({"kind":"ok"})", false},
        {R"({"kind":"status"})", status_reply, false},
        {R"({"kind":"set_active","active":true})", R"({"kind":"ok"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(framed(c.request)), framed(c.reply)) << c.request;
        EXPECT_EQ(active->load(), c.active_after) << c.request;
    }
    EXPECT_TRUE(exits.empty());
}

// Asking for "proxy" is answered Ok even while TUN is configured, but nothing switches: the status
// read afterwards still says "tun".
TEST_F(ServerTest, SetModeAnswersTheSameInTunMode) {
    config->tun = config::TunConfig{};
    config->tun->enabled = true;
    start();
    EXPECT_EQ(exchange(framed(R"({"kind":"set_mode","mode":"proxy"})")), framed(R"({"kind":"ok"})"));
    const auto status = exchange(framed(R"({"kind":"status"})"));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find(R"("mode":"tun")"), std::string::npos);
    EXPECT_EQ(exchange(framed(R"({"kind":"set_mode","mode":"tun"})")),
              framed(R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})"));
}

TEST_F(ServerTest, StatusClearsAnExpiredBreaker) {
    // The round trip of 20.2 stays hidden as long as the breaker is open and shows as "rtt 20 ms"
    // once it is cleared.
    spare_pool->set_health({clock.now() + 30s, 20.2, 3});
    start();
    const auto before = exchange(framed(R"({"kind":"status"})"));
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->find(R"("id":"spare","server":"[2001:db8::1]:8443","warm_connections":0,"last_error":"circuit breaker open")"),
              std::string::npos);

    // Moves the fake clock exactly to the end of the open time, which already counts as expired.
    clock.advance(30s);
    const auto after = exchange(framed(R"({"kind":"status"})"));
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->find(R"("id":"spare","server":"[2001:db8::1]:8443","warm_connections":0,"last_error":"rtt 20 ms")"),
              std::string::npos);
    // The status request itself changed the pool: clearing removes the open time and resets the
    // failure count from 3 to 0.
    EXPECT_EQ(spare_pool->health().open_until, std::nullopt);
    EXPECT_EQ(spare_pool->health().consecutive_failures, 0u);
}

TEST_F(ServerTest, MalformedRequestsAreClosedWithoutReply) {
    start();
    struct Case {
        const char* what;
        std::string bytes;
        bool finish;  // end the sending side after the bytes
    };
    // Only the truncated cases end the sending side. Otherwise the server would wait for the
    // missing bytes until its request limit of 5 s, which is also the client's receive limit. The
    // truncated body announces 20 bytes and sends 7.
    const std::vector<Case> cases = {
        {"bad JSON", framed("{\"kind\":"), false},
        {"repeated kind", framed(R"({"kind":"ping","kind":"ping"})"), false},
        {"missing active", framed(R"({"kind":"set_active"})"), false},
        {"active as a string", framed(R"({"kind":"set_active","active":"false"})"), false},
        {"kind in upper case", framed(R"({"kind":"PING"})"), false},
        {"trailing content", framed(R"({"kind":"ping"} {})"), false},
        {"length 0", length_only(0), false},
        {"over 1 MiB, body never read", length_only(::control::kMaxRequestLen + 1), false},
        {"over 1 MiB with its body", length_only(::control::kMaxRequestLen + 1) + std::string(1048577, ' '), false},
        {"truncated length", std::string("\x05\x00", 2), true},
        {"truncated body", length_only(20) + R"({"kind")", true},
    };
    // Comparing with "" also fails on nullopt, so the connection must have been closed, not just
    // left unanswered.
    for (const auto& c : cases) EXPECT_EQ(exchange(c.bytes, c.finish), "") << c.what;
    EXPECT_TRUE(active->load()) << "a refused set_active must leave the flag alone";
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})")) << "the server must go on";
    std::lock_guard lock(mu);
    // Bad requests are not reported on the error line either.
    EXPECT_TRUE(lines.empty());
}

TEST_F(ServerTest, RequestOfExactlyOneMebibyteIsAnswered) {
    start();
    std::string body = R"({"kind":"ping","pad":")";
    // The 2 leaves room for the closing quote and brace. The opening part has 22 bytes, so 1048576
    // - 22 - 2 = 1048552 bytes of padding bring the body exactly to the limit, which is still
    // accepted.
    body.append(::control::kMaxRequestLen - body.size() - 2, 'x');
    body += "\"}";
    ASSERT_EQ(body.size(), ::control::kMaxRequestLen);
    EXPECT_EQ(exchange(framed(body)), framed(R"({"kind":"pong"})"));
}

TEST_F(ServerTest, OnlyTheFirstRequestOfAConnectionIsAnswered) {
    start();
    // Both frames go out together. Had the second one been acted on, the flag checked below would
    // be false.
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})") + framed(R"({"kind":"set_active","active":false})")),
              framed(R"({"kind":"pong"})"));
    EXPECT_TRUE(active->load());
}

TEST_F(ServerTest, SilentClientDoesNotHoldUpOthers) {
    start();
    // One client sends nothing and the other a length without its body, so the server has a task
    // waiting at each of the two reading steps while a third client is served.
    Client idle(socket_path());
    Client half(socket_path());
    half.send(length_only(50));
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})"));
    EXPECT_TRUE(idle.still_open());
    EXPECT_TRUE(half.still_open());
}

TEST_F(ServerTest, SlowRequestsAreDroppedAtTheirLimitAndPinNoAnnouncedBuffer) {
    deps->timing.request = 400ms;
    start();
    // A complete exchange first, so that the memory taken by starting the server and serving a
    // client is already in the baseline.
    ASSERT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})"));
    const auto heap = [] {
        const auto info = ::mallinfo2();
        // Adds the mapped blocks to the bytes in use, because malloc may serve a request as large
        // as a mebibyte by mmap, outside its arenas.
        return info.uordblks + info.hblkhd;
    };
    const auto before = heap();
    // Each announces the largest request and sends a few bytes of it.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(socket_path()));
        slow.back()->send(length_only(::control::kMaxRequestLen) + R"({"kind":)");
    }
    // Time for the server to read the lengths, yet well below the 400 ms limit, so the eight
    // requests are still pending when memory is measured.
    std::this_thread::sleep_for(150ms);
    // The sizes are unsigned; taking the minimum keeps a heap that shrank from wrapping to a huge
    // difference. Buffers of the announced size would add 8 MiB, four times the bound.
    EXPECT_LT(heap() - std::min(heap(), before), 2u * 1024 * 1024) << "8 announced mebibytes must not be held";
    const auto sent = Clock::now();
    for (auto& client : slow) EXPECT_EQ(client->receive_all(), "");
    // Below the client's receive limit of 5 s, so the close must come from the server's shortened
    // limit.
    EXPECT_LT(Clock::now() - sent, 3s);
    // A request that keeps trickling is dropped at the limit too.
    Client trickle(socket_path());
    // Announces the 15 bytes of a full ping but sends 14, one each 50 ms. That takes about 700 ms,
    // so the limit of 400 ms passes in the middle: it covers the whole request and is not renewed
    // by arriving bytes.
    trickle.send(length_only(15));
    for (char c : std::string_view(R"({"kind":"ping")")) {
        trickle.send(std::string_view(&c, 1));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(trickle.receive_all(), "");
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})"));
}

TEST_F(ServerTest, ClientsBeyondTheBoundAreClosedAtOnce) {
    deps->max_clients = 4;
    start();
    std::vector<std::unique_ptr<Client>> idle;
    // These four take up every place without sending anything. They stay until their request limit
    // of 5 s, so the steps below have to finish before that.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Client>(socket_path()));
    const auto sent = Clock::now();
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})")), "");
    // Well under the request limit, which shows that the fifth client was turned away and not
    // merely timed out.
    EXPECT_LT(Clock::now() - sent, 2s);
    for (auto& client : idle) EXPECT_TRUE(client->still_open());
    // A client that leaves gives its place back.
    idle.pop_back();
    bool answered = false;
    // The server notices the departure in its own time, so an early attempt may still be refused.
    // The pauses add up to 2 s at most, before the other idle clients reach their limit and free
    // places too.
    for (int i = 0; i < 100 && !answered; ++i) {
        answered = exchange(framed(R"({"kind":"ping"})")) == framed(R"({"kind":"pong"})");
        if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered);
}

TEST_F(ServerTest, FailedWaitsWithoutDescriptorsPauseAndWriteOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime itself needs descriptors to check a dynamic type (it probes
    // memory through a pipe); without any it reports every vptr check as a fault.
    GTEST_SKIP() << "descriptor exhaustion breaks the sanitizer runtime's own checks";
#endif
    start();
    // Makes sure the endpoint exists and the server is accepting before the descriptors run out.
    ASSERT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})"));
    // Created in advance, because no socket can be opened once the limit is reached. It also
    // serves as the source for the duplicates.
    const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(late, 0);

    // Every descriptor taken: the server's accept fails while the connection waits.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A low soft limit keeps the number of duplicates small; the hard limit stays as it is, so the
    // saved value can be restored.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // dup fails once the limit is reached; errno must then be EMFILE, or something other than the
    // limit stopped the loop.
    for (int fd; (fd = ::dup(late)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    const auto sa = unix_addr(socket_path());
    // Connecting needs no further descriptor on this side: the kernel queues the connection, and
    // the server's accept is what fails.
    ASSERT_EQ(::connect(late, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);

    // User and system time of the whole process, hence of the runtime's threads too, while this
    // thread sleeps.
    const auto cpu = [] {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    };
    const auto cpu_before = cpu();
    std::this_thread::sleep_for(1s);
    const auto cpu_used = cpu() - cpu_before;
    for (const int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // With the default pause of 100 ms, one second holds about ten failed waits. A loop without
    // the pause would keep a core busy for most of that second.
    EXPECT_LT(cpu_used, 300ms) << "the accept loop must not spin";
    {
        std::lock_guard lock(mu);
        // Exactly one line despite the repeated failures, since the throttle window holds back the
        // others.
        EXPECT_EQ(lines, std::vector<std::string>{"control pipe: connect wait error: Too many open files (os error 24)\n"});
    }
    // With descriptors back, the waiting client is served.
    const std::string ping = framed(R"({"kind":"ping"})");
    ASSERT_EQ(::send(late, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    timeval tv{5, 0};
    ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string reply(framed(R"({"kind":"pong"})").size(), '\0');
    // MSG_WAITALL collects the full reply even if it arrives in pieces; the receive limit ends the
    // wait if it never comes.
    EXPECT_EQ(::recv(late, reply.data(), reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(reply, framed(R"({"kind":"pong"})"));
    ::close(late);
}

TEST_F(ServerTest, QuitRepliesFirstAndExitsAfterItsDelay) {
    start();
    // Taken before the request is sent, so the time measured contains the whole delay and the
    // lower bound of 150 ms cannot fail through scheduling.
    const auto sent = Clock::now();
    EXPECT_EQ(exchange(framed(R"({"kind":"quit"})")), framed(R"({"kind":"ok"})"));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !exits.empty(); }));
    EXPECT_GE(exits[0] - sent, 150ms);
    EXPECT_LT(exits[0] - sent, 2s);
    // Released during the pause: the exit callback takes the same mutex, so a second exit could
    // not be recorded while it is held.
    lock.unlock();
    std::this_thread::sleep_for(200ms);
    lock.lock();
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(ServerTest, StaleSocketFileFromAnEarlierRunIsReplaced) {
    // An earlier run ended without removing its socket: the file is there, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto sa = unix_addr(socket_path());
    // bind creates the file and close does not remove it, which leaves the same state as a run
    // that ended without clean-up.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket_path()));

    start();
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})"));
    std::lock_guard lock(mu);
    // The leftover file is replaced on the first attempt, without a creation failure being
    // reported.
    EXPECT_TRUE(lines.empty());
}

TEST_F(ServerTest, EndpointOwnedByAnotherInstanceIsRetriedUntilFree) {
    deps->timing.create_retry = 20ms;
    const int owner = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto sa = unix_addr(socket_path());
    ASSERT_EQ(::bind(owner, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    // Listening is the difference from the stale file above: a live owner must keep its endpoint,
    // so creation fails with "Address already in use".
    ASSERT_EQ(::listen(owner, 8), 0);

    start();
    {
        std::unique_lock lock(mu);
        // Two lines prove a retry, as one could come from the first attempt alone. The 20 ms pause
        // makes them arrive quickly.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return lines.size() >= 2; }));
        for (const auto& line : lines)
            EXPECT_EQ(line, "control pipe: failed to create server instance: Address already in use (os error 98)\n");
    }
    ::close(owner);  // the other instance ends without clean-up
    // The socket file is now a stale one, and the client's repeated connects bridge the time until
    // the server's next attempt replaces it.
    EXPECT_EQ(exchange(framed(R"({"kind":"ping"})")), framed(R"({"kind":"pong"})"));
}

TEST(FlushAndExitProcess, FlushesOutputAndSkipsDestructors) {
    // Forked without re-running the test, so the child writes where the parent looks.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const std::string out_path = dir.path() + "/stdout";
    // Turns a destructor that runs into an abort, so the child would end by a signal instead of
    // with exit code 0. The local object covers stack unwinding, the static one a normal exit.
    struct AbortOnDestruction {
        ~AbortOnDestruction() { std::abort(); }
    };
    // Code 3 marks a failed redirection and keeps it apart from the expected 0.
    EXPECT_EXIT(
        {
            if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) std::_Exit(3);
            std::fputs("buffered, no line end", stdout);
            static AbortOnDestruction process_wide;  // destroyed by a normal exit
            AbortOnDestruction guard;
            flush_and_exit_process();
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(out_path);
    std::string content;
    // The text has no line end and stays in the stream's buffer, so finding it in the file shows
    // that the output was flushed before the end.
    std::getline(in, content);
    EXPECT_EQ(content, "buffered, no line end");
}

TEST(FlushAndExitProcess, EndsWithinTheDrainBoundWhileAnotherThreadHoldsStandardError) {
    // A thread stuck writing to a standard error that nobody reads holds the stream's lock
    // for good; here a thread just takes that lock and keeps it. The child is forked and
    // waited for here, with a limit, so a quit that hangs fails the test instead of
    // hanging the suite.
    std::fflush(nullptr);  // nothing of the parent's is left for the child to write again
    // The time measured includes the fork and the start of the child's thread.
    const auto start = Clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        try {
            std::atomic<bool> held{false};
            std::thread([&held] {
                ::flockfile(stderr);
                held = true;
                held.notify_one();
                for (;;) ::pause();
            }).detach();
            // Waits until the other thread owns the lock; otherwise the exit could flush standard
            // error first and the test would prove nothing.
            held.wait(false);
            flush_and_exit_process();
        } catch (...) {
        }
        std::_Exit(3);  // no thread to hold the stream: never back into the parent's tests
    }

    int status = 0;
    pid_t ended = 0;
    // WNOHANG returns 0 while the child is running, which allows a limit of 5 s that a blocking
    // wait would not have.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - start < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    const auto took = Clock::now() - start;
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "quit still running after 5 s";
    }
    // A failed waitpid gives -1, which also ends the loop above.
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The bound itself, with room for a loaded machine.
    EXPECT_LT(took, diag::kEndDrainLimit + 2s);
}

}  // namespace
}  // namespace client::control
