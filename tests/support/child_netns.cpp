/*
 * Runs commands and single tests in throwaway network namespaces, and builds small networks inside
 * them. A test first runs its own binary again under unshare with an environment marker set; the
 * second run sees the marker and goes on with the body, while the first turns the child's status
 * and output into its own result. Inside the child, a sleeping process keeps a second namespace
 * alive, and commands or threads enter it through that process's /proc entry. The TUN setup is
 * layered on this: veth pair and addresses first, then the default route, then the device and the
 * routes that draw traffic to it.
 */
#include "tests/support/child_netns.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace tavo_test {
namespace {

constexpr const char* kChildVar = "TAVO_CHILD_NETNS";

std::string self_exe() {
    char buf[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool in_child_netns() {
    const char* v = std::getenv(kChildVar);
    return v != nullptr && std::string_view(v) == "1";
}

ChildOutcome run_command_in_child_netns(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ChildOutcome out;
    // unshare [--map-root-user] --net -- sh -c 'ip link set lo up && exec "$@"' child ARGV...
    std::vector<std::string> args{"unshare"};
    // Without root, a new network namespace needs a user namespace in which the caller is mapped
    // to root; that also lets the child run ip.
    if (::geteuid() != 0) args.emplace_back("--map-root-user");
    // The word after the script becomes the shell's $0, so "$@" is exactly argv with its quoting
    // intact. Since unshare and the shell both exec, the spawned pid ends up being the command
    // itself, and the kill and exit status below apply to it directly.
    args.insert(args.end(), {"--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "tavo-child-netns"});
    args.insert(args.end(), argv.begin(), argv.end());

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TAVO_CHILD_NETNS=", 17) != 0) env_text.emplace_back(*e);
    env_text.emplace_back(std::string(kChildVar) + "=1");

    // These arrays point into args and env_text, which must not change until the spawn is done.
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec keeps both original pipe ends out of the command; the copies made for 1 and 2
    // lose the flag and stay open.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        out.output = std::string("pipe failed: ") + std::strerror(errno);
        return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "unshare", &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // posix_spawnp returns the error number itself, so rc is used for the message, not errno. The
    // parent's write end is already closed by now; left open, it would keep the read loop from
    // seeing the end of output.
    if (rc != 0) {
        ::close(pipefd[0]);
        out.output = std::string("cannot start unshare: ") + std::strerror(rc);
        return out;
    }

    // Read until the child's end of the pipe closes or the time is up.
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        struct pollfd p{pipefd[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll that ran out of time goes round once more, and the check at the top then does the
        // kill.
        if (n <= 0) continue;
        const auto got = ::read(pipefd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // End of output comes when the last holder of the write end is gone, which includes
        // processes the command left running.
        if (got <= 0) break;
        out.output.append(buf, static_cast<std::size_t>(got));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Without WUNTRACED, waitpid reports just an exit or a death by signal, so the second case has
    // a valid signal number: SIGKILL gives 137.
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

bool run_in_child_netns(std::chrono::milliseconds limit) {
    if (in_child_netns()) {
        // A child stopped at the limit is killed: what it printed so far must already be
        // in the pipe to be shown.
        std::fflush(stdout);
        // Into a pipe, stdout would otherwise be held back in large blocks.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) {
        ADD_FAILURE() << "run_in_child_netns() is for use inside a test body";
        return false;
    }
    // The full name, such as ChildNetns.TestBodyRunsOnlyInTheChild, serves as a filter for this
    // one test.
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const auto child = run_command_in_child_netns({self_exe(), "--gtest_filter=" + name}, limit);
    // The time limit is looked at first, because a killed child also has a nonzero exit code and
    // would be reported as an ordinary failure.
    if (child.timed_out) {
        ADD_FAILURE() << name << " did not end within " << limit.count() << " ms in its namespace:\n" << child.output;
    } else if (child.exit_code != 0) {
        ADD_FAILURE() << name << " failed in its namespace (exit " << child.exit_code << "):\n" << child.output;
    } else if (child.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        // GTEST_SKIP returns from the enclosing function without a value, which a bool function
        // does not allow; the lambda takes that return. A skipped test exits 0, so it is
        // recognised by its output.
        [&] { GTEST_SKIP() << name << " was skipped in its namespace:\n" << child.output; }();
    } else if (child.output.find("[  PASSED  ] 1 test.") == std::string::npos) {
        // A filter that matched nothing also exits 0.
        ADD_FAILURE() << name << " did not run in its namespace:\n" << child.output;
    }
    return false;
}

int run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    // An interrupted wait is repeated, so a signal to the test process does not leave the child
    // unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// The namespace of `pid`, or with -1 the calling thread's: a thread that has joined a peer
// namespace (VethPeer::on_peer) lives in another namespace than the process's first thread.
std::string netns_link(pid_t pid) {
    // The link text names the namespace by its inode, as in net:[4026531840], so equal texts mean
    // the same namespace. An empty result means the link could not be read, as when the process is
    // gone.
    char buf[128] = {};
    const std::string path = pid < 0 ? "/proc/thread-self/ns/net" : "/proc/" + std::to_string(pid) + "/ns/net";
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

VethPeer::VethPeer(std::string local, std::string peer) {
    if (!in_child_netns()) throw std::runtime_error("VethPeer outside a child namespace");
    const std::vector<std::string> holder = {"unshare", "--net", "--", "sleep", "600"};
    std::vector<char*> args;
    for (const auto& a : holder) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&holder_, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start the peer namespace");
    // unshare execs sleep in the same process once the namespace is its own. The holder
    // starts in this thread's namespace, which is what it must leave before the peer end
    // goes there.
    const std::string here = netns_link(-1);
    // At most 500 rounds of 10 ms, about 5 s, for the holder to leave this namespace.
    for (int i = 0; i < 500; ++i) {
        const std::string there = netns_link(holder_);
        if (!there.empty() && there != here) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string pid = std::to_string(holder_);
    // A holder still in this namespace means the wait ran out. Otherwise the peer end is created
    // directly in the holder's namespace, which must happen before run() can bring it up. A
    // throwing constructor gets no destructor call, so the holder is killed and reaped here.
    if (netns_link(holder_) == here ||
        run_command({"ip", "link", "add", local, "type", "veth", "peer", "name", peer, "netns", pid}) != 0 ||
        run_command({"ip", "link", "set", local, "up"}) != 0 || run({"ip", "link", "set", "lo", "up"}) != 0 ||
        run({"ip", "link", "set", peer, "up"}) != 0) {
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, nullptr, 0);
        throw std::runtime_error("cannot make the veth pair " + local + "/" + peer);
    }
}

VethPeer::~VethPeer() {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
}

int VethPeer::run(const std::vector<std::string>& argv) const {
    // Just the network namespace is entered; files and processes stay those of the caller.
    std::vector<std::string> full = {"nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full);
}

void VethPeer::on_peer(const std::function<void()>& fn) const {
    std::exception_ptr failed;
    // setns moves the calling thread alone, so a fresh thread leaves the caller where it was. An
    // exception leaving that thread would end the process; it is stored and rethrown after the
    // join instead.
    std::thread t([&] {
        try {
            const int fd = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot join the peer namespace");
            ::close(fd);
            fn();
        } catch (...) {
            failed = std::current_exception();
        }
    });
    t.join();
    if (failed) std::rethrow_exception(failed);
}

namespace {
void must(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error(what + " failed");
}
}  // namespace

TunBesideGateway::TunBesideGateway(const std::vector<std::string>& peer_addrs) : phys_("tavo-phy0", "tavo-gw0") {
    must(run_command({"ip", "addr", "add", "192.0.2.2/24", "dev", "tavo-phy0"}), "client address");
    must(phys_.run({"ip", "addr", "add", "192.0.2.1/24", "dev", "tavo-gw0"}), "gateway address");
    // Addresses on the far loopback make that namespace answer as hosts beyond the gateway.
    for (const auto& a : peer_addrs) must(phys_.run({"ip", "addr", "add", a + "/32", "dev", "lo"}), "peer address " + a);
    // The gateway is reachable through the /24 assigned above; without that address the kernel
    // would refuse this route.
    must(run_command({"ip", "route", "add", "default", "via", "192.0.2.1"}), "default route");

    // Non-blocking, so captured() can stop when the queue is empty.
    tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so each read starts at the IP header, as
    // captured() expects.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tavo-tun0", IFNAMSIZ - 1);
    if (tun_fd_ < 0 || ::ioctl(tun_fd_, TUNSETIFF, &ifr) != 0) {
        if (tun_fd_ >= 0) ::close(tun_fd_);
        throw std::runtime_error("TUN device failed");
    }
    must(run_command({"ip", "addr", "add", "10.7.0.2/24", "dev", "tavo-tun0"}), "adapter address");
    must(run_command({"ip", "link", "set", "tavo-tun0", "up"}), "adapter up");
    must(run_command({"ip", "route", "add", "0.0.0.0/1", "dev", "tavo-tun0"}), "half-default route");
    must(run_command({"ip", "route", "add", "128.0.0.0/1", "dev", "tavo-tun0"}), "half-default route");
}

TunBesideGateway::~TunBesideGateway() {
    // The device was not made persistent, so closing its descriptor removes it together with its
    // routes.
    if (tun_fd_ >= 0) ::close(tun_fd_);
}

int TunBesideGateway::captured() {
    int n = 0;
    std::uint8_t buf[2048];
    for (;;) {
        const ssize_t r = ::read(tun_fd_, buf, sizeof buf);
        if (r <= 0) return n;
        // The high four bits of the first byte are the IP version: 0x45 gives 4 and is counted,
        // while an IPv6 packet starting with 0x60 gives 6 and is read but not counted.
        if ((buf[0] >> 4) == 4) ++n;
    }
}

}  // namespace tavo_test
