/*
 * Checks how captured UDP datagrams are filtered, tracked per flow and handed on, and how reply
 * chunks travel back as packets. Most tests call the ingress step on the test's own thread with a
 * fake clock and in-memory channels, then read the counters, the flow table, the written lines and
 * both channel ends. Reply tasks run on a real runtime, so their effects are awaited with a time
 * limit, while what the ingress step itself does is checked right after the call. Two tests run
 * the reply task alone, and the last one drives the whole pump from separate threads through a
 * flood of new flows.
 */
#include "tun-win/udp_ingress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rt/testing/helpers.hpp"
#include "tun-win/packet_pump.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const base::Ipv4Addr kApp{{10, 7, 0, 2}};
// Lies in a range reserved for documentation, so it is neither loopback, multicast nor broadcast,
// and a datagram to it is judged by its ports and lengths alone.
const base::Ipv4Addr kPublic{{203, 0, 113, 9}};
// The dispatcher's queue as TUN start-up makes it.
constexpr std::size_t kUdpIngressCapacityForTests = 2048;

// A UDP header with `udp_len` in its length field, followed by payload bytes 0, 1, 2, ...
// up to `total` bytes in all.
Bytes udp_datagram(std::uint16_t src_port, std::uint16_t dst_port, std::uint16_t udp_len, std::size_t total) {
    // The length field and the real size are set apart from each other so that a test can make
    // them disagree.
    Bytes out;
    base::ByteWriter w(out);
    w.u16be(src_port);
    w.u16be(dst_port);
    w.u16be(udp_len);
    w.u16be(0);
    for (std::size_t i = kUdpHeaderLen; i < total; ++i) out.push_back(static_cast<std::uint8_t>(i - kUdpHeaderLen));
    // Matters only when `total` is below the header length: with 7 the loop above adds nothing and
    // the eight header bytes written are cut to seven.
    out.resize(total);
    return out;
}

// The same pattern `udp_datagram` puts behind its header, so `counting(12)` is the payload
// expected from a datagram whose length field says 20. Values wrap after 255.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// One pump's worth of UDP state: the flow table, the outbound channel the reply tasks
// write into, the dispatcher's ingress channel, and the counters and lines seen.
struct Ingress {
    // The ingress capacity decides when a hand-off fails, because nothing takes from `in_rx` until
    // the test does. One thread makes the reply tasks share it with whatever else runs on the
    // runtime.
    explicit Ingress(std::size_t ingress_capacity = 8, std::size_t threads = 2) : rt(threads) {
        auto [otx, orx] = rt::Channel<TunPacket>::bounded(64);
        out_tx = std::move(otx);
        out_rx = std::move(orx);
        auto [itx, irx] = rt::Channel<TunUdpDatagram>::bounded(ingress_capacity);
        in_tx = std::move(itx);
        in_rx = std::move(irx);
    }

    void feed(base::Ipv4Addr src, base::Ipv4Addr dst, const Bytes& ip_payload) {
        dispatch_udp_ingress(src, dst, ip_payload, flows, out_tx, in_tx, env);
    }

    // Member order matters. `env` is initialised from the runtime, clock and counters, so they
    // stand before it. Destruction runs backwards, so `flows` ends its reply tasks while the
    // runtime that would run them still exists.
    rt::Runtime rt;
    base::FakeClock clock;
    diag::TransportCounters counters;
    std::vector<std::string> lines;
    // Keeps references to `clock` and `counters` and a pointer to this object, so an Ingress must
    // stay where it was made; tests hand it on by reference.
    UdpIngressEnv env{rt.executor(), clock, counters, [this](std::string_view l) { lines.emplace_back(l); }};
    UdpFlowTable flows;
    PacketSender out_tx;
    rt::Receiver<TunPacket> out_rx;
    UdpIngressSender in_tx;
    rt::Receiver<TunUdpDatagram> in_rx;
};

// Folds two failures into an empty result: no packet within 10 s, and a closed channel. A reply
// that never comes therefore fails a test and does not hang it.
rt::Task<std::optional<TunPacket>> next_packet(rt::Receiver<TunPacket>& rx) {
    auto got = co_await rt::with_deadline(rx.recv(), rt::deadline_after(10s));
    co_return got ? *got : std::nullopt;
}

