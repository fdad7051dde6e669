/*
 * Checks the oversized-payload verdict and its line, the exact bytes of the ICMP message, the
 * clamping of its MTU and lengths, and the rate limit around injection. The first three are plain
 * function calls driven by tables or a fixed byte string. The injection tests run the coroutine to
 * its end on a local runtime with a fake clock, then look at the channel, the counter and the
 * captured lines, so no real time passes and no adapter is needed.
 */
#include "sorvel/client/tun/pmtu_signal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "rt/channel.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;

// In the expected bytes below these appear as cb007107 and 0a070002, and the ports as 0c02 and
// c350.
const Ipv4Addr kDst{{203, 0, 113, 7}};
const Ipv4Addr kApp{{10, 7, 0, 2}};
constexpr std::uint16_t kDstPort = 3074;
constexpr std::uint16_t kAppPort = 50000;

Bytes from_hex(std::string_view hex) {
    Bytes out;
    // Takes two digits at a time; an odd digit at the end would be left out without an error.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    // Reads in network byte order, the high byte first, as the message stores its fields.
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

TEST(CheckNativeOversizedPayload, DropsOnlyAboveTheLimitUnderPolicyDrop) {
    using config::NativeUdpOversizedPolicy;
    const auto ip = base::TargetAddr::ipv4(kDst);
    // An empty line means that nothing may be written. The pair at 1201 bytes differs only in
    // policy: both write the line, but only drop returns true.
    const struct {
        const char* name;
        std::uint64_t max;
        NativeUdpOversizedPolicy policy;
        base::TargetAddr target;
        std::size_t len;
        bool drop;
        std::string line;
    } cases[] = {
        {"one byte over, drop", 1200, NativeUdpOversizedPolicy::Drop, ip, 1201, true,
         "tun-udp: native UDP oversized payload for 203.0.113.7:3074: payload=1201 bytes, max=1200, policy=drop\n"},
        {"exactly the limit", 1200, NativeUdpOversizedPolicy::Drop, ip, 1200, false, ""},
        {"one byte over, log", 1200, NativeUdpOversizedPolicy::Log, ip, 1201, false,
         "tun-udp: native UDP oversized payload for 203.0.113.7:3074: payload=1201 bytes, max=1200, policy=log\n"},
        {"no limit", 0, NativeUdpOversizedPolicy::Drop, ip, 65507, false, ""},
        {"domain target", 100, NativeUdpOversizedPolicy::Drop, base::TargetAddr::domain("Game.Example"), 65507, true,
         "tun-udp: native UDP oversized payload for Game.Example:3074: payload=65507 bytes, max=100, policy=drop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::ResolvedClientConfig cfg;
        cfg.native_udp_max_payload = c.max;
        cfg.native_udp_oversized_policy = c.policy;
        std::string written;
        // The sink appends, so a line written twice or in pieces with extra text would also fail
        // the comparison.
        const bool drop = check_native_oversized_payload(cfg, c.target, kDstPort, c.len,
                                                         [&](std::string_view line) { written += line; });
        EXPECT_EQ(drop, c.drop);
        EXPECT_EQ(written, c.line);
    }
}

TEST(PmtuSignal, ByteForByte) {
    // Worked out by another tool, checksums included.
    const auto got = build_pmtu_signal(kDst, kDstPort, kApp, kAppPort, pmtu_next_hop_mtu(1200), 1201);
    // Fixed bytes catch a mistake that the field checks would share with the builder. Here 0038 is
    // the total of 56, 04cc the MTU 1228, 04cd the quoted total 1201 + 28 = 1229, and 04b9 the
    // quoted UDP length 1201 + 8 = 1209.
    EXPECT_EQ(Bytes(got.begin(), got.end()),
              from_hex("4500003800000000400134b5cb0071070a07000203042424000004cc450004cd000040004011f00f0a070002cb00"
                       "7107c3500c0204b90000"));
}

TEST(PmtuSignal, MtuClampsAndQuotedLengthsSaturate) {
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    // The rows sit on both sides of each bound. A limit of 548 is the first to reach 576 by
    // itself, and 1472 the first to reach 1500. A payload of 65507 fills the quoted total exactly,
    // while the UDP length, with only 8 added, gets to 65535 at 65527.
    const struct {
        std::uint64_t max_payload;
        std::size_t payload_len;
        std::uint16_t mtu;
        std::uint16_t quoted_total;
        std::uint16_t quoted_udp;
    } cases[] = {
        {1200, 1201, 1228, 1229, 1209},
        {100, 101, 576, 129, 109},
        {548, 549, 576, 577, 557},
        {549, 550, 577, 578, 558},
        {1471, 1472, 1499, 1500, 1480},
        {1472, 1473, 1500, 1501, 1481},
        {9000, 9001, 1500, 9029, 9009},
        // Limits whose sum with 28 wraps a 16-, 32- or 64-bit value still give 1500.
        {65508, 65509, 1500, 65535, 65517},
        {0xFFFFFFFF, 1, 1500, 29, 9},
        {kMax64 - 27, 1, 1500, 29, 9},
        {kMax64, 1, 1500, 29, 9},
        {1200, 65507, 1228, 65535, 65515},
        {1200, 65508, 1228, 65535, 65516},
        {1200, 65527, 1228, 65535, 65535},
        {1200, 65536, 1228, 65535, 65535},
        {1200, std::numeric_limits<std::size_t>::max(), 1228, 65535, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max_payload << ", payload " << c.payload_len);
        const std::uint16_t mtu = pmtu_next_hop_mtu(c.max_payload);
        EXPECT_EQ(mtu, c.mtu);
        const auto msg = build_pmtu_signal(kDst, kDstPort, kApp, kAppPort, mtu, c.payload_len);
        const std::span<const std::uint8_t> b(msg);
        // Offsets count from the outer header: 2 is its total length, 26 the next-hop MTU (20 +
        // 6), 30 the quoted total length (28 + 2) and 52 the quoted UDP length (48 + 4).
        EXPECT_EQ(u16_at(b, 2), 56);
        EXPECT_EQ(u16_at(b, 26), c.mtu);
        EXPECT_EQ(u16_at(b, 30), c.quoted_total);
        EXPECT_EQ(u16_at(b, 52), c.quoted_udp);
        // A checksum over its own region, field included, verifies as zero.
        EXPECT_EQ(tun_win::internet_checksum(b.first(20)), 0);
        // This region contains the quoted header, so it verifies only if that header's checksum
        // was in place before the ICMP one was computed.
        EXPECT_EQ(tun_win::internet_checksum(b.subspan(20)), 0);
        EXPECT_EQ(tun_win::internet_checksum(b.subspan(28, 20)), 0);
    }
}

// inject_pmtu_signal over a channel standing for the adapter's writer, with its own
// clock, counters and line writer.
class InjectPmtuSignal : public ::testing::Test {
protected:
    // Injects at the current fake time; true when a message went to the channel.
    bool inject(std::size_t payload_len = 1201) {
        // block_on returns once the task is done, so a message that was sent is already in the
        // channel and try_recv need not wait; an empty channel means the signal was suppressed.
        runtime_.block_on(inject_pmtu_signal(tx_, last_signal_, 1200, payload_len, kDst, kDstPort, kApp, kAppPort,
                                             PmtuSignalEnv{clock_, counters_, diag_}));
        auto got = rx_.try_recv();
        if (got) packets_.emplace_back(got->bytes().begin(), got->bytes().end());
        return got.has_value();
    }

    rt::LocalRuntime runtime_;
    base::FakeClock clock_;
    base::FakeEnv env_;
    diag::TransportCounters counters_;
    std::vector<std::string> lines_;
    // Holds references to the members above and writes into lines_, so it has to be declared after
    // them: members are built in declaration order.
    diag::Diag diag_{env_, clock_, [this](std::string_view line) { lines_.emplace_back(line); }};
    std::pair<tun_win::PacketSender, rt::Receiver<tun_win::TunPacket>> channel_ =
        rt::Channel<tun_win::TunPacket>::bounded(8);
    // Names for the two ends stored in channel_, which must therefore come first.
    tun_win::PacketSender& tx_ = channel_.first;
    rt::Receiver<tun_win::TunPacket>& rx_ = channel_.second;
    std::optional<base::MonoTime> last_signal_;
    std::vector<Bytes> packets_;
};

TEST_F(InjectPmtuSignal, OnePerHalfSecondPerFlow) {
    const base::MonoTime start = clock_.now();
    EXPECT_TRUE(inject());
    EXPECT_EQ(last_signal_, start);
    // The calls fall at 0, 200, 499, 500 and 600 ms. Only those at 0 and 500 signal: the interval
    // is measured from the last signal sent, and exactly 500 ms is enough.
    clock_.advance(200ms);
    EXPECT_FALSE(inject());
    EXPECT_EQ(last_signal_, start) << "a suppressed signal leaves the last one's time";
    clock_.advance(299ms);
    EXPECT_FALSE(inject());
    clock_.advance(1ms);  // 500 ms after the first
    EXPECT_TRUE(inject());
    clock_.advance(100ms);  // 600 ms after the first, 100 ms after the second
    EXPECT_FALSE(inject());
    EXPECT_EQ(counters_.pmtu_blackholes_detected.load(), 2u);

    // Another flow (another last-signal time) signals at once.
    std::optional<base::MonoTime> other_flow;
    runtime_.block_on(inject_pmtu_signal(tx_, other_flow, 1200, 1300, kDst, 4000, kApp, 50001,
                                         PmtuSignalEnv{clock_, counters_, diag_}));
    // Taken from the channel directly, not through inject(), so this message is not added to
    // packets_, which holds two at the end although three were sent.
    EXPECT_TRUE(rx_.try_recv());
    EXPECT_EQ(counters_.pmtu_blackholes_detected.load(), 3u);

    // The line is throttled by its key on top: one per 10 s, whatever the flow.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "tun-udp: native UDP payload 1201B exceeds relay max 1200B; injected ICMP frag-needed (next_hop_mtu=1228) "
              "to 10.7.0.2:50000 so the app shrinks instead of black-holing\n");
    ASSERT_EQ(packets_.size(), 2u);
    const auto want = build_pmtu_signal(kDst, kDstPort, kApp, kAppPort, 1228, 1201);
    EXPECT_EQ(packets_[0], Bytes(want.begin(), want.end()));
}

TEST_F(InjectPmtuSignal, SignalTimeAheadOfTheClockCountsAsRecent) {
    // The difference is then minus one second, which is below 500 ms, so the call is suppressed
    // and the later time stays as it was.
    last_signal_ = clock_.now() + 1s;
    EXPECT_FALSE(inject());
    EXPECT_EQ(last_signal_, clock_.now() + 1s);
    EXPECT_EQ(counters_.pmtu_blackholes_detected.load(), 0u);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(InjectPmtuSignal, ClosedWriterIsIgnored) {
    { auto gone = std::move(rx_); }
    // Called directly because inject() would go on to read from rx_, which has been moved from and
    // its channel end destroyed.
    runtime_.block_on(inject_pmtu_signal(tx_, last_signal_, 1200, 1201, kDst, kDstPort, kApp, kAppPort,
                                         PmtuSignalEnv{clock_, counters_, diag_}));
    // Time and count are both set before the send is tried, so a closed channel changes neither.
    EXPECT_TRUE(last_signal_);
    EXPECT_EQ(counters_.pmtu_blackholes_detected.load(), 1u);
}

}  // namespace
}  // namespace client::tun
