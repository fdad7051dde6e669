#pragma once
// Child network namespaces for tests that add devices or routes.
//
// The suite runs in a namespace with only loopback up, and its test binaries refuse to
// start anywhere else. A test that needs a TUN device, an address or a route must not
// make it there (other tests would see it) and must never switch namespaces itself (the
// threads it already started, a runtime's or the blocking pool's, would stay behind). It
// starts a child process instead, under `unshare --net` (with `--map-root-user` when not
// root) and with loopback up, which begins with a namespace as bare as the suite's and
// so passes the loopback guard; the child then adds what it needs, and all of it goes
// away with the child.
//
// Usage in a test body (the child is this same test binary, run for this one test):
//
//   TEST(TunDevice, ReceivesWhatASocketSends) {
//       if (!tavo_test::run_in_child_netns()) return;  // the suite's side ends here
//       ... this part runs in the child's own namespace ...
//   }
//
// Or a helper program: run_command_in_child_netns({"/path/to/helper", "arg"}).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavo_test {

struct ChildOutcome {
    // The exit status, or 128 + the signal number for a child killed by a signal (also
    // when killed for running past its time limit, with timed_out set).
    int exit_code = -1;
    bool timed_out = false;
    std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] a path, or a name looked up on PATH) in a fresh child network
// namespace with only loopback up, and waits for it, at most `limit`. The environment is
// passed on with TAVO_CHILD_NETNS=1 added.
ChildOutcome run_command_in_child_netns(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// True inside a child started by this helper.
bool in_child_netns();

// For use at the top of a test body. In the suite's process: runs this test binary for
// the current test only in a child namespace, reports the child's failures (with its
// output) as this test's, and returns false. In the child: returns true, and the test
// body goes on there.
bool run_in_child_netns(std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `argv` (argv[0] looked up on PATH) and waits for it; its exit status, or -1 when
// it could not start or ended by a signal. For commands such as `ip` inside a child.
int run_command(const std::vector<std::string>& argv);

// A second namespace beside a child's, joined to it by a veth pair: a "remote" network
// for tests that must see which interface packets take. Only inside a child namespace
// (in_child_netns()); the namespace is held by a sleeping process of its own and goes
// away with it when the object is destroyed.
class VethPeer {
public:
    // Makes the namespace with lo up and the pair `local` (here) / `peer` (there), both
    // up and without addresses. Throws std::runtime_error when a step fails.
    VethPeer(std::string local, std::string peer);
    ~VethPeer();
    VethPeer(const VethPeer&) = delete;
    VethPeer& operator=(const VethPeer&) = delete;

    // Runs `argv` inside the peer namespace; its exit status as run_command gives it.
    int run(const std::vector<std::string>& argv) const;
    // Runs `fn` on a thread that joined the peer namespace, and waits for it: sockets it
    // opens live there, and may then be used from any thread.
    void on_peer(const std::function<void()>& fn) const;

private:
    pid_t holder_ = -1;
};

// TUN mode's surroundings in a test's child namespace: a "physical" namespace joined by a
// veth pair (here 192.0.2.2/24 on "tavo-phy0", the gateway 192.0.2.1 on "tavo-gw0"), the
// given /32 addresses on its loopback (hosts off the veth subnet), the default route through
// the gateway, and a TUN device "tavo-tun0" holding 10.7.0.2/24 and the half-default
// routes, read by nobody but captured(). Throws std::runtime_error when a step fails.
class TunBesideGateway {
public:
    explicit TunBesideGateway(const std::vector<std::string>& peer_addrs);
    ~TunBesideGateway();
    TunBesideGateway(const TunBesideGateway&) = delete;
    TunBesideGateway& operator=(const TunBesideGateway&) = delete;

    const VethPeer& phys() const { return phys_; }
    // IPv4 packets that reached the adapter since the last call.
    int captured();

private:
    VethPeer phys_;
    int tun_fd_ = -1;
};

}  // namespace tavo_test
