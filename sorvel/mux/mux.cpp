#include "sorvel/mux/mux.hpp"

#include <atomic>
#include <utility>

namespace sorvel::mux {

using transport::MuxCodecError;
using transport::MuxError;
using transport::MuxFrame;
using transport::kFlagData;
using transport::kFlagFin;
using transport::kFlagRst;
using transport::kFlagSyn;
using transport::kMaxRecordPayload;

namespace detail {

bool try_add_capped(std::atomic<std::uint64_t>& counter, std::uint64_t n, std::uint64_t cap) {
    std::uint64_t cur = counter.load(std::memory_order_acquire);
    for (;;) {
        if (n > cap || cur > cap - n) return false;
        if (counter.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) return true;
    }
}

bool reserve_delivery(MuxConn& conn, StreamCounter& stream, std::uint64_t n) {
    // The connection's share first: only the driver reserves, so taking it back when the
    // stream refuses cannot meet another reservation, and the stream's count (which the
    // drop releases) never holds bytes the connection's count lacks.
    if (!try_add_capped(conn.buffered_bytes, n, kMuxConnectionBufferLimit)) return false;
    std::uint64_t cur = stream.value.load(std::memory_order_acquire);
    for (;;) {
        if ((cur & StreamCounter::kDropped) != 0 || n > kMuxStreamBufferLimit || cur > kMuxStreamBufferLimit - n) {
            sub_floor(conn.buffered_bytes, n);
            return false;
        }
        if (stream.value.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) return true;
    }
}

void wake_reserve_waiter(MuxConn& conn) {
    // Pairs with the reader's fence between raising the flag and trying again: either it
    // sees the bytes gone or this sees the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (conn.reserve_waiting.load(std::memory_order_relaxed)) conn.bytes_taken.notify_one();
}

void release_failed_delivery(MuxConn& conn, StreamCounter& stream, std::uint64_t n) {
    if (n == 0) return;
    std::uint64_t cur = stream.value.load(std::memory_order_acquire);
    for (;;) {
        // Once dropped, the drop has already released every byte counted here.
        if ((cur & StreamCounter::kDropped) != 0) return;
        if (stream.value.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel)) break;
    }
    sub_floor(conn.buffered_bytes, n);
}

void queue_reset(MuxConn& conn, rt::Sender<MuxFrame>& frame_tx, std::uint32_t stream_id) {
    MuxFrame rst;
    rst.stream_id = stream_id;
    rst.flags = kFlagRst;
    std::lock_guard lk(conn.order_mu);
    // Under order_mu the driver takes no frame, so a full queue holds exactly
    // kMuxFrameQueue frames, and this stream's own frames are among them or already
    // taken. The reset goes out once all of those have been written.
    if (frame_tx.try_send(std::move(rst)) == rt::SendResult::Full) {
        conn.deferred_resets.push_back({stream_id, conn.frames_taken + kMuxFrameQueue});
    }
}

std::optional<StreamEntry> lookup_stream(MuxConn& conn, std::uint32_t id) {
    std::lock_guard lk(conn.table_mu);
    auto it = conn.streams.find(id);
    if (it == conn.streams.end()) return std::nullopt;
    return it->second;
}

bool has_stream(MuxConn& conn, std::uint32_t id) {
    std::lock_guard lk(conn.table_mu);
    return conn.streams.contains(id);
}

std::pair<MuxDispatcher, DriverQueues> MuxAccess::make_connection(std::size_t max_streams) {
    auto conn = std::make_shared<MuxConn>(max_streams);
    auto [frame_tx, frame_rx] = rt::Channel<MuxFrame>::bounded(kMuxFrameQueue);
    auto [control_tx, control_rx] = rt::Channel<MuxBytes>::bounded(kMuxControlQueue);
    MuxDispatcher d;
    d.conn_ = conn;
    d.queues_ = std::make_shared<HandleQueues>();
    d.queues_->frame_tx = frame_tx;
    {
        auto guard = d.queues_->control_rx.try_lock();
        **guard = std::move(control_rx);
    }
    d.keep_ = std::make_shared<KeepAlive>(conn);
    d.weak_keep_ = d.keep_;
    DriverQueues q{std::move(frame_rx), std::move(frame_tx), std::move(control_tx)};
    return {std::move(d), std::move(q)};
}

}  // namespace detail