TEST(DispatchUdpIngress, FiltersAndHandsOnByTable) {
    enum class Want { Ignored, Dropped, HandedOn };
    struct Case {
        const char* what;
        base::Ipv4Addr dst;
        std::uint16_t src_port;
        std::uint16_t dst_port;
        std::uint16_t udp_len;
        std::size_t ip_payload_len;
        Want want;
        std::size_t payload_len;  // when handed on
    };
    // Ignored and Dropped both make no flow and hand nothing on; they differ in the counter, which
    // only Dropped raises. The payload length follows the UDP length field less the 8 header
    // bytes: a field of 20 in a 30-byte IP payload gives 12, and the ten bytes behind it are left
    // out. The row with source port 5353 shows that a local-discovery port counts as such only as
    // the destination.
    const Case cases[] = {
        {"loopback", {{127, 0, 0, 1}}, 40000, 53, 20, 20, Want::Ignored, 0},
        {"loopback anywhere in 127/8", {{127, 1, 2, 3}}, 40000, 53, 20, 20, Want::Ignored, 0},
        {"shorter than a header", kPublic, 40000, 53, 8, 7, Want::Ignored, 0},
        {"length below the header", kPublic, 40000, 53, 7, 20, Want::Ignored, 0},
        {"length beyond the payload", kPublic, 40000, 53, 40, 30, Want::Ignored, 0},
        {"mDNS multicast", {{224, 0, 0, 251}}, 5353, 5353, 20, 20, Want::Dropped, 0},
        {"SSDP multicast", {{239, 255, 255, 250}}, 40000, 1900, 20, 20, Want::Dropped, 0},
        {"limited broadcast", {{255, 255, 255, 255}}, 68, 67, 20, 20, Want::Dropped, 0},
        {"adapter broadcast", {{10, 7, 0, 255}}, 40000, 9, 20, 20, Want::Dropped, 0},
        {"launcher beacon port", kPublic, 40000, 27036, 20, 20, Want::Dropped, 0},
        {"NetBIOS port", kPublic, 40000, 137, 20, 20, Want::Dropped, 0},
        {"mDNS source port to DNS", kPublic, 5353, 53, 20, 20, Want::HandedOn, 12},
        {"empty payload", kPublic, 40000, 443, 8, 8, Want::HandedOn, 0},
        {"bytes behind the length ignored", kPublic, 40000, 443, 20, 30, Want::HandedOn, 12},
        {"length equal to the payload", kPublic, 40000, 443, 30, 30, Want::HandedOn, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for every row, so the counter and table size can be compared with exact
        // values.
        Ingress in;
        in.feed(kApp, c.dst, udp_datagram(c.src_port, c.dst_port, c.udp_len, c.ip_payload_len));
        EXPECT_TRUE(in.lines.empty());
        EXPECT_EQ(in.counters.tun_udp_ingress_dropped.load(), c.want == Want::Dropped ? 1u : 0u);
        // A flow for a filtered datagram would show here, so this also pins that filtering comes
        // before the table is changed.
        EXPECT_EQ(in.flows.size(), c.want == Want::HandedOn ? 1u : 0u);
        auto got = in.in_rx.try_recv();
        ASSERT_EQ(got.has_value(), c.want == Want::HandedOn);
        if (!got) continue;
        EXPECT_EQ(got->payload, counting(c.payload_len));
        EXPECT_EQ(got->destination, (base::SocketAddr{c.dst, c.dst_port}));
        EXPECT_EQ(got->source, (base::SocketAddr{kApp, c.src_port}));
        // The key is written from the application's side: its address and port first, then the
        // destination's. `at` throws for a missing key.
        const auto& flow = in.flows.at(FlowKey{kApp, c.src_port, c.dst, c.dst_port});
        EXPECT_FALSE(flow.reply_task.started()) << "no reply yet";
    }
}

TEST(DispatchUdpIngress, AFailedHandOffCostsTheDatagramButKeepsTheFlow) {
    struct Case {
        const char* what;
        bool close_receiver;
        const char* line;
    };
    // Both lines open with the same words; the reason after the last colon is what tells a full
    // queue from a closed one.
    const Case cases[] = {
        {"full", false, "tun-udp: ingress queue full, datagram dropped: no available capacity\n"},
        {"closed", true, "tun-udp: ingress queue full, datagram dropped: channel closed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ingress in(1);
        if (c.close_receiver) {
            // With the receiver closed the queue stays empty, so what fails the hand-offs below is
            // the closing and not a lack of room.
            in.in_rx.close();
        } else {
            in.feed(kApp, kPublic, udp_datagram(40000, 443, 9, 9));  // fills the one slot
        }
        // One line per reason in 10 s, however many datagrams it costs; every one is counted.
        for (int i = 0; i < 50; ++i) in.feed(kApp, kPublic, udp_datagram(40001, 443, 10, 10));
        // All fifty hand-offs fail at the same fake time, so only the first may write.
        EXPECT_EQ(in.lines, (std::vector<std::string>{c.line}));
        in.clock.advance(9s);
        in.feed(kApp, kPublic, udp_datagram(40001, 443, 10, 10));
        // Nine seconds after the first line the reason is still held back. One more second makes
        // exactly ten, and the next failure writes again, so the window ends at 10 s and not after
        // it.
        EXPECT_EQ(in.lines.size(), 1u);
        in.clock.advance(1s);
        in.feed(kApp, kPublic, udp_datagram(40001, 443, 10, 10));
        EXPECT_EQ(in.lines, (std::vector<std::string>{c.line, c.line}));
        // Fifty in the loop plus one at 9 s and one at 10 s. The datagram that filled the slot was
        // handed on and is not counted.
        EXPECT_EQ(in.counters.tun_udp_ingress_dropped.load(), 52u);
        const auto it = in.flows.find(FlowKey{kApp, 40001, kPublic, 443});
        ASSERT_NE(it, in.flows.end()) << "the flow outlives the failed hand-off";
        EXPECT_FALSE(it->second.reply_task.started());
        // An open reply sender shows that the entry is still usable and was not just left in the
        // table.
        EXPECT_FALSE(it->second.reply.is_closed());
    }
}

// The clock stands still throughout, so a throttle shared by both reasons would swallow the second
// line. The first datagram still fills the only slot when the receiver closes, so the last
// hand-off must report the closed channel and not the full one.
TEST(DispatchUdpIngress, TheTwoHandOffFailuresAreThrottledApart) {
    Ingress in(1);
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 9, 9));
    in.feed(kApp, kPublic, udp_datagram(40001, 443, 9, 9));
    in.in_rx.close();
    in.feed(kApp, kPublic, udp_datagram(40002, 443, 9, 9));
    EXPECT_EQ(in.lines, (std::vector<std::string>{
                            "tun-udp: ingress queue full, datagram dropped: no available capacity\n",
                            "tun-udp: ingress queue full, datagram dropped: channel closed\n"}));
}

