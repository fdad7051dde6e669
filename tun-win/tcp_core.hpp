#pragma once
// The user-space TCP endpoint's state machine, with no I/O: every state and transition
// of one captured connection lives here. It plays the remote side of a connection the
// application opened through the adapter. Events go in (a segment from the application,
// bytes written toward it, the reader taking bytes, the clock) together with the
// current time; what to do comes out (packets to send, bytes for the reader). The task in
// tcp_endpoint.cpp only moves these between channels.
//
// It is a small TCP: it keeps no out-of-order data, has no congestion control, resends
// only the oldest unacknowledged segment (the interval doubling up to a cap while nothing
// new is acknowledged), and holds the application back only by its advertised window and
// a cap on bytes in flight. It sends RST only to end a connection it gives up on or is
// told to abort. Memory is bounded both ways: the window we advertise is the free room of
// a bounded receive buffer, and the bytes in flight are capped; an application that falls
// silent while we wait for it is given up on, so neither stays pinned for ever.
//
// Resets and SYNs from the application are checked against the connection (RFC 5961): an
// RST counts only at exactly the next expected sequence number, one elsewhere in the
// window gets a challenge ACK and one outside it is dropped; a SYN on an open connection
// gets a challenge ACK. Another process that guesses the ports cannot end a connection.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "tun-win/packet.hpp"

namespace tun_win {

struct TcpTiming {
    // The oldest unacknowledged segment is sent again once it has been out this long; each
    // resend by the timer doubles the wait, up to resend_cap, until something new is
    // acknowledged.
    base::Nanos resend_after = std::chrono::milliseconds(300);
    base::Nanos resend_cap = std::chrono::seconds(30);
    // While data or our FIN waits to be acknowledged and no segment at all has come from
    // the application for this long, the connection is given up (RST to the application).
    // A reader that only pauses still answers the resends, which restarts the bound.
    base::Nanos give_up_after = std::chrono::seconds(60);
    // The task looks at its timers at least this often.
    base::Nanos tick = std::chrono::milliseconds(300);
    // Both directions closed, or our RST sent: the endpoint stays this long for stray
    // segments, then ends.
    base::Nanos linger = std::chrono::milliseconds(200);
    // How long the SYN-ACK waits for its ACK; every other segment but an RST restarts it.
    base::Nanos handshake_wait = std::chrono::seconds(10);
};

// The most bytes sent and not acknowledged per connection.
inline constexpr std::uint64_t kTcpMaxInFlight = 16777216;
// Bytes delivered to the reader and not yet read: the window we advertise is what is
// left of this.
inline constexpr std::size_t kTcpReceiveBuffer = 1048576;

// What the SYN settled for one connection.
struct TcpConnParams {
    base::SocketAddr app;           // the application's end (the SYN's source), IPv4
    base::SocketAddr remote;        // the end it connected to (the SYN's destination), IPv4
    std::uint32_t isn = 0;          // our initial sequence number
    std::uint32_t rcv_nxt = 0;      // the SYN's sequence number + 1
    std::uint16_t mss = 0;          // from read_syn_options: at least kMinSynMss
    std::uint8_t peer_shift = 0;    // the application's window shift, 0 to 8; echoed as ours
};

// The connection an application's SYN (without ACK) opens: `src` and `dst` are the
// packet's addresses, `syn` its TCP segment; the MSS and shift come from its options.
TcpConnParams params_from_syn(base::Ipv4Addr src, base::Ipv4Addr dst, const TcpSegmentView& syn,
                              std::span<const std::uint8_t> segment_bytes, std::uint16_t local_mss, std::uint32_t isn);

// One received segment of a known connection, as the pump hands it over.
struct TcpSegment {
    PacketBytes payload;  // empty for a bare ACK
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint16_t window = 0;  // the raw field, unscaled
    std::uint8_t flags = 0;

