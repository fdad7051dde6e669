// Raising the descriptor limit, each case in a child process of its own so that the
// test's own limit stays as it is.

#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Runs `body` in a forked child; its exit status is the test's verdict (0: passed).
int in_child(int (*body)(rlim_t, rlim_t), rlim_t soft, rlim_t hard) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(body(soft, hard));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Starts with `soft`/`hard`, raises, and checks the soft limit now equals the hard one
// and is what both calls report.
int raise_reaches_hard(rlim_t soft, rlim_t hard) {
    const rlimit start{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return 10;
    const std::uint64_t raised = raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur != hard || now.rlim_max != hard) return 11;
    if (raised != hard || descriptor_limit() != hard) return 12;
    return 0;
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = own.rlim_max == RLIM_INFINITY ? 4096 : own.rlim_max;
    ASSERT_GE(hard, 64u);
    struct Case {
        const char* name;
        rlim_t soft, hard;
    };
    const Case cases[] = {
        {"soft far below hard", 64, hard},
        {"a desktop session's soft limit", std::min<rlim_t>(1024, hard), hard},
        {"soft already at hard", 64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_child(raise_reaches_hard, c.soft, c.hard), 0);
    }
}

}  // namespace
}  // namespace platform
