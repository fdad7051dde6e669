// The user-space TCP endpoint's state machine, driven by any sequence of events on a
// clock moved by the input: segments from the application with any flags, numbers,
// windows and lengths, writes toward it, reads, a reader that goes away, the writer's
// shutdown, aborts, timers and the end of the segment channel.
//
// The input is a little program. The first bytes settle the connection (MSS, window
// shift, both initial sequence numbers); then each event is one opcode byte and the
// operands it reads. Sequence and acknowledgment numbers are mostly taken near the ones
// the core expects (so that the fuzzer reaches the open states), sometimes anywhere.
// The application's bytes are a function of their sequence number and the written bytes
// one of their offset in what was written, so every byte that comes out is checked.
//
// After every event: bytes in flight (and snd_nxt - snd_una) stay within the cap, the
// bytes delivered and not read within the receive buffer, and a delivered view keeps
// little else alive; each packet reads back as a sound TCP segment between the
// connection's two ends, carries no more than the MSS and exactly the bytes expected at
// its sequence number; delivered bytes are the ones that follow rcv_nxt; the end of data
// comes once; Ended is terminal and sends nothing, and from our RST on only resets leave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/tcp_core.hpp"

namespace {

using namespace tun_win;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

void require(bool ok) {
    if (!ok) std::abort();
}

const base::SocketAddr kApp{base::Ipv4Addr{{10, 7, 0, 2}}, 40000};
const base::SocketAddr kRemote{base::Ipv4Addr{{203, 0, 113, 9}}, 443};

// The application's byte at sequence number `seq`, and ours at offset `at` of what was written.
std::uint8_t app_byte(std::uint32_t seq) { return static_cast<std::uint8_t>(seq * 131u + (seq >> 9)); }
std::uint8_t our_byte(std::uint64_t at) { return static_cast<std::uint8_t>(at * 7u + (at >> 11)); }

class Input {
public:
    explicit Input(std::span<const std::uint8_t> d) : d_(d) {}
    bool empty() const { return at_ >= d_.size(); }
    std::uint8_t u8() { return at_ < d_.size() ? d_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }

private:
    std::span<const std::uint8_t> d_;
    std::size_t at_ = 0;
};

struct Run {
    explicit Run(const TcpConnParams& p) : params(p), core(p, timing), app_next(p.rcv_nxt) {}

    TcpTiming timing{};
    TcpConnParams params;
    TcpCore core;
    base::FakeClock clock;
    std::uint32_t app_next;        // the application's next new sequence number
    std::uint64_t written = 0;     // bytes handed to on_write
    std::uint64_t sent_total = 0;  // TcpOutput::sent_bytes, summed
    bool data_ended = false;
    bool shut = false;

    // Checks what one event gave back against the state before it.
    void check(const TcpOutput& out, TcpState before, std::uint32_t rcv_before, bool reader_gone) {
        require(!(before == TcpState::Ended) || core.ended());
        if (before == TcpState::Ended) {
            require(out.packets.empty() && out.deliver.empty() && !out.data_ended && out.sent_bytes == 0);
        }
        require(core.in_flight() <= kTcpMaxInFlight + 1);  // the FIN may follow a full flight
        if (core.state() != TcpState::Resetting && core.state() != TcpState::Ended)
            require(static_cast<std::uint32_t>(core.snd_nxt() - core.snd_una()) <= core.in_flight());
        require(core.buffered() <= kTcpReceiveBuffer);
        require(core.end() == TcpEnd::None || core.state() == TcpState::Resetting || core.ended());
        require(core.next_timer() >= base::MonoTime{} || core.ended());

        // Delivered bytes follow what the core had acknowledged before.
        require(out.deliver.size() <= kTcpReceiveBuffer);
        if (reader_gone) require(out.deliver.empty());
        // A delivered view keeps no more than a little besides its bytes alive.
        require(out.deliver.held() <= out.deliver.size() + kTcpDeliverSlack);
        for (std::size_t i = 0; i < out.deliver.size(); ++i)
            require(out.deliver[i] == app_byte(rcv_before + static_cast<std::uint32_t>(i)));
        if (!reader_gone) {
            const std::uint32_t moved = core.rcv_nxt() - rcv_before;
            require(moved == out.deliver.size() + (out.data_ended ? 1 : 0));
        }
        require(!(out.data_ended && data_ended));
        data_ended = data_ended || out.data_ended;

        sent_total += out.sent_bytes;
        require(sent_total <= written);
        const bool resetting = before == TcpState::Resetting;
        for (const auto& p : out.packets) check_packet(p.bytes(), resetting);
    }

    void check_packet(std::span<const std::uint8_t> bytes, bool resetting) {
        require(internet_checksum(bytes.first(kIpv4HeaderLen)) == 0);
        const auto ip = parse_ipv4_packet(bytes);
        require(ip && ip->protocol == kProtocolTcp);
        require(ip->source == kRemote.ip.v4() && ip->destination == kApp.ip.v4());
        require(internet_checksum(ip->payload, pseudo_header_sum(ip->source, ip->destination, kProtocolTcp,
                                                                 static_cast<std::uint16_t>(ip->payload.size()))) ==
                0);
        const auto seg = parse_tcp_segment(ip->payload);
        require(seg && seg->src_port == kRemote.port && seg->dst_port == kApp.port);
        if (resetting) require((seg->flags & kTcpRst) != 0);
        require(seg->payload.size() <= params.mss);
        if (seg->payload.empty()) return;
        // Data only ever goes out with an ACK, never with SYN, RST or FIN.
        require(seg->flags == kTcpAck || seg->flags == (kTcpAck | kTcpPsh));
        const std::uint64_t offset = static_cast<std::uint32_t>(seg->seq - (params.isn + 1));
        require(offset + seg->payload.size() <= written);
        for (std::size_t i = 0; i < seg->payload.size(); ++i) require(seg->payload[i] == our_byte(offset + i));
    }