    // The segment `s` read from `packet`: its payload stays a view of the packet.
    static TcpSegment of(const TunPacket& packet, const TcpSegmentView& s);
};

// A delivered view keeps its whole packet alive: one holding more than this besides the
// bytes it delivers (a small piece of a larger packet) is copied instead, so that the
// receive buffer bounds the memory that undelivered bytes pin as it did with copies.
inline constexpr std::size_t kTcpDeliverSlack = 128;

enum class TcpState {
    SynReceived,  // SYN-ACK sent, waiting for its ACK
    Established,  // both directions open
    CloseWait,    // the application's FIN accepted; we still send
    FinWait,      // our FIN sent; the application may still send
    LastAck,      // both FINs, ours not yet acknowledged
    Lingering,    // both FINs, ours acknowledged: a short wait for stray segments
    Resetting,    // our RST sent: a short wait that answers a challenge ACK with the RST it asks for
    Ended,
};

// Every state change, by the event that makes it (TcpCore::enter checks each against
// tcp_transition_allowed). Whether a FIN went either way is read off the state: ours is
// sent in FinWait, LastAck and Lingering, the application's accepted in CloseWait,
// LastAck and Lingering.
//
//   from          event                                            to
//   SynReceived   an ACK without SYN or RST                        Established
//                 the handshake wait is over                       Ended (TimedOut)
//   Established   the application's FIN, every byte before it in  CloseWait
//                 the writer shut down, all bytes sent: our FIN    FinWait
//   CloseWait     the writer shut down, all bytes sent: our FIN    LastAck
//   FinWait       the application's FIN, ours acknowledged         Lingering
//                 the application's FIN, ours not acknowledged     LastAck
//   LastAck       our FIN acknowledged                             Lingering
//   Lingering     the linger is over                               Ended (Closed)
//   all but       an abort, or the silent application given up:    Resetting (Reset, GaveUp)
//    Resetting,    our RST
//    Ended        the application's RST at rcv_nxt, or the segment Ended (Closed after the
//                 channel closed                                   application's FIN, else Reset)
//   Resetting     the linger is over, or the segment channel       Ended (as the RST said)
//                 closed
//   Ended         nothing: terminal
// Everything else leaves the state as it is: data and ACKs move the numbers, an RST in
// the window or a SYN on an open connection gets a challenge ACK, writes queue bytes.
constexpr bool tcp_transition_allowed(TcpState from, TcpState to) {
    using S = TcpState;
    if (to == S::Ended) return from != S::Ended;
    if (to == S::Resetting) return from != S::Resetting && from != S::Ended;
    switch (from) {
        case S::SynReceived: return to == S::Established;
        case S::Established: return to == S::CloseWait || to == S::FinWait;
        case S::CloseWait: return to == S::LastAck;
        case S::FinWait: return to == S::LastAck || to == S::Lingering;
        case S::LastAck: return to == S::Lingering;
        case S::Lingering:
        case S::Resetting:
        case S::Ended: return false;
    }
    return false;
}

// How an ended connection ended.
enum class TcpEnd {
    None,      // not ended
    Closed,    // both directions finished (or the application's data was complete)
    TimedOut,  // the handshake never completed: the reader sees a plain end of data
    Reset,     // RST, an abort, or the segment channel closed before the application's data
               // was complete: the reader sees a reset
    GaveUp,    // the application stayed silent while our data waited: the reader and the
               // writer see a time-out
};

// What one event asks the task to do, in this order: hand `deliver` to the reader, end
// the reader's data when `data_ended`, send `packets`. The core keeps one and hands it out
// by reference from every event: it is valid until the next event, which clears it and
// reuses its room.
struct TcpOutput {
    PacketBytes deliver;  // a view of the segment's packet when it holds little else
    bool data_ended = false;
    std::vector<TunPacket> packets;
    std::size_t sent_bytes = 0;  // written bytes that left the send queue in segments
};

class TcpCore {
public:
    TcpCore(const TcpConnParams& params, const TcpTiming& timing);

    // The SYN-ACK; starts the handshake wait. Called once, first.
    TcpOutput& start(base::MonoTime now);
    TcpOutput& on_segment(const TcpSegment& seg, base::MonoTime now);
    // The pump removed the connection (or ended).
    TcpOutput& on_segments_closed();
    // Bytes written toward the application; sent as soon as the window allows.
    TcpOutput& on_write(std::vector<std::uint8_t> chunk, base::MonoTime now);
    // The writer is done: FIN follows the bytes still queued.
    TcpOutput& on_write_shutdown(base::MonoTime now);
    // The reader took `n` delivered bytes.
    TcpOutput& on_read(std::size_t n);
    // The reader is gone: later bytes are acknowledged and dropped.
    TcpOutput& on_reader_gone();
    // The connection ends abnormally toward the application: RST, and what waits to be
    // sent is dropped.
    TcpOutput& on_abort(base::MonoTime now);
    // Resends, the handshake wait and the linger; call at next_timer() (or later).
    TcpOutput& on_timer(base::MonoTime now);

