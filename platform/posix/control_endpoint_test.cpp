/*
 * Checks where the control socket is placed and how an endpoint treats leftovers, live owners and
 * foreign peers, using real Unix sockets in temporary directories. The path tests call
 * control_socket_path directly with a fake environment. The endpoint tests run accept() as a
 * coroutine, either on a second thread that echoes one client or blocking in the test thread when
 * a failure is expected, and play the client with plain system calls. The fixture's fake
 * environment points both sides to the same socket path. Cases that need a second user run only as
 * root.
 */
#include "platform/control_endpoint.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "rt/runtime.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

using tavo_test::TempDir;

// The path must be shorter than sun_path: the zeroed bytes after it serve as its terminator.
sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return sa;
}

// A socket bound at `path`, listening or not; the file stays when the socket closes.
int bound_socket(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto sa = unix_addr(path);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

// A blocking client connection with a receive limit, so a broken server fails the test
// instead of hanging it. -1 when the connect fails.
int connect_client(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto sa = unix_addr(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    // Five seconds for each receive; after that recv returns -1, which read_some treats like the
    // end of the stream.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Reads until the peer closes or `want` bytes arrived; the bytes read.
std::string read_some(int fd, std::size_t want) {
    std::string out;
    char buf[256];
    while (out.size() < want) {
        // Never asks for more than is still missing, so bytes beyond `want` stay in the socket. A
        // close, a timeout and an error all end the loop with a short string, which then fails the
        // caller's comparison.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct ControlEndpointTest : ::testing::Test {
    ControlEndpointTest() { env.set("XDG_RUNTIME_DIR", runtime_dir.path()); }
    std::string socket_path() const { return runtime_dir.path() + "/korvane-ctl"; }

    // Accepts one client, reads `n` bytes from it and writes them back.
    std::future<std::expected<void, std::string>> echo_once(ControlEndpoint& endpoint, std::size_t n) {
        // Runs on its own thread because block_on holds its caller until the echo is done, while
        // the test thread has to act as the client. The endpoint is captured by reference and must
        // outlive the future.
        return std::async(std::launch::async, [this, &endpoint, n] {
            // The endpoint and length are parameters, not captures: a coroutine keeps its
            // parameters in its frame, while captures stay in the lambda object.
            auto task = [](ControlEndpoint& ep, std::size_t len) -> rt::Task<std::expected<void, std::string>> {
                auto conn = co_await ep.accept();
                // The prefixes tell the tests which step failed; ReadExactReportsAnEarlyEnd
                // compares the whole text.
                if (!conn) co_return std::unexpected("accept: " + conn.error().error.display());
                std::vector<std::uint8_t> buf(len);
                if (auto r = co_await conn->read_exact(buf); !r) co_return std::unexpected("read: " + r.error().display());
                if (auto w = co_await conn->write_all(buf); !w) co_return std::unexpected("write: " + w.error().display());
                co_return std::expected<void, std::string>{};
            };
            return runtime.block_on(task(endpoint, n));
        });
    }

    // Blocks the test thread until accept() ends, so it suits only cases where accept() is
    // expected to fail without a client.
    std::expected<ControlConnection, ControlAcceptError> accept_now(ControlEndpoint& endpoint) {
        auto task = [](ControlEndpoint& ep) -> rt::Task<std::expected<ControlConnection, ControlAcceptError>> {
            co_return co_await ep.accept();
        };
        return runtime.block_on(task(endpoint));
    }

    // Declared first and so destroyed last, after the runtime has gone. Each test's endpoint is a
    // local and goes before all three.
    TempDir runtime_dir;
    base::FakeEnv env;
    rt::Runtime runtime{2};
};

// ---- where the socket lives -------------------------------------------------------------

TEST(ControlSocketPath, RuntimeDirWhenSetElseAPrivateDirUnderTmp) {
    TempDir runtime_dir;
    TempDir tmp_root;
    base::FakeEnv env;

    env.set("XDG_RUNTIME_DIR", runtime_dir.path());
    EXPECT_EQ(control_socket_path(env, tmp_root.path()), runtime_dir.path() + "/korvane-ctl");

    // The user id is part of the name: for uid 1000 the directory is korvane-1000.
    const std::string user_dir = tmp_root.path() + "/korvane-" + std::to_string(::geteuid());
    // The second pass meets the directory that the first one left, so both creating it and
    // accepting an existing one are covered.
    for (const bool empty : {true, false}) {
        if (empty) {
            env.set("XDG_RUNTIME_DIR", "");
        } else {
            env.unset("XDG_RUNTIME_DIR");
        }
        // This mask strips every permission bit from a plain mkdir, so the 0700 expected below
        // cannot come from the mkdir mode alone. The mask belongs to the whole process and is put
        // back before an assertion can leave the test.
        const mode_t old_umask = ::umask(0777);  // the directory must be usable anyway
        const auto path = control_socket_path(env, tmp_root.path());
        ::umask(old_umask);
        ASSERT_TRUE(path.has_value()) << path.error().display();
        EXPECT_EQ(*path, user_dir + "/korvane-ctl");
        struct stat st{};
        // lstat does not follow links, so a symlink to a directory would fail the next check.
        ASSERT_EQ(::lstat(user_dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(ControlSocketPath, RefusesADirectoryThatIsNotPrivate) {
    struct Case {
        const char* what;
        bool runtime_dir;  // the runtime dir is bad, else the per-user dir under tmp
        bool needs_root;
        std::function<void(const std::string& dir)> spoil;
    };
    // Where a case wants exact bits it uses chmod, since the mode given to mkdir is cut by the
    // umask: 0770 under a umask of 022 would become 0750.
    const std::vector<Case> cases = {
        {"runtime dir open to others", true, false, [](const std::string& d) { ::chmod(d.c_str(), 0755); }},
        {"runtime dir missing", true, false, [](const std::string& d) { std::filesystem::remove(d); }},
        {"runtime dir is a file", true, false,
         [](const std::string& d) {
             std::filesystem::remove(d);
             std::ofstream(d) << "x";
         }},
        {"user dir open to group", false, false,
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0770);
         }},
        {"user dir of another user", false, true,
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             EXPECT_EQ(::chown(d.c_str(), 4242, 4242), 0);
         }},
        {"user dir is a symlink", false, false,
         [](const std::string& d) {
             // The target is itself a private directory of this user, so the link is the only
             // reason left to refuse it.
             const std::string target = d + "-target";
             ::mkdir(target.c_str(), 0700);
             std::filesystem::create_directory_symlink(target, d);
         }},
    };
    for (const auto& c : cases) {
        // Giving a directory to another user takes root; without it the case is passed over and
        // the others still run.
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir runtime_dir;
        TempDir tmp_root;
        base::FakeEnv env;
        if (c.runtime_dir) {
            // A directory below the temporary one, so that a case can remove it or put a file in
            // its place.
            const std::string dir = runtime_dir.path() + "/run";
            ::mkdir(dir.c_str(), 0700);
            env.set("XDG_RUNTIME_DIR", dir);
            c.spoil(dir);
        } else {
            // The variable stays unset here, which leads to the per-user directory; the case
            // creates it already spoiled.
            c.spoil(tmp_root.path() + "/korvane-" + std::to_string(::geteuid()));
        }
        // In the runtime dir cases tmp_root is still usable, so this also shows that a bad runtime
        // dir is an error and not a reason to fall back to tmp.
        EXPECT_FALSE(control_socket_path(env, tmp_root.path()).has_value()) << c.what;
    }
}

// ---- serving clients --------------------------------------------------------------------

TEST_F(ControlEndpointTest, ServesOneClientAfterAnother) {
    ControlEndpoint endpoint(runtime.executor(), env);
    for (int round = 0; round < 2; ++round) {
        auto served = echo_once(endpoint, 5);
        int fd = -1;
        // The socket may not exist until the echo thread has reached accept(), so a failed connect
        // is tried again, up to 200 times 5 ms apart, about a second.
        for (int i = 0; i < 200 && fd < 0; ++i) {
            fd = connect_client(socket_path());
            if (fd < 0) std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
        EXPECT_EQ(read_some(fd, 5), "hello");
        ::close(fd);
        // Waits for the echo to end before the next round starts another accept() on the same
        // endpoint.
        EXPECT_TRUE(served.get().has_value());
    }
    EXPECT_EQ(endpoint.name(), socket_path());
}

TEST_F(ControlEndpointTest, ReadExactReportsAnEarlyEnd) {
    ControlEndpoint endpoint(runtime.executor(), env);
    // The server wants 4 bytes, but the client sends 2 and closes. The "read: " prefix below shows
    // that accept() itself succeeded.
    auto served = echo_once(endpoint, 4);
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = connect_client(socket_path());
        if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0);
    ::send(fd, "ab", 2, MSG_NOSIGNAL);
    ::close(fd);
    const auto result = served.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "read: early eof");
}

TEST_F(ControlEndpointTest, ReplacesAStaleSocketFileOfOurs) {
    ::close(bound_socket(socket_path(), true));  // an earlier run that ended without clean-up
    // The leftover file would make a plain bind fail with "address in use", so an echo through
    // this path proves that it was replaced.
    ControlEndpoint endpoint(runtime.executor(), env);
    auto served = echo_once(endpoint, 2);
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = connect_client(socket_path());
        if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0);
    ::send(fd, "ok", 2, MSG_NOSIGNAL);
    EXPECT_EQ(read_some(fd, 2), "ok");
    ::close(fd);
    EXPECT_TRUE(served.get().has_value());
}

TEST_F(ControlEndpointTest, LeavesAnEndpointThatAnswersOrIsNotAStaleSocketOfOurs) {
    // Another instance is listening: the endpoint is in use and stays with its owner.
    {
        const int owner = bound_socket(socket_path(), true);
        ControlEndpoint endpoint(runtime.executor(), env);
        const auto r = accept_now(endpoint);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().stage, ControlAcceptError::Stage::Create);
        // 98 is EADDRINUSE on Linux.
        EXPECT_EQ(r.error().error.display(), "Address already in use (os error 98)");
        // The owner never calls accept; the kernel completes the connect from the listen backlog,
        // so success means the file still leads to the owner.
        const int fd = connect_client(socket_path());
        EXPECT_GE(fd, 0) << "the owner's socket file was removed";
        if (fd >= 0) ::close(fd);
        ::close(owner);
        ::unlink(socket_path().c_str());
    }
    // A regular file, and a stale socket of another user: neither is removed.
    {
        std::ofstream(socket_path()) << "keep me";
        ControlEndpoint endpoint(runtime.executor(), env);
        const auto r = accept_now(endpoint);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().stage, ControlAcceptError::Stage::Create);
        // Reading the text back shows that the file was neither replaced nor emptied.
        std::ifstream in(socket_path());
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "keep me");
        ::unlink(socket_path().c_str());
    }
    if (::geteuid() == 0) {
        ::close(bound_socket(socket_path(), false));
        ASSERT_EQ(::lchown(socket_path().c_str(), 4242, 4242), 0);
        ControlEndpoint endpoint(runtime.executor(), env);
        const auto r = accept_now(endpoint);
        ASSERT_FALSE(r.has_value());
        struct stat st{};
        ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
        // A socket created by this process would belong to root, so the foreign owner shows that
        // the old file is still there.
        EXPECT_EQ(st.st_uid, 4242u);
    }
}

