#pragma once
// The multiplexer's handles: `MuxDispatcher` (one upstream connection: opening streams,
// control payloads on stream 0, the shared connection state) and `MuxStream` (one stream:
// events in, data out, half-close, reset on drop). Neither touches the TLS stream: frames
// go into the connection's frame queue and events come out of queues that the connection's
// driver task (sorvel/mux/driver.hpp) fills.
//
// Queues of one connection: frames to the driver 64 (senders wait for room), control
// payloads 16, each stream's inbound events 64. The driver delivers at most 1 MiB of data
// per stream and 16 MiB per connection that consumers have not taken yet.
//
// Lifetime: the connection stays open while a handle that keeps it open (every dispatcher
// except one made with `weak_handle()`, the watchdog's) or any stream exists. When the last
// of them is gone, the driver writes the frames still queued and closes the connection. It also ends on a read or write
// failure, a malformed record or frame, or a control payload that nothing is left to take.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "platform/tcp_progress.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "sorvel/transport/errors.hpp"
#include "sorvel/transport/frame.hpp"

namespace sorvel::mux {

using MuxBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMuxFrameQueue = 64;
inline constexpr std::size_t kMuxControlQueue = 16;
inline constexpr std::size_t kMuxStreamQueue = 64;
inline constexpr std::uint64_t kMuxStreamBufferLimit = 1048576;       // 1 MiB per stream
inline constexpr std::uint64_t kMuxConnectionBufferLimit = 16777216;  // 16 MiB per connection
inline constexpr std::uint32_t kMuxLastStreamId = 0xFFFFFFFFu;

struct MuxTiming {
    // The driver's empty DATA frame on stream 0: first this long after it starts, then
    // again this long after each one.
    base::Nanos heartbeat_every = std::chrono::seconds(15);
    // A delivery held back by a byte limit goes on as soon as a consumer takes bytes; it
    // also looks again this often, which bounds the wait should a wake-up be missed.
    base::Nanos reserve_retry = std::chrono::milliseconds(2);
    // Once nothing keeps the connection open, how long the driver may take to write the
    // frames still queued (the last data and FIN of the final stream) before it closes.
    base::Nanos final_flush_limit = std::chrono::seconds(10);
    // How long a stream whose queue or byte limit is full may hold up the reading of its
    // connection while other streams of the connection wait behind it; then it is reset.
    base::Nanos stalled_reader_limit = std::chrono::seconds(5);
    // How long a stream that has ended in one direction (FIN sent or received) may carry
    // no byte either way before it is reset, so that a side that never finishes cannot
    // keep its slot for ever.
    base::Nanos half_closed_idle = std::chrono::seconds(60);
    // A connection whose bytes wait to leave (unacknowledged, or not sent at all while the
    // server's window has room) with no ACK at all from the server for this long has lost
    // its path (see platform/tcp_progress.hpp): it is retired and its streams are reset.
    // The heartbeats put data in flight on a quiet connection; a server that stops reading
    // closes its window and answers the probes, so it is never retired by this, however
    // long it holds a stream.
    base::Nanos dead_path_after = std::chrono::seconds(10);
    // How often the driver reads the connection's TCP progress.
    base::Nanos progress_every = std::chrono::seconds(1);
};

// What the driver reports besides events. Called on the driver's strand; must not wait.
struct MuxHooks {
    // A stream was reset because it held up the connection's reading (stream id, how long).
    std::function<void(std::uint32_t, base::Nanos)> stalled_reset;
    // The TCP progress of the connection's socket, read every MuxTiming::progress_every;
    // empty for a stream without a socket, whose path is then never judged.
    std::function<std::optional<platform::TcpProgress>()> tcp_progress;
    // The connection was found dead by its TCP progress (with the number of streams it
    // carries). It is already retired, takes no new stream, and its streams are reset once
    // this has finished; may wait (the pools count the failure here).
    std::function<rt::Task<void>(std::size_t)> dead_path;
};

// One element of a stream's inbound queue.
struct StreamEvent {
    enum class Kind : std::uint8_t { Data, Fin, Rst };