TEST(DispatchUdpIngress, AFullTableMakesTheNewFlowInPlaceOfTheLeastRecentlyActive) {
    Ingress in(16);
    // Has to come before the first datagram, since assigning a new table discards the flows of the
    // old one.
    in.flows = UdpFlowTable(3);
    // After this loop and the repeat below, the order from most to least recent is 40000, 40002,
    // 40001. The new flow on 40003 must therefore replace 40001, although 40000 was made first.
    for (std::uint16_t port : {40000, 40001, 40002}) {
        in.feed(kApp, kPublic, udp_datagram(port, 443, 8, 8));
        in.clock.advance(1s);
    }
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 8, 8));  // the oldest is active again
    std::vector<TunUdpDatagram> handed;
    while (auto d = in.in_rx.try_recv()) handed.push_back(std::move(*d));
    // Keeping the datagrams keeps their reply senders, which are checked further down. They sit in
    // the order fed: index 0 is port 40000, 1 is 40001, 2 is 40002, and 3 is 40000 again.
    ASSERT_EQ(handed.size(), 4u);

    in.feed(kApp, kPublic, udp_datagram(40003, 443, 8, 8));
    ASSERT_TRUE(in.in_rx.try_recv()) << "the new flow's datagram is handed on";
    EXPECT_EQ(in.flows.size(), 3u);
    EXPECT_EQ(in.flows.count(FlowKey{kApp, 40001, kPublic, 443}), 0u) << "the least recently active went";
    for (std::uint16_t port : {40000, 40002, 40003}) EXPECT_EQ(in.flows.count(FlowKey{kApp, port, kPublic, 443}), 1u);
    // Its reply task was aborted and let go of its reply channel.
    EXPECT_TRUE(in.rt.block_on(rt::testing::eventually([&] { return handed[1].reply.is_closed(); })));
    EXPECT_FALSE(handed[0].reply.is_closed());
    EXPECT_EQ(in.counters.tun_udp_ingress_dropped.load(), 0u) << "the table never costs a datagram";
}

