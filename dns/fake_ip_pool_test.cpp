#include "dns/fake_ip_pool.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dns {
namespace {

base::Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {{a, b, c, d}};
}

std::string nth(std::size_t i) { return "n" + std::to_string(i) + ".test"; }

// The tables are exact inverses: every address that maps to a name is the address that
// name gets, and the pool holds exactly that many entries. Walks the whole range.
void expect_consistent(FakeIpPool& pool) {
    std::size_t held = 0;
    for (std::uint32_t a = FakeIpPool::kFirstAddr; a <= FakeIpPool::kLastAddr; ++a) {
        const auto addr = base::Ipv4Addr::from_u32(a);
        if (auto name = pool.reverse_lookup(addr)) {
            ++held;
            // The name is held, so this hands nothing out.
            ASSERT_EQ(pool.allocate(*name), addr) << *name;
        }
    }
    EXPECT_EQ(held, pool.size());
}

TEST(FakeIpPool, FakeRangeIsTheWhole15) {
    // The edges of 198.18.0.0/15, handed out or not, and their neighbours.
    for (const auto& a : {ip(198, 18, 0, 0), ip(198, 18, 0, 2), ip(198, 19, 255, 255)}) {
        EXPECT_TRUE(FakeIpPool::in_fake_range(a)) << a.to_string();
    }
    for (const auto& a : {ip(198, 17, 255, 255), ip(198, 20, 0, 0), ip(199, 18, 0, 1), ip(18, 198, 0, 1)}) {
        EXPECT_FALSE(FakeIpPool::in_fake_range(a)) << a.to_string();
    }
    static_assert(FakeIpPool::in_fake_range(base::Ipv4Addr::from_u32(FakeIpPool::kFirstAddr)));
    static_assert(FakeIpPool::in_fake_range(base::Ipv4Addr::from_u32(FakeIpPool::kLastAddr)));
}

TEST(FakeIpPool, HandsOutConsecutiveAddressesAndMapsThemBack) {
    FakeIpPool pool(16, 30);
    EXPECT_EQ(pool.allocate("first.test"), ip(198, 18, 0, 2));
    EXPECT_EQ(pool.allocate("second.test"), ip(198, 18, 0, 3));
    // Same name in another letter case: same address, no new entry.
    EXPECT_EQ(pool.allocate("FIRST.Test"), ip(198, 18, 0, 2));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.reverse_lookup(ip(198, 18, 0, 2)), "first.test");
    EXPECT_EQ(pool.reverse_lookup(ip(198, 18, 0, 3)), "second.test");
    // Only ASCII letters are folded.
    EXPECT_EQ(pool.allocate("\xC3\x89.test"), ip(198, 18, 0, 4));
    EXPECT_EQ(pool.reverse_lookup(ip(198, 18, 0, 4)), "\xC3\x89.test");

    for (auto a : {ip(198, 18, 0, 0), ip(198, 18, 0, 1), ip(198, 18, 0, 5), ip(198, 19, 255, 255),
                   ip(10, 0, 0, 1)}) {
        EXPECT_EQ(pool.reverse_lookup(a), std::nullopt) << a.to_string();
    }
    EXPECT_EQ(pool.ttl_secs(), 30u);
}

TEST(FakeIpPool, EvictsTheOldestAtCapacity) {
    FakeIpPool pool(2, 30);
    const auto p = pool.allocate("p");
    const auto q = pool.allocate("q");
    // Asking for P again does not make it younger.
    EXPECT_EQ(pool.allocate("p"), p);
    const auto r = pool.allocate("r");
    EXPECT_EQ(r, ip(198, 18, 0, 4));
    EXPECT_EQ(pool.reverse_lookup(p), std::nullopt);
    EXPECT_EQ(pool.reverse_lookup(q), "q");
    EXPECT_EQ(pool.reverse_lookup(r), "r");
    EXPECT_EQ(pool.size(), 2u);

    // An evicted name gets the next address, not its old one, and evicts Q in turn.
    EXPECT_EQ(pool.allocate("p"), ip(198, 18, 0, 5));
    EXPECT_EQ(pool.reverse_lookup(q), std::nullopt);
    EXPECT_EQ(pool.allocate("r"), r);
    EXPECT_EQ(pool.size(), 2u);
}