    Kind kind = Kind::Data;
    MuxBytes data;  // Data only; possibly empty

    static StreamEvent make_data(MuxBytes bytes) {
        StreamEvent e;
        e.data = std::move(bytes);
        return e;
    }
    static StreamEvent fin() {
        StreamEvent e;
        e.kind = Kind::Fin;
        return e;
    }
    static StreamEvent rst() {
        StreamEvent e;
        e.kind = Kind::Rst;
        return e;
    }
    bool is_data() const { return kind == Kind::Data; }
    bool is_fin() const { return kind == Kind::Fin; }
    bool is_rst() const { return kind == Kind::Rst; }

    friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

namespace detail {

// What the handle and the driver share of one stream.
// `value` is the delivered-but-not-received byte count. Its top bit marks a stream whose
// handle has been dropped: from then on the drop has released everything counted here,
// and the driver neither adds to it nor releases it again.
struct StreamCounter {
    static constexpr std::uint64_t kDropped = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> value{0};
    // The half-closes, and when a byte (or a FIN) last went either way, on the monotonic
    // clock in nanoseconds: what the driver needs to reset a half-closed stream gone quiet.
    std::atomic<bool> fin_sent{false};
    std::atomic<bool> fin_received{false};
    std::atomic<std::int64_t> last_active{0};
    // Set by the driver when it resets the stream itself: the server has its RST, and the
    // handle reports Rst once the events queued before the reset are taken.
    std::atomic<bool> reset_here{false};

    std::uint64_t bytes() const { return value.load(std::memory_order_acquire) & ~kDropped; }
    void touch() { last_active.store(base::MonoClock::now().time_since_epoch().count(), std::memory_order_relaxed); }
};

struct StreamEntry {
    rt::Sender<StreamEvent> tx;
    std::shared_ptr<StreamCounter> buffered;
};

// An RST that a dropped stream could not queue because the frame queue was full. It is
// written once the driver has taken every frame that was queued when the stream was
// dropped (`after_taken`), so it never overtakes that stream's own SYN or data.
struct DeferredReset {
    std::uint32_t stream_id = 0;
    std::uint64_t after_taken = 0;
};

// State shared by the handles and the driver of one connection.
struct MuxConn {
    explicit MuxConn(std::size_t max) : max_streams(max) {}

    const std::size_t max_streams;

    std::mutex table_mu;  // held only briefly, never across a wait
    std::unordered_map<std::uint32_t, StreamEntry> streams;
    std::uint64_t next_stream_id = 1;  // under table_mu; past kMuxLastStreamId: exhausted
    bool ended = false;                // under table_mu; set once by the driver's end
    // Under table_mu: what is kept until the driver has closed the connection's stream (a
    // descriptor's place), and whether it has.
    std::vector<std::shared_ptr<void>> kept_until_closed;
    bool stream_closed = false;

    std::atomic<std::size_t> live_streams{0};
    std::atomic<std::uint64_t> buffered_bytes{0};
    std::atomic<bool> alive{true};
    // True while the driver's reader waits for a stream's queue or a byte limit: nothing
    // the server sends on this connection arrives until it goes on.
    std::atomic<bool> reader_waiting{false};
    // Since when (monotonic clock, nanoseconds) the connection's bytes have waited to leave
    // with no ACK from the server, as of the driver's last reading of its TCP progress;
    // kNotSilent while nothing waits or nothing is read.
    static constexpr std::int64_t kNotSilent = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> path_silent_since{kNotSilent};

    // The order of frames leaving the queue, for resets that could not be queued.
    std::mutex order_mu;
    std::uint64_t frames_taken = 0;              // under order_mu
    std::vector<DeferredReset> deferred_resets;  // under order_mu

