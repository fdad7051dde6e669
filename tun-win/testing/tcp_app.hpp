#pragma once
// A scripted application on the far side of one user-space TCP endpoint: the test sends
// segments into the endpoint's segment channel and takes apart the packets it writes
// into the outbound channel, as the pump would hand them over. Blocking calls, for the
// test's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tun-win/tcp_endpoint.hpp"

namespace tun_win::testing {

using Bytes = std::vector<std::uint8_t>;

// One packet the endpoint sent, taken apart.
struct SentSegment {
    base::Ipv4Addr src_ip;
    std::uint16_t src_port = 0;
    base::Ipv4Addr dst_ip;
    std::uint16_t dst_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    Bytes options;
    Bytes payload;
};

inline SentSegment take_apart(const TunPacket& packet) {
    const auto ip = parse_ipv4_packet(packet.bytes());
    if (!ip || ip->protocol != kProtocolTcp) return {};
    const auto tcp = parse_tcp_segment(ip->payload);
    if (!tcp) return {};
    SentSegment s;
    s.src_ip = ip->source;
    s.dst_ip = ip->destination;
    s.src_port = tcp->src_port;
    s.dst_port = tcp->dst_port;
    s.seq = tcp->seq;
    s.ack = tcp->ack;
    s.flags = tcp->flags;
    s.window = tcp->window;
    s.options.assign(ip->payload.begin() + kTcpHeaderLen,
                     ip->payload.begin() + static_cast<std::ptrdiff_t>(tcp->header_len));
    s.payload.assign(tcp->payload.begin(), tcp->payload.end());
    return s;
}

// A segment from the application as the pump hands it over.
inline TcpSegment segment_of(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window,
                                Bytes payload = {}) {
    TcpSegment s;
    if (!payload.empty()) s.payload = PacketBytes(std::move(payload));
    s.seq = seq;
    s.ack = ack;
    s.window = window;
    s.flags = flags;
    return s;
}

inline const base::SocketAddr kTestApp{base::Ipv4Addr{{10, 7, 0, 2}}, 40000};
inline const base::SocketAddr kTestRemote{base::Ipv4Addr{{203, 0, 113, 9}}, 443};

// Our initial sequence number sits just below the wrap, so that every test crosses it.
inline TcpConnParams test_params(std::uint16_t mss = 1380, std::uint8_t peer_shift = 0) {
    TcpConnParams p;
    p.app = kTestApp;
    p.remote = kTestRemote;
    p.isn = 0xFFFFFF00u;
    p.rcv_nxt = 1001;
    p.mss = mss;
    p.peer_shift = peer_shift;
    return p;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

class FakeTcpApp {
public:
    // Every segment the test sends reaches the endpoint, however far behind it is.
    static constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max() / 2;
    static constexpr SegmentQueueLimits kNoBounds{kNoBound, kNoBound, kNoBound};

    explicit FakeTcpApp(rt::Runtime& rt, TcpConnParams params = test_params(), TcpTiming timing = {})
        : rt_(rt), params_(params), app_seq(params.rcv_nxt), our_next(params.isn + 1) {
        auto [seg_tx, seg_rx] = make_segment_queue(std::make_shared<SegmentBudget>(kNoBounds));
        auto [out_tx, out_rx] = rt::Channel<TunPacket>::bounded(8192);
        seg_tx_ = std::move(seg_tx);
        out_rx_ = std::move(out_rx);
        auto made = make_tcp_endpoint(params, std::move(out_tx), std::move(seg_rx), timing);
        stream_ = std::move(made.stream);
        rt::spawn(rt.executor(), watch(std::move(made.task), done_));
    }

    std::unique_ptr<TunTcpStream> take_stream() { return std::move(stream_); }
    TunTcpStream& stream() { return *stream_; }

    // The next packet the endpoint sent, or nothing within `limit`.
    std::optional<SentSegment> next(base::Nanos limit = std::chrono::seconds(5)) {
        auto got = rt_.block_on(rt::with_deadline(out_rx_.recv(), rt::deadline_after(limit)));
        if (!got || !*got) return std::nullopt;
        return take_apart(**got);
    }
    bool quiet_for(base::Nanos d) { return !next(d).has_value(); }

    void send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window, Bytes payload = {}) {
        (void)seg_tx_.offer(segment_of(flags, seq, ack, window, std::move(payload)));
    }
    // An ACK of everything we sent so far, with the application's next sequence number.
    void ack(std::uint16_t window = 65535) { send(kTcpAck, app_seq, our_next, window); }
    // Application data at its next sequence number; counts it as sent.
    void data(const Bytes& bytes, std::uint16_t window = 65535, std::uint8_t extra_flags = 0) {
        send(kTcpAck | extra_flags, app_seq, our_next, window, bytes);
        app_seq += static_cast<std::uint32_t>(bytes.size());
    }

    // Takes the SYN-ACK and acknowledges it.
    std::optional<SentSegment> handshake(std::uint16_t window = 65535) {
        auto syn_ack = next();
        ack(window);
        return syn_ack;
    }

    void close_segments() { seg_tx_ = TcpSegmentSender(); }
    bool ended() const { return done_->load(); }
    bool ended_within(base::Nanos limit) {
        const auto until = base::MonoClock::now() + limit;
        while (!ended() && base::MonoClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ended();
    }

private:
    static rt::Task<void> watch(rt::Task<void> task, std::shared_ptr<std::atomic<bool>> done) {
        co_await std::move(task);
        done->store(true);
    }

    rt::Runtime& rt_;
    TcpConnParams params_;
    TcpSegmentSender seg_tx_;
    rt::Receiver<TunPacket> out_rx_;
    std::unique_ptr<TunTcpStream> stream_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);

public:
    std::uint32_t app_seq;   // the application's next sequence number
    std::uint32_t our_next;  // what the application acknowledges with ack()
};

}  // namespace tun_win::testing