using detail::MuxConn;
using detail::StreamCounter;

void mux_remove_stream(MuxConn& conn, std::uint32_t stream_id) {
    std::optional<detail::StreamEntry> removed;
    {
        std::lock_guard lk(conn.table_mu);
        auto it = conn.streams.find(stream_id);
        if (it == conn.streams.end()) return;
        removed.emplace(std::move(it->second));
        conn.streams.erase(it);
        detail::sub_floor(conn.live_streams, std::size_t{1});
    }
    // The entry's sending end goes here, outside the table's lock: the stream's queue
    // ends once its events are taken.
}

// ---- MuxStream ---------------------------------------------------------------------

MuxStream::MuxStream(MuxStream&& o) noexcept
    : open_payload_(std::move(o.open_payload_)),
      frame_tx_(std::move(o.frame_tx_)),
      inbound_(std::move(o.inbound_)),
      conn_(std::move(o.conn_)),
      buffered_(std::move(o.buffered_)),
      keep_(std::move(o.keep_)),
      stream_id_(o.stream_id_),
      fin_sent_(o.fin_sent_),
      closed_(o.closed_),
      reset_reported_(o.reset_reported_) {}

MuxStream& MuxStream::operator=(MuxStream&& o) noexcept {
    if (this != &o) {
        drop();
        open_payload_ = std::move(o.open_payload_);
        frame_tx_ = std::move(o.frame_tx_);
        inbound_ = std::move(o.inbound_);
        conn_ = std::move(o.conn_);
        buffered_ = std::move(o.buffered_);
        keep_ = std::move(o.keep_);
        stream_id_ = o.stream_id_;
        fin_sent_ = o.fin_sent_;
        closed_ = o.closed_;
        reset_reported_ = o.reset_reported_;
    }
    return *this;
}

MuxStream::~MuxStream() { drop(); }

bool MuxStream::connection_ended() const {
    std::lock_guard lk(conn_->table_mu);
    return conn_->ended;
}

void MuxStream::drop() noexcept {
    if (!conn_) return;
    MuxConn& conn = *conn_;
    // A stream the driver reset has had its RST already.
    if (!closed_ && !buffered_->reset_here.load(std::memory_order_acquire)) {
        detail::queue_reset(conn, frame_tx_, stream_id_);
    }
    // Release what was delivered and not received. Marking the counter first means the
    // driver adds nothing more to it, and whatever it still holds is released here once.
    const std::uint64_t held = buffered_->value.exchange(StreamCounter::kDropped, std::memory_order_acq_rel);
    detail::sub_floor(conn.buffered_bytes, held & ~StreamCounter::kDropped);
    inbound_.close();  // later deliveries fail; queued events are discarded
    mux_remove_stream(conn, stream_id_);
    detail::wake_reserve_waiter(conn);  // a delivery waiting for this stream's bytes ends now
    frame_tx_.reset();
    buffered_.reset();
    auto keep = std::move(keep_);
    auto conn_ref = std::move(conn_);
    keep.reset();  // may be the last thing keeping the connection open
}

// ---- operations --------------------------------------------------------------------

namespace {

MuxError payload_too_large(std::size_t n) { return MuxError(MuxCodecError(MuxCodecError::PayloadTooLarge{n})); }

}  // namespace

void MuxDispatcher::hold_until_closed(std::shared_ptr<void> kept) const {
    {
        std::lock_guard lk(conn_->table_mu);
        if (!conn_->stream_closed) {
            conn_->kept_until_closed.push_back(std::move(kept));
            return;
        }
    }
    kept.reset();  // closed already: it goes now, outside the lock
}

