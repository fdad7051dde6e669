/*
 * Checks the masking of addresses and the longest-prefix table built on it. Addresses are written
 * as text and converted to bytes, so IPv4 and IPv6 cases go through the same code. Masking has its
 * own test because the table uses it both to check new networks and to form each lookup key.
 */
#include "routing/prefix_table.hpp"

#include <gtest/gtest.h>

#include "base/net.hpp"
#include "routing/cidr.hpp"

namespace routing {
namespace {

// The parse result is dereferenced unchecked, so callers must pass a valid address.
AddrBytes bytes_of(std::string_view ip) { return addr_bytes(*base::parse_ip(ip)); }

TEST(MaskAddr, ClearsBitsBeyondThePrefix) {
    EXPECT_EQ(mask_addr(bytes_of("10.1.2.3"), 8), bytes_of("10.0.0.0"));
    // A /12 keeps one full byte and four bits of the next: 255 & 0xF0 = 240.
    EXPECT_EQ(mask_addr(bytes_of("10.255.2.3"), 12), bytes_of("10.240.0.0"));
    EXPECT_EQ(mask_addr(bytes_of("255.255.255.255"), 0), bytes_of("0.0.0.0"));
    EXPECT_EQ(mask_addr(bytes_of("10.1.2.3"), 32), bytes_of("10.1.2.3"));
    // A /33 keeps four full bytes and one bit: 0xff & 0x80 = 0x80, hence 8000.
    EXPECT_EQ(mask_addr(bytes_of("2001:db8:ffff::1"), 33), bytes_of("2001:db8:8000::"));
    EXPECT_EQ(mask_addr(bytes_of("2001:db8::1"), 128), bytes_of("2001:db8::1"));
}

TEST(PrefixTable, LongestStoredNetworkWins) {
    PrefixTable<std::string> v4(32);
    // Networks go in shortest first, so the expected hits depend on entry() re-sorting the
    // lengths; otherwise /0 would be tried first and win every time.
    v4.entry(bytes_of("0.0.0.0"), 0) = "any";
    v4.entry(bytes_of("10.0.0.0"), 8) = "/8";
    v4.entry(bytes_of("10.1.0.0"), 16) = "/16";
    v4.entry(bytes_of("10.1.2.3"), 32) = "host";
    struct Case {
        const char* addr;
        const char* network;
        unsigned prefix;
        const char* value;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", 32, "host"},
        {"10.1.2.4", "10.1.0.0", 16, "/16"},
        {"10.2.0.1", "10.0.0.0", 8, "/8"},
        {"11.0.0.1", "0.0.0.0", 0, "any"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        const auto hit = v4.longest_match(bytes_of(c.addr));
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(hit->network, bytes_of(c.network));
        EXPECT_EQ(hit->prefix, c.prefix);
        EXPECT_EQ(*hit->value, c.value);
    }
}

TEST(PrefixTable, MissesAndExactLookups) {
    PrefixTable<int> v6(128);
    EXPECT_FALSE(v6.longest_match(bytes_of("2001:db8::1")).has_value());
    v6.entry(bytes_of("2001:db8::"), 32) = 1;
    v6.entry(bytes_of("2001:db8:1::"), 48) = 2;
    EXPECT_FALSE(v6.longest_match(bytes_of("2001:db9::1")).has_value());
    EXPECT_EQ(*v6.longest_match(bytes_of("2001:db8:1:2::1"))->value, 2);
    // Masked to /48 this is 2001:db8:2::, which is not stored, so the lookup falls back to the
    // /32.
    EXPECT_EQ(*v6.longest_match(bytes_of("2001:db8:2::1"))->value, 1);

    // Exact lookups see the network and length only, never a containing network.
    ASSERT_NE(v6.find_exact(bytes_of("2001:db8::"), 32), nullptr);
    EXPECT_EQ(v6.find_exact(bytes_of("2001:db8::"), 33), nullptr);
    EXPECT_EQ(v6.find_exact(bytes_of("2001:db8:1::"), 64), nullptr);
    // A length beyond the table's 0 to 128 gives null here, whereas entry() checks against it.
    EXPECT_EQ(v6.find_exact(bytes_of("2001:db8::"), 200), nullptr);

    // entry() hands back the stored value for a network that is already there.
    v6.entry(bytes_of("2001:db8::"), 32) += 10;
    EXPECT_EQ(*v6.find_exact(bytes_of("2001:db8::"), 32), 11);
    // Still two networks: the second entry() call for the /32 added none.
    EXPECT_EQ(v6.size(), 2u);
}

}  // namespace
}  // namespace routing