    // The loops the driver's reader and its writer run on, set before the first handle is
    // handed out (empty for a connection without a driver; the writer's is empty when it is
    // the reader's, or when the driver was started off the runtime's threads). A stream's
    // consumer that runs on the reader's loop takes its frames without a wake-up between
    // threads; one on a third loop gives the reader, the writer and itself a thread each.
    // The loops' plain executors, not the driver's strands: handles may outlive the runtime
    // (a pool kept by its owner), and a strand must not outlive its loop.
    rt::Executor home;
    rt::Executor writer_home;

    // Set while the reader waits for a consumer to take delivered bytes (a byte limit is
    // full); a consumer that takes some then wakes it through `bytes_taken`.
    std::atomic<bool> reserve_waiting{false};
    rt::Notify bytes_taken;

    // Set when the last handle that keeps the connection open is gone.
    std::atomic<bool> abandoned{false};
    // Wakes the driver's supervisor: abandonment, or one of its halves ending.
    rt::Notify driver_wake;
};

// Held by every dispatcher that keeps the connection open and by every stream.
struct KeepAlive {
    explicit KeepAlive(std::shared_ptr<MuxConn> c) : conn(std::move(c)) {}
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive() {
        conn->abandoned.store(true, std::memory_order_release);
        conn->driver_wake.notify_one();
    }
    std::shared_ptr<MuxConn> conn;
};

// The queue ends only the dispatchers use.
struct HandleQueues {
    rt::Sender<transport::MuxFrame> frame_tx;
    rt::AsyncMutex<rt::Receiver<MuxBytes>> control_rx;
};

// Adds n to `counter` only when the result stays at or below `cap` (and does not overflow).
bool try_add_capped(std::atomic<std::uint64_t>& counter, std::uint64_t n, std::uint64_t cap);
// Subtracts n, stopping at 0.
template <class T>
void sub_floor(std::atomic<T>& counter, T n) {
    T cur = counter.load(std::memory_order_acquire);
    while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel)) {
    }
}

// The driver's side of a stream's byte counts: reserve before delivering, release when
// the delivery failed because the stream's handle is gone.
bool reserve_delivery(MuxConn& conn, StreamCounter& stream, std::uint64_t n);
void release_failed_delivery(MuxConn& conn, StreamCounter& stream, std::uint64_t n);
// After a consumer took or dropped delivered bytes: wakes the reader if it waits for them.
void wake_reserve_waiter(MuxConn& conn);

// Queues an RST for `stream_id` without waiting; when the frame queue is full it goes out
// once the frames queued before it have been written.
void queue_reset(MuxConn& conn, rt::Sender<transport::MuxFrame>& frame_tx, std::uint32_t stream_id);

std::optional<StreamEntry> lookup_stream(MuxConn& conn, std::uint32_t id);
bool has_stream(MuxConn& conn, std::uint32_t id);

class MuxAccess;

}  // namespace detail

// Removes one entry from the table and, when it was there, takes it off the live count.
void mux_remove_stream(detail::MuxConn& conn, std::uint32_t stream_id);

class MuxDispatcher;

// One stream. Owned by one user at a time; destroying it is the drop: an RST goes out
// unless the stream was shut down, its undelivered bytes are released and it leaves the
// table. The drop never waits.
class MuxStream {
public:
    MuxStream(MuxStream&& other) noexcept;
    MuxStream& operator=(MuxStream&& other) noexcept;
    MuxStream(const MuxStream&) = delete;
    MuxStream& operator=(const MuxStream&) = delete;
    ~MuxStream();

