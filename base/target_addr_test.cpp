/*
 * Checks the debug text of each kind of target and the conversion from a plain IP address.
 */
#include "base/target_addr.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

const TargetAddr kV4 = TargetAddr::ipv4(Ipv4Addr{{192, 0, 2, 1}});
const TargetAddr kV6 = TargetAddr::ipv6(*parse_ipv6("2001:db8::1"));
// Mixed case and the trailing dot show that the name is kept unchanged.
const TargetAddr kName = TargetAddr::domain("Example.COM.");

TEST(TargetAddr, DebugForms) {
    EXPECT_EQ(kV4.debug(), "Ipv4(192.0.2.1)");
    EXPECT_EQ(kV6.debug(), "Ipv6(2001:db8::1)");
    EXPECT_EQ(kName.debug(), "Domain(\"Example.COM.\")");
    // A quote inside the name must come out escaped.
    EXPECT_EQ(TargetAddr::domain("a\"b").debug(), "Domain(\"a\\\"b\")");
    EXPECT_EQ(TargetAddr::from_ip(IpAddr(Ipv4Addr{{10, 0, 0, 1}})), TargetAddr::ipv4({{10, 0, 0, 1}}));
}

}  // namespace
}  // namespace base
