#include "tun-win/udp_ingress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rt/testing/helpers.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const base::Ipv4Addr kApp{{10, 7, 0, 2}};
const base::Ipv4Addr kPublic{{203, 0, 113, 9}};

// A UDP header with `udp_len` in its length field, followed by payload bytes 0, 1, 2, ...
// up to `total` bytes in all.
Bytes udp_datagram(std::uint16_t src_port, std::uint16_t dst_port, std::uint16_t udp_len, std::size_t total) {
    Bytes out;
    base::ByteWriter w(out);
    w.u16be(src_port);
    w.u16be(dst_port);
    w.u16be(udp_len);
    w.u16be(0);
    for (std::size_t i = kUdpHeaderLen; i < total; ++i) out.push_back(static_cast<std::uint8_t>(i - kUdpHeaderLen));
    out.resize(total);
    return out;
}

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// One pump's worth of UDP state: the flow table, the outbound channel the reply tasks
// write into, the dispatcher's ingress channel, and the counters and lines seen.
struct Ingress {
    explicit Ingress(std::size_t ingress_capacity = 8) {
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

    rt::Runtime rt{2};
    base::FakeClock clock;
    diag::TransportCounters counters;
    std::vector<std::string> lines;
    UdpIngressEnv env{rt.executor(), clock, counters, [this](std::string_view l) { lines.emplace_back(l); }};
    UdpFlowTable flows;
    PacketSender out_tx;
    rt::Receiver<TunPacket> out_rx;
    UdpIngressSender in_tx;
    rt::Receiver<TunUdpDatagram> in_rx;
};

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
        Ingress in;
        in.feed(kApp, c.dst, udp_datagram(c.src_port, c.dst_port, c.udp_len, c.ip_payload_len));
        EXPECT_TRUE(in.lines.empty());
        EXPECT_EQ(in.counters.tun_udp_ingress_dropped.load(), c.want == Want::Dropped ? 1u : 0u);
        EXPECT_EQ(in.flows.size(), c.want == Want::HandedOn ? 1u : 0u);
        auto got = in.in_rx.try_recv();
        ASSERT_EQ(got.has_value(), c.want == Want::HandedOn);
        if (!got) continue;
        EXPECT_EQ(got->payload, counting(c.payload_len));
        EXPECT_EQ(got->destination, (base::SocketAddr{c.dst, c.dst_port}));
        EXPECT_EQ(got->source, (base::SocketAddr{kApp, c.src_port}));
        const auto& flow = in.flows.at(FlowKey{kApp, c.src_port, c.dst, c.dst_port});
        EXPECT_EQ(flow.reply_task->size(), 1u);
    }
}