    std::uint32_t stream_id() const { return stream_id_; }
    // The SYN payload of a stream the server opened; empty for ours (the only kind now).
    const MuxBytes& open_payload() const { return open_payload_; }
    // Bytes delivered to this stream and not yet received.
    std::uint64_t buffered() const { return buffered_ ? buffered_->bytes() : 0; }
    // The loop of the connection's driver (its reader); empty when the connection has none.
    rt::Executor executor() const { return conn_ ? conn_->home : rt::Executor{}; }
    // The loop of the connection's writer when it is known and not the reader's; else empty.
    rt::Executor writer_executor() const { return conn_ ? conn_->writer_home : rt::Executor{}; }
    // Whether the stream's connection has ended (its driver handed every stream a Rst). A
    // stream the server resets while its connection stays up was ended for its target alone
    // (refused, unreachable, reset), which says nothing about the upstream.
    bool connection_ended() const;

private:
    friend class detail::MuxAccess;
    friend rt::Task<std::expected<MuxStream, transport::MuxError>> mux_open_stream(MuxDispatcher dispatcher,
                                                                        MuxBytes open_payload);
    friend rt::Task<std::optional<StreamEvent>> mux_stream_recv(MuxStream& stream);
    friend std::optional<StreamEvent> mux_stream_try_recv(MuxStream& stream);
    friend rt::Task<std::expected<void, transport::MuxError>> mux_stream_send(MuxStream& stream, MuxBytes bytes);
    friend rt::Task<std::expected<void, transport::MuxError>> mux_stream_shutdown(MuxStream& stream);

    MuxStream() = default;
    void drop() noexcept;

    MuxBytes open_payload_;
    rt::Sender<transport::MuxFrame> frame_tx_;
    rt::Receiver<StreamEvent> inbound_;
    std::shared_ptr<detail::MuxConn> conn_;
    std::shared_ptr<detail::StreamCounter> buffered_;
    std::shared_ptr<detail::KeepAlive> keep_;
    std::uint32_t stream_id_ = 0;
    bool fin_sent_ = false;
    bool closed_ = false;
    bool reset_reported_ = false;  // the Rst of a reset by the driver has been handed out
};

// A cheap, copyable handle to one connection.
class MuxDispatcher {
public:
    // False once the connection is dead (its driver ended, or it was retired).
    bool is_alive() const { return conn_->alive.load(std::memory_order_acquire); }
    // True while the connection's reading is held up by a stream that takes nothing more
    // now (its queue or a byte limit is full): a stream opened here would wait behind it.
    bool reader_waiting() const { return conn_->reader_waiting.load(std::memory_order_acquire); }
    // Retires the connection: no new stream opens on it. The driver keeps serving the
    // streams it carries.
    void mark_dead() const { conn_->alive.store(false, std::memory_order_release); }
    // How long, as of `now`, the connection's bytes have waited to leave with no ACK at all
    // from the server (see platform/tcp_progress.hpp); none while nothing waits, or for a
    // connection whose progress is not read. Updated at each reading of the progress.
    std::optional<base::Nanos> path_silent_for(base::MonoTime now) const {
        const std::int64_t since = conn_->path_silent_since.load(std::memory_order_acquire);
        if (since == detail::MuxConn::kNotSilent) return std::nullopt;
        return std::max(base::Nanos(0), now - base::MonoTime(base::Nanos(since)));
    }
    // Queues one heartbeat frame (the empty DATA on stream 0) now, unless the frame queue
    // is full (its frames are then data waiting to leave anyway) or closed. It puts data in
    // flight on an idle connection, so that a dead path shows at once instead of after the
    // next heartbeat.
    void send_heartbeat_now() const;
    std::size_t live_streams() const { return conn_->live_streams.load(std::memory_order_acquire); }
    std::uint64_t buffered_bytes() const { return conn_->buffered_bytes.load(std::memory_order_acquire); }
    std::size_t max_streams() const { return conn_->max_streams; }
    // The loop of the connection's driver; empty when the connection has none.
    rt::Executor executor() const { return conn_->home; }

