/*
 * Checks which lines Diag lets through, when it throttles them, and whether queued lines reach a
 * stream whole. A fake environment switches verbose mode, a hand-moved clock ends throttle windows
 * without real waiting, and a sink stores what comes out. Filter tests run tables of values and
 * messages through log_line and conn_end_is_quiet; throttle tests step the clock or race threads
 * against the claim that log_throttled and claim_counted share. The last test bypasses Diag and
 * sends lines from several threads through the process-wide queue into a real pipe, where the
 * order of flush, close and final read matters.
 */
#include "diag/log.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace diag {
namespace {

using namespace std::chrono_literals;

// A writer over a fake environment and clock whose sink keeps every line it receives.
struct Recorder {
    base::FakeEnv env;
    base::FakeClock clock;
    // Guards lines: Diag calls the sink after releasing its own throttle lock, so sinks may run on
    // several threads at once.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Must stay the last member: it keeps pointers to env and clock, and its sink uses mutex and
    // lines, so all four have to be built before it and destroyed after it.
    Diag diag{env, clock, [this](std::string_view line) {
                  std::lock_guard lock(mutex);
                  lines.emplace_back(line);
              }};

    // An absent value removes the variable instead of setting it to some text, so the unset state
    // can be tested apart from any value.
    void set_verbose(std::optional<std::string> value) {
        if (value) {
            env.set(std::string(kVerboseRoutesVar), *value);
        } else {
            env.unset(std::string(kVerboseRoutesVar));
        }
    }
    // Empties the record as it returns it, so the next call sees just the lines written since this
    // one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

struct VerboseValue {
    const char* label;
    std::optional<std::string> value;
    bool verbose;
};

const std::vector<VerboseValue> kVerboseValues = {
    {"unset", std::nullopt, false}, {"empty", "", true},       {"0", "0", false},
    {"false", "false", false},      {"off", "off", false},     {"False", "False", true},
    {"1", "1", true},               {"0 space", "0 ", true},   {"OFF", "OFF", true},
};

struct LineKind {
    const char* message;
    bool always;  // written whatever verbose mode says
};

// The false rows are mostly near misses: "-> Direct" fails on case, "->direct" on the missing
// space, "[DEGRADED," on the comma where the bracket should close, and " warn:" because that
// prefix counts only at the very start.
const std::vector<LineKind> kLineKinds = {
    {"route example.com:443 -> direct (rule 3)", true},
    {"route 10.0.0.1:80 -> block", true},
    {"route example.com:443 -> tunnel(b) [DEGRADED] fallback from a", true},
    {"warn: fallback upstream `b` has no pool", true},
    {"warn:", true},
    {"route example.com:443 -> tunnel(a)", false},
    {"route example.com:443 -> tunnel(a) [DEGRADED, no fallback configured]", false},
    {"route example.com:443 -> tunnel(a) [PINNED, degraded, fallback suppressed]", false},
    {"route example.com:443 -> Direct", false},
    {"route example.com:443 ->direct", false},
    {"Warn: upper-case warning", false},
    {" warn: after a leading space", false},
    {"http proxy: GET http://example.com/", false},
    {"", false},
};

// Runs every message under every value, 9 x 14 = 126 pairs. Taking the lines after each message
// ties a failure to one pair.
TEST(LogLine, WritesByLineKindAndVerboseValue) {
    for (const auto& v : kVerboseValues) {
        Recorder r;
        r.set_verbose(v.value);
        EXPECT_EQ(r.diag.verbose_routes(), v.verbose) << v.label;
        for (const auto& kind : kLineKinds) {
            r.diag.log_line(kind.message);
            const auto lines = r.take();
            if (kind.always || v.verbose) {
                ASSERT_EQ(lines.size(), 1u) << v.label << " / " << kind.message;
                EXPECT_EQ(lines[0], std::string(kind.message) + "\n");
            } else {
                EXPECT_TRUE(lines.empty()) << v.label << " / " << kind.message;
            }
        }
    }
}

// One Diag lives through all three settings. A value remembered from the first call, when the
// variable was unset, would lose line b.
TEST(LogLine, ReadsTheVariableAtEveryCall) {
    Recorder r;
    r.diag.log_line("route a -> tunnel(x)");
    r.set_verbose("1");
    r.diag.log_line("route b -> tunnel(x)");
    r.set_verbose("off");
    r.diag.log_line("route c -> tunnel(x)");
    EXPECT_EQ(r.take(), std::vector<std::string>{"route b -> tunnel(x)\n"});
}

TEST(ConnEnd, QuietTextsPerSourceAndVerboseMode) {
    struct Case {
        const char* text;
        bool quiet_mixed;
        bool quiet_tun;
    };
    // "os error 1005" is a shortened form of both listed codes and must not match. "Broken pipe
    // (os error 32)" separates the two sources: quiet for TUN TCP, shown for the mixed listener.
    const Case cases[] = {
        {"An established connection was aborted by the software in your host machine. (os error 10053)", true, true},
        {"An existing connection was forcibly closed by the remote host. (os error 10054)", true, true},
        {"transport: dispatcher closed", true, true},
        {"Broken pipe (os error 32)", false, true},
        {"broken pipe", false, false},
        {"Dispatcher Closed", false, false},
        {"os error 1005", false, false},
        {"invalid SOCKS5 request", false, false},
        {"early eof", false, false},
    };
    for (const auto& v : kVerboseValues) {
        Recorder r;
        r.set_verbose(v.value);
        for (const auto& c : cases) {
            // The free function knows nothing of verbose mode, so its result is the same for each
            // value; the method below adds that condition.
            EXPECT_EQ(is_quiet_conn_end_text(c.text, ConnEndSource::MixedListener), c.quiet_mixed) << c.text;
            EXPECT_EQ(is_quiet_conn_end_text(c.text, ConnEndSource::TunTcp), c.quiet_tun) << c.text;
            EXPECT_EQ(r.diag.conn_end_is_quiet(c.text, ConnEndSource::MixedListener), c.quiet_mixed && !v.verbose)
                << v.label << " / " << c.text;
            EXPECT_EQ(r.diag.conn_end_is_quiet(c.text, ConnEndSource::TunTcp), c.quiet_tun && !v.verbose)
                << v.label << " / " << c.text;
        }
    }
}

// The elapsed time is cut down to whole seconds before the comparison with 10. A refused line does
// not restart the window: otherwise drop #3, coming 0.1 s after #2, would be refused as well.
TEST(LogThrottled, WindowCountsWholeSecondsFromTheLastLineWritten) {
    Recorder r;
    r.diag.log_throttled("generic_udp443_drop", "drop #{}", 1);  // new key: written at once
    r.clock.advance(9900ms);
    r.diag.log_throttled("generic_udp443_drop", "drop #{}", 2);  // 9.9 s: 9 whole seconds
    r.clock.advance(100ms);
    r.diag.log_throttled("generic_udp443_drop", "drop #{}", 3);  // 10.0 s: written, window restarts
    // Counted from drop #3: 9.999 s is cut to 9 and refuses #4, and one more millisecond makes it
    // 10 and lets #5 through.
    r.clock.advance(9999ms);
    r.diag.log_throttled("generic_udp443_drop", "drop #{}", 4);
    r.clock.advance(1ms);
    r.diag.log_throttled("generic_udp443_drop", "drop #{}", 5);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"drop #1\n", "drop #3\n", "drop #5\n"}));
}