// A flow per datagram, each to a new destination: the table stays at its bound, and so do
// the reply tasks (after the aborted ones have unwound); the hand-off lines stay few.
TEST(DispatchUdpIngress, AFloodOfNewFlowsStaysAtTheTableBound) {
    constexpr std::size_t kFlood = 100'000;
    constexpr std::size_t kBatch = 10'000;
    Ingress in(kUdpIngressCapacityForTests);
    // The count covers the whole process, so limits are taken relative to what was there before
    // this test.
    const std::size_t tasks_before = live_udp_reply_tasks();
    std::size_t fed = 0;
    while (fed < kFlood) {
        for (std::size_t i = 0; i < kBatch; ++i, ++fed) {
            const auto n = static_cast<std::uint32_t>(fed);
            const base::Ipv4Addr dst = base::Ipv4Addr::from_u32(0xCB007100u + (n >> 8));  // 203.0.113.0 onwards
            in.feed(kApp, dst, udp_datagram(static_cast<std::uint16_t>(20000 + (n & 0xFF)), 5000, 9, 9));
            // Checked after every datagram, because a table that overshoots and shrinks later
            // would pass a check made only at the end.
            ASSERT_LE(in.flows.size(), kMaxTunUdpFlows);
        }
        // The datagrams still queued for the dispatcher hold their flows' reply channels;
        // every other replaced flow's task ends.
        const std::size_t bound = tasks_before + kMaxTunUdpFlows + kUdpIngressCapacityForTests;
        // The allowance is 4096 table entries plus 2048 queued datagrams over the starting count.
        // No reply is sent here, and a task starts only with its flow's first reply, so the count
        // has plenty of room below it.
        EXPECT_TRUE(in.rt.block_on(rt::testing::eventually([&] { return live_udp_reply_tasks() <= bound; }, 30s)))
            << live_udp_reply_tasks() << " reply tasks after " << fed << " flows";
    }
    EXPECT_EQ(in.flows.size(), kMaxTunUdpFlows);
    // The fake clock is not advanced during the flood, so one throttle window covers all the
    // dropped datagrams.
    EXPECT_EQ(in.lines, (std::vector<std::string>{
                            "tun-udp: ingress queue full, datagram dropped: no available capacity\n"}));
    // The queue is not read during the flood: it takes the first 2048 datagrams, and the remaining
    // 97,952 are dropped and counted.
    EXPECT_EQ(in.counters.tun_udp_ingress_dropped.load(), kFlood - kUdpIngressCapacityForTests);
    // With the dispatcher's queue drained, only the table's own flows keep a task.
    while (in.in_rx.try_recv()) {
    }
    EXPECT_TRUE(in.rt.block_on(rt::testing::eventually(
        [&] { return live_udp_reply_tasks() <= tasks_before + kMaxTunUdpFlows; }, 30s)));
    // A new flow right after the flood is handed on.
    in.feed(kApp, kPublic, udp_datagram(45000, 443, 9, 9));
    // Succeeds only because the queue was drained above; the table was still full, so this flow
    // took an older one's place.
    EXPECT_TRUE(in.in_rx.try_recv());
    EXPECT_EQ(in.flows.count(FlowKey{kApp, 45000, kPublic, 443}), 1u);
}

// The UDP payload of a reply the pump sent back to the application, checked to come
// crossed over: from the public end's port 443 to the application's `app_port`.
Bytes crossed_reply_payload(const TunPacket& packet, std::uint16_t app_port) {
    // Reports a bad packet with ADD_FAILURE and an empty result, since the fatal ASSERT macros
    // work only in functions returning void. Of the UDP header only the two ports are checked; its
    // length and checksum are skipped.
    const auto ip = parse_ipv4_packet(packet.bytes());
    if (!ip) {
        ADD_FAILURE() << "the reply is no IPv4 packet";
        return {};
    }
    EXPECT_EQ(ip->source, kPublic);
    EXPECT_EQ(ip->destination, kApp);
    EXPECT_EQ(ip->protocol, kProtocolUdp);
    base::ByteReader r(ip->payload);
    EXPECT_EQ(r.u16be(), 443);
    EXPECT_EQ(r.u16be(), app_port);
    return Bytes(ip->payload.begin() + kUdpHeaderLen, ip->payload.end());
}

