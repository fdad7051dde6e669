#include "tun-win/tcp_core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.hpp"

namespace tun_win {

namespace {

// Sequence numbers wrap: a is after b when the 32-bit difference, taken as signed, is
// positive.
bool seq_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

TcpConnParams params_from_syn(base::Ipv4Addr src, base::Ipv4Addr dst, const TcpSegmentView& syn,
                              std::span<const std::uint8_t> segment_bytes, std::uint16_t local_mss, std::uint32_t isn) {
    const SynOptions options = read_syn_options(segment_bytes, syn.header_len, local_mss);
    TcpConnParams p;
    p.app = base::SocketAddr{src, syn.src_port};
    p.remote = base::SocketAddr{dst, syn.dst_port};
    p.isn = isn;
    // Data carried by the SYN is not taken: the application sends it again.
    p.rcv_nxt = syn.seq + 1;
    p.mss = options.mss;
    p.peer_shift = options.window_shift;
    return p;
}

TcpSegment TcpSegment::of(const TunPacket& packet, const TcpSegmentView& s) {
    TcpSegment out;
    if (!s.payload.empty()) out.payload = PacketBytes(packet, s.payload);
    out.seq = s.seq;
    out.ack = s.ack;
    out.window = s.window;
    out.flags = s.flags;
    return out;
}

TcpCore::TcpCore(const TcpConnParams& params, const TcpTiming& timing)
    : params_(params),
      timing_(timing),
      peer_window_(std::uint64_t{65535} << params.peer_shift),
      snd_nxt_(params.isn + 1),
      snd_una_(params.isn + 1),
      resend_wait_(timing.resend_after),
      rcv_nxt_(params.rcv_nxt) {
    TAVO_CHECK(params.mss >= kMinSynMss, "the SYN reader replaces a segment size that small");
    TAVO_CHECK(params.peer_shift <= 8, "the SYN reader caps the window shift");
    (void)base::v4_of(params.app);
    (void)base::v4_of(params.remote);
}

// ---- the states ----------------------------------------------------------------------

TcpOutput& TcpCore::start(base::MonoTime now) {
    TcpOutput& out = begin_event();
    // The SYN-ACK is never resent: when it is lost, the application's SYN comes again
    // and the pump starts the connection over.
    out.packets.push_back(build(params_.isn, kTcpSyn | kTcpAck, {}, true));
    handshake_deadline_ = base::saturating_add(now, timing_.handshake_wait);
    return out;
}

TcpOutput& TcpCore::on_segment(const TcpSegment& seg, base::MonoTime now) {
    TcpOutput& out = begin_event();
    // Any segment at all shows the application is there, whatever else it says.
    quiet_since_ = now;
    switch (state_) {
        case TcpState::Ended:
            return out;
        case TcpState::Resetting:
            // The application did not take our RST (its sequence number was not the one it
            // expects): it answers with the acknowledgment number it wants, and gets it.
            if ((seg.flags & kTcpAck) && !(seg.flags & kTcpRst))
                out.packets.push_back(build(seg.ack, kTcpRst | kTcpAck, {}));
            return out;
        case TcpState::SynReceived:
            if (seg.flags & kTcpRst) {
                if (seg.seq == rcv_nxt_) abort();
            } else if ((seg.flags & kTcpAck) && !(seg.flags & kTcpSyn)) {
                // Its acknowledgment number is not checked and its payload is dropped:
                // the application sends unacknowledged data again. Its window is the
                // application's real one: what we send beyond it would only be dropped.
                enter(TcpState::Established, now);
                peer_window_ = std::uint64_t{seg.window} << params_.peer_shift;
                send_queued(now, out);
            } else {
                handshake_deadline_ = base::saturating_add(now, timing_.handshake_wait);
            }
            return out;
        case TcpState::Established:
        case TcpState::CloseWait:
        case TcpState::FinWait:
        case TcpState::LastAck:
        case TcpState::Lingering:
            break;
    }
    if (seg.flags & kTcpRst) {
        if (seg.seq == rcv_nxt_) {
            abort();
        } else if (in_window(seg.seq)) {
            bare_ack(out);  // challenge ACK: the real peer answers it with the right number
        }
        return out;
    }
    if (seg.flags & kTcpSyn) {
        // A SYN on a synchronized connection: challenge ACK, nothing else taken from it.
        bare_ack(out);
        return out;
    }
    // Acknowledgments count until our FIN is acknowledged, also after the application's
    // FIN: a client that half-closes after its request still gets the whole answer.
    if (seg.flags & kTcpAck) take_ack(seg, now, out);
    if (!seg.payload.empty()) take_payload(seg, out);
    if (seg.flags & kTcpFin) take_fin(seg, now, out);
    return out;
}

TcpOutput& TcpCore::on_segments_closed() {
    TcpOutput& out = begin_event();
    if (state_ != TcpState::Ended) abort();
    return out;
}

TcpOutput& TcpCore::on_write(std::vector<std::uint8_t> chunk, base::MonoTime now) {
    TcpOutput& out = begin_event();
    // After the writer's shutdown nothing more can come; after the end nothing is sent.
    if (fin_wanted_ || state_ == TcpState::Ended || state_ == TcpState::Resetting || chunk.empty()) return out;
    unsent_ += chunk.size();
    queued_.push_back(std::move(chunk));
    send_queued(now, out);
    return out;
}

TcpOutput& TcpCore::on_write_shutdown(base::MonoTime now) {
    TcpOutput& out = begin_event();
    if (fin_wanted_ || state_ == TcpState::Ended || state_ == TcpState::Resetting) return out;
    fin_wanted_ = true;
    send_queued(now, out);
    return out;
}

TcpOutput& TcpCore::on_read(std::size_t n) {
    TcpOutput& out = begin_event();
    if (reader_gone_) return out;
    buffered_ -= std::min(n, buffered_);
    // A window below one segment was advertised: tell the application at once that
    // there is room again, so that it does not wait for its zero-window probe.
    const std::uint64_t enough = std::min<std::uint64_t>(params_.mss, kTcpReceiveBuffer);
    const bool open = state_ != TcpState::SynReceived && state_ != TcpState::Ended && state_ != TcpState::Resetting;
    if (open && last_window_ < enough && (std::uint64_t{window_field()} << params_.peer_shift) >= enough)
        bare_ack(out);
    return out;
}

TcpOutput& TcpCore::on_reader_gone() {
    reader_gone_ = true;
    buffered_ = 0;
    return on_read(0);
}

TcpOutput& TcpCore::on_abort(base::MonoTime now) {
    TcpOutput& out = begin_event();
    if (state_ != TcpState::Ended && state_ != TcpState::Resetting) send_reset(now, TcpEnd::Reset, out);
    return out;
}

TcpOutput& TcpCore::on_timer(base::MonoTime now) {
    TcpOutput& out = begin_event();
    switch (state_) {
        case TcpState::Ended:
            break;
        case TcpState::SynReceived:
            if (now >= handshake_deadline_) enter(TcpState::Ended, now, TcpEnd::TimedOut);
            break;
        case TcpState::Lingering:
        case TcpState::Resetting:
            if (now >= linger_until_) enter(TcpState::Ended, now, TcpEnd::Closed);
            break;
        case TcpState::Established:
        case TcpState::CloseWait:
        case TcpState::FinWait:
        case TcpState::LastAck:
            if (waiting() && now - quiet_since_ >= timing_.give_up_after) {
                send_reset(now, TcpEnd::GaveUp, out);
                break;
            }
            // Only the oldest entry is resent, each time after twice the wait before.
            if (!retransmit_.empty() && now - retransmit_.front().sent_at >= resend_wait_) {
                resend_front(now, out);
                resend_wait_ = std::min(resend_wait_ * 2, std::max(timing_.resend_cap, timing_.resend_after));
            }
            break;
    }
    return out;
}

base::MonoTime TcpCore::next_timer() const {
    switch (state_) {
        case TcpState::SynReceived: return handshake_deadline_;
        case TcpState::Lingering:
        case TcpState::Resetting: return linger_until_;
        case TcpState::Ended: return base::far_future();
        case TcpState::Established:
        case TcpState::CloseWait:
        case TcpState::FinWait:
        case TcpState::LastAck:
            break;
    }
    base::MonoTime next = base::far_future();
    if (!retransmit_.empty()) next = base::saturating_add(retransmit_.front().sent_at, resend_wait_);
    if (waiting()) next = std::min(next, base::saturating_add(quiet_since_, timing_.give_up_after));
    return next;
}

void TcpCore::send_reset(base::MonoTime now, TcpEnd why, TcpOutput& out) {
    // At snd_nxt: what an application that took every segment expects. One that did not
    // challenges it, and the Resetting state answers with the number it names.
    out.packets.push_back(build(snd_nxt_, kTcpRst | kTcpAck, {}));
    retransmit_.clear();
    queued_.clear();
    queued_offset_ = 0;
    in_flight_ = 0;
    out.sent_bytes += unsent_;  // dropped unsent bytes free the writer's room too
    unsent_ = 0;
    recovering_ = false;
    enter(TcpState::Resetting, now, why);
}

bool TcpCore::in_window(std::uint32_t seq) const {
    return seq_after(seq, rcv_nxt_) && seq - rcv_nxt_ < free_room();
}

void TcpCore::abort() {
    // Once the application's data is complete, nothing of it was lost.
    enter(TcpState::Ended, {}, peer_fin() ? TcpEnd::Closed : TcpEnd::Reset);
}

TcpOutput& TcpCore::begin_event() {
    out_.deliver = PacketBytes();
    out_.data_ended = false;
    out_.packets.clear();  // keeps its room for the next packets
    out_.sent_bytes = 0;
    return out_;
}

void TcpCore::enter(TcpState next, base::MonoTime now, TcpEnd why) {
    TAVO_CHECK(tcp_transition_allowed(state_, next), "a TCP state change missing from the table");
    const TcpState from = std::exchange(state_, next);
    switch (next) {
        case TcpState::Lingering: linger_until_ = base::saturating_add(now, timing_.linger); break;
        case TcpState::Resetting:
            linger_until_ = base::saturating_add(now, timing_.linger);
            end_ = why;
            break;
        case TcpState::Ended:
            // After our RST the connection ended as the RST said.
            if (from != TcpState::Resetting) end_ = why;
            break;
        default: break;
    }
}

// ---- receiving ---------------------------------------------------------------------

void TcpCore::take_ack(const TcpSegment& seg, base::MonoTime now, TcpOutput& out) {
    peer_window_ = std::uint64_t{seg.window} << params_.peer_shift;
    if (seq_after(seg.ack, snd_nxt_)) {
        // Acknowledges what was never sent: only the window counts.
    } else if (seq_after(seg.ack, snd_una_)) {
        snd_una_ = seg.ack;
        dup_acks_ = 0;
        resend_wait_ = timing_.resend_after;
        while (!retransmit_.empty() && !seq_after(retransmit_.front().end_seq, seg.ack)) {
            in_flight_ -= std::min(in_flight_, retransmit_.front().seg_len);
            retransmit_.pop_front();
        }
        // In FinWait the application may still send; its FIN moves us on.
        if (state_ == TcpState::LastAck && snd_una_ == snd_nxt_) enter(TcpState::Lingering, now);
        if (recovering_ && seq_after(recover_, seg.ack) && !retransmit_.empty()) {
            // The resend was taken but the acknowledgment stops short of what was out
            // when it went: the segment now oldest was lost as well (the application
            // drops what lies beyond its window; it may have dropped a whole flight).
            // Waiting for the timer would cost one interval per lost segment.
            resend_front(now, out);
        } else {
            recovering_ = false;
        }
    } else if (seg.ack == snd_una_ && !retransmit_.empty()) {
        if (dup_acks_ < 255) ++dup_acks_;
        if (dup_acks_ >= 3) {
            // Fast retransmit of the oldest segment; the count starts over.
            dup_acks_ = 0;
            resend_front(now, out);
        }
    }
    // A new acknowledgment or window may let queued bytes go.
    send_queued(now, out);
}

void TcpCore::take_payload(const TcpSegment& seg, TcpOutput& out) {
    const auto len = static_cast<std::uint32_t>(seg.payload.size());
    const std::uint32_t end = seg.seq + len;
    // A gap (nothing out of order is kept), all old, or anything after the
    // application's FIN: acknowledge what we have and drop it.
    if (peer_fin() || seq_after(seg.seq, rcv_nxt_) || !seq_after(end, rcv_nxt_)) {
        bare_ack(out);
        return;
    }
    const std::size_t skip = rcv_nxt_ - seg.seq;
    const std::size_t take = std::min<std::size_t>(end - rcv_nxt_, free_room());
    if (take > 0) {
        rcv_nxt_ += static_cast<std::uint32_t>(take);
        // A gone reader's bytes are acknowledged and dropped; they take no room.
        if (!reader_gone_) {
            buffered_ += take;
            out.deliver = seg.payload.sub(skip, take);
            if (out.deliver.held() > take + kTcpDeliverSlack)
                out.deliver = PacketBytes(std::vector<std::uint8_t>(out.deliver.begin(), out.deliver.end()));
        }
    }
    // No delayed ACK. With a full buffer this is the answer to a window probe.
    bare_ack(out);
}

void TcpCore::take_fin(const TcpSegment& seg, base::MonoTime now, TcpOutput& out) {
    // Accepted only when every byte before it has arrived (and was taken).
    if (!peer_fin() && seg.seq + static_cast<std::uint32_t>(seg.payload.size()) == rcv_nxt_) {
        rcv_nxt_ += 1;
        out.data_ended = true;
        if (state_ == TcpState::Established) {
            enter(TcpState::CloseWait, now);
        } else {
            enter(snd_una_ == snd_nxt_ ? TcpState::Lingering : TcpState::LastAck, now);
        }
    }
    bare_ack(out);
}

// ---- sending -----------------------------------------------------------------------

bool TcpCore::may_send() const {
    return state_ == TcpState::Established || state_ == TcpState::CloseWait;
}

void TcpCore::send_queued(base::MonoTime now, TcpOutput& out) {
    if (!may_send()) return;
    const std::uint64_t mss = params_.mss;
    const std::uint64_t limit = std::min(std::max(peer_window_, mss), kTcpMaxInFlight);
    while (!queued_.empty()) {
        const auto& chunk = queued_.front();
        // A full segment's room is asked for also when the piece is shorter.
        if (saturating_add(in_flight_, mss) > limit) return;
        const std::size_t n = std::min<std::size_t>(mss, chunk.size() - queued_offset_);
        const bool last = queued_offset_ + n == chunk.size();
        const std::uint8_t flags = kTcpAck | (last ? kTcpPsh : 0);
        TunPacket packet = build(snd_nxt_, flags, std::span(chunk).subspan(queued_offset_, n));
        if (retransmit_.empty()) quiet_since_ = now;  // the wait for the application begins
        snd_nxt_ += static_cast<std::uint32_t>(n);
        in_flight_ = saturating_add(in_flight_, n);
        retransmit_.push_back(RetransmitEntry{now, packet, n, snd_nxt_});
        out.packets.push_back(std::move(packet));
        out.sent_bytes += n;
        unsent_ -= n;
        queued_offset_ += n;
        if (last) {
            queued_.pop_front();
            queued_offset_ = 0;
        }
    }
    if (fin_wanted_) send_fin(now, out);
}

void TcpCore::send_fin(base::MonoTime now, TcpOutput& out) {
    // The FIN waits for the bytes before it, not for window room.
    TunPacket packet = build(snd_nxt_, kTcpFin | kTcpAck, {});
    if (retransmit_.empty()) quiet_since_ = now;
    snd_nxt_ += 1;
    in_flight_ = saturating_add(in_flight_, 1);
    retransmit_.push_back(RetransmitEntry{now, packet, 1, snd_nxt_});
    out.packets.push_back(std::move(packet));
    enter(state_ == TcpState::CloseWait ? TcpState::LastAck : TcpState::FinWait, now);
}

void TcpCore::resend_front(base::MonoTime now, TcpOutput& out) {
    auto& front = retransmit_.front();
    front.sent_at = now;
    out.packets.push_back(front.packet);
    // A partial acknowledgment of what is out now resends the next segment at once.
    if (!recovering_) {
        recovering_ = true;
        recover_ = snd_nxt_;
    }
}

void TcpCore::bare_ack(TcpOutput& out) { out.packets.push_back(build(snd_nxt_, kTcpAck, {})); }

std::size_t TcpCore::free_room() const { return kTcpReceiveBuffer - std::min(buffered_, kTcpReceiveBuffer); }

std::uint16_t TcpCore::window_field() const {
    return static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, free_room() >> params_.peer_shift));
}

TunPacket TcpCore::build(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload,
                         bool syn_options) {
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> shift;
    std::uint16_t window = window_field();
    if (syn_options) {
        mss = params_.mss;
        // We echo the application's shift as ours; with 0 there is no option at all.
        if (params_.peer_shift != 0) shift = params_.peer_shift;
        // The window of a SYN is never scaled.
        window = static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, free_room()));
        last_window_ = window;
    } else {
        last_window_ = std::uint64_t{window} << params_.peer_shift;
    }
    return TunPacket(build_tcp_segment(base::v4_of(params_.remote), params_.remote.port, base::v4_of(params_.app),
                                       params_.app.port, seq, rcv_nxt_, flags, window, payload, mss, shift));
}

}  // namespace tun_win
