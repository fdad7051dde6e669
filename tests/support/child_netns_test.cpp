// The child-namespace helper: the child starts in a namespace of its own with only
// loopback up, its status and output come back, and a child past its time is killed.

#include "tests/support/child_netns.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tavo_test {
namespace {

using namespace std::chrono_literals;

TEST(ChildNetns, ChildGetsAFreshNamespaceWithLoopbackUp) {
    // A device made in one child is gone for the next: each has its own namespace.
    const auto first = run_command_in_child_netns(
        {"sh", "-c", "ip tuntap add tavo-t0 mode tun && ip -o link show | cut -d: -f2 | tr -d ' \\n'; "
                     "echo; ip -o link show lo | grep -c 'state UNKNOWN\\|UP'; echo $TAVO_CHILD_NETNS; exit 3"});
    EXPECT_EQ(first.exit_code, 3) << first.output;
    EXPECT_FALSE(first.timed_out);
    EXPECT_EQ(first.output, "lotavo-t0\n1\n1\n");
    const auto second = run_command_in_child_netns({"sh", "-c", "ip -o link show | cut -d: -f2 | tr -d ' \\n'"});
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_EQ(second.output, "lo");
}

TEST(ChildNetns, ChildPastItsTimeIsKilled) {
    const auto start = std::chrono::steady_clock::now();
    const auto child = run_command_in_child_netns({"sleep", "30"}, 300ms);
    EXPECT_TRUE(child.timed_out);
    EXPECT_EQ(child.exit_code, 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ChildNetns, TestBodyRunsOnlyInTheChild) {
    if (!run_in_child_netns()) {
        EXPECT_FALSE(in_child_netns());
        return;
    }
    EXPECT_TRUE(in_child_netns());
}

}  // namespace
}  // namespace tavo_test
