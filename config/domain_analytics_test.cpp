/*
 * Checks the mapping from text to flag with a table, then the read-once rule with a fake
 * environment changed between calls, first on one thread and then with eight threads asking
 * together.
 */
#include "config/domain_analytics.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(DomainAnalytics, ValueTable) {
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = {
        {std::nullopt, false},
        {"", true},
        {"0", false},
        {"false", false},
        {"FALSE", false},
        {"False", false},
        {"off", false},
        {"OFF", false},
        {"Off", false},
        {"00", true},
        {"false ", true},
        {" off", true},
        {"no", true},
        {"disabled", true},
        {"1", true},
        {"true", true},
        {"\xff", false},          // not UTF-8
        {"of\xC3", false},        // cut-off sequence
        {"\xEF\xBF\xBD", true},  // a real U+FFFD is valid text
    };
    for (const auto& c : cases) {
        // The trace needs a plain string, so the unset case gets a label that sets it apart from
        // the empty value.
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(domain_analytics_value(c.value), c.on);
    }
}

TEST(DomainAnalytics, ReadOnceAndKept) {
    base::FakeEnv env;
    DomainAnalyticsFlag flag(env);
    env.set(std::string(kDomainAnalyticsVar), "");
    EXPECT_TRUE(flag.enabled());
    env.set(std::string(kDomainAnalyticsVar), "off");
    EXPECT_TRUE(flag.enabled());
    env.unset(std::string(kDomainAnalyticsVar));
    EXPECT_TRUE(flag.enabled());

    // The stored answer is just as fixed when it is off: a variable set after the first call
    // changes nothing.
    base::FakeEnv unset_env;
    DomainAnalyticsFlag off(unset_env);
    EXPECT_FALSE(off.enabled());
    unset_env.set(std::string(kDomainAnalyticsVar), "1");
    EXPECT_FALSE(off.enabled());
}

// Threads asking at the same moment all see the one computed value.
TEST(DomainAnalytics, ConcurrentFirstQueries) {
    base::FakeEnv env;
    env.set(std::string(kDomainAnalyticsVar), "yes");
    DomainAnalyticsFlag flag(env);
    std::atomic<int> on{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (flag.enabled()) on.fetch_add(1);
        });
    // Some threads may not have asked yet, so the one read may find "yes" or "0". Either is
    // accepted.
    env.set(std::string(kDomainAnalyticsVar), "0");
    for (auto& t : threads) t.join();
    const bool first = flag.enabled();
    // The count must be 8 or 0; anything between would mean that threads saw different values.
    EXPECT_EQ(on.load(), first ? 8 : 0);
}

}  // namespace
}  // namespace config
