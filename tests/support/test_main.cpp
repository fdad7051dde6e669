// Entry point of every test binary: refuses to run outside a loopback-only network
// namespace, so nothing a test starts can reach a real network.

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/netns_guard.hpp"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    if (!listing) {
        const std::string problem = tavo_test::loopback_only_problem();
        if (!problem.empty()) {
            std::fprintf(stderr,
                         "refusing to run tests: %s.\n"
                         "Run them through scripts/test.sh or scripts/in-netns.sh, which give them a "
                         "network namespace with only loopback up.\n",
                         problem.c_str());
            return 2;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