TEST(DispatchUdpIngress, RepliesLeaveCrossedOverAndAKnownFlowIsReused) {
    Ingress in;
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 12, 12));
    // Feeding does not move the fake clock, so this is also the time recorded for the first
    // datagram.
    const auto first_seen = in.clock.now();
    in.clock.advance(5s);
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 12, 12));
    ASSERT_EQ(in.flows.size(), 1u);
    const auto& flow = in.flows.begin()->second;
    EXPECT_EQ(flow.last_activity, first_seen + 5s);

    auto d1 = in.in_rx.try_recv();
    auto d2 = in.in_rx.try_recv();
    // Both datagrams belong to one flow, so their senders feed the same reply channel. That is why
    // the two chunks below must come out in the order sent, one packet per chunk.
    ASSERT_TRUE(d1 && d2);
    ASSERT_EQ(d1->reply.try_send(Bytes{1, 2, 3}), rt::SendResult::Ok);
    ASSERT_EQ(d2->reply.try_send(Bytes{4}), rt::SendResult::Ok);
    for (const Bytes& want : {Bytes{1, 2, 3}, Bytes{4}}) {
        auto packet = in.rt.block_on(next_packet(in.out_rx));
        ASSERT_TRUE(packet);
        EXPECT_EQ(crossed_reply_payload(*packet, 40000), want);
    }

    // The sweep's removal aborts the reply task, which lets go of the reply channel
    // although the dispatcher still holds senders.
    in.flows.clear();
    // The task was started by the replies above, and an abort takes effect on the runtime's
    // threads, so the closing has to be awaited.
    EXPECT_TRUE(in.rt.block_on(rt::testing::eventually([&] { return d1->reply.is_closed(); })));
}

TEST(DispatchUdpIngress, AFlowWhoseReplyTaskEndedIsMadeAnew) {
    Ingress in;
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 8, 8));
    auto datagram = in.in_rx.try_recv();
    ASSERT_TRUE(datagram);
    // With the pump's outbound channel gone, the first reply ends the reply task.
    in.out_rx.close();
    // Still Ok, because the reply channel itself is open; the task notices the closed outbound
    // channel only when it tries to write this chunk.
    ASSERT_EQ(datagram->reply.try_send(Bytes{1}), rt::SendResult::Ok);
    // A copy, because the next datagram replaces the table entry and with it the sender stored
    // there.
    const TunUdpReplySender old_reply = in.flows.begin()->second.reply;
    // The wait must come before the next feed: while the old task is still ending its channel
    // looks open, and the flow would be reused instead of made anew.
    ASSERT_TRUE(in.rt.block_on(rt::testing::eventually([&] { return old_reply.is_closed(); })));

    in.feed(kApp, kPublic, udp_datagram(40000, 443, 8, 8));
    // The dead flow was replaced under its key, not joined by a second entry.
    ASSERT_EQ(in.flows.size(), 1u);
    EXPECT_FALSE(in.flows.begin()->second.reply.is_closed()) << "a new reply channel";
    EXPECT_FALSE(in.flows.begin()->second.reply_task.started());
}

// Fixes the two ends of the flow and takes both channel halves by value, so they belong to this
// coroutine and not to the test.
rt::Task<void> run_reply_task(PacketSender out, rt::Receiver<Bytes> replies) {
    co_await udp_reply_task(std::move(out), std::move(replies), base::SocketAddr{kPublic, 53},
                            base::SocketAddr{kApp, 40000});
}

TEST(UdpReplyTask, DropsAnOverLongReplyAndEndsWhenItsSendersAreGone) {
    rt::Runtime rt(2);
    auto [out_tx, out_rx] = rt::Channel<TunPacket>::bounded(8);
    auto [reply_tx, reply_rx] = rt::Channel<Bytes>::unbounded();
    // Both chunks are queued before the task exists, which an unbounded channel allows. The
    // over-long one goes first, so the packet found later also proves that dropping a chunk does
    // not end the task.
    ASSERT_EQ(reply_tx.try_send(counting(kMaxUdpPayload + 1)), rt::SendResult::Ok);
    ASSERT_EQ(reply_tx.try_send(counting(kMaxUdpPayload)), rt::SendResult::Ok);
    { auto gone = std::move(reply_tx); }
    rt.block_on(run_reply_task(std::move(out_tx), std::move(reply_rx)));  // ends: every sender is gone

    auto packet = out_rx.try_recv();
    ASSERT_TRUE(packet) << "the largest reply that fits leaves whole";
    // The largest total an IPv4 length field can hold: 20 bytes of IP header, 8 of UDP header and
    // 65,507 of payload.
    EXPECT_EQ(packet->size(), 65535u);
    const auto ip = parse_ipv4_packet(packet->bytes());
    ASSERT_TRUE(ip);
    EXPECT_EQ(Bytes(ip->payload.begin() + kUdpHeaderLen, ip->payload.end()), counting(kMaxUdpPayload));
    EXPECT_FALSE(out_rx.try_recv()) << "the over-long reply was never cut into a packet";
}