    // When on_timer has something to do next; far in the future when nothing.
    base::MonoTime next_timer() const;

    TcpState state() const { return state_; }
    TcpEnd end() const { return end_; }
    bool ended() const { return state_ == TcpState::Ended; }
    // Handshake done and neither closed both ways nor reset: a SYN for it is an intruder's.
    bool open() const {
        return state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait ||
               state_ == TcpState::LastAck;
    }

    // For tests and diagnostics.
    std::uint32_t snd_nxt() const { return snd_nxt_; }
    std::uint32_t snd_una() const { return snd_una_; }
    std::uint32_t rcv_nxt() const { return rcv_nxt_; }
    std::uint64_t in_flight() const { return in_flight_; }
    std::uint64_t peer_window() const { return peer_window_; }
    std::size_t unsent() const { return unsent_; }
    std::size_t buffered() const { return buffered_; }

private:
    struct RetransmitEntry {
        base::MonoTime sent_at;
        TunPacket packet;       // exactly as sent; resent as it is
        std::uint64_t seg_len;  // payload length, 1 for a FIN
        std::uint32_t end_seq;  // the sequence number just after the segment
    };

    // The output of a new event, cleared.
    TcpOutput& begin_event();
    // The one place the state changes: checks the change, starts the linger of Lingering
    // and Resetting, records how the connection ended.
    void enter(TcpState next, base::MonoTime now, TcpEnd why = TcpEnd::None);
    bool fin_sent() const {
        return state_ == TcpState::FinWait || state_ == TcpState::LastAck || state_ == TcpState::Lingering;
    }
    bool peer_fin() const {
        return state_ == TcpState::CloseWait || state_ == TcpState::LastAck || state_ == TcpState::Lingering;
    }

    TunPacket build(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload,
                    bool syn_options = false);
    void bare_ack(TcpOutput& out);
    void take_ack(const TcpSegment& seg, base::MonoTime now, TcpOutput& out);
    void take_payload(const TcpSegment& seg, TcpOutput& out);
    void take_fin(const TcpSegment& seg, base::MonoTime now, TcpOutput& out);
    void send_queued(base::MonoTime now, TcpOutput& out);
    void send_fin(base::MonoTime now, TcpOutput& out);
    void resend_front(base::MonoTime now, TcpOutput& out);
    void abort();
    void send_reset(base::MonoTime now, TcpEnd why, TcpOutput& out);
    bool in_window(std::uint32_t seq) const;
    bool waiting() const { return !retransmit_.empty() || unsent_ > 0; }
    std::uint16_t window_field() const;
    std::size_t free_room() const;
    bool may_send() const;

    const TcpConnParams params_;
    const TcpTiming timing_;

    TcpState state_ = TcpState::SynReceived;
    TcpEnd end_ = TcpEnd::None;
    base::MonoTime handshake_deadline_{};
    base::MonoTime linger_until_{};
    // Since when the application has been silent while we wait for it: its last segment,
    // or the moment we began to wait, whichever is later.
    base::MonoTime quiet_since_{};

    // Sending.
    std::deque<RetransmitEntry> retransmit_;
    std::uint64_t peer_window_;
    std::uint64_t in_flight_ = 0;
    std::uint32_t snd_nxt_;
    std::uint32_t snd_una_;
    std::uint8_t dup_acks_ = 0;
    base::Nanos resend_wait_;  // the timer's current interval
    // After a resend, until everything that was out then is acknowledged: each partial
    // acknowledgment resends the next oldest segment.
    bool recovering_ = false;
    std::uint32_t recover_ = 0;  // snd_nxt when the resend went
    std::deque<std::vector<std::uint8_t>> queued_;  // written, not yet in segments
    std::size_t queued_offset_ = 0;                 // of the front chunk, already sent
    std::size_t unsent_ = 0;
    // The writer shut down: our FIN follows the queued bytes. Not a state of its own: the
    // connection stays where it is until those bytes have left.
    bool fin_wanted_ = false;

    // Receiving.
    std::uint32_t rcv_nxt_;
    bool reader_gone_ = false;
    std::size_t buffered_ = 0;       // delivered, not yet read
    std::uint64_t last_window_ = 0;  // the window (in bytes) of the last segment built

    TcpOutput out_;
};

}  // namespace tun_win
