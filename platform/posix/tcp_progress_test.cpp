// The dead-path rule over readings, and the readings of real loopback connections.

#include "platform/tcp_progress.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_netns.hpp"
#include "tests/support/sockets.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// One reading at a second of the test's time.
struct Step {
    // Seconds after the start of the case. The steps of a case go to one watch in turn, so they
    // must ascend.
    int at_s;
    std::uint64_t unacked;
    std::optional<int> since_last_ack_s;  // Linux's form
    std::uint64_t acks = 0;               // Windows' form
    // The answer the watch must give at this reading, not an input to it.
    bool dead;
    // This and the next field default to nothing unsent and an open window, so rows that leave
    // them out test data in flight alone.
    std::uint64_t unsent = 0;
    bool window_closed = false;
};

// Silence runs from the later of two moments: the first reading that saw bytes waiting, and the
// last ACK. The watch must report death once that reaches 10 s, the bound itself included. In the
// idle case the last ACK is 300 s old at the start but data appears at 1 s, so death comes at 11
// s. In the case with repeated ACKs the last one arrived at 13 s (22 less 9), so death comes at 23
// s.
TEST(TcpProgressWatch, DeadOnlyAfterTheBoundWithDataInFlightAndNoAckAtAll) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Where only a count is known, progress means exceeding the highest count so far: 100, 90, 95
    // is no ACK, although 95 is more than 90. With 100, 200, 250 the last growth is seen at 16 s,
    // so death comes at 26 s.
    const Case cases[] = {
        {"no ACK for the bound with data in flight",
         {{0, 3, 0, 0, false}, {5, 3, 5, 0, false}, {9, 3, 9, 0, false}, {10, 3, 10, 0, true}}},
        {"a long idle time before the data does not count",
         {{0, 0, 300, 0, false}, {1, 2, 301, 0, false}, {10, 2, 310, 0, false}, {11, 2, 311, 0, true}}},
        {"each ACK starts the bound again, though data stays in flight",
         {{0, 4, 0, 0, false}, {8, 4, 1, 0, false}, {15, 4, 2, 0, false}, {22, 4, 9, 0, false}, {23, 4, 10, 0, true}}},
        {"nothing in flight: a silent peer is not dead",
         {{0, 1, 0, 0, false}, {5, 0, 5, 0, false}, {60, 0, 60, 0, false}, {61, 1, 61, 0, false}}},
        {"a zero window: probes answered, nothing of ours unacknowledged",
         {{0, 0, 0, 0, false}, {20, 0, 1, 0, false}, {40, 0, 3, 0, false}}},
        {"without a last-ACK time, a growing ACK count is progress",
         {{0, 5, std::nullopt, 100, false}, {8, 5, std::nullopt, 200, false}, {16, 5, std::nullopt, 250, false},
          {25, 5, std::nullopt, 250, false}, {26, 5, std::nullopt, 250, true}}},
        {"without a last-ACK time, a count that only falls is no ACK",
         {{0, 5, std::nullopt, 100, false}, {5, 5, std::nullopt, 90, false}, {10, 5, std::nullopt, 95, true}}},
        {"no route: bytes wait unsent with nothing in flight and no ACK",
         {{0, 0, 0, 0, false, 315}, {5, 0, 5, 0, false, 315}, {9, 0, 9, 0, false, 422}, {10, 0, 10, 0, true, 422}}},
        {"unsent bytes after a long idle time: counted from the first reading that saw them",
         {{0, 0, 300, 0, false}, {1, 0, 301, 0, false, 40}, {10, 0, 310, 0, false, 40}, {11, 0, 311, 0, true, 40}}},
        {"unsent bytes behind a closed window wait for the peer, however rare its ACKs",
         {{0, 0, 0, 0, false, 8192, true}, {13, 0, 13, 0, false, 8192, true}, {40, 0, 25, 0, false, 8192, true},
          {100, 0, 60, 0, false, 8192, true}}},
        {"unsent bytes that go out and are acknowledged are progress",
         {{0, 0, 0, 0, false, 500}, {8, 0, 0, 0, false, 500}, {16, 0, 1, 0, false, 500}, {20, 0, 0, 0, false}}},
    };
    for (const Case& c : cases) {
        // A fresh watch for each case, since it carries state from one reading to the next.
        TcpProgressWatch watch(10s);
        // Starting an hour into the clock keeps the moment of the last ACK positive even in rows
        // where it lies 300 s before the start.
        const base::MonoTime start = base::MonoTime(std::chrono::hours(1));
        for (const Step& s : c.steps) {
            TcpProgress p;
            p.unacked = s.unacked;
            // Left unset for rows without a time, which makes the watch fall back on the ACK
            // count.
            if (s.since_last_ack_s) p.since_last_ack = std::chrono::seconds(*s.since_last_ack_s);
            p.acks = s.acks;
            p.unsent = s.unsent;
            p.window_closed = s.window_closed;
            EXPECT_EQ(watch.dead(p, start + std::chrono::seconds(s.at_s)), s.dead) << c.name << " at " << s.at_s << " s";
        }
    }
}