TEST(UdpReplyTask, EndsWhenTheOutboundChannelCloses) {
    rt::Runtime rt(2);
    auto [out_tx, out_rx] = rt::Channel<TunPacket>::bounded(8);
    auto [reply_tx, reply_rx] = rt::Channel<Bytes>::unbounded();
    out_rx.close();
    ASSERT_EQ(reply_tx.try_send(Bytes{7}), rt::SendResult::Ok);
    // `reply_tx` is still alive here, so the reply channel cannot end the task; only the failed
    // write to the closed outbound channel can. Without that rule this call would not return.
    rt.block_on(run_reply_task(std::move(out_tx), std::move(reply_rx)));
    EXPECT_TRUE(reply_tx.is_closed()) << "the task let go of its reply channel";
}

// The process's resident memory in KiB, or 0 where /proc is missing.
// The pump runs the ingress step on its own thread and does not yield while packets keep
// coming, so whatever a new flow hands to that thread waits until the flood is over. A
// flood of new flows that get no reply must leave nothing per flow behind but the table;
// a flow's first reply after it still leaves as a packet.
TEST(DispatchUdpIngress, AFloodOnThePumpsOwnThreadLeavesNoTaskPerFlowBehind) {
    constexpr std::uint32_t kFlood = 100'000;
    Ingress in(kUdpIngressCapacityForTests, 1);  // one thread: the flood's and the tasks'
    const std::size_t tasks_before = live_udp_reply_tasks();
    // The loop contains no `co_await`, so the coroutine holds the only thread from the first
    // datagram to the count. Work that each new flow handed to this thread would pile up and show
    // in the returned number.
    const std::size_t tasks_after_flood = in.rt.block_on([](Ingress& flood) -> rt::Task<std::size_t> {
        for (std::uint32_t n = 0; n < kFlood; ++n) {
            const base::Ipv4Addr dst = base::Ipv4Addr::from_u32(0xCB007100u + (n >> 8));
            flood.feed(kApp, dst, udp_datagram(static_cast<std::uint16_t>(20000 + (n & 0xFF)), 5000, 9, 9));
        }
        co_return live_udp_reply_tasks();
    }(in));
    // Compared at once and without waiting, since tasks given time to unwind would hide the
    // pile-up this test looks for.
    EXPECT_LE(tasks_after_flood - tasks_before, kMaxTunUdpFlows)
        << "reply tasks made and not yet gone right after " << kFlood << " new flows";
    EXPECT_EQ(in.flows.size(), kMaxTunUdpFlows);

    while (in.in_rx.try_recv()) {
    }
    in.feed(kApp, kPublic, udp_datagram(45000, 443, 9, 9));
    auto datagram = in.in_rx.try_recv();
    ASSERT_TRUE(datagram);
    ASSERT_EQ(datagram->reply.try_send(Bytes{7, 7}), rt::SendResult::Ok);
    // True as soon as `try_send` returns: the send itself starts the task, before its packet is
    // awaited below.
    EXPECT_TRUE(in.flows.at(FlowKey{kApp, 45000, kPublic, 443}).reply_task.started());
    auto packet = in.rt.block_on(next_packet(in.out_rx));
    ASSERT_TRUE(packet);
    EXPECT_EQ(crossed_reply_payload(*packet, 45000), (Bytes{7, 7}));
}

// Walks the status text word by word until the label; the next word is the number. If the file
// cannot be opened the loop body does not run.
std::size_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