    std::uint32_t pick_seq(Input& in) {
        const std::uint8_t how = in.u8();
        switch (how % 4) {
            case 0: return app_next;
            case 1: return core.rcv_nxt();
            case 2: return core.rcv_nxt() + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
            default: return in.u32();
        }
    }

    std::uint32_t pick_ack(Input& in) {
        const std::uint8_t how = in.u8();
        switch (how % 5) {
            case 0: return core.snd_nxt();
            case 1: return core.snd_una();
            case 2: return core.snd_una() + in.u16();
            case 3: return core.snd_una() + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
            default: return in.u32();
        }
    }

    TcpOutput segment(Input& in) {
        const std::uint8_t flags = in.u8();
        const std::uint32_t seq = pick_seq(in);
        const std::uint32_t ack = pick_ack(in);
        const std::uint16_t window = in.u16();
        const std::size_t len = in.u16() % 4096;
        Bytes payload(len);
        for (std::size_t i = 0; i < len; ++i) payload[i] = app_byte(seq + static_cast<std::uint32_t>(i));
        if (static_cast<std::int32_t>(seq + static_cast<std::uint32_t>(len) - app_next) > 0 &&
            static_cast<std::int32_t>(seq - app_next) <= 0)
            app_next = seq + static_cast<std::uint32_t>(len);
        // Through the wire form, as the pump hands segments over.
        const TunPacket packet(build_tcp_segment(kApp.ip.v4(), kApp.port, kRemote.ip.v4(), kRemote.port, seq, ack,
                                                 flags, window, payload, std::nullopt, std::nullopt));
        const auto ip = parse_ipv4_packet(packet.bytes());
        require(ip.has_value());
        const auto seg = parse_tcp_segment(ip->payload);
        require(seg.has_value());
        return core.on_segment(TcpSegment::of(packet, *seg), clock.now());
    }

    TcpOutput write(Input& in) {
        // Up to 1 MiB at once, so that a few writes can fill the flight cap; no more while
        // 4 MiB wait unsent, as the stream holds its writer back.
        std::size_t len = std::size_t{in.u16()} << (in.u8() % 5);
        if (core.unsent() > (std::size_t{4} << 20)) len = 0;
        Bytes chunk(len);
        for (std::size_t i = 0; i < len; ++i) chunk[i] = our_byte(written + i);
        // Once shut down or ended the core refuses the bytes; they are not counted then.
        const bool taken = !shut && core.state() != TcpState::Ended && core.state() != TcpState::Resetting;
        if (taken) written += len;
        return core.on_write(std::move(chunk), clock.now());
    }

    void advance(Input& in) {
        static constexpr base::Nanos kSteps[] = {0ns, 1ms, 100ms, 300ms, 1s, 10s, 30s, 61s};
        const std::uint8_t k = in.u8();
        clock.advance(kSteps[k % std::size(kSteps)] * (1 + (k >> 3)));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    TcpConnParams p;
    p.app = kApp;
    p.remote = kRemote;
    p.mss = static_cast<std::uint16_t>(kMinSynMss + in.u16() % 1400);
    p.peer_shift = in.u8() % 9;
    p.isn = in.u32();
    p.rcv_nxt = in.u32();
    Run run(p);
    bool reader_gone = false;
    {
        const TcpState before = run.core.state();
        const auto out = run.core.start(run.clock.now());
        run.check(out, before, p.rcv_nxt, reader_gone);
    }
    for (int events = 0; !in.empty() && events < 4096; ++events) {
        const TcpState before = run.core.state();
        const std::uint32_t rcv_before = run.core.rcv_nxt();
        TcpOutput out;
        switch (in.u8() % 10) {
            case 0:
            case 1:
            case 2: out = run.segment(in); break;
            case 3: out = run.write(in); break;
            case 4:
                if (!run.shut && before != TcpState::Ended && before != TcpState::Resetting) run.shut = true;
                out = run.core.on_write_shutdown(run.clock.now());
                break;
            case 5: out = run.core.on_read(std::size_t{in.u16()} << (in.u8() % 5)); break;
            case 6:
                reader_gone = true;
                out = run.core.on_reader_gone();
                break;
            case 7: out = run.core.on_abort(run.clock.now()); break;
            case 8:
                if (in.u8() % 2 == 0) {
                    run.advance(in);
                } else if (run.core.next_timer() != base::far_future()) {
                    const auto wait = run.core.next_timer() - run.clock.now();
                    if (wait > 0ns) run.clock.advance(wait);
                }
                out = run.core.on_timer(run.clock.now());
                break;
            default: out = run.core.on_segments_closed(); break;
        }
        run.check(out, before, rcv_before, reader_gone);
    }
    return 0;
}