// By the clock: a1 at 0 s and b1 at 5 s are written, a2 at 5 s is refused, a3 at 10 s is written,
// b2 is refused 5 s after b1, and b3 at 15 s is written.
TEST(LogThrottled, KeysAreIndependentAndSharedAcrossCallSites) {
    Recorder r;
    r.set_verbose("0");  // throttled lines ignore verbose mode
    // The same key reached through a different string object, as from another call site.
    const std::string same_key = std::string("direct_") + "udp_drop";
    r.diag.log_throttled("direct_udp_drop", "a1");
    r.clock.advance(5s);
    r.diag.log_throttled("never_tunnel_udp_drop", "b1");  // another key's window does not matter
    r.diag.log_throttled(same_key, "a2");
    r.set_verbose(std::nullopt);
    r.clock.advance(5s);
    r.diag.log_throttled(same_key, "a3");
    r.diag.log_throttled("never_tunnel_udp_drop", "b2");
    r.clock.advance(5s);
    r.diag.log_throttled("never_tunnel_udp_drop", "b3");
    EXPECT_EQ(r.take(), (std::vector<std::string>{"a1\n", "b1\n", "a3\n", "b3\n"}));
}

// Counts how often it is formatted.
struct Probe {
    // Points at a counter owned by the test, so copies of a Probe add to the same total.
    std::atomic<int>* formatted;
};

}  // namespace
}  // namespace diag