MuxDispatcher MuxDispatcher::weak_handle() const {
    MuxDispatcher d;
    d.conn_ = conn_;
    d.queues_ = queues_;
    d.weak_keep_ = weak_keep_;
    return d;
}

rt::Task<std::expected<MuxStream, MuxError>> mux_open_stream(MuxDispatcher dispatcher, MuxBytes open_payload) {
    MuxConn& conn = *dispatcher.conn_;
    if (!conn.alive.load(std::memory_order_acquire)) co_return std::unexpected(MuxError::Closed{});
    if (open_payload.size() > kMaxRecordPayload) co_return std::unexpected(payload_too_large(open_payload.size()));
    std::shared_ptr<detail::KeepAlive> keep = dispatcher.keep_ ? dispatcher.keep_ : dispatcher.weak_keep_.lock();
    if (!keep) co_return std::unexpected(MuxError::Closed{});

    if (conn.live_streams.fetch_add(1, std::memory_order_acq_rel) >= conn.max_streams) {
        detail::sub_floor(conn.live_streams, std::size_t{1});
        co_return std::unexpected(MuxError::TooManyStreams{});
    }

    auto [event_tx, event_rx] = rt::Channel<StreamEvent>::bounded(kMuxStreamQueue);
    auto counter = std::make_shared<StreamCounter>();
    counter->touch();
    std::uint32_t id = 0;
    bool refused = false;
    {
        std::lock_guard lk(conn.table_mu);
        // Ids are odd and increasing; one still in the table is passed over. After the
        // last id the connection opens nothing more.
        while (conn.next_stream_id <= kMuxLastStreamId &&
               conn.streams.contains(static_cast<std::uint32_t>(conn.next_stream_id))) {
            conn.next_stream_id += 2;
        }
        if (conn.ended || conn.next_stream_id > kMuxLastStreamId) {
            if (!conn.ended) conn.alive.store(false, std::memory_order_release);
            refused = true;
        } else {
            id = static_cast<std::uint32_t>(conn.next_stream_id);
            conn.next_stream_id += 2;
            conn.streams.emplace(id, detail::StreamEntry{std::move(event_tx), counter});
        }
    }
    if (refused) {
        detail::sub_floor(conn.live_streams, std::size_t{1});
        co_return std::unexpected(MuxError::Closed{});
    }

    // An open abandoned while it waits for room (its task cancelled) must not leave its
    // entry behind; no SYN went out, so no RST is owed either.
    struct Unqueued {
        MuxConn* conn;
        std::uint32_t id;
        ~Unqueued() {
            if (conn != nullptr) mux_remove_stream(*conn, id);
        }
    } unqueued{&conn, id};

    MuxFrame syn;
    syn.stream_id = id;
    syn.flags = kFlagSyn;
    syn.payload = std::move(open_payload);
    MuxStream stream;
    stream.frame_tx_ = dispatcher.queues_->frame_tx;
    const rt::SendResult sent = co_await stream.frame_tx_.send(std::move(syn));
    if (sent != rt::SendResult::Ok) co_return std::unexpected(MuxError::Closed{});
    unqueued.conn = nullptr;

    stream.inbound_ = std::move(event_rx);
    stream.conn_ = dispatcher.conn_;
    stream.buffered_ = std::move(counter);
    stream.keep_ = std::move(keep);
    stream.stream_id_ = id;
    co_return std::expected<MuxStream, MuxError>(std::move(stream));
}

namespace {

// A data event handed to the stream's user no longer counts against the byte limits.
void release_received(detail::StreamCounter& counter, detail::MuxConn& conn, const StreamEvent& ev) {
    if (ev.is_data() && !ev.data.empty()) {
        const std::uint64_t n = ev.data.size();
        detail::sub_floor(counter.value, n);
        detail::sub_floor(conn.buffered_bytes, n);
        detail::wake_reserve_waiter(conn);
    }
}

}  // namespace

