// The program as scripts and end-to-end tests start it: one command line, the address on
// standard output, the frame log in a file, a clean end on SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/ref_upstream/test_client.hpp"
#include "tests/support/ref_upstream/wire.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so the child inherits
// the test's environment.
extern char** environ;

namespace {

using ref_upstream_test::Bytes;
using ref_upstream_test::TestClient;
using namespace std::chrono_literals;

TEST(RefUpstreamProgram, ServesFromOneCommandLineAndLogsFrames) {
    char log_template[] = "/tmp/ref-upstream-log-XXXXXX";
    // Only a unique, existing path is wanted, so the descriptor is closed again and the child gets
    // the name.
    const int log_fd = mkstemp(log_template);
    ASSERT_GE(log_fd, 0);
    close(log_fd);
    const std::string log_path = log_template;

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the read end is closed in the
    // child.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string bin = TAVO_REF_UPSTREAM_BIN;
    std::vector<std::string> args{bin, "--uuid", "00112233-4455-6677-8899-aabbccddeeff",
                                  "--frame-log", log_path};
    std::vector<char*> argv;
    // The pointers refer to the strings inside `args`, which must stay unchanged until the spawn;
    // argv has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a child that exits before printing gives
    // fgets end of file instead of an endless wait.
    close(out[1]);

    FILE* child_out = fdopen(out[0], "r");
    char line[256] = {};
    // Blocks until the address line arrives, which also keeps the test from connecting before the
    // program has announced its port.
    ASSERT_NE(fgets(line, sizeof line, child_out), nullptr);
    const std::string first = line;
    const std::string prefix = "tavo-ref-upstream listening on 127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    // stoi stops at the newline that fgets leaves after the digits.
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(prefix.size())));

    auto client = TestClient::connect(base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, port});
    ASSERT_TRUE(client) << client.error();
    // The same 16 bytes as the --uuid argument above.
    const std::array<std::uint8_t, 16> uuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    (*client)->send_auth(uuid, static_cast<std::uint64_t>(time(nullptr)));
    auto caps = (*client)->read_frame();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->payload.at(0), ref_upstream::kOpCaps);
    (*client)->send_frame(0, ref_upstream::kFlagData, Bytes{0x10, 0, 0, 0, 3});
    auto pong = (*client)->read_frame();
    ASSERT_TRUE(pong);
    // The reply has 0x11 where the request had 0x10 and repeats the other four bytes.
    EXPECT_EQ(pong->payload, (Bytes{0x11, 0, 0, 0, 3}));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is false for a process killed by the signal, so SIGTERM has to be handled and end
    // in exit code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fclose(child_out);

    // Read only after waitpid, when the program can write no more to the log.
    std::ifstream f(log_path);
    std::stringstream all;
    all << f.rdbuf();
    const std::string log = all.str();
    EXPECT_NE(log.find("conn=1 out stream=0 flags=0x01 len=16 "), std::string::npos) << log;
    // This is the five-byte request sent above: directions are logged from the program's side. The
    // space after the length keeps len=5 from matching len=50.
    EXPECT_NE(log.find("conn=1 in stream=0 flags=0x01 len=5 "), std::string::npos) << log;
    unlink(log_path.c_str());
}

}  // namespace