// A specialization of fmt::formatter cannot be declared inside diag, so the namespaces are closed
// around it. It has to precede the first call that formats a Probe.
template <>
struct fmt::formatter<diag::Probe> {
    // Consumes nothing, so a plain "{}" is the accepted form.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const diag::Probe& p, fmt::format_context& ctx) const {
        p.formatted->fetch_add(1);
        return fmt::format_to(ctx.out(), "probe");
    }
};

namespace diag {
namespace {

// The clock stands still, so the first call takes the window and the other four return before
// fmt::format is reached.
TEST(LogThrottled, SuppressedMessageIsNeverFormatted) {
    Recorder r;
    std::atomic<int> formatted{0};
    for (int i = 0; i < 5; ++i) r.diag.log_throttled("native_udp_dead_path", "x {}", Probe{&formatted});
    EXPECT_EQ(formatted.load(), 1);
    EXPECT_EQ(r.take(), std::vector<std::string>{"x probe\n"});
}

// All 1,600 calls see the same instant. Finding the key absent and storing it happen under one
// lock, so a single caller can be first.
TEST(LogThrottled, ConcurrentCallersAtOneInstantWriteOneLine) {
    Recorder r;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) r.diag.log_throttled("tun_udp_flow_queue_full", "t{} i{}", t, i);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(r.take().size(), 1u);
}

TEST(LogThrottled, SuppressedCallerDoesNotWaitForASlowWrite) {
    base::FakeEnv env;
    base::FakeClock clock;
    std::promise<void> entered;
    std::promise<void> release;
    auto release_f = release.get_future().share();
    std::atomic<int> written{0};
    Diag d(env, clock, [&](std::string_view) {
        // Only the first write signals and hangs. A second set_value on the promise would throw,
        // and the other key's write has to return.
        if (written.fetch_add(1) == 0) {
            entered.set_value();
            release_f.wait();  // the first line's write hangs until released
        }
    });
    auto slow = std::async(std::launch::async, [&] { d.log_throttled("native_udp_drop_oldest", "first"); });
    // From here the first line's window is taken and its write is under way, so the next call
    // under that key is sure to be refused.
    entered.get_future().wait();
    // Both return while the first write still hangs: the table is not locked during it.
    auto other = std::async(std::launch::async, [&] {
        d.log_throttled("native_udp_drop_oldest", "suppressed");
        d.log_throttled("native_udp_pmtu_signal", "other key");
    });
    // Kept and checked after the release: leaving the test earlier would block in the destructors
    // of the std::async futures, which wait for the hung write.
    const bool returned = other.wait_for(5s) == std::future_status::ready;
    release.set_value();
    slow.get();
    other.get();
    EXPECT_TRUE(returned);
    EXPECT_EQ(written.load(), 2);
}

// A clock that moves eleven seconds at each reading, so that every claim finds its
// window free; the second reading stalls for a while, as a preempted caller would.
class LeapingClock final : public base::MonotonicClock {
public:
    base::MonoTime now() const override {
        // Counted before the stall, so the test can see that the second reading has begun while it
        // still sleeps.
        const std::int64_t n = reads_.fetch_add(1);
        if (n == 1) std::this_thread::sleep_for(200ms);
        return base::MonoTime(std::chrono::seconds(11 * (n + 1)));
    }
    mutable std::atomic<std::int64_t> reads_{0};
};

// The readings are 11, 22 and 33 s. The stalled claim holds the lock while it reads 22, so the
// other waits and then reads 33. Were the clock read before locking, 33 could be stored first and
// the stalled claim, at 22 - 33 = -11 s, refused.
TEST(LogThrottled, ACallerHeldUpAfterReadingTheClockKeepsTheWindowItFound) {
    base::FakeEnv env;
    LeapingClock clock;
    Diag d(env, clock, [](std::string_view) {});
    d.log_throttled("dead path", "opens the window");
    // The first of two claims stalls in its reading while the second is made; each reading
    // is eleven seconds after the one before, so both must be written.
    std::optional<std::uint64_t> first;
    std::thread stalled([&] { first = d.claim_counted("dead path"); });
    while (clock.reads_.load() < 2) std::this_thread::yield();
    const std::optional<std::uint64_t> second = d.claim_counted("dead path");
    stalled.join();
    // Zero means the window was free and nothing had been refused since the last line; a refusal
    // would give no value.
    EXPECT_EQ(first, std::optional<std::uint64_t>(0));
    EXPECT_EQ(second, std::optional<std::uint64_t>(0));
}

TEST(WriteLineTo, ConcurrentLinesArriveWhole) {
    int fds[2];
#ifdef _WIN32
    ASSERT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
    std::FILE* out = ::_fdopen(fds[1], "wb");
    auto read_some = [](int fd, char* buf, unsigned size) { return ::_read(fd, buf, size); };
    auto close_fd = [](int fd) { ::_close(fd); };
#else
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    auto read_some = [](int fd, char* buf, std::size_t size) { return ::read(fd, buf, size); };
    auto close_fd = [](int fd) { ::close(fd); };
#endif
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);  // unbuffered, as standard error is