// Closes both ends when the test leaves its scope, also when a failed ASSERT returns early.
struct Pair {
    int client = -1;
    int server = -1;
    ~Pair() {
        ::close(client);
        ::close(server);
    }
};

// `server_rcvbuf` is set before the connection is made, as a real peer's is: a buffer cut
// down later would shrink a window already offered, which no ordinary peer does.
Pair connected_pair(int server_rcvbuf) {
    // The buffer size goes on the listening socket because an accepted socket inherits it, and so
    // has it from the handshake on.
    const tavo_test::LoopbackListener l = tavo_test::listen_on_loopback(1);
    ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &server_rcvbuf, sizeof(server_rcvbuf));
    Pair p;
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(l.port);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // Pair does not allow.
    EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // One thread can do both sides, as the kernel completes the handshake from the listen queue
    // before accept is called.
    p.server = ::accept(l.fd, nullptr, nullptr);
    ::close(l.fd);
    return p;
}

TEST(TcpProgressWatch, TellsSinceWhenBytesHaveWaitedWithoutAnAck) {
    TcpProgressWatch watch(10s);
    const base::MonoTime start = base::MonoTime(std::chrono::hours(1));
    TcpProgress idle;
    // The last ACK is far older than the 10 s bound, yet with nothing waiting there is no silence
    // to report.
    idle.since_last_ack = 100s;
    EXPECT_FALSE(watch.dead(idle, start));
    EXPECT_FALSE(watch.silent_since().has_value());
    TcpProgress waiting = idle;
    waiting.unsent = 300;
    EXPECT_FALSE(watch.dead(waiting, start + 1s));
    // Counting begins at the reading that first saw the bytes, not at the old ACK.
    EXPECT_EQ(watch.silent_since(), start + 1s);
    waiting.since_last_ack = 1s;  // an ACK arrived at 2 s
    EXPECT_FALSE(watch.dead(waiting, start + 3s));
    // Read at 3 s with an ACK 1 s old: the ACK came at 2 s, after the bytes were first seen at 1
    // s, so the later moment takes over.
    EXPECT_EQ(watch.silent_since(), start + 2s);
    // Nothing waits any more, which must clear the start of the silence too.
    EXPECT_FALSE(watch.dead(idle, start + 4s));
    EXPECT_FALSE(watch.silent_since().has_value());
}

