#pragma once
// The connection driver: the only code that touches an upstream connection's TLS stream
// once the multiplexer has started on it.
//
// It runs as two halves, each on a strand of its own, so the stream's read side and write
// side are each used by one coroutine. The writer runs on another loop than the reader when
// the runtime has one: sealing and sending a stream's upload then takes no time from the
// loop that reads its local socket and the server's records (one thread would otherwise
// read, seal and send every byte of a lone upload):
// - the writer takes queued frames (resets owed by dropped streams first, once the frames
//   queued before them are out), and when no frame is ready, the heartbeat when it is due;
//   each frame is one record, and the records of the frames that are ready together are
//   written and flushed as one batch;
// - the reader reads one record after another and hands each frame to its stream, to the
//   control queue, or answers it. It is never cancelled in the middle of a record (the TLS
//   stream would lose the bytes it had taken); only the end of the connection stops it.
// When nothing keeps the connection open any more, reading stops at once and the writer
// finishes the frames already queued (bounded by MuxTiming::final_flush_limit); then the
// stream is closed.
// Given a reading of the socket's TCP progress (MuxHooks::tcp_progress), the driver also
// ends a connection whose path has died: bytes wait to leave (sent and unacknowledged, or
// unsent with the server's window open, as when this machine has no route) and no ACK at
// all comes for MuxTiming::dead_path_after. It is retired, the dead_path hook runs, and
// its streams are reset. Nothing else about a busy connection's silence counts: a server
// that stops reading closes its window and answers the probes. Each reading also tells
// the handles since when bytes have waited without an ACK (path_silent_for), which the
// pools use to keep new streams off a path going quiet.
// While the reader waits (for room in a stream's queue, or in 2 ms steps for a stream or
// the connection to fall below its byte limit), reading stops and with it, through TCP,
// the server's sending; the writer goes on, so a consumer that is itself waiting to send
// is never stuck behind its own unread data. The wait is visible as the connection's
// `reader_waiting`, so the pools place new streams elsewhere.
// No stream can stop the others for long: a stream whose full queue (or its own byte
// limit) holds the reader for MuxTiming::stalled_reader_limit while other streams of the
// connection wait behind it is reset (RST to the server; its handle gets the events
// queued so far, then Rst). A reader that waits with no other stream behind it is left
// alone. And a stream that has ended in one direction and carried no byte for
// MuxTiming::half_closed_idle is reset the same way, so its slot comes back.
//
// The stream type needs vyre_tls_read_exact, vyre_tls_write_all and vyre_tls_flush found by
// argument-dependent lookup (and may have vyre_tls_read_append, as the TLS stream does),
// with one read and one write allowed to be pending together, each from its own thread
// (the TLS stream keeps its read and write state apart, and its socket's reactor
// serialises the two).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/bytes.hpp"
#include "rt/loops.hpp"
#include "rt/time.hpp"
#include "sorvel/mux/mux.hpp"
#include "sorvel/transport/record.hpp"

namespace sorvel::mux {

namespace detail {

// Deliveries that a full stream holds up: since when other streams wait behind it. It
// spans the stream's consecutive frames as long as each of them has to wait, so a
// consumer that takes one event now and then cannot hold the others for ever either.
struct StallWatch {
    bool waited = false;  // the current frame's delivery had to wait
    bool started = false;
    std::optional<base::MonoTime> behind_since;
    base::MonoTime next_check{};
};

template <class Stream>
struct DriverState {
    DriverState(Stream s, DriverQueues q, std::shared_ptr<MuxConn> c, MuxTiming t, MuxHooks h)
        : stream(std::move(s)), queues(std::move(q)), conn(std::move(c)), timing(t), hooks(std::move(h)) {}

    std::optional<Stream> stream;
    DriverQueues queues;
    std::shared_ptr<MuxConn> conn;
    MuxTiming timing;
    MuxHooks hooks;