    // 600 lines of 1,501 bytes make 900,600 bytes, within the 1,024 lines and 1 MiB stated for the
    // queue. Larger numbers could cause drops and break the exact count at the end.
    constexpr int kThreads = 6;
    constexpr int kLines = 100;
    // Must run before the writers: the lines exceed what the pipe is expected to buffer, and with
    // nobody reading, the flush would time out.
    auto reader = std::async(std::launch::async, [fd = fds[0], read_some] {
        std::string all;
        char buf[4096];
        for (decltype(read_some(fd, buf, sizeof buf)) n; (n = read_some(fd, buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
        return all;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([out, t] {
            // One repeated letter per thread, so a line cut into by another shows a second letter
            // or a wrong length.
            const std::string line = std::string(1500, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < kLines; ++i) write_line_to(out, line);
        });
    }
    for (auto& th : threads) th.join();
    // The writer thread still holds lines for the stream until they are out.
    ASSERT_TRUE(flush_lines(60s));
    // Closes the write end, which gives the reader its end of input; reader.get() before this
    // would wait forever.
    std::fclose(out);
    const std::string all = reader.get();
    close_fd(fds[0]);

    std::array<int, kThreads> seen{};
    std::size_t pos = 0;
    while (pos < all.size()) {
        const auto end = all.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(all.data() + pos, end - pos);
        ASSERT_EQ(line.size(), 1500u);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "lines interleaved";
        ++seen[static_cast<std::size_t>(line[0] - 'a')];
        pos = end + 1;
    }
    // Exactly 100 per thread: no line was dropped or written twice.
    for (int n : seen) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace diag