TEST(FakeIpPool, CapacityZeroKeepsOnlyTheLastName) {
    FakeIpPool pool(0, 30);
    const auto a = pool.allocate("a");
    EXPECT_EQ(pool.allocate("a"), a);
    const auto b = pool.allocate("b");
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
    EXPECT_EQ(pool.reverse_lookup(b), "b");
    EXPECT_EQ(pool.size(), 1u);
}

TEST(FakeIpPool, DefaultPoolIsEmpty) {
    FakeIpPool pool;
    EXPECT_EQ(pool.capacity(), 65536u);
    EXPECT_EQ(pool.ttl_secs(), 30u);
    for (auto a : {ip(198, 18, 0, 2), ip(198, 18, 0, 3), ip(198, 19, 255, 254)}) {
        EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
    }
}

TEST(FakeIpPool, CounterWrapsToTheStartOfTheRange) {
    FakeIpPool pool(4, 30);
    for (std::size_t i = 0; i < FakeIpPool::kRangeSize - 1; ++i) pool.allocate(std::to_string(i));
    EXPECT_EQ(pool.allocate("last"), ip(198, 19, 255, 254));
    EXPECT_EQ(pool.allocate("wrapped"), ip(198, 18, 0, 2));
    EXPECT_EQ(pool.reverse_lookup(ip(198, 18, 0, 2)), "wrapped");
    EXPECT_EQ(pool.reverse_lookup(ip(198, 19, 255, 254)), "last");
    EXPECT_EQ(pool.size(), 4u);
}

// A capacity larger than the range would hand out an address that still stands for a live
// name; it is clamped, so the full range cycles cleanly.
TEST(FakeIpPool, CapacityAboveTheRangeIsClamped) {
    for (std::size_t asked : {FakeIpPool::kRangeSize + 1, std::size_t{1} << 20, SIZE_MAX}) {
        EXPECT_EQ(FakeIpPool(asked, 30).capacity(), FakeIpPool::kRangeSize) << asked;
    }
    EXPECT_EQ(FakeIpPool(FakeIpPool::kRangeSize, 30).capacity(), FakeIpPool::kRangeSize);

    FakeIpPool pool(200000, 30);
    for (std::size_t i = 0; i < FakeIpPool::kRangeSize; ++i) pool.allocate(nth(i));
    ASSERT_EQ(pool.size(), FakeIpPool::kRangeSize);
    // The range is full: the next name reuses 198.18.0.2 and the name that held it is gone.
    EXPECT_EQ(pool.allocate("newcomer"), ip(198, 18, 0, 2));
    EXPECT_EQ(pool.reverse_lookup(ip(198, 18, 0, 2)), "newcomer");
    EXPECT_EQ(pool.size(), FakeIpPool::kRangeSize);
    // The evicted first name gets a fresh address (evicting the second), not a stale one
    // that now stands for "newcomer".
    EXPECT_EQ(pool.allocate(nth(0)), ip(198, 18, 0, 3));
    EXPECT_EQ(pool.reverse_lookup(ip(198, 18, 0, 3)), nth(0));
    // A name still live keeps its address.
    EXPECT_EQ(pool.allocate(nth(2)), ip(198, 18, 0, 4));
    EXPECT_EQ(pool.size(), FakeIpPool::kRangeSize);
    expect_consistent(pool);
}

TEST(FakeIpPool, ConcurrentCallersGetOneAddressPerName) {
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kNames = 500;
    FakeIpPool pool(kNames, 30);
    std::vector<std::vector<base::Ipv4Addr>> seen(kThreads, std::vector<base::Ipv4Addr>(kNames));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread walks the names from another starting point, so most names are
            // new to several callers at the same moment.
            for (std::size_t i = 0; i < kNames; ++i) {
                const std::size_t n = (i + t * 61) % kNames;
                seen[t][n] = pool.allocate(nth(n));
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<base::Ipv4Addr> distinct;
    for (std::size_t n = 0; n < kNames; ++n) {
        for (std::size_t t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << nth(n);
        distinct.insert(seen[0][n]);
        EXPECT_EQ(pool.reverse_lookup(seen[0][n]), nth(n));
    }
    EXPECT_EQ(distinct.size(), kNames);
    EXPECT_EQ(pool.size(), kNames);
}

TEST(FakeIpPool, StaysConsistentUnderConcurrentEviction) {
    FakeIpPool pool(32, 30);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 3000; ++i) {
                const auto a = pool.allocate(nth((i * 7 + t) % 100));
                (void)pool.reverse_lookup(a);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(pool.size(), 32u);
    expect_consistent(pool);
}

}  // namespace
}  // namespace dns
