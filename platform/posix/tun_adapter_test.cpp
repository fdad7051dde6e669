// The TUN device name rule: what TUNSETIFF would misread or cut is refused before the
// kernel sees it.

#include "platform/tun_adapter.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TunDeviceName, RefusesWhatTheKernelWouldMisreadOrCut) {
    const struct {
        std::string name;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"Korvane", ""},
        {"tavo-0_x.y", ""},
        {"abcdefghijklmno", ""},  // 15 bytes, the most that fits
        {"", "interface name is empty"},
        {"abcdefghijklmnop", "interface name \"abcdefghijklmnop\" is longer than 15 bytes"},
        {"x%d", "interface name \"x%d\" may not hold '%', '/', ':' or white space"},
        {"a/b", "interface name \"a/b\" may not hold '%', '/', ':' or white space"},
        {"a:b", "interface name \"a:b\" may not hold '%', '/', ':' or white space"},
        {"a b", "interface name \"a b\" may not hold '%', '/', ':' or white space"},
        {"a\tb", "interface name \"a\\tb\" may not hold '%', '/', ':' or white space"},
        {std::string("a\0b", 3), "interface name \"a\\0b\" may not hold '%', '/', ':' or white space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tun_device_name_problem(c.name), c.problem);
    }
}

}  // namespace
}  // namespace platform