    asio::cancellation_signal reader_cancel;  // emitted only on the driver's strand
    asio::cancellation_signal writer_cancel;  // emitted only on the writer's strand
    std::atomic<bool> reader_done{false};
    std::atomic<bool> writer_done{false};
    // Nothing keeps the connection open: the writer ends once the queue is empty.
    std::atomic<bool> draining{false};
    // The reader's watch over the stream it last had to wait for.
    std::uint32_t watch_id = 0;
    StallWatch watch;
};

// Queued by the driver itself behind the last frames of an abandoned connection. No
// handle ever queues a frame without flags.
inline bool is_end_mark(const transport::MuxFrame& f) { return f.stream_id == 0 && f.flags == 0; }

// How many plaintext bytes of queued frames the writer gathers into one TLS write. The
// server reads records as a byte stream, so frames that share a write (and so TLS
// records) look no different to it, and a full queue costs one write and one flush per
// batch rather than per frame.
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// The records of the frames that go out in one write. Record and frame headers and small
// payloads are copied together; a larger payload is sealed straight from its frame, which
// the batch holds until the write is done.
class WriteBatch {
public:
    // Payloads up to this size are copied: sealing a piece costs more than copying a few.
    static constexpr std::size_t kCopyUpTo = 1024;

    // Adds one record holding `frame`. A frame too large for a record is refused and
    // nothing is added.
    bool add(transport::MuxFrame frame) {
        if (frame.payload.size() > transport::kMaxRecordPayload) return false;
        const std::size_t len = frame.payload.size();
        const std::size_t frame_len = transport::kMuxFrameHeaderLen + len;
        const bool copy = len <= kCopyUpTo;
        const std::size_t head = transport::kSorvelRecordHeaderLen + transport::kMuxFrameHeaderLen;
        const std::size_t at = copied_.size();
        copied_.resize(at + head + (copy ? len : 0));
        base::ByteWriter out{std::span<std::uint8_t>(copied_).subspan(at)};
        // Record header: frame length, no padding.
        out.u16le(static_cast<std::uint16_t>(frame_len));
        out.u16le(0);
        // Frame header, then the payload.
        out.u32be(frame.stream_id);
        out.u8(frame.flags);
        out.u32be(static_cast<std::uint32_t>(len));
        if (copy) out.bytes(frame.payload);
        if (!pieces_.empty() && pieces_.back().held == kCopied) {
            pieces_.back().len += copied_.size() - at;
        } else {
            pieces_.push_back({at, copied_.size() - at, kCopied});
        }
        if (!copy) {
            pieces_.push_back({0, len, held_.size()});
            held_.push_back(std::move(frame));
        }
        bytes_ += transport::kSorvelRecordHeaderLen + frame_len;
        return true;
    }
    bool empty() const { return pieces_.empty(); }
    std::size_t size() const { return bytes_; }
    // The records' bytes in order, valid until the next add or clear.
    std::span<const std::span<const std::uint8_t>> parts() {
        parts_.clear();
        for (const Piece& p : pieces_) {
            if (p.held == kCopied) {
                parts_.emplace_back(copied_.data() + p.off, p.len);
            } else {
                parts_.emplace_back(held_[p.held].payload);
            }
        }
        return parts_;
    }
    void clear() {
        copied_.clear();
        held_.clear();
        pieces_.clear();
        bytes_ = 0;
    }

private:
    static constexpr std::size_t kCopied = static_cast<std::size_t>(-1);
    struct Piece {
        std::size_t off;   // in copied_, when copied
        std::size_t len;
        std::size_t held;  // index in held_, or kCopied
    };
    std::vector<std::uint8_t> copied_;
    std::vector<transport::MuxFrame> held_;
    std::vector<Piece> pieces_;
    std::vector<std::span<const std::uint8_t>> parts_;
    std::size_t bytes_ = 0;
};

// Writes the batch's records and flushes them, so they have left before it returns.
template <class Stream>
rt::Task<bool> write_batch(Stream& stream, WriteBatch& batch) {
    if (batch.empty()) co_return true;
    const auto parts = batch.parts();
    bool written = false;
    if constexpr (requires { vyre_tls_write_parts(stream, parts); }) {
        auto w = co_await vyre_tls_write_parts(stream, parts);
        written = w.has_value();
    } else {
        // A stream that takes one span only (the test peers) gets the records joined.
        std::vector<std::uint8_t> joined;
        joined.reserve(batch.size());
        for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
        auto w = co_await vyre_tls_write_all(stream, std::span<const std::uint8_t>(joined));
        written = w.has_value();
    }
    batch.clear();
    if (!written) co_return false;
    auto f = co_await vyre_tls_flush(stream);
    co_return f.has_value();
}

// The next frame to write, if one is ready: an owed reset whose predecessors are all out,
// else the next queued frame. `closed` is set when the queue has ended.
inline std::optional<transport::MuxFrame> take_next_frame(MuxConn& conn, rt::Receiver<transport::MuxFrame>& rx,
                                                          bool& closed) {
    std::lock_guard lk(conn.order_mu);
    for (auto it = conn.deferred_resets.begin(); it != conn.deferred_resets.end(); ++it) {
        if (it->after_taken <= conn.frames_taken) {
            transport::MuxFrame rst;
            rst.stream_id = it->stream_id;
            rst.flags = transport::kFlagRst;
            conn.deferred_resets.erase(it);
            return rst;
        }
    }
    auto r = rx.try_recv();
    if (r) {
        ++conn.frames_taken;
        return std::move(*r);
    }
    closed = r.error() == rt::RecvError::Closed;
    return std::nullopt;
}

template <class Stream>
rt::Task<void> run_writer(std::shared_ptr<DriverState<Stream>> st) {
    MuxConn& conn = *st->conn;
    WriteBatch batch;
    transport::MuxFrame heartbeat;
    heartbeat.flags = transport::kFlagData;
    base::MonoTime heartbeat_due = rt::deadline_after(st->timing.heartbeat_every);
    for (;;) {
        // Every frame that is ready now, up to a batch, goes out in one write.
        bool closed = false;
        bool end = false;
        while (batch.size() < kWriteBatchBytes) {
            std::optional<transport::MuxFrame> frame = take_next_frame(conn, st->queues.frame_rx, closed);
            if (!frame) break;
            if (is_end_mark(*frame) || !batch.add(std::move(*frame))) {
                end = true;
                break;
            }
        }
        if (!batch.empty()) {
            if (!co_await write_batch(*st->stream, batch) || end) co_return;
            continue;
        }
        if (end || closed || st->draining.load(std::memory_order_acquire)) co_return;
        const base::MonoTime now = base::MonoClock::now();
        if (now >= heartbeat_due) {
            // Only when no frame is waiting: a heartbeat never overtakes queued frames.
            (void)batch.add(heartbeat);
            if (!co_await write_batch(*st->stream, batch)) co_return;
            // A late tick is served once; the next is a full period after it.
            heartbeat_due = base::saturating_add(std::max(heartbeat_due, now), st->timing.heartbeat_every);
            continue;
        }
        (void)co_await st->queues.frame_rx.wait_readable_until(heartbeat_due);
    }
}

// How one delivery ended: the event is queued; the stream is gone (its handle was
// dropped, or the driver reset it meanwhile); or it held up the reader too long.
enum class Put : std::uint8_t { Done, Gone, Stalled };

// Whether another stream of the connection may be waiting for what the server sends:
// one the server has not finished yet.
inline bool others_wait(MuxConn& conn, std::uint32_t id) {
    std::lock_guard lk(conn.table_mu);
    for (const auto& [sid, e] : conn.streams)
        if (sid != id && !e.buffered->fin_received.load(std::memory_order_acquire)) return true;
    return false;
}

// How often a held-up delivery looks whether anyone waits behind it.
inline base::Nanos stall_check_period(const MuxTiming& t) {
    return std::clamp<base::Nanos>(t.stalled_reader_limit / 8, std::chrono::milliseconds(1),
                                   std::chrono::milliseconds(100));
}

// True once the stream has held the reader for the limit with others behind it; looks
// at the table at most once per check period.
template <class Stream>
bool stalled_too_long(DriverState<Stream>& st, std::uint32_t id, StallWatch& w) {
    const base::MonoTime now = base::MonoClock::now();
    w.waited = true;
    if (!w.started) {
        // Most waits are ordinary back-pressure and end soon: the first look comes one
        // period in.
        w.started = true;
        w.next_check = now + stall_check_period(st.timing);
        return false;
    }
    if (now < w.next_check) return false;
    w.next_check = now + stall_check_period(st.timing);
    if (!others_wait(*st.conn, id)) {
        w.behind_since.reset();
        return false;
    }
    if (!w.behind_since) w.behind_since = now;
    return now - *w.behind_since >= st.timing.stalled_reader_limit;
}

// Puts `event` into a stream's queue, waiting for room in steps so that a stream that
// holds up the others is noticed.
template <class Stream>
rt::Task<Put> put_event(DriverState<Stream>& st, std::uint32_t id, StreamEntry& entry, StreamEvent event,
                        StallWatch& w) {
    for (;;) {
        switch (entry.tx.try_push(event)) {
            case rt::SendResult::Ok: co_return Put::Done;
            case rt::SendResult::Closed: co_return Put::Gone;
            case rt::SendResult::Full: break;
        }
        if (entry.buffered->reset_here.load(std::memory_order_acquire)) co_return Put::Gone;
        st.conn->reader_waiting.store(true, std::memory_order_release);
        if (stalled_too_long(st, id, w)) co_return Put::Stalled;
        (void)co_await entry.tx.wait_writable(std::max(w.next_check, base::MonoClock::now()));
    }
}

// Resets a stream here: it leaves the table (its slot is free at once), its handle gets
// the events already queued and then Rst, and the server gets an RST unless it reset the
// stream itself.
template <class Stream>
void reset_here(DriverState<Stream>& st, std::uint32_t id, StreamCounter& counter, bool tell_server) {
    counter.reset_here.store(true, std::memory_order_release);
    if (tell_server) queue_reset(*st.conn, st.queues.frame_tx, id);
    mux_remove_stream(*st.conn, id);
}

template <class Stream>
void reset_stalled(DriverState<Stream>& st, std::uint32_t id, StreamEntry& entry, const StallWatch& w,
                   bool tell_server) {
    reset_here(st, id, *entry.buffered, tell_server);
    if (st.hooks.stalled_reset) {
        const base::Nanos held = w.behind_since ? base::MonoClock::now() - *w.behind_since : base::Nanos{0};
        st.hooks.stalled_reset(id, held);
    }
}

// Waits for one of the connection's wake-ups (the supervisor's `driver_wake`, the reader's
// `bytes_taken`). Run under a deadline it is a coroutine of its own, so it keeps the state
// it waits on alive for as long as it exists.
inline rt::Task<void> wait_notified(std::shared_ptr<MuxConn> conn, rt::Notify MuxConn::*which) {
    co_await ((*conn).*which).notified();
}

// Delivers one DATA payload. Unless Done, the payload is dropped and its bytes released;
// a stream found gone is also taken out of the table.
template <class Stream>
rt::Task<Put> deliver_data(DriverState<Stream>& st, std::uint32_t id, StreamEntry& entry, MuxBytes payload,
                           StallWatch& w) {
    MuxConn& conn = *st.conn;
    const std::uint64_t n = payload.size();
    if (n > 0 && !reserve_delivery(conn, *entry.buffered, n)) {
        // From here a consumer that takes bytes wakes the reader (see wake_reserve_waiter).
        conn.reserve_waiting.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const struct Lower {
            MuxConn& c;
            ~Lower() { c.reserve_waiting.store(false, std::memory_order_relaxed); }
        } lower{conn};
        while (!reserve_delivery(conn, *entry.buffered, n)) {
            if (entry.tx.is_closed() || !has_stream(conn, id)) {
                mux_remove_stream(conn, id);
                co_return Put::Gone;
            }
            conn.reader_waiting.store(true, std::memory_order_release);
            // Only a stream over its own limit holds the reader by itself; the
            // connection's limit is everyone's.
            const bool own_limit = entry.buffered->bytes() + n > kMuxStreamBufferLimit;
            if (own_limit && stalled_too_long(st, id, w)) co_return Put::Stalled;
            co_await rt::with_deadline(wait_notified(st.conn, &MuxConn::bytes_taken),
                                       rt::deadline_after(st.timing.reserve_retry));
        }
    }
    const Put r = co_await put_event(st, id, entry, StreamEvent::make_data(std::move(payload)), w);
    if (r != Put::Done) {
        release_failed_delivery(conn, *entry.buffered, n);
        if (r == Put::Gone) mux_remove_stream(conn, id);
        co_return r;
    }
    if (n > 0) entry.buffered->touch();
    co_return Put::Done;
}

// Handles one incoming frame; false when the connection must end.
template <class Stream>
rt::Task<bool> dispatch_frame(DriverState<Stream>& st, transport::MuxFrame frame) {
    MuxConn& conn = *st.conn;
    const std::uint32_t id = frame.stream_id;
    const std::uint8_t flags = frame.flags;

    if (id == 0) {
        if ((flags & transport::kFlagData) != 0 && !frame.payload.empty()) {
            // A full control queue drops the payload: waiting for room would stop every
            // stream of the connection until an idle-time ping drains it.
            if (st.queues.control_tx.try_send(std::move(frame.payload)) == rt::SendResult::Closed) co_return false;
        }
        co_return true;
    }

    if ((flags & transport::kFlagSyn) != 0) {
        // Nothing here takes streams the server opens, so each is refused at once: never
        // counted or entered. An id that is one of ours is left alone.
        if (!has_stream(conn, id)) {
            transport::MuxFrame rst;
            rst.stream_id = id;
            rst.flags = transport::kFlagRst;
            (void)st.queues.frame_tx.try_send(std::move(rst));
        }
        co_return true;
    }

    std::optional<StreamEntry> entry = lookup_stream(conn, id);
    if (!entry) co_return true;  // not ours (any more): dropped without an answer

    StallWatch& watch = st.watch;
    if (st.watch_id != id) {
        watch = StallWatch{};
        st.watch_id = id;
    }
    watch.waited = false;
    struct EndHold {
        StallWatch& w;
        // A delivery that went straight in ends the hold.
        ~EndHold() {
            if (!w.waited) w = StallWatch{};
        }
    } end_hold{watch};
    if ((flags & transport::kFlagRst) != 0) {
        if (co_await put_event(st, id, *entry, StreamEvent::rst(), watch) == Put::Stalled)
            reset_stalled(st, id, *entry, watch, false);  // the server knows; its handle learns after its queue
        mux_remove_stream(conn, id);
        co_return true;
    }
    bool deliver_fin = (flags & transport::kFlagFin) != 0;
    if ((flags & transport::kFlagData) != 0) {
        const Put r = co_await deliver_data(st, id, *entry, std::move(frame.payload), watch);
        if (r == Put::Stalled) reset_stalled(st, id, *entry, watch, true);
        deliver_fin = deliver_fin && r == Put::Done;
    }
    if (deliver_fin) {
        entry->buffered->fin_received.store(true, std::memory_order_release);
        entry->buffered->touch();
        if (co_await put_event(st, id, *entry, StreamEvent::fin(), watch) == Put::Stalled)
            reset_stalled(st, id, *entry, watch, true);
    }
    co_return true;
}

// For a stream without an append of its own: room is made, then filled.
template <class Stream>
rt::Task<bool> vyre_tls_read_append(Stream& stream, MuxBytes& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    co_return static_cast<bool>(co_await vyre_tls_read_exact(stream, std::span<std::uint8_t>(out).subspan(at)));
}

// The next record's frame, read straight from the TLS stream: the payload lands in its
// own buffer with one copy and no record buffer between. Nothing when the stream fails,
// or the record or its frame is malformed (a record above 65535 bytes, a frame shorter
// than its header, a length that disagrees with the record's); the connection ends then.
// Like every read here it must not be cancelled inside a record, only at the end.
template <class Stream>
rt::Task<std::optional<transport::MuxFrame>> read_frame(Stream& stream) {
    std::array<std::uint8_t, transport::kSorvelRecordHeaderLen + transport::kMuxFrameHeaderLen> head{};
    const auto record_head = std::span<std::uint8_t>(head).first(transport::kSorvelRecordHeaderLen);
    if (!co_await vyre_tls_read_exact(stream, record_head)) co_return std::nullopt;
    base::ByteReader rh(record_head);
    const std::size_t frame_len = rh.u16le();
    std::size_t pad_len = rh.u16le();
    if (frame_len + pad_len > transport::kMaxRecordFrame || frame_len < transport::kMuxFrameHeaderLen)
        co_return std::nullopt;
    const auto frame_head = std::span<std::uint8_t>(head).subspan(transport::kSorvelRecordHeaderLen);
    if (!co_await vyre_tls_read_exact(stream, frame_head)) co_return std::nullopt;
    base::ByteReader fh(frame_head);
    transport::MuxFrame frame;
    frame.stream_id = fh.u32be();
    frame.flags = fh.u8();
    const std::size_t declared = fh.u32be();
    if (declared != frame_len - transport::kMuxFrameHeaderLen) co_return std::nullopt;
    if (declared > 0 && !co_await vyre_tls_read_append(stream, frame.payload, declared)) co_return std::nullopt;
    // Padding means nothing: it is read and dropped. The buffer is small so that this
    // coroutine's frame stays small enough for the thread's reuse of freed frames.
    std::array<std::uint8_t, 256> pad;
    while (pad_len > 0) {
        const std::size_t n = std::min(pad_len, pad.size());
        if (!co_await vyre_tls_read_exact(stream, std::span<std::uint8_t>(pad).first(n))) co_return std::nullopt;
        pad_len -= n;
    }
    co_return frame;
}

template <class Stream>
rt::Task<void> run_reader(std::shared_ptr<DriverState<Stream>> st) {
    for (;;) {
        auto frame = co_await read_frame(*st->stream);
        if (!frame) co_return;
        const bool go_on = co_await dispatch_frame(*st, std::move(*frame));
        st->conn->reader_waiting.store(false, std::memory_order_release);
        if (!go_on) co_return;
    }
}

// Resets every stream that has ended in one direction and carried no byte for the limit.
template <class Stream>
void reset_quiet_half_closed(DriverState<Stream>& st) {
    MuxConn& conn = *st.conn;
    const std::int64_t now = base::MonoClock::now().time_since_epoch().count();
    const std::int64_t limit = st.timing.half_closed_idle.count();
    std::vector<std::pair<std::uint32_t, std::shared_ptr<StreamCounter>>> quiet;
    {
        std::lock_guard lk(conn.table_mu);
        for (const auto& [id, e] : conn.streams) {
            const StreamCounter& c = *e.buffered;
            if (!c.fin_sent.load(std::memory_order_acquire) && !c.fin_received.load(std::memory_order_acquire)) continue;
            if (now - c.last_active.load(std::memory_order_relaxed) < limit) continue;
            quiet.emplace_back(id, e.buffered);
        }
    }
    for (auto& [id, counter] : quiet) reset_here(st, id, *counter, true);
}

inline base::Nanos half_closed_sweep_period(const MuxTiming& t) {
    return std::max<base::Nanos>(t.half_closed_idle / 4, std::chrono::milliseconds(1));
}

// The end of the connection: it is marked dead, every stream gets Rst where its queue has
// room and its queue ends, opens fail from now on, and the stream is closed.
template <class Stream>
void finish_connection(DriverState<Stream>& st) {
    MuxConn& conn = *st.conn;
    conn.alive.store(false, std::memory_order_release);
    conn.reader_waiting.store(false, std::memory_order_release);
    std::vector<StreamEntry> entries;
    {
        std::lock_guard lk(conn.table_mu);
        conn.ended = true;
        entries.reserve(conn.streams.size());
        for (auto& [id, entry] : conn.streams) entries.push_back(std::move(entry));
        conn.streams.clear();
    }
    for (auto& e : entries) (void)e.tx.try_send(StreamEvent::rst());
    // Opens still on their way hold a count of their own and give it back when they fail.
    sub_floor(conn.live_streams, entries.size());
    entries.clear();
    {
        std::lock_guard lk(conn.order_mu);
        conn.deferred_resets.clear();
    }
    st.queues.frame_rx.close();
    st.queues.control_tx.reset();
    st.queues.frame_tx.reset();
    st.stream.reset();
    // The stream's socket is closed: what was kept until then goes, outside the lock.
    std::vector<std::shared_ptr<void>> kept;
    {
        std::lock_guard lk(conn.table_mu);
        conn.stream_closed = true;
        kept.swap(conn.kept_until_closed);
    }
    kept.clear();
}

}  // namespace detail

// The driver task of one connection. Runs until one of its end conditions and then
// releases everything; it reports nothing.
template <class Stream>
rt::Task<void> mux_connection_driver(Stream stream, detail::DriverQueues queues,
                                     std::shared_ptr<detail::MuxConn> conn, MuxTiming timing, MuxHooks hooks = {}) {
    using State = detail::DriverState<Stream>;
    auto st = std::make_shared<State>(std::move(stream), std::move(queues), std::move(conn), timing, std::move(hooks));
    detail::MuxConn& c = *st->conn;
    auto ex = co_await asio::this_coro::executor;
    // The writer's strand: on the loop chosen for it, else on the runtime's next loop, when
    // that is another one.
    const rt::Executor writer_loop = c.writer_home ? c.writer_home : rt::next_loop(ex);
    const rt::Executor writer_ex =
        rt::same_context(writer_loop, ex) ? rt::Executor(ex) : rt::detail::strand_for(writer_loop);
    const auto cancel_writer = [&] {
        asio::post(writer_ex, [st] {
            if (!st->writer_done.load(std::memory_order_acquire))
                st->writer_cancel.emit(asio::cancellation_type::terminal);
        });
    };

    auto on_end = [](std::shared_ptr<State> s, std::atomic<bool> State::*flag) {
        return [s = std::move(s), flag](std::exception_ptr) {
            ((*s).*flag).store(true, std::memory_order_release);
            s->conn->driver_wake.notify_one();
        };
    };
    asio::co_spawn(writer_ex, detail::run_writer(st),
                   asio::bind_cancellation_slot(st->writer_cancel.slot(), on_end(st, &State::writer_done)));
    asio::co_spawn(ex, detail::run_reader(st),
                   asio::bind_cancellation_slot(st->reader_cancel.slot(), on_end(st, &State::reader_done)));

    const auto ended = [&] {
        return st->reader_done.load(std::memory_order_acquire) || st->writer_done.load(std::memory_order_acquire) ||
               c.abandoned.load(std::memory_order_acquire);
    };
    // Between wake-ups, the sweep for half-closed streams gone quiet, and the reading of
    // the connection's TCP progress.
    const base::Nanos sweep_every = detail::half_closed_sweep_period(timing);
    base::MonoTime next_sweep = rt::deadline_after(sweep_every);
    std::optional<platform::TcpProgressWatch> path_watch;
    if (st->hooks.tcp_progress) path_watch.emplace(timing.dead_path_after);
    base::MonoTime next_progress = path_watch ? rt::deadline_after(timing.progress_every) : base::far_future();
    bool path_dead = false;
    while (!ended()) {
        co_await rt::with_deadline(detail::wait_notified(st->conn, &detail::MuxConn::driver_wake),
                                   std::min(next_sweep, next_progress));
        const base::MonoTime now = base::MonoClock::now();
        if (now >= next_sweep) {
            detail::reset_quiet_half_closed(*st);
            next_sweep = rt::deadline_after(sweep_every);
        }
        if (now >= next_progress) {
            next_progress = rt::deadline_after(timing.progress_every);
            const std::optional<platform::TcpProgress> progress = st->hooks.tcp_progress();
            if (progress && path_watch->dead(*progress, now)) {
                path_dead = true;
                break;
            }
            const std::optional<base::MonoTime> silent = progress ? path_watch->silent_since() : std::nullopt;
            c.path_silent_since.store(silent ? silent->time_since_epoch().count() : detail::MuxConn::kNotSilent,
                                      std::memory_order_release);
        }
    }

    if (path_dead) {
        // Nothing reaches the server any more: no new stream, nothing left to flush. The
        // hook runs before the streams are reset, so an opener whose stream ends here
        // finds the failure already counted.
        c.alive.store(false, std::memory_order_release);
        if (st->hooks.dead_path) co_await st->hooks.dead_path(c.live_streams.load(std::memory_order_acquire));
    } else if (!st->reader_done.load(std::memory_order_acquire) && !st->writer_done.load(std::memory_order_acquire)) {
        // Abandoned: reading is over, but the frames the last handles queued (a stream's
        // final data and FIN) still go out, within a limit.
        st->draining.store(true, std::memory_order_release);
        st->reader_cancel.emit(asio::cancellation_type::terminal);
        transport::MuxFrame end_mark;
        (void)st->queues.frame_tx.try_send(std::move(end_mark));
        const base::MonoTime flush_until = rt::deadline_after(timing.final_flush_limit);
        while (!st->writer_done.load(std::memory_order_acquire) && base::MonoClock::now() < flush_until) {
            co_await rt::with_deadline(detail::wait_notified(st->conn, &detail::MuxConn::driver_wake), flush_until);
        }
    }

    // Stop both halves and wait until they have let go of the stream. A cancellation that
    // arrives between two waits of a half is delivered again until it has ended.
    while (!st->reader_done.load(std::memory_order_acquire) || !st->writer_done.load(std::memory_order_acquire)) {
        if (!st->reader_done.load(std::memory_order_acquire)) st->reader_cancel.emit(asio::cancellation_type::terminal);
        if (!st->writer_done.load(std::memory_order_acquire)) cancel_writer();
        co_await rt::with_deadline(detail::wait_notified(st->conn, &detail::MuxConn::driver_wake),
                                   rt::deadline_after(std::chrono::milliseconds(10)));
    }
    detail::finish_connection(*st);
}

// Starts the multiplexer on a stream that has sent its auth record: builds the queues and
// the table, spawns the driver (detached, on a strand over `ex`, or on `ex` itself when
// that is a strand; its loop is the handles' executor()) and returns the handle. The first
// stream can be opened at once.
template <class Stream>
MuxDispatcher new_mux_dispatcher(const rt::Executor& ex, Stream stream, std::size_t max_streams,
                                 MuxTiming timing = {}, MuxHooks hooks = {}) {
    auto [dispatcher, queues] = detail::MuxAccess::make_connection(max_streams);
    auto conn = detail::MuxAccess::shared_conn(dispatcher);
    const rt::Executor strand = rt::detail::strand_for(ex);
    conn->home = rt::loop_of(strand);
    // The writer on the runtime's next loop, chosen here when this is a thread of the
    // runtime (else the driver chooses, and it stays unknown to the handles).
    if (const rt::Executor next = rt::next_loop(conn->home); !rt::same_context(next, conn->home))
        conn->writer_home = rt::loop_of(next);
    rt::spawn(strand, mux_connection_driver<Stream>(std::move(stream), std::move(queues), std::move(conn), timing,
                                                std::move(hooks)));
    return std::move(dispatcher);
}

}  // namespace sorvel::mux