// Connects to `path` as user 4343 (keeping the right to pass the private directory, so
// only the endpoint's own check can turn it away) and reports how the connection ended:
// 0 = closed without a byte, 1 = data arrived, 2 = no end within the limit, 3 = setup or
// connect failed.
int connect_as_other_user(const std::string& path) {
    // The identity change happens in a child, so the test process keeps its own. The child leaves
    // only through _exit, which skips the exit handlers and buffers it inherited from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: keepcaps must be set before the user changes, or the permitted
        // capabilities are lost, and the group must change while the process is still root.
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(4343, 4343, 4343) != 0 ||
            ::setresuid(4343, 4343, 4343) != 0)
            ::_exit(3);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the call takes two 32-bit halves of each set; both capabilities used here
        // have numbers below 32 and so belong in data[0].
        __user_cap_data_struct data[2]{};
        const unsigned caps = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective = caps;
        data[0].permitted = caps;
        // Leaving uid 0 clears the effective set even with keepcaps, so the two capabilities have
        // to be switched on again before the connect.
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const auto sa = unix_addr(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) ::_exit(3);
        ::send(fd, "hi", 2, MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char c;
        // Closing a Unix socket that still holds unread bytes, here the "hi", gives the peer
        // ECONNRESET instead of a plain end, so both count as closed.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 4 means that the child was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST_F(ControlEndpointTest, ClosesPeersOfOtherUsersWithoutHandingThemOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ControlEndpoint endpoint(runtime.executor(), env);
    auto served = echo_once(endpoint, 2);
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = connect_client(socket_path());  // waits until the endpoint exists
        if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0);

    // fd is queued as the first connection; a foreign one after it must be refused, so
    // take the first one out of the way by serving it...
    ::send(fd, "me", 2, MSG_NOSIGNAL);
    EXPECT_EQ(read_some(fd, 2), "me");
    ::close(fd);
    ASSERT_TRUE(served.get().has_value());

    // ...then the foreign peer is closed while accept() keeps waiting for a real one.
    auto next = echo_once(endpoint, 2);
    // The child sends exactly the 2 bytes the echo waits for, so a peer that was handed out would
    // get them back and the result would be 1.
    EXPECT_EQ(connect_as_other_user(socket_path()), 0);
    // Still waiting after the foreign peer has gone: the refusal neither ended accept() nor
    // surfaced as its error.
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    // No retry is needed, since the foreign connect has already shown that the endpoint is
    // listening.
    fd = connect_client(socket_path());
    ASSERT_GE(fd, 0);
    ::send(fd, "ok", 2, MSG_NOSIGNAL);
    EXPECT_EQ(read_some(fd, 2), "ok");
    ::close(fd);
    EXPECT_TRUE(next.get().has_value());
}

}  // namespace
}  // namespace platform
