/*
 * Table-driven tests of the address parsers and of the texts they print back. Each accepted input
 * is paired with its one canonical output, so a row checks parsing and printing together. Refused
 * inputs must also give the error text of the parser that was called. The remaining tests cover
 * the IPv4-only accessor, the debug forms, mapped-address detection and the 32-bit conversions.
 */
#include "base/net.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(V4Of, GivesTheIpv4AddressAndRefusesAnyOther) {
    EXPECT_EQ(v4_of(SocketAddr{Ipv4Addr{{10, 7, 0, 2}}, 53}), (Ipv4Addr{{10, 7, 0, 2}}));
    // The second argument is matched against what the dying child process writes to stderr, so
    // rewording the abort message breaks this test. The cast only discards the result.
    EXPECT_DEATH((void)v4_of(SocketAddr{*parse_ip("::1"), 53}), "captured traffic is IPv4");
}

// Row shared by the IP and the socket address tables; the IP table holds accepted inputs only.
struct IpCase {
    const char* input;
    const char* printed;  // nullptr: must be refused
};

// Hex and dotted spellings of one address must print alike: c000:0201 is the bytes 192, 0, 2, 1,
// so both mapped rows give ::ffff:192.0.2.1. In 1:2:3:4:5:6:7:: the :: stands for a single zero
// group, which prints as 0 because one group is not compressed.
TEST(IpParse, AcceptsAndPrintsCanonicalForms) {
    const IpCase cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},       // first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},    // a single zero group stays
        {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},            // IPv4-mapped keeps dotted form
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::c000:201"},                       // compatible form is not special
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"fe80::1:2", "fe80::1:2"},
    };
    for (const auto& c : cases) {
        auto r = parse_ip(c.input);
        // The assertion ends the test here, since the next line dereferences the result.
        ASSERT_TRUE(r.has_value()) << c.input;
        EXPECT_EQ(r->to_string(), c.printed) << c.input;
    }
}

TEST(IpParse, RefusesMalformedAddresses) {
    const char* bad[] = {
        "",           "1.2.3",       "1.2.3.4.5",     "256.1.1.1",    "01.2.3.4",   "1.2.3.04",
        "1.2.3.4 ",   " 1.2.3.4",    "1..2.3",        "0x1.2.3.4",    "1.2.3.-4",   "1234.1.1.1",
        ":::",        "1:2:3:4:5:6:7:8:9", "12345::",  "1::2::3",      "fe80::1%eth0", "fe80::1%2",
        "::ffff:1.2.3.256", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:7::8", "[::1]", "g::1",
        "::1.2.3.4:5",
    };
    for (const char* s : bad) {
        auto r = parse_ip(s);
        EXPECT_FALSE(r.has_value()) << s;
        // EXPECT_FALSE lets the loop go on after a failure, and error() may not be called on a
        // result that holds a value.
        if (!r) {
            EXPECT_EQ(r.error().display(), "invalid IP address syntax");
        }
    }
}

// Ports run up to 65535, and 65536 is the first refused. An IPv6 address needs its brackets, as
// ::1:53 is itself a complete address, while brackets round an IPv4 address are refused.
TEST(SocketAddrParse, TableOfForms) {
    const IpCase cases[] = {
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"127.0.0.1:0080", "127.0.0.1:80"},  // leading zeros are allowed in ports
        {"[::1]:53", "[::1]:53"},
        {"[::ffff:10.0.0.1]:443", "[::ffff:10.0.0.1]:443"},
        {"[2001:DB8::1]:8443", "[2001:db8::1]:8443"},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"::1:53", nullptr},
        {"[::1]", nullptr},
        {"[::1]:", nullptr},
        {"[fe80::1%2]:53", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {"localhost:80", nullptr},
        {"1.2.3.4:+80", nullptr},
        {"1.2.3.4:80 ", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_socket_addr(c.input);
        if (c.printed) {
            ASSERT_TRUE(r.has_value()) << c.input;
            EXPECT_EQ(r->to_string(), c.printed);
            EXPECT_EQ(r->debug(), c.printed);
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().display(), "invalid socket address syntax");
            EXPECT_EQ(r.error().debug(), "AddrParseError(Socket)");
        }
    }
}

TEST(IpAddrForms, DebugFormsAndMappedDetection) {
    EXPECT_EQ(IpAddr(*parse_ipv4("10.1.2.3")).debug(), "V4(10.1.2.3)");
    EXPECT_EQ(IpAddr(*parse_ipv6("::1")).debug(), "V6(::1)");
    // Only the ffff group before the last 32 bits makes an address mapped; the next line has the
    // same low bytes without it and must give nothing.
    EXPECT_EQ(parse_ipv6("::ffff:1.2.3.4")->to_ipv4_mapped(), *parse_ipv4("1.2.3.4"));
    EXPECT_FALSE(parse_ipv6("::1.2.3.4")->to_ipv4_mapped().has_value());
    // The first octet is the highest byte: c6, 12, 00, 02 are 198, 18, 0, 2.
    EXPECT_EQ(Ipv4Addr::from_u32(0xc6120002).to_string(), "198.18.0.2");
    EXPECT_EQ(parse_ipv4("198.18.0.2")->to_u32(), 0xc6120002u);
}

}  // namespace
}  // namespace base