TEST(TcpProgress, APeerThatStopsReadingNeverLooksDead) {
    // Small buffers so the peer's window closes soon; it never reads.
    const int small = 4096;
    Pair p = connected_pair(small);
    ASSERT_GE(p.server, 0);
    ::setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::fcntl(p.client, F_SETFL, ::fcntl(p.client, F_GETFL) | O_NONBLOCK);
    std::vector<char> chunk(16384, 'x');

    // The bound is far shorter than the four seconds of the loop, so a watch that counted the
    // closed window as silence would have time to fail.
    TcpProgressWatch watch(1s);
    const auto until = std::chrono::steady_clock::now() + 4s;
    std::size_t readings = 0;
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The socket is non-blocking: once the send buffer is full this returns -1, which is
        // expected and simply adds nothing to the sum.
        const ssize_t n = ::send(p.client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        const auto progress = read_tcp_progress(static_cast<std::uintptr_t>(p.client));
        ASSERT_TRUE(progress.has_value());
        ASSERT_TRUE(progress->since_last_ack.has_value());
        EXPECT_FALSE(watch.dead(*progress, base::MonoClock::now())) << "after " << sent << " bytes";
        ++readings;
        std::this_thread::sleep_for(50ms);
    }
    // With a pause of 50 ms, four seconds give at most about 80 readings; asking for more than 20
    // leaves room for a slow machine.
    EXPECT_GT(readings, 20u);
    // The peer's window did close: far less went out than four seconds of loopback carry.
    EXPECT_LT(sent, 8u * 1024 * 1024);
    // Bytes do wait unsent, and the reading tells why.
    const auto last = read_tcp_progress(static_cast<std::uintptr_t>(p.client));
    ASSERT_TRUE(last.has_value());
    EXPECT_GT(last->unsent, 0u);
    EXPECT_TRUE(last->window_closed);
}

TEST(TcpProgress, WithoutARouteTheBytesWaitUnsentAndNothingIsInFlight) {
    // The body changes addresses and routes, so it goes on only where the helper returns true.
    if (!tavo_test::run_in_child_netns()) return;
    tavo_test::VethPeer peer("tavo-p0", "tavo-p1");
    ASSERT_EQ(tavo_test::run_command({"ip", "addr", "add", "10.7.0.1/24", "dev", "tavo-p0"}), 0);
    ASSERT_EQ(peer.run({"ip", "addr", "add", "10.7.0.2/24", "dev", "tavo-p1"}), 0);
    int listener = -1;
    std::uint16_t port = 0;
    // The listener is made on the peer's side of the link, and its descriptor and port are handed
    // back through the captured variables.
    peer.on_peer([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x0a070002);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t len = sizeof(sa);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        // The bind left the port at 0, so the kernel chose one and getsockname has just filled it
        // in.
        port = ntohs(sa.sin_port);
    });
    Pair p;
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x0a070002);
    sa.sin_port = htons(port);
    ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    p.server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // The route goes away on this machine, as when the network changes.
    ASSERT_EQ(tavo_test::run_command({"ip", "route", "replace", "blackhole", "10.7.0.2/32"}), 0);
    // The connection had to be made first, while the peer could still be reached. The /32 route is
    // more specific than the link's /24 and therefore wins, so bytes sent from here on cannot
    // leave.
    const std::vector<char> bytes(400, 'x');
    // The send still succeeds in full, because it only copies the bytes into the socket's buffer.
    ASSERT_EQ(::send(p.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

    TcpProgressWatch watch(1s);
    const base::MonoTime start = base::MonoClock::now();
    std::optional<TcpProgress> reading;
    bool dead = false;
    // Death is due after about 1 s; the 10 s cap ends the loop if it never comes. The loop stops
    // at the first dead reading, so the checks below see the very reading that was judged.
    while (!dead && base::MonoClock::now() - start < 10s) {
        reading = read_tcp_progress(static_cast<std::uintptr_t>(p.client));
        ASSERT_TRUE(reading.has_value());
        dead = watch.dead(*reading, base::MonoClock::now());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(dead);
    // With nothing in flight, the unsent bytes alone must have led to the verdict.
    EXPECT_EQ(reading->unacked, 0u);
    EXPECT_EQ(reading->unsent, bytes.size());
    // The window has to read as open, since unsent bytes behind a closed one are not held against
    // the path.
    EXPECT_FALSE(reading->window_closed);
}

// Two ways to fail: /dev/null is no socket at all, while the UDP socket is one but has no TCP
// state to report.
TEST(TcpProgress, ReadsNothingFromWhatIsNotATcpSocket) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(read_tcp_progress(static_cast<std::uintptr_t>(fd)).has_value());
    ::close(fd);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(read_tcp_progress(static_cast<std::uintptr_t>(udp)).has_value());
    ::close(udp);
}

}  // namespace
}  // namespace platform