// The packet pump over in-memory channels with a dispatcher that takes every datagram at
// once: 100,000 new flows go through it while one older flow and TCP connections go on.
TEST(TunPumpUdpFlood, NewFlowsCostABoundedTableAndServiceGoesOn) {
    constexpr std::size_t kFlood = 100'000;
    // The two probe flows go here from ports 30000 and 30001. The flood uses source ports 20000 to
    // 21023, so the dispatcher can recognise the probes by source port alone.
    const base::Ipv4Addr kRemote{{198, 51, 100, 7}};
    const std::uint16_t kOldFlowPort = 30000;
    const std::uint16_t kNewFlowPort = 30001;
    rt::Runtime runtime{2};
    diag::TransportCounters counters;
    // The pump writes lines from another thread than the one that reads them at the end.
    std::mutex lines_mu;
    std::vector<std::string> lines;
    const std::size_t tasks_before = live_udp_reply_tasks();
    const std::size_t rss_before = rss_kib();

    auto [adapter_tx, adapter_rx] = rt::Channel<TunPacket>::bounded(kTunChannelCapacity);
    auto [captured_tx, captured_rx] = rt::Channel<TunPacket>::bounded(kTunChannelCapacity);
    auto [accept_tx, accept_rx] = rt::Channel<std::unique_ptr<TunTcpStream>>::bounded(kAcceptChannelCapacity);
    auto [udp_tx, udp_rx] = rt::Channel<TunUdpDatagram>::bounded(kUdpIngressCapacity);
    TunPumpInputs in;
    // The test keeps the opposite ends: what it sends into `captured_tx` is what the pump reads as
    // captured, and what the pump writes to the adapter arrives at `adapter_rx`.
    in.io = std::make_shared<TunIo>(std::move(adapter_tx), std::move(captured_rx));
    in.accept = std::move(accept_tx);
    in.udp_ingress = std::move(udp_tx);
    TunPumpEnv env{.executor = runtime.executor(),
                   .counters = counters,
                   .err = [&](std::string_view l) {
                       std::lock_guard lk(lines_mu);
                       lines.emplace_back(l);
                   }};
    // The async policy gives the pump a thread at once; a deferred call would first run at `wait`,
    // long after the test needs it.
    auto pump = std::async(std::launch::async, [&runtime, in = std::move(in), env = std::move(env)]() mutable {
        runtime.block_on(tun_packet_pump(std::move(in), std::move(env)));
    });

    // The dispatcher: takes everything, notes the two probe flows.
    std::atomic<std::size_t> handed{0};
    std::atomic<std::size_t> old_flow_seen{0};
    std::atomic<std::size_t> new_flow_seen{0};
    // The closure owns the receiver and stays alive while `block_on` runs, so the coroutine may
    // take it by reference. Its loop ends when the pump has released the last ingress sender.
    auto dispatcher = std::async(std::launch::async, [&, taken = std::move(udp_rx)]() mutable {
        runtime.block_on([](rt::Receiver<TunUdpDatagram>& rx, std::atomic<std::size_t>& all,
                            std::atomic<std::size_t>& old_seen, std::atomic<std::size_t>& new_seen,
                            std::uint16_t old_port, std::uint16_t new_port) -> rt::Task<void> {
            while (auto d = co_await rx.recv()) {
                if (d->source.port == old_port) old_seen.fetch_add(1);
                if (d->source.port == new_port) new_seen.fetch_add(1);
                // Raised last on purpose of the reader: once a datagram shows in this total, its
                // probe count above is already up to date.
                all.fetch_add(1);
            }
        }(taken, handed, old_flow_seen, new_flow_seen, kOldFlowPort, kNewFlowPort));
    });

    auto send = [&](TunPacket p) {
        // Waits for room in the captured channel, so the flood is slowed to the pump's pace and no
        // packet is lost before the pump has seen it.
        ASSERT_EQ(runtime.block_on(captured_tx.send(std::move(p))), rt::SendResult::Ok);
    };
    std::size_t udp_sent = 0;
    auto send_udp = [&](std::uint16_t sport, base::Ipv4Addr dst) {
        send(TunPacket(build_udp_packet(kApp, sport, dst, 5000, Bytes{1, 2, 3})));
        ++udp_sent;
    };
    // Every UDP packet sent so far has been taken by the pump: handed on or dropped.
    auto pump_caught_up = [&] {
        // A datagram counts once, either as handed on or as dropped, so the sum reaches `udp_sent`
        // when nothing is left in between.
        return runtime.block_on(rt::testing::eventually(
            [&] { return handed.load() + counters.tun_udp_ingress_dropped.load() >= udp_sent; }, 60s));
    };
    // A new TCP connection is answered and handed to the accept loop.
    std::uint16_t next_tcp_port = 50000;
    auto tcp_served = [&] {
        // A fresh port per call makes every call a new connection and lets its answer be told from
        // earlier ones.
        const std::uint16_t port = next_tcp_port++;
        send(TunPacket(build_tcp_segment(kApp, port, kRemote, 443, 1000, 0, kTcpSyn, 65535, {}, 1400, std::nullopt)));
        // The stream is expected here although the test sends only the SYN and does not complete
        // the handshake.
        auto accepted = runtime.block_on(accept_rx.recv_until(rt::deadline_after(30s)));
        if (!accepted) return false;
        // Skips whatever else the adapter channel holds, such as segments for an earlier
        // connection's port, until one for this port arrives. The 30 s limit applies to each
        // packet waited for, not to the whole loop.
        for (;;) {
            auto out = runtime.block_on(adapter_rx.recv_until(rt::deadline_after(30s)));
            if (!out) return false;
            const auto ip = parse_ipv4_packet(out->bytes());
            if (!ip || ip->protocol != kProtocolTcp) continue;
            const auto seg = parse_tcp_segment(ip->payload);
            // Both flags must be set; a reset or a bare ACK makes the check fail.
            if (seg && seg->dst_port == port) return (seg->flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck);
        }
    };

    send_udp(kOldFlowPort, kRemote);
    ASSERT_TRUE(pump_caught_up());
    std::size_t max_tasks = 0;
    for (std::size_t n = 0; n < kFlood; ++n) {
        const auto i = static_cast<std::uint32_t>(n);
        // Here the low 10 bits pick the port and the rest the address: 1025 gives port 20001 and
        // the second address, so every pass is a new 4-tuple.
        send_udp(static_cast<std::uint16_t>(20000 + (i & 0x3FF)), base::Ipv4Addr::from_u32(0xCB007100u + (i >> 10)));
        // Between two of these datagrams lie 5000 new flows, more than the 4096 the table keeps,
        // so the older flow's entry has been replaced by then. Its service must go on by making
        // the entry anew.
        if (n % 5000 == 0) send_udp(kOldFlowPort, kRemote);  // the older flow keeps talking
        if (n == kFlood / 2) {
            EXPECT_TRUE(tcp_served()) << "a new TCP connection during the flood";
            ASSERT_TRUE(pump_caught_up());
            EXPECT_TRUE(runtime.block_on(rt::testing::eventually(
                [&] { return live_udp_reply_tasks() <= tasks_before + kMaxTunUdpFlows + kUdpIngressCapacity; }, 30s)))
                << live_udp_reply_tasks() << " reply tasks halfway";
        }
        max_tasks = std::max(max_tasks, live_udp_reply_tasks());
    }
    ASSERT_TRUE(pump_caught_up());
    // Unlike the halfway check this allows nothing for queued datagrams, because by now the
    // dispatcher has taken them all.
    EXPECT_TRUE(runtime.block_on(
        rt::testing::eventually([&] { return live_udp_reply_tasks() <= tasks_before + kMaxTunUdpFlows; }, 30s)))
        << live_udp_reply_tasks() << " reply tasks after the flood";
    const std::size_t rss_after = rss_kib();

    // Read after the pump has caught up, so a later rise can come only from the datagram sent
    // next.
    const std::size_t old_before = old_flow_seen.load();
    send_udp(kOldFlowPort, kRemote);
    send_udp(kNewFlowPort, kRemote);
    EXPECT_TRUE(runtime.block_on(rt::testing::eventually(
        [&] { return old_flow_seen.load() > old_before && new_flow_seen.load() == 1; }, 30s)))
        << "the older flow and a new one are handed on after the flood";
    EXPECT_TRUE(tcp_served()) << "a new TCP connection after the flood";
    {
        std::lock_guard lk(lines_mu);
        EXPECT_LE(lines.size(), 2u) << "one throttled line per reason at most";
    }
    // Recorded and not asserted. The comparison keeps the unsigned difference from wrapping when
    // memory use has shrunk.
    RecordProperty("rss_growth_kib", std::to_string(rss_after > rss_before ? rss_after - rss_before : 0));
    RecordProperty("max_live_reply_tasks", std::to_string(max_tasks));

    // The order of shutdown matters: dropping the last captured sender ends the pump's input, the
    // pump's end releases the ingress sender, and only then does the dispatcher's loop finish.
    // Waiting for the dispatcher first would block for good. Both threads use locals of this test
    // by reference, so they must be done before it returns.
    captured_tx.reset();
    pump.wait();
    dispatcher.wait();
}

}  // namespace
}  // namespace tun_win