std::optional<StreamEvent> mux_stream_try_recv(MuxStream& stream) {
    auto ev = stream.inbound_.try_recv();
    if (!ev) return std::nullopt;
    release_received(*stream.buffered_, *stream.conn_, *ev);
    return std::move(*ev);
}

rt::Task<std::optional<StreamEvent>> mux_stream_recv(MuxStream& stream) {
    std::optional<StreamEvent> ev = co_await stream.inbound_.recv();
    if (!ev) {
        // The driver reset the stream: what was queued before the reset has been taken,
        // and the reset itself comes last.
        if (!stream.reset_reported_ && stream.buffered_->reset_here.load(std::memory_order_acquire)) {
            stream.reset_reported_ = true;
            co_return StreamEvent::rst();
        }
        co_return ev;
    }
    release_received(*stream.buffered_, *stream.conn_, *ev);
    co_return ev;
}

rt::Task<std::expected<void, MuxError>> mux_stream_send(MuxStream& stream, MuxBytes bytes) {
    if (bytes.empty()) co_return std::expected<void, MuxError>{};
    if (bytes.size() > kMaxRecordPayload) co_return std::unexpected(payload_too_large(bytes.size()));
    if (stream.buffered_->reset_here.load(std::memory_order_acquire)) co_return std::unexpected(MuxError::Closed{});
    stream.buffered_->touch();
    MuxFrame frame;
    frame.stream_id = stream.stream_id_;
    frame.flags = kFlagData;
    frame.payload = std::move(bytes);
    const rt::SendResult sent = co_await stream.frame_tx_.send(std::move(frame));
    if (sent != rt::SendResult::Ok) co_return std::unexpected(MuxError::Closed{});
    co_return std::expected<void, MuxError>{};
}

rt::Task<std::expected<void, MuxError>> mux_stream_shutdown(MuxStream& stream) {
    if (stream.fin_sent_) co_return std::expected<void, MuxError>{};
    stream.fin_sent_ = true;
    stream.closed_ = true;
    stream.buffered_->touch();
    stream.buffered_->fin_sent.store(true, std::memory_order_release);
    // A stream the driver reset is over on the server's side: nothing more to tell it.
    if (stream.buffered_->reset_here.load(std::memory_order_acquire)) co_return std::expected<void, MuxError>{};
    MuxFrame frame;
    frame.stream_id = stream.stream_id_;
    frame.flags = kFlagFin;
    const rt::SendResult sent = co_await stream.frame_tx_.send(std::move(frame));
    if (sent != rt::SendResult::Ok) co_return std::unexpected(MuxError::Closed{});
    co_return std::expected<void, MuxError>{};
}

void MuxDispatcher::send_heartbeat_now() const {
    MuxFrame frame;
    frame.stream_id = 0;
    frame.flags = kFlagData;
    (void)queues_->frame_tx.try_send(std::move(frame));
}

rt::Task<std::expected<void, MuxError>> mux_send_control(MuxDispatcher dispatcher, MuxBytes payload) {
    if (payload.size() > kMaxRecordPayload) co_return std::unexpected(payload_too_large(payload.size()));
    MuxFrame frame;
    frame.stream_id = 0;
    frame.flags = kFlagData;
    frame.payload = std::move(payload);
    const rt::SendResult sent = co_await dispatcher.queues_->frame_tx.send(std::move(frame));
    if (sent != rt::SendResult::Ok) co_return std::unexpected(MuxError::Closed{});
    co_return std::expected<void, MuxError>{};
}

rt::Task<std::optional<MuxBytes>> mux_next_control(MuxDispatcher dispatcher) {
    auto guard = co_await dispatcher.queues_->control_rx.lock();
    std::optional<MuxBytes> payload = co_await (*guard).recv();
    co_return payload;
}

}  // namespace sorvel::mux