TEST(DispatchUdpIngress, AFailedHandOffCostsTheDatagramButKeepsTheFlow) {
    struct Case {
        const char* what;
        bool close_receiver;
        const char* line;
    };
    const Case cases[] = {
        {"full", false, "tun-udp: ingress queue full, datagram dropped: no available capacity\n"},
        {"closed", true, "tun-udp: ingress queue full, datagram dropped: channel closed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ingress in(1);
        if (c.close_receiver) {
            in.in_rx.close();
        } else {
            in.feed(kApp, kPublic, udp_datagram(40000, 443, 9, 9));  // fills the one slot
        }
        in.feed(kApp, kPublic, udp_datagram(40001, 443, 10, 10));
        in.feed(kApp, kPublic, udp_datagram(40001, 443, 10, 10));
        EXPECT_EQ(in.lines, (std::vector<std::string>{c.line, c.line}));
        EXPECT_EQ(in.counters.tun_udp_ingress_dropped.load(), 2u);
        const auto it = in.flows.find(FlowKey{kApp, 40001, kPublic, 443});
        ASSERT_NE(it, in.flows.end()) << "the flow outlives the failed hand-off";
        EXPECT_EQ(it->second.reply_task->size(), 1u);
        EXPECT_FALSE(it->second.reply.is_closed());
    }
}

TEST(DispatchUdpIngress, RepliesLeaveCrossedOverAndAKnownFlowIsReused) {
    Ingress in;
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 12, 12));
    const auto first_seen = in.clock.now();
    in.clock.advance(5s);
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 12, 12));
    ASSERT_EQ(in.flows.size(), 1u);
    const auto& flow = in.flows.begin()->second;
    EXPECT_EQ(flow.last_activity, first_seen + 5s);

    auto d1 = in.in_rx.try_recv();
    auto d2 = in.in_rx.try_recv();
    ASSERT_TRUE(d1 && d2);
    ASSERT_EQ(d1->reply.try_send(Bytes{1, 2, 3}), rt::SendResult::Ok);
    ASSERT_EQ(d2->reply.try_send(Bytes{4}), rt::SendResult::Ok);
    for (const Bytes& want : {Bytes{1, 2, 3}, Bytes{4}}) {
        auto packet = in.rt.block_on(next_packet(in.out_rx));
        ASSERT_TRUE(packet);
        const auto ip = parse_ipv4_packet(packet->bytes());
        ASSERT_TRUE(ip);
        EXPECT_EQ(ip->source, kPublic);
        EXPECT_EQ(ip->destination, kApp);
        EXPECT_EQ(ip->protocol, kProtocolUdp);
        base::ByteReader r(ip->payload);
        EXPECT_EQ(r.u16be(), 443);
        EXPECT_EQ(r.u16be(), 40000);
        EXPECT_EQ(Bytes(ip->payload.begin() + kUdpHeaderLen, ip->payload.end()), want);
    }

    // The sweep's removal aborts the reply task, which lets go of the reply channel
    // although the dispatcher still holds senders.
    in.flows.clear();
    EXPECT_TRUE(in.rt.block_on(rt::testing::eventually([&] { return d1->reply.is_closed(); })));
}

TEST(DispatchUdpIngress, AFlowWhoseReplyTaskEndedIsMadeAnew) {
    Ingress in;
    in.feed(kApp, kPublic, udp_datagram(40000, 443, 8, 8));
    auto datagram = in.in_rx.try_recv();
    ASSERT_TRUE(datagram);
    // With the pump's outbound channel gone, the first reply ends the reply task.
    in.out_rx.close();
    ASSERT_EQ(datagram->reply.try_send(Bytes{1}), rt::SendResult::Ok);
    const TunUdpReplySender old_reply = in.flows.begin()->second.reply;
    ASSERT_TRUE(in.rt.block_on(rt::testing::eventually([&] { return old_reply.is_closed(); })));

    in.feed(kApp, kPublic, udp_datagram(40000, 443, 8, 8));
    ASSERT_EQ(in.flows.size(), 1u);
    EXPECT_FALSE(in.flows.begin()->second.reply.is_closed()) << "a new reply channel";
    EXPECT_EQ(in.flows.begin()->second.reply_task->size(), 1u);
}

rt::Task<void> run_reply_task(PacketSender out, rt::Receiver<Bytes> replies) {
    co_await udp_reply_task(std::move(out), std::move(replies), base::SocketAddr{kPublic, 53},
                            base::SocketAddr{kApp, 40000});
}

TEST(UdpReplyTask, DropsAnOverLongReplyAndEndsWhenItsSendersAreGone) {
    rt::Runtime rt(2);
    auto [out_tx, out_rx] = rt::Channel<TunPacket>::bounded(8);
    auto [reply_tx, reply_rx] = rt::Channel<Bytes>::unbounded();
    ASSERT_EQ(reply_tx.try_send(counting(kMaxUdpPayload + 1)), rt::SendResult::Ok);
    ASSERT_EQ(reply_tx.try_send(counting(kMaxUdpPayload)), rt::SendResult::Ok);
    { auto gone = std::move(reply_tx); }
    rt.block_on(run_reply_task(std::move(out_tx), std::move(reply_rx)));  // ends: every sender is gone

    auto packet = out_rx.try_recv();
    ASSERT_TRUE(packet) << "the largest reply that fits leaves whole";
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
    rt.block_on(run_reply_task(std::move(out_tx), std::move(reply_rx)));
    EXPECT_TRUE(reply_tx.is_closed()) << "the task let go of its reply channel";
}

}  // namespace
}  // namespace tun_win
