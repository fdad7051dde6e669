#include "sorvel/client/tun/lru_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace client::tun {
namespace {

template <class M>
std::vector<int> keys_of(const M& m) {
    std::vector<int> keys;
    m.for_each([&](int k, const auto&) { keys.push_back(k); });
    return keys;
}

// Both index kinds must evict the same entries.
template <class M>
class LruMapTest : public ::testing::Test {};
using Maps = ::testing::Types<LruMap<int, std::string>, LruMap<int, std::string, std::hash<int>>>;
TYPED_TEST_SUITE(LruMapTest, Maps);

TYPED_TEST(LruMapTest, EvictsTheLeastRecentlyUsedAsGetAndPutTouchThem) {
    TypeParam m(3);
    m.put(1, "a");
    m.put(2, "b");
    m.put(3, "c");
    ASSERT_NE(m.get(1), nullptr);  // 2 is now the oldest
    EXPECT_TRUE(m.contains(2));    // looking without get() does not touch it
    m.put(3, "c2");                // replacing touches, and evicts nothing
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(keys_of(m), (std::vector<int>{3, 1, 2}));
    m.put(4, "d");
    EXPECT_FALSE(m.contains(2));
    EXPECT_EQ(keys_of(m), (std::vector<int>{4, 3, 1}));
    EXPECT_EQ(*m.get(3), "c2");
    m.erase(3);
    m.erase(99);
    EXPECT_EQ(keys_of(m), (std::vector<int>{4, 1}));
    m.put(5, "e");  // room again after the erase: nothing goes
    EXPECT_EQ(keys_of(m), (std::vector<int>{5, 4, 1}));
    EXPECT_EQ(m.get(2), nullptr);
}

TYPED_TEST(LruMapTest, ZeroCapacityStillKeepsTheEntryJustSet) {
    TypeParam m(0);
    EXPECT_EQ(m.put(1, "a"), "a");
    m.put(2, "b");
    EXPECT_EQ(keys_of(m), (std::vector<int>{2}));
}

// Values that own something (a socket, a task, a route lease) give it up when evicted or
// erased, not when the map goes.
TEST(LruMapOwnership, EvictedAndErasedValuesAreDestroyedAtOnce) {
    auto held = std::make_shared<int>(0);
    LruMap<int, std::shared_ptr<int>> m(1);
    m.put(1, held);
    EXPECT_EQ(held.use_count(), 2);
    m.put(2, std::make_shared<int>(1));
    EXPECT_EQ(held.use_count(), 1);
    m.put(3, held);
    m.erase(3);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace client::tun