    // A handle that does not keep the connection open: the heartbeat watchdog's. Copies
    // of it do not either, and a stream opens through it only while the connection is
    // still kept open by something else.
    MuxDispatcher weak_handle() const;
    bool keeps_open() const { return keep_ != nullptr; }
    // Keeps `kept` until the connection's stream (its socket) has been closed, which may be
    // after every handle is gone, while the last frames are flushed; at once when it has
    // been closed already. It goes outside the connection's locks.
    void hold_until_closed(std::shared_ptr<void> kept) const;

private:
    friend class detail::MuxAccess;
    friend rt::Task<std::expected<MuxStream, transport::MuxError>> mux_open_stream(MuxDispatcher dispatcher,
                                                                        MuxBytes open_payload);
    friend rt::Task<std::expected<void, transport::MuxError>> mux_send_control(MuxDispatcher dispatcher,
                                                                               MuxBytes payload);
    friend rt::Task<std::optional<MuxBytes>> mux_next_control(MuxDispatcher dispatcher);

    MuxDispatcher() = default;

    std::shared_ptr<detail::MuxConn> conn_;
    std::shared_ptr<detail::HandleQueues> queues_;
    std::shared_ptr<detail::KeepAlive> keep_;  // null for a weak handle
    std::weak_ptr<detail::KeepAlive> weak_keep_;
};

// Opens a stream: queues its SYN (waiting for room) and returns at once; nothing waits for
// the server. Closed when the connection is dead, has ended, or has used up its ids;
// TooManyStreams at the stream limit; Mux(PayloadTooLarge) for a payload that no record
// can carry (nothing is queued then).
rt::Task<std::expected<MuxStream, transport::MuxError>> mux_open_stream(MuxDispatcher dispatcher,
                                                                        MuxBytes open_payload);
// The next event, or nothing once the stream's queue has ended. A stream the driver reset
// (it held up its connection, or sat half-closed and quiet) ends with Rst after the
// events queued before the reset.
rt::Task<std::optional<StreamEvent>> mux_stream_recv(MuxStream& stream);
// The next event if one is queued now; nothing otherwise, also when the queue has ended or
// the stream was reset here (mux_stream_recv reports those).
std::optional<StreamEvent> mux_stream_try_recv(MuxStream& stream);
// One DATA frame with `bytes` (empty: nothing is sent). A payload above 65526 bytes fails
// with Mux(PayloadTooLarge) and queues nothing; a closed queue, or a stream the driver
// has reset, is Closed.
rt::Task<std::expected<void, transport::MuxError>> mux_stream_send(MuxStream& stream, MuxBytes bytes);
// FIN, once; later calls succeed without sending. A closed queue is Closed.
rt::Task<std::expected<void, transport::MuxError>> mux_stream_shutdown(MuxStream& stream);
// A control payload on stream 0 (an empty one is the same frame as a heartbeat).
rt::Task<std::expected<void, transport::MuxError>> mux_send_control(MuxDispatcher dispatcher, MuxBytes payload);
// The next control payload, or nothing once the driver has ended and the queue is drained.
// Concurrent callers are served one after another.
rt::Task<std::optional<MuxBytes>> mux_next_control(MuxDispatcher dispatcher);

namespace detail {

// What the driver needs of a new connection; built by new_mux_dispatcher.
struct DriverQueues {
    rt::Receiver<transport::MuxFrame> frame_rx;
    rt::Sender<transport::MuxFrame> frame_tx;
    rt::Sender<MuxBytes> control_tx;
};

class MuxAccess {
public:
    static std::pair<MuxDispatcher, DriverQueues> make_connection(std::size_t max_streams);
    static MuxConn& conn(const MuxDispatcher& d) { return *d.conn_; }
    static std::shared_ptr<MuxConn> shared_conn(const MuxDispatcher& d) { return d.conn_; }
    static MuxConn& conn(const MuxStream& s) { return *s.conn_; }
};

}  // namespace detail

}  // namespace sorvel::mux
