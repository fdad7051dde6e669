/*
 * Checks the per-/24 backoff: which addresses get a key, when the threshold engages, when the
 * refusal ends and when a window restarts. The fixture drives an InboundBackoff from a fake clock
 * that the tests advance by hand, so the limits are hit exactly and without sleeping. Most cases
 * feed errors by key through count(); one goes through the ClientBackoff interface by address, as
 * the listener does.
 */
#include "sorvel/client/inbound/backoff.hpp"

#include <gtest/gtest.h>


namespace client::inbound {
namespace {

using namespace std::chrono_literals;

base::IpAddr ip(std::string_view s) { return base::parse_ip(s).value(); }

TEST(BackoffKey, OnlyNonLoopbackIpv4ClientsHaveOne) {
    EXPECT_EQ(InboundBackoff::key_for(ip("192.168.1.7")), (BackoffKey{192, 168, 1}));
    EXPECT_EQ(InboundBackoff::key_for(ip("203.0.113.250")), (BackoffKey{203, 0, 113}));
    EXPECT_EQ(InboundBackoff::key_for(ip("127.0.0.1")), std::nullopt);
    EXPECT_EQ(InboundBackoff::key_for(ip("127.200.3.4")), std::nullopt);
    EXPECT_EQ(InboundBackoff::key_for(ip("::1")), std::nullopt);
    // The mapped form stays IPv6 here, so it gets no key although the embedded address would have
    // one.
    EXPECT_EQ(InboundBackoff::key_for(ip("::ffff:192.168.1.7")), std::nullopt);
    EXPECT_EQ(InboundBackoff::key_for(ip("2001:db8::7")), std::nullopt);
}

class BackoffTest : public ::testing::Test {
protected:
    // Counts n errors; returns the warning lines they produced.
    std::vector<std::string> count(const BackoffKey& key, int n) {
        std::vector<std::string> lines;
        for (int i = 0; i < n; ++i) {
            if (auto l = backoff_.record_classifying_error(key)) lines.push_back(*l);
        }
        return lines;
    }

    // Declared before backoff_, which keeps a pointer to it: the clock is built first and
    // destroyed last.
    base::FakeClock clock_;
    InboundBackoff backoff_{clock_};
    const BackoffKey net_{192, 168, 1};
    const BackoffKey other_{192, 168, 2};
};

TEST_F(BackoffTest, TheTwentyFirstErrorOfAWindowEngagesOneMinuteOfBackoffWithOneLine) {
    // Exactly at the threshold: the count must exceed 20, so there is no line and no refusal yet.
    EXPECT_TRUE(count(net_, 20).empty());
    EXPECT_FALSE(backoff_.in_backoff(net_));
    EXPECT_EQ(count(net_, 1), std::vector<std::string>{
                                  "warn: per-/24 mixed-inbound backoff engaged for 192.168.1.0/24 "
                                  "(20 classifying errors in 60 s window)"});
    EXPECT_TRUE(backoff_.in_backoff(net_));
    EXPECT_FALSE(backoff_.in_backoff(other_));
    EXPECT_TRUE(count(net_, 5).empty());  // once per engaged backoff
    // 20 + 1 + 5: errors recorded during a backoff still raise the count.
    EXPECT_EQ(backoff_.entry(net_)->classifying_errors, 26u);

    clock_.advance(59s);
    EXPECT_TRUE(backoff_.in_backoff(net_));
    clock_.advance(1s);
    EXPECT_FALSE(backoff_.in_backoff(net_));
    // The expired backoff stays until the next error restarts the window.
    EXPECT_TRUE(backoff_.entry(net_)->backoff_until.has_value());
    // Now 61 s after the window's start. At 60 s the backoff was over but the window was not, so
    // the next error would have raised the count to 27 instead of starting again at 1.
    clock_.advance(1s);
    EXPECT_TRUE(count(net_, 1).empty());
    EXPECT_FALSE(backoff_.entry(net_)->backoff_until.has_value());
    EXPECT_EQ(backoff_.entry(net_)->classifying_errors, 1u);
}

// The listener asks by address: a client without a key is never counted nor refused, and
// an engaged backoff refuses every client of its /24.
TEST_F(BackoffTest, ByAddressTheNetworkIsRefusedAndKeylessClientsNeverAre) {
    relay::ClientBackoff& asked = backoff_;
    for (const char* keyless : {"127.0.0.1", "::ffff:192.168.1.7", "2001:db8::7"}) {
        SCOPED_TRACE(keyless);
        // 30 errors would be well past the threshold if these addresses were counted.
        for (int i = 0; i < 30; ++i) EXPECT_EQ(asked.count_classifying_error(ip(keyless)), std::nullopt);
        EXPECT_FALSE(asked.refuses(ip(keyless)));
    }
    // Twenty errors from .7 and one from .8 add up in the same entry, and .99, which made none, is
    // refused with them.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(asked.count_classifying_error(ip("192.168.1.7")), std::nullopt);
    EXPECT_FALSE(asked.refuses(ip("192.168.1.99")));
    EXPECT_TRUE(asked.count_classifying_error(ip("192.168.1.8")).has_value());
    EXPECT_TRUE(asked.refuses(ip("192.168.1.99")));
    EXPECT_FALSE(asked.refuses(ip("192.168.2.7")));
}

TEST_F(BackoffTest, AWindowRestartsOnlyAfterMoreThanSixtySeconds) {
    EXPECT_TRUE(count(net_, 20).empty());
    clock_.advance(60s);  // exactly 60 s: the same window
    // The count goes from 20 to 21 in the old window, so this single error engages the backoff.
    EXPECT_EQ(count(net_, 1).size(), 1u);

    // The window of other_ opens here, at its own first error, whatever the clock already shows
    // for net_.
    EXPECT_TRUE(count(other_, 20).empty());
    clock_.advance(60s + 1ms);
    // The first of these errors finds the window 60.001 s old and resets the count, so the last
    // one brings it to 20, not 40.
    EXPECT_TRUE(count(other_, 20).empty());  // 20 + 20 across two windows
    EXPECT_FALSE(backoff_.in_backoff(other_));
}

}  // namespace
}  // namespace client::inbound
