/*
 * Runs a TLS server inside a test process that relays framed client streams to TCP and UDP targets
 * and can be told to misbehave. Server::start() opens the listener and the I/O threads, and
 * accept_loop() hands each socket to a Conn, whose run() does the handshake, checks the auth
 * record and then feeds decrypted frames to dispatch(). Streams have their own tasks, which take
 * client data from an inbox and send target data back through send_down(), SSL_write and the
 * ciphertext queue that writer() empties. State of a connection stays on its loop's thread, while
 * the records that tests read from other threads are guarded by Impl::mu.
 */
#include "tests/support/ref_upstream/server.hpp"

#include <openssl/err.h>

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/asio_net.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "rt/socket_io.hpp"
#include "tests/support/ref_upstream/native_udp.hpp"
#include "tests/support/ref_upstream/tls.hpp"

namespace ref_upstream {

using asio::ip::tcp;
using asio::ip::udp;
// Each connection lives on one loop (an io_context run by one thread), so its coroutines and
// handlers never need a strand and never wake another thread.
using Loop = asio::io_context::executor_type;
namespace {
// wait_room() tests this before a frame is queued, so the queue may end up one frame over it.
// Control, FIN and RST frames do not wait for room.
constexpr std::size_t kOutHighWater = 1 << 20;     // ciphertext waiting for the socket
// Tested after the data has been queued, so one frame may exceed it. The connection's reader then
// stops, which holds up its other streams too.
constexpr std::size_t kInboxHighWater = 4 << 20;   // client data waiting for a target
// Must stay within kMaxRecordBody - kFrameHeader, because send_frame() works out the room for
// padding by subtracting the payload size from that.
constexpr std::size_t kRelayChunk = 32 * 1024;    // payload of one frame toward the client
// Must be a multiple of kRelayChunk: connect_downstream() divides the two to get its slots, here
// 256 KiB / 32 KiB = 8.
constexpr std::size_t kTargetRead = 256 * 1024;   // one read from a target, sent on in frames
constexpr std::size_t kTargetWrite = 1 << 20;     // client data written to a target at once
constexpr std::size_t kPumpBatch = 256 * 1024;    // TLS plaintext taken in before its frames are handled
// 1 version byte + 16 user id bytes + 8 timestamp bytes + 1 padding length byte = 26.
constexpr std::size_t kAuthRecordLen = 26;
}  // namespace

std::string_view auth_name(Auth a) {
    switch (a) {
    case Auth::Pending: return "pending";
    case Auth::Accepted: return "accepted";
    case Auth::Refused: return "refused";
    }
    // Reached for a value outside the enumerators.
    return "?";
}

class Conn;

// What the server owns. start() fills opt, tls, bound and frame_log before any thread runs, so the
// connections read them without the lock. A Conn keeps a plain reference to this object, which
// therefore has to outlive it.
struct Server::Impl {
    Options opt;
    ServerTls tls;
    Key32 reality_pub{};
    // The address after bind, so it carries the real port when port 0 was asked for.
    base::SocketAddr bound;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    mutable std::mutex mu;  // guards conns, the ConnectionInfo they point to, frame_log
    // Entries stay after their connection has closed, so a test can still look at how it ended.
    std::vector<std::shared_ptr<ConnectionInfo>> conns;
    std::FILE* frame_log = nullptr;

    // One io_context per I/O thread. An accepted connection is placed on one of them in turn
    // and everything it owns stays there; the acceptor and the native UDP side channel live on
    // the first. Declared after everything the connections use, so they are destroyed first.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Without these, run() would return at once on a loop that has no connection yet. They are not
    // released to shut down, so stop() has to stop the loops explicitly.
    std::vector<asio::executor_work_guard<Loop>> keep_running;
    // Optional because an acceptor needs an io_context, and the loops are made in start().
    std::optional<tcp::acceptor> acceptor;
    // Atomic because associations start on several loop threads. Ids are unique across the
    // server's connections until the 32-bit counter wraps.
    std::atomic<std::uint32_t> next_assoc{1};
    std::vector<std::thread> threads;
    std::vector<std::string> native_events;  // guarded by mu
    std::shared_ptr<NativeUdpRelay> native_udp;  // after the loops: its sockets go first

    asio::awaitable<void> accept_loop();
    void stop() {
        // All loops are told to stop before the first join, so they wind down together. Coroutines
        // still suspended are not resumed; they are destroyed with their io_context. A loop thread
        // must not call this, since it would join itself.
        for (auto& l : loops) l->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        // Makes a second call harmless: the destructor calls stop() again after an explicit
        // Server::stop().
        threads.clear();
    }
    ~Impl() {
        stop();
        // Closed after the threads are joined, so no log_frame() can still be writing to it.
        if (frame_log) std::fclose(frame_log);
    }
};

namespace {

// Fin travels through the same queue as data, so the target sees the client's half-close after the
// bytes sent before it.
struct InEvent {
    enum class Kind { Data, Fin } kind;
    std::vector<std::uint8_t> bytes;
};

// One stream the client opened. Its task reads `inbox`; the connection's reader fills it.
struct Stream {
    // Both timers serve as condition variables: they never expire, and cancel() wakes whoever
    // waits. A cancel with nobody waiting is lost, so a waiter has to test its condition before
    // each wait and again after it.
    explicit Stream(const Loop& io, std::uint32_t sid)
        : id(sid), wake(io, asio::steady_timer::time_point::max()),
          drained(io, asio::steady_timer::time_point::max()), tcp_sock(io), udp4(io), udp6(io) {}
    std::uint32_t id;
    std::deque<InEvent> inbox;
    // Payload bytes in inbox. Fin events and empty Data events count as zero.
    std::size_t inbox_bytes = 0;
    asio::steady_timer wake;     // cancelled when inbox gains an event or the stream ends
    asio::steady_timer drained;  // cancelled when the task takes from inbox
    bool gone = false;           // left the table: RST either way, or both FINs
    // Set when the stream's task takes the Fin from the inbox, not when the frame arrives.
    bool client_fin = false;
    bool server_fin = false;
    // Payload bytes sent to the client on this stream, measured against rst_after_bytes.
    std::uint64_t down_bytes = 0;
    std::uint32_t assoc_id = 0;
    bool oversized_reply_sent = false;
    // The target is connected and nothing is being written to it: data that comes while
    // the inbox is empty may go straight to the socket.
    bool target_idle = false;
    tcp::socket tcp_sock;
    // udp6 stays closed until the first datagram for an IPv6 target.
    udp::socket udp4, udp6;

    // `abort`: the stream was reset, so the target connection is reset too rather than
    // closed in order; a target that never closes its side then leaves no socket behind
    // waiting for its FIN.
    void close_sockets(bool abort = false) {
        std::error_code ec;
        // Has to come before close(): with linger on and a zero timeout, close() drops unsent data
        // and sends RST instead of FIN.
        if (abort && tcp_sock.is_open()) tcp_sock.set_option(tcp::socket::linger(true, 0), ec);
        tcp_sock.close(ec);
        udp4.close(ec);
        udp6.close(ec);
    }
};

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

Target target_of(const asio::ip::address& a) {
    if (a.is_v4()) return Ipv4Target{a.to_v4().to_bytes()};
    if (a.to_v6().is_v4_mapped())
        return Ipv4Target{asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes()};
    return Ipv6Target{a.to_v6().to_bytes()};
}

// An association datagram whose payload is one byte longer than the codec allows (and
// than any IPv4/UDP packet carries), laid out by hand since the encoder refuses it.
std::vector<std::uint8_t> oversized_reply(std::uint32_t assoc_id, Target from, std::uint16_t port) {
    constexpr std::size_t kLen = kMaxDatagramPayload + 1;
    // Encoding with an empty payload leaves the length field as the last two bytes, which are then
    // overwritten, high byte first.
    std::vector<std::uint8_t> out = encode_datagram(Datagram{assoc_id, std::move(from), port, {}}).value();
    out[out.size() - 2] = static_cast<std::uint8_t>(kLen >> 8);
    out[out.size() - 1] = static_cast<std::uint8_t>(kLen & 0xff);
    // The body really has the declared length, so the size is the one thing wrong with this
    // datagram.
    out.resize(out.size() + kLen, 0x5a);
    return out;
}

// libssl's side of a connection: records it writes go straight onto the end of the
// connection's outgoing ciphertext, and it reads ciphertext from the socket itself (which
// never blocks), so neither direction passes through a buffer of ours or a memory BIO.
struct BioIo {
    // Both pointers lead to members of the Conn that holds this struct, so that Conn must not
    // move.
    std::vector<std::uint8_t>* out = nullptr;
    tcp::socket* in = nullptr;
    bool ended = false;  // the client closed, or the socket failed

    // What libssl reads at once when it may read ahead of the record it needs.
    static constexpr std::size_t kSocketRead = 262144;
};

// The method table is built on first use, which C++ makes safe between threads for a local static,
// and is then shared by every connection for the life of the process.
BIO_METHOD* conn_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ref-upstream connection");
        // Takes every byte offered, so libssl is never told to retry a write. The limit on queued
        // output is kept by wait_room() instead.
        BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t len, std::size_t* written) -> int {
            auto* io = static_cast<BioIo*>(BIO_get_data(b));
            const auto* p = reinterpret_cast<const std::uint8_t*>(data);
            io->out->insert(io->out->end(), p, p + len);
            *written = len;
            return 1;
        });
        BIO_meth_set_read_ex(m, [](BIO* b, char* data, std::size_t len, std::size_t* read) -> int {
            auto* io = static_cast<BioIo*>(BIO_get_data(b));
            // A retry flag left from an earlier read would make a real end of the connection look
            // like "no data yet".
            BIO_clear_retry_flags(b);
            *read = 0;
            if (io->ended) return 0;
            std::error_code ec;
            // Relies on the socket being non-blocking, set in Conn's constructor; otherwise this
            // call would hold up the whole loop thread.
            const std::size_t n = io->in->receive(asio::buffer(data, len), 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                // The retry flag is what makes SSL_get_error() report SSL_ERROR_WANT_READ. A zero
                // return without it means the end.
                BIO_set_retry_read(b);
                return 0;
            }
            if (ec) {
                // Covers an orderly close as well, since asio reports that as the error eof.
                io->ended = true;
                return 0;
            }
            *read = n;
            return 1;
        });
        // libssl flushes the BIO after a handshake flight and treats failure as fatal. There is
        // nothing to do, as the write callback has already delivered the bytes.
        BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(m, [](BIO* b) -> int {
            // libcrypto refuses to read or write a BIO that is not marked as initialised.
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

}  // namespace

// One client connection. Its coroutines hold a shared_ptr to it, so it lives until the last of
// them has returned. close() makes that happen: it closes the sockets and cancels the timers they
// wait on, and each then sees closed_ or its stream's gone flag.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    // `sock` belongs to `loop`'s io_context.
    Conn(Server::Impl& s, const Loop& loop, tcp::socket sock, std::shared_ptr<ConnectionInfo> info)
        : s_(s), io_(loop), sock_(std::move(sock)), info_(std::move(info)),
          out_ready_(io_, asio::steady_timer::time_point::max()),
          room_(io_, asio::steady_timer::time_point::max()),
          parked_(io_, asio::steady_timer::time_point::max()) {
        ssl_ = SSL_new(s_.tls.ctx.get());
        bio_.out = &out_;
        bio_.in = &sock_;
        std::error_code ignored;
        sock_.non_blocking(true, ignored);
        BIO* bio = BIO_new(conn_bio_method());
        BIO_set_data(bio, &bio_);
        // The same BIO serves both directions. SSL_set_bio takes over its single reference, so
        // SSL_free() frees it too.
        SSL_set_bio(ssl_, bio, bio);
        // Makes hello_ reachable for code that has only the SSL pointer. handshake() reads it when
        // it rewrites the first flight.
        SSL_set_app_data(ssl_, &hello_);
        SSL_set_accept_state(ssl_);
        // One socket read may now bring in many records. libssl can therefore hold data while the
        // socket has none, so SSL_read has to be called until it wants more before anyone waits
        // for the socket.
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_default_read_buffer_len(ssl_, BioIo::kSocketRead);
    }
    ~Conn() {
        SSL_free(ssl_);
        // The mask is derived from the session's secrets, so it is wiped rather than left in freed
        // memory.
        base::secure_wipe(mask_.data(), mask_.size());
    }

    asio::awaitable<void> run();
    const Loop& loop() const { return io_; }

private:
    const Options& opt() const { return s_.opt; }
    template <class F>
    void update(F&& f) {
        // `f` runs with the mutex held, which is not recursive: calling event(), update() or
        // log_frame() from inside it would deadlock.
        std::lock_guard lock(s_.mu);
        f(*info_);
    }
    void event(std::string text) {
        update([&](ConnectionInfo& i) { i.events.push_back(std::move(text)); });
    }
    void log_frame(FrameLogEntry::Dir dir, std::uint32_t sid, std::uint8_t flags, std::size_t len) {
        if (!opt().record_frames && !s_.frame_log) return;
        // Taken before the lock, so waiting for other connections does not shift the recorded
        // time. Lines of different connections may for that reason be slightly out of time order
        // in the log.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(s_.mu);
        if (opt().record_frames) info_->frames.push_back({dir, sid, flags, static_cast<std::uint32_t>(len), now});
        if (s_.frame_log) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - s_.started).count();
            std::fprintf(s_.frame_log, "conn=%llu %s stream=%u flags=0x%02x len=%zu t_ms=%lld\n",
                         static_cast<unsigned long long>(info_->id),
                         dir == FrameLogEntry::Dir::In ? "in" : "out", sid, flags, len,
                         static_cast<long long>(ms));
            // Flushed per line so the file is up to date while the server still runs.
            std::fflush(s_.frame_log);
        }
    }

    // ---- TLS plumbing ----
    // What libssl has written so far (the handshake's flights, before the writer runs).
    std::vector<std::uint8_t> take_wbio() { return std::exchange(out_, {}); }
    // Waits until libssl's next read of the socket can take something. False when the
    // client closed or the socket failed.
    asio::awaitable<bool> read_socket() {
        // Once the end has been seen there is nothing left to wait for. A client's close also
        // makes the socket readable; the read that follows then sets `ended`.
        if (bio_.ended) co_return false;
        auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, rt::kAsTuple);
        co_return !ec;
    }
    asio::awaitable<bool> handshake();
    // Socket -> TLS -> `reader_`. False, with nothing added, when the client closed, the
    // socket failed or TLS failed.
    asio::awaitable<bool> pump_in();

    // ---- sending ----
    void send_plain(std::span<const std::uint8_t> bytes) {
        // Once a close is pending, nothing more may be queued, or the client would get bytes
        // beyond the configured limit.
        if (closed_ || close_when_flushed_) return;
        // The BIO takes everything, so a result of zero or less is a real failure and not a
        // request to retry. An empty span is skipped because SSL_write leaves a zero length
        // undefined.
        if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
            event("TLS write failed: " + ssl_error_text());
            close();
            return;
        }
        queue_wbio();
    }
    // libssl's records are already on the end of `out_`: the writer is told.
    void queue_wbio() {
        // If the writer is busy rather than waiting, the cancel has no effect, but it looks at
        // `out_` again before it next waits.
        if (!out_.empty()) out_ready_.cancel();
    }
    // `head`, when given, is the writable kRecordFrameHead bytes right in front of
    // `payload`: without padding, the record is then written around the payload instead of
    // copying it.
    void send_frame(std::uint32_t sid, std::uint8_t flags, std::span<const std::uint8_t> payload = {},
                    std::uint8_t* head = nullptr) {
        if (closed_ || close_when_flushed_) return;
        log_frame(FrameLogEntry::Dir::Out, sid, flags, payload.size());
        // This writes over the caller's `head` bytes. Padding needs the other path, which builds
        // the whole record in record_.
        if (head && opt().record_padding == 0) {
            put_record_head(std::span<std::uint8_t, kRecordFrameHead>(head, kRecordFrameHead), sid, flags,
                            payload.size());
            send_plain(std::span<const std::uint8_t>(head, kRecordFrameHead + payload.size()));
            return;
        }
        // Padding is cut to what the record limit leaves. The payload must not be larger than
        // kMaxRecordBody - kFrameHeader, or this unsigned subtraction wraps.
        const std::size_t room = kMaxRecordBody - kFrameHeader - payload.size();
        // A scratch buffer kept for its capacity. It can be reused for each frame because
        // SSL_write has taken the bytes before send_plain() returns.
        record_.clear();
        append_record(record_, sid, flags, payload, std::min<std::size_t>(opt().record_padding, room));
        send_plain(record_);
    }
    void send_frame(std::uint32_t sid, std::uint8_t flags, std::initializer_list<std::uint8_t> payload) {
        send_frame(sid, flags, std::span<const std::uint8_t>(payload.begin(), payload.size()));
    }
    asio::awaitable<void> writer();
    asio::awaitable<void> wait_room() {
        // Bytes the writer has already swapped out still count. Each wake-up releases all waiting
        // senders, so each tests the sum again before it queues its frame.
        while (!closed_ && out_.size() + in_flight_ > kOutHighWater)
            co_await room_.async_wait(rt::kAsTuple);
    }

    // ---- frames and streams ----
    // `f`'s payload lies in `reader_`: it is copied only where it has to wait.
    asio::awaitable<void> dispatch(FrameView f);
    // As much of `data` as the target's socket takes now without waiting, while nothing
    // waits before it; what is left goes through the stream's inbox.
    std::span<const std::uint8_t> write_through(Stream& st, std::span<const std::uint8_t> data) {
        // target_idle alone is not enough: after an event is queued, it stays true until the
        // stream's task gets to run. Writing directly in that gap would put newer bytes ahead of
        // those in the inbox.
        if (data.empty() || !st.target_idle || !st.inbox.empty()) return data;
        std::error_code ec;
        const std::size_t n = st.tcp_sock.send(asio::buffer(data.data(), data.size()), 0, ec);
        // On any error, including "would block", all of the data goes to the inbox, and the task's
        // own write meets a lasting error and reports it. If 60 of 100 bytes are taken, the last
        // 40 are returned.
        return ec ? data : data.subspan(n);
    }
    void on_control(std::span<const std::uint8_t> payload);
    void open_stream(std::uint32_t sid, std::span<const std::uint8_t> payload);
    void end_stream(const std::shared_ptr<Stream>& st, bool abort = false) {
        // Set first, because closing the sockets and cancelling the timers wakes the stream's
        // tasks, and this flag tells them to leave quietly instead of reporting an error.
        st->gone = true;
        st->close_sockets(abort);
        st->wake.cancel();
        st->drained.cancel();
        // Compares the stream as well as the id: the client may have reopened the id while an old
        // task was finishing, and the new stream must stay in the table.
        if (auto it = streams_.find(st->id); it != streams_.end() && it->second == st)
            streams_.erase(it);
    }
    void reset_stream(const std::shared_ptr<Stream>& st) {
        // A stream that has already ended sends no RST, so calling this twice, or after the
        // client's own reset, is silent on the wire.
        if (!st->gone) send_frame(st->id, kFlagRst);
        end_stream(st, true);
    }
    void maybe_finish(const std::shared_ptr<Stream>& st) {
        if (st->client_fin && st->server_fin) end_stream(st);
    }
    asio::awaitable<std::optional<InEvent>> next_event(const std::shared_ptr<Stream>& st) {
        while (!st->gone && st->inbox.empty()) co_await st->wake.async_wait(rt::kAsTuple);
        // Events still queued when the stream ends are dropped.
        if (st->gone) co_return std::nullopt;
        co_return take_event(*st);
    }
    static InEvent take_event(Stream& st) {
        InEvent ev = std::move(st.inbox.front());
        st.inbox.pop_front();
        st.inbox_bytes -= ev.bytes.size();
        // Wakes dispatch(), which checks the byte count again and may go back to waiting.
        st.drained.cancel();
        return ev;
    }
    // Sends payload toward the client on a stream, applying the byte-count faults. False
    // when the stream or the connection has ended. `head` as for send_frame.
    asio::awaitable<bool> send_down(const std::shared_ptr<Stream>& st, std::span<const std::uint8_t> data,
                                    std::uint8_t* head = nullptr);
    std::optional<asio::ip::address> resolve(std::uint32_t sid, const Target& t);
    asio::awaitable<void> run_connect(std::shared_ptr<Stream> st, OpenRequest req);
    asio::awaitable<void> connect_downstream(std::shared_ptr<Stream> st);
    asio::awaitable<void> run_udp(std::shared_ptr<Stream> st);
    asio::awaitable<void> udp_downstream(std::shared_ptr<Stream> st, udp::socket& sock);
    void send_fault_frames();

    // May be called from any coroutine of the connection, and repeatedly. Ciphertext still in
    // `out_` is dropped; an end that must deliver it first sets close_when_flushed_ and leaves the
    // closing to writer().
    void close() {
        if (closed_) return;
        closed_ = true;
        std::error_code ec;
        sock_.close(ec);
        // end_stream() erases from streams_, which would break a loop running over that same map,
        // so the loop gets a map of its own.
        auto streams = std::move(streams_);
        for (auto& [id, st] : streams) end_stream(st);
        out_ready_.cancel();
        room_.cancel();
        parked_.cancel();
        update([](ConnectionInfo& i) { i.closed = true; });
    }

    Server::Impl& s_;
    Loop io_;  // every coroutine and handler of this connection runs on this one thread
    tcp::socket sock_;
    // Shared with Impl::conns and read by other threads, so it is touched under s_.mu.
    std::shared_ptr<ConnectionInfo> info_;
    SSL* ssl_ = nullptr;
    ClientHelloInfo hello_;
    std::array<std::uint8_t, kExporterLength> mask_{};
    std::vector<std::uint8_t> out_;  // ciphertext waiting for the writer
    BioIo bio_;
    std::vector<std::uint8_t> record_;  // the plaintext record being sent
    // Size of the buffer the writer is sending now. Without it, wait_room() would let through a
    // second full queue during each write.
    std::size_t in_flight_ = 0;
    // These never expire and are woken by cancel(): out_ready_ for the writer, room_ for senders
    // over the limit, parked_ for a reader stalled on purpose.
    asio::steady_timer out_ready_, room_, parked_;
    bool closed_ = false;
    bool close_when_flushed_ = false;
    // Lets pump_in() hand over data that came just before the end, and report the end on its next
    // call.
    bool tls_eof_ = false;
    RecordReader reader_;
    std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    // Payload bytes sent on all streams together, measured against close_after_bytes.
    std::uint64_t down_total_ = 0;
};

asio::awaitable<bool> Conn::handshake() {
    bool rewritten = false;
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, which is shared with other
        // connections on this loop. A stale entry there would turn "want read" into a failure.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        // Only valid while writer() is not yet running. Here the flight is written directly,
        // before the result is examined, so the alert of a failed handshake still reaches the
        // client.
        auto flight = take_wbio();
        if (!flight.empty()) {
            if (opt().mode == Mode::Reality && !rewritten) {
                // Set before the attempt: the ServerHello opens the first flight, so later flights
                // are left alone. If any check below fails, the reason is recorded and the flight
                // goes out unchanged.
                rewritten = true;
                std::array<std::uint8_t, 16> tail;
                base::random_fill(tail);
                std::optional<Key32> sid;
                if (!hello_.x25519_share)
                    event("reality: the ClientHello has no X25519 key share");
                else if (hello_.session_id_len != 32)
                    event(fmt::format("reality: client session id is {} bytes, not 32",
                                      hello_.session_id_len));
                else if (!(sid = reality_session_id(opt().reality_private_key,
                                                    *hello_.x25519_share, hello_.random, tail)))
                    event("reality: the client's key share gives no usable shared secret");
                else if (!rewrite_server_hello_session_id(flight, *sid))
                    event("reality: the first flight does not start with a ServerHello");
                else
                    update([](ConnectionInfo& i) { i.reality_signal_sent = true; });
            }
            auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(flight), rt::kAsTuple);
            if (ec) co_return false;
        }
        if (r == 1) co_return true;
        const int err = SSL_get_error(ssl_, r);
        // When the socket has ended, this is skipped and read_socket() returns false, so it is
        // reported as the client closing and not as a TLS failure.
        if (err != SSL_ERROR_WANT_READ && !bio_.ended) {
            event("TLS handshake failed: " + ssl_error_text());
            co_return false;
        }
        if (!co_await read_socket()) {
            event("client closed during the TLS handshake");
            co_return false;
        }
    }
}

asio::awaitable<bool> Conn::pump_in() {
    // libssl may already hold records that arrived with the end of the handshake, so it is
    // asked first and the socket read only when it has nothing.
    for (;;) {
        if (tls_eof_ || closed_) co_return false;
        // libssl reads the socket itself, so against a client that keeps sending it would
        // never run dry: a batch ends after kPumpBatch bytes, and its frames are handled
        // before more is read.
        std::size_t got = 0;
        while (got < kPumpBatch) {
            ERR_clear_error();
            // 16384 bytes is the most plaintext a TLS record can carry.
            auto room = reader_.space(16384);
            const int n = SSL_read(ssl_, room.data(), static_cast<int>(std::min(room.size(), kPumpBatch - got)));
            if (n > 0) {
                reader_.commit(static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
                continue;
            }
            const int err = SSL_get_error(ssl_, n);
            // A read can make libssl write too, for instance an alert or the reply to a key
            // update.
            queue_wbio();  // anything libssl wants to say back
            if (err == SSL_ERROR_WANT_READ) break;
            // Silent both for a proper TLS close and for a socket that simply ended.
            if (err != SSL_ERROR_ZERO_RETURN && !bio_.ended) event("TLS read failed: " + ssl_error_text());
            tls_eof_ = true;
            break;
        }
        // Data read before an end is delivered first. Since tls_eof_ is already set, the next call
        // returns false.
        if (got > 0) co_return true;
        if (tls_eof_) co_return false;
        if (!co_await read_socket()) co_return false;
    }
}

asio::awaitable<void> Conn::writer() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf;
    while (!closed_) {
        // Tested before each wait, since a cancel that came during the write below is lost. A
        // pending close is carried out once nothing is left to send.
        if (out_.empty()) {
            if (close_when_flushed_) {
                close();
                break;
            }
            co_await out_ready_.async_wait(rt::kAsTuple);
            continue;
        }
        // The two buffers trade places and keep their capacity. libssl can go on appending to
        // `out_` while `buf` is being sent, and bio_.out stays valid because it points at the
        // vector itself.
        buf.swap(out_);
        out_.clear();
        in_flight_ = buf.size();
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf), rt::kAsTuple);
        in_flight_ = 0;
        buf.clear();
        // Comes after in_flight_ is zeroed, so the senders it wakes see the new total.
        room_.cancel();
        if (ec) {
            close();
            break;
        }
    }
}

asio::awaitable<void> Conn::run() {
    auto self = shared_from_this();
    // Nothing is read or answered during this time, so the client waits with its ClientHello
    // unanswered.
    if (opt().faults.handshake_delay.count() > 0) {
        asio::steady_timer t(io_, opt().faults.handshake_delay);
        co_await t.async_wait(rt::kAsTuple);
    }
    if (!co_await handshake()) {
        close();
        co_return;
    }
    {
        const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
        const char* cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
        update([&](ConnectionInfo& i) {
            i.sni = sni ? sni : "";
            i.cipher = cipher ? cipher : "";
        });
    }
    // Both ends derive the same bytes from this TLS session, so an auth record captured on another
    // connection does not unmask here.
    if (SSL_export_keying_material(
            ssl_, mask_.data(), mask_.size(), kExporterLabel.data(), kExporterLabel.size(),
            reinterpret_cast<const unsigned char*>(kExporterContext.data()),
            kExporterContext.size(), 1) != 1) {
        event("exporter failed: " + ssl_error_text());
        close();
        co_return;
    }
    queue_wbio();  // session tickets
    // From here on the writer alone writes to the socket. A second async_write running beside it
    // could mix their bytes.
    asio::co_spawn(io_, writer(), asio::detached);

    // The auth record: 26 bytes masked with the exporter output, then its padding.
    auto refuse = [&](std::string why) {
        // The client gets no reason, just a closed connection; the reason is kept for the test.
        // The caller has to return right after this.
        event("auth refused: " + why);
        update([&](ConnectionInfo& i) {
            i.auth = Auth::Refused;
            i.auth_detail = why;
        });
        close();
    };
    // The record may be spread over several TLS records, so reading goes on until it is complete.
    while (reader_.buffered() < kAuthRecordLen) {
        if (!co_await pump_in()) {
            refuse(fmt::format("connection ended after {} of 26 auth bytes", reader_.buffered()));
            co_return;
        }
    }
    std::array<std::uint8_t, kAuthRecordLen> rec;
    // Layout after unmasking: byte 0 version, 1 to 16 user id, 17 to 24 timestamp, 25 padding
    // length. peek() leaves the bytes in place, so the record and its padding are consumed
    // together later.
    for (std::size_t i = 0; i < kAuthRecordLen; ++i) rec[i] = reader_.peek()[i] ^ mask_[i];
    Uuid uuid;
    std::copy(rec.begin() + 1, rec.begin() + 17, uuid.begin());
    std::uint64_t ts = 0;
    // Little-endian, built from the highest byte down: bytes 17 and 18 of 0x10 and 0x27 with zeros
    // after them give 0x2710 = 10000 seconds.
    for (int i = 7; i >= 0; --i) ts = (ts << 8) | rec[17 + i];
    const std::size_t pad = rec[25];
    const auto now = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::int64_t skew = static_cast<std::int64_t>(ts) - now;
    // The first failed check decides the reported reason: version, then user, then time.
    if (rec[0] != 0x01) {
        refuse(fmt::format("auth version {}", rec[0]));
        co_return;
    }
    if (std::find(opt().users.begin(), opt().users.end(), uuid) == opt().users.end()) {
        refuse("unknown user " + hex(uuid));
        co_return;
    }
    // The window applies both ways and includes its ends: with a window of 120 s and now = 1000,
    // timestamps from 880 to 1120 pass.
    if (ts > static_cast<std::uint64_t>(INT64_MAX) || skew > opt().auth_window.count() ||
        -skew > opt().auth_window.count()) {
        refuse(fmt::format("timestamp {} outside the window around {}", ts, now));
        co_return;
    }
    // The padding is 0 to 255 bytes long. It is skipped without being unmasked or examined.
    while (reader_.buffered() < kAuthRecordLen + pad) {
        if (!co_await pump_in()) {
            refuse("connection ended inside the auth padding");
            co_return;
        }
    }
    // Recorded before the first frame is sent, so a client that has seen a reply can count on the
    // test seeing Accepted.
    update([&](ConnectionInfo& i) {
        i.auth = Auth::Accepted;
        i.auth_detail = hex(uuid);
    });
    reader_.consume(kAuthRecordLen + pad);

    const auto& faults = opt().faults;
    // A configured first message replaces the caps, even when no_caps is set as well.
    if (faults.first_control)
        send_frame(0, kFlagData, *faults.first_control);
    else if (!faults.no_caps)
        send_frame(0, kFlagData, encode_caps(opt().caps));
    send_fault_frames();

    // The caps are already queued and the writer keeps running; just the reading stops, so the
    // client's own sends back up.
    if (faults.stall_reads) {
        event("reads stalled");
        while (!closed_) co_await parked_.async_wait(rt::kAsTuple);
        co_return;
    }
    for (;;) {
        // Every complete record is handled before more is read. A frame's payload points into
        // reader_, so nothing may be added there until dispatch() has returned.
        while (auto next = reader_.next()) {
            if (!*next) {
                // After a bad record there is no telling where the next one starts, so the whole
                // connection ends and not just one stream.
                event("malformed record: " + next->error().display());
                close();
                co_return;
            }
            auto frame = view_frame(**next);
            if (!frame) {
                event("malformed frame: " + frame.error().display());
                close();
                co_return;
            }
            co_await dispatch(*frame);
            if (closed_) co_return;
        }
        if (!co_await pump_in()) break;
    }
    // Skipped if the connection was closed from this side, for instance after a failed write.
    if (!closed_) event("client closed the connection");
    close();
}

// Runs after the caps and before the first client frame is handled.
void Conn::send_fault_frames() {
    const auto& faults = opt().faults;
    if (faults.server_open_stream) {
        // Open stream 2 toward the client with a Connect request for 127.0.0.1:9.
        send_frame(2, kFlagSyn, {0x00, 0x01, 0x01, 127, 0, 0, 1, 0x00, 0x09, 0x00});
        event("opened server stream 2");
    }
    // These bytes go through send_plain() and not send_frame(), so they do not appear in the frame
    // log.
    switch (faults.malformed) {
    case Malformed::None: break;
    case Malformed::OversizedRecord: {
        // Declared frame 65535 + padding 1: over the record limit before any body byte.
        const std::vector<std::uint8_t> rec{0xff, 0xff, 0x01, 0x00};
        send_plain(rec);
        event("sent oversized record header");
        break;
    }
    case Malformed::ShortFrame: {
        // A declared frame length of zero cannot hold even a frame header.
        const std::vector<std::uint8_t> rec{0x00, 0x00, 0x00, 0x00};
        send_plain(rec);
        event("sent empty record (short frame)");
        break;
    }
    case Malformed::LengthMismatch: {
        // 18-byte frame whose length field says 10.
        std::vector<std::uint8_t> rec{18, 0, 0, 0, 0, 0, 0, 1, kFlagData, 0, 0, 0, 10};
        // 9 header bytes and 9 body bytes make the 18 that the record announces, so the record is
        // sound and the frame's own length of 10 is the one mismatch.
        rec.insert(rec.end(), 9, 0x41);
        send_plain(rec);
        event("sent frame with a mismatched length");
        break;
    }
    }
}

asio::awaitable<void> Conn::dispatch(FrameView f) {
    log_frame(FrameLogEntry::Dir::In, f.stream_id, f.flags, f.payload.size());
    if (f.stream_id == 0) {
        // An empty DATA frame on stream 0 is the client's heartbeat; it needs no answer.
        if ((f.flags & kFlagData) && !f.payload.empty()) on_control(f.payload);
        co_return;
    }
    // SYN is handled before the table lookup, as the stream is not expected to exist yet.
    if (f.flags & kFlagSyn) {
        open_stream(f.stream_id, f.payload);
        co_return;
    }
    auto it = streams_.find(f.stream_id);
    if (it == streams_.end()) {
        // A reset may cross with this side ending the stream, so it is not worth an event.
        if (!(f.flags & kFlagRst))
            event(fmt::format("frame for unknown stream {} (flags 0x{:02x})", f.stream_id, f.flags));
        co_return;
    }
    // A copy, not a reference: the stream can leave the table while this coroutine waits below.
    auto st = it->second;
    if (f.flags & kFlagRst) {
        event(fmt::format("stream {}: reset by the client", st->id));
        end_stream(st, true);
        co_return;
    }
    bool queued = false;
    if (f.flags & kFlagData) {
        // An empty DATA frame is queued too, so an association gets to judge it as a datagram.
        if (const auto rest = write_through(*st, f.payload); !rest.empty() || f.payload.empty()) {
            st->inbox_bytes += rest.size();
            st->inbox.push_back({InEvent::Kind::Data, {rest.begin(), rest.end()}});
            queued = true;
        }
    }
    // Queued after the data of the same frame, so DATA and FIN together arrive in the right order.
    if (f.flags & kFlagFin) {
        st->inbox.push_back({InEvent::Kind::Fin, {}});
        queued = true;
    }
    if (queued) st->wake.cancel();
    // Returning late is the backpressure: run() reads nothing more from the client until the
    // stream's task has taken enough, or the stream or connection has ended.
    while (!st->gone && !closed_ && st->inbox_bytes > kInboxHighWater)
        co_await st->drained.async_wait(rt::kAsTuple);
}

void Conn::on_control(std::span<const std::uint8_t> payload) {
    auto c = decode_control(payload);
    // A bad control message is recorded and skipped; the connection goes on.
    if (!c) {
        event("control: " + c.error().display());
        return;
    }
    switch (c->op) {
    case kOpPing:
        if (opt().faults.no_pong) {
            event("ping left unanswered");
            break;
        }
        // Needs at least four bytes in the ping's body; they go back in the pong.
        send_frame(0, kFlagData, encode_pong(std::span<const std::uint8_t, 4>(c->body.data(), 4)));
        break;
    case kOpCaps: {
        std::vector<std::uint8_t> raw(payload.begin(), payload.end());
        update([&](ConnectionInfo& i) {
            // The first caps message is kept and later ones are ignored.
            if (i.client_caps.empty()) i.client_caps = std::move(raw);
        });
        break;
    }
    default: event(fmt::format("control op 0x{:02x} ignored", c->op)); break;
    }
}

void Conn::open_stream(std::uint32_t sid, std::span<const std::uint8_t> payload) {
    // The stream that is already open keeps its entry and its task on this side.
    if (streams_.contains(sid)) {
        event(fmt::format("stream {}: SYN for a stream that is open", sid));
        send_frame(sid, kFlagRst);
        return;
    }
    // Client-opened streams carry odd ids; an even one means the client misnumbers them.
    if (sid % 2 == 0) event(fmt::format("stream {}: even id from the client", sid));
    auto req = decode_open_request(payload);
    if (!req) {
        event(fmt::format("stream {}: bad open request: {}", sid, req.error().display()));
        send_frame(sid, kFlagRst);
        return;
    }
    // A limit of zero resets before any target is contacted. An unset limit does not compare equal
    // to zero.
    if (opt().faults.rst_after_bytes == std::uint64_t{0}) {
        event(fmt::format("stream {}: reset at once", sid));
        send_frame(sid, kFlagRst);
        return;
    }
    auto st = std::make_shared<Stream>(io_, sid);
    // Entered before the task runs, so data that arrives while the target is still being connected
    // waits in the inbox.
    streams_[sid] = st;
    auto self = shared_from_this();
    if (req->command == Command::Connect) {
        event(fmt::format("stream {}: connect {}:{} with {} initial bytes", sid,
                          target_text(req->target), req->port, req->initial_data.size()));
        asio::co_spawn(io_, run_connect(st, std::move(*req)), asio::detached);
    } else {
        // The target of the request is just noted, because each datagram names its own.
        event(fmt::format("stream {}: udp associate {}:{}", sid, target_text(req->target),
                          req->port));
        asio::co_spawn(io_, run_udp(st), asio::detached);
    }
}

// Turns a target into an address, or records why it may not be used and returns nothing. The
// caller decides what that means: a TCP stream is reset, while a datagram is dropped.
std::optional<asio::ip::address> Conn::resolve(std::uint32_t sid, const Target& t) {
    asio::ip::address addr;
    if (auto* v4 = std::get_if<Ipv4Target>(&t)) {
        addr = asio::ip::address_v4(v4->octets);
    } else if (auto* v6 = std::get_if<Ipv6Target>(&t)) {
        addr = asio::ip::address_v6(v6->octets);
    } else {
        const auto& name = std::get<DomainTarget>(t).name;
        if (!opt().resolver) {
            event(fmt::format("stream {}: no resolver for {}", sid, name));
            return std::nullopt;
        }
        // Runs on the loop's thread, so a slow resolver holds up every connection there. With more
        // than one I/O thread it can be called from several at once.
        auto found = opt().resolver(name);
        if (found.empty()) {
            event(fmt::format("stream {}: {} does not resolve", sid, name));
            return std::nullopt;
        }
        addr = base::to_asio(found.front());
    }
    // Checked on the resolved address, so a name that leads away from loopback is refused as well.
    if (!opt().allow_non_loopback && !addr.is_loopback()) {
        event(fmt::format("stream {}: target {} refused (not loopback)", sid, addr.to_string()));
        return std::nullopt;
    }
    return addr;
}

asio::awaitable<bool> Conn::send_down(const std::shared_ptr<Stream>& st,
                                      std::span<const std::uint8_t> data, std::uint8_t* head) {
    co_await wait_room();
    // Looked at after the wait, during which the stream or the connection may have ended.
    if (st->gone || closed_ || close_when_flushed_) co_return false;
    const auto& faults = opt().faults;
    if (faults.close_after_bytes) {
        // The min() keeps the subtraction from wrapping. With a limit of 100, 80 already sent and
        // 32 offered, left is 20: those 20 go out and the connection closes. Hitting the limit
        // exactly triggers it too.
        const std::uint64_t left = *faults.close_after_bytes - std::min(down_total_, *faults.close_after_bytes);
        if (data.size() >= left) {
            data = data.first(left);
            if (!data.empty()) send_frame(st->id, kFlagData, data, head);
            down_total_ += left;
            event(fmt::format("closing after {} bytes", down_total_));
            // Set after the last frame, since send_frame() refuses to send once this is true. The
            // cancel wakes the writer even when no data was left to send.
            close_when_flushed_ = true;
            out_ready_.cancel();
            co_return false;
        }
    }
    // Comes after the connection limit, so if one chunk reaches both, the connection closes and
    // the stream is not reset.
    if (faults.rst_after_bytes) {
        const std::uint64_t left = *faults.rst_after_bytes - std::min(st->down_bytes, *faults.rst_after_bytes);
        if (data.size() >= left) {
            data = data.first(left);
            st->down_bytes += left;
            down_total_ += left;
            if (!data.empty()) send_frame(st->id, kFlagData, data, head);
            event(fmt::format("stream {}: reset after {} bytes", st->id, st->down_bytes));
            reset_stream(st);
            co_return false;
        }
    }
    st->down_bytes += data.size();
    down_total_ += data.size();
    send_frame(st->id, kFlagData, data, head);
    co_return true;
}

// Connects to the target, then feeds it from the stream's inbox, while connect_downstream()
// carries the other direction. The two share the socket and meet through the stream's gone and FIN
// flags.
asio::awaitable<void> Conn::run_connect(std::shared_ptr<Stream> st, OpenRequest req) {
    auto self = shared_from_this();
    auto addr = resolve(st->id, req.target);
    if (!addr) {
        reset_stream(st);
        co_return;
    }
    const tcp::endpoint ep(*addr, req.port);
    asio::steady_timer limit(io_, opt().connect_timeout);
    // Closing the socket makes the pending connect fail, which takes the error path below. The
    // handler holds the stream so the socket still exists when it runs. A cancelled timer arrives
    // with an error and does nothing.
    limit.async_wait([st](std::error_code ec) {
        if (!ec) {
            std::error_code ignored;
            st->tcp_sock.close(ignored);
        }
    });
    auto [ec] = co_await st->tcp_sock.async_connect(ep, rt::kAsTuple);
    limit.cancel();
    if (st->gone) co_return;
    if (ec) {
        event(fmt::format("stream {}: connect to {} failed: {}", st->id,
                          base::from_endpoint(ep).to_string(), ec.message()));
        reset_stream(st);
        co_return;
    }
    event(fmt::format("stream {}: connected to {}", st->id, base::from_endpoint(ep).to_string()));
    if ((opt().caps.flags & kCapsConfirmsConnect) && !opt().faults.no_connect_confirm)
        send_frame(st->id, kFlagData);
    // Written before the inbox is looked at, so it stays ahead of later stream data.
    if (!req.initial_data.empty()) {
        auto [wec, n] = co_await asio::async_write(st->tcp_sock, asio::buffer(req.initial_data), rt::kAsTuple);
        if (wec) {
            if (!st->gone) reset_stream(st);
            co_return;
        }
    }
    asio::co_spawn(io_, connect_downstream(st), asio::detached);
    {
        // A direct write that would wait is left to this task instead.
        std::error_code ignored;
        st->tcp_sock.non_blocking(true, ignored);
    }
    std::vector<InEvent> batch;
    std::vector<asio::const_buffer> bufs;
    for (;;) {
        // Allows dispatch() to write directly while this task waits. After the client's FIN the
        // sending side is shut down, so the shortcut stays off.
        st->target_idle = !st->client_fin;
        auto ev = co_await next_event(st);
        st->target_idle = false;
        if (!ev) break;
        if (ev->kind == InEvent::Kind::Fin) {
            st->client_fin = true;
            std::error_code ignored;
            st->tcp_sock.shutdown(tcp::socket::shutdown_send, ignored);
            maybe_finish(st);
            // The loop goes on after the FIN. When the target finishes as well,
            // connect_downstream() ends the stream and next_event() returns nothing.
            continue;
        }
        // Data already queued behind this goes out in the same write.
        batch.clear();
        bufs.clear();
        std::size_t bytes = ev->bytes.size();
        batch.push_back(std::move(*ev));
        // Stops at a Fin, so the half-close keeps its place. The size is tested before each
        // addition, so the last event may take the batch over the limit.
        while (bytes < kTargetWrite && !st->inbox.empty() && st->inbox.front().kind == InEvent::Kind::Data) {
            batch.push_back(take_event(*st));
            bytes += batch.back().bytes.size();
        }
        for (const auto& b : batch) bufs.push_back(asio::buffer(b.bytes));
        auto [wec, n] = co_await asio::async_write(st->tcp_sock, bufs, rt::kAsTuple);
        // Tested before the error: ending the stream closes this socket, and the aborted write
        // that follows is no fault of the target.
        if (st->gone) co_return;
        if (wec) {
            event(fmt::format("stream {}: target write failed: {}", st->id, wec.message()));
            reset_stream(st);
            co_return;
        }
    }
}

asio::awaitable<void> Conn::connect_downstream(std::shared_ptr<Stream> st) {
    auto self = shared_from_this();
    // One read fills the payloads of several records, each with room for its headers in
    // front, so no byte is copied again before TLS takes it.
    constexpr std::size_t kSlot = kRecordFrameHead + kRelayChunk;
    constexpr std::size_t kSlots = kTargetRead / kRelayChunk;
    const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kSlot * kSlots);
    std::array<asio::mutable_buffer, kSlots> payloads;
    // Slot i starts at i * kSlot with the space for its headers, and its payload follows directly,
    // as send_frame() expects of `head`.
    for (std::size_t i = 0; i < kSlots; ++i)
        payloads[i] = asio::buffer(buf.get() + i * kSlot + kRecordFrameHead, kRelayChunk);
    for (;;) {
        auto [ec, n] = co_await st->tcp_sock.async_read_some(payloads, rt::kAsTuple);
        if (st->gone) co_return;
        if (ec == asio::error::eof) {
            // Just the target's direction ends here. The client may keep sending until its own
            // FIN, and whichever side finishes second ends the stream.
            send_frame(st->id, kFlagFin);
            st->server_fin = true;
            maybe_finish(st);
            co_return;
        }
        if (ec) {
            event(fmt::format("stream {}: target read failed: {}", st->id, ec.message()));
            reset_stream(st);
            co_return;
        }
        bool more = true;
        // The slots fill in order, so 70000 bytes become payloads of 32768, 32768 and 4464. TLS
        // has taken each one before send_down() returns, so the buffer is free for the next read.
        for (std::size_t i = 0; more && i * kRelayChunk < n; ++i) {
            std::uint8_t* head = buf.get() + i * kSlot;
            more = co_await send_down(
                st, std::span<const std::uint8_t>(head + kRecordFrameHead, std::min(kRelayChunk, n - i * kRelayChunk)),
                head);
        }
        // send_down() has already reset the stream or set the close going, so there is nothing to
        // clean up.
        if (!more) co_return;
    }
}

asio::awaitable<void> Conn::run_udp(std::shared_ptr<Stream> st) {
    auto self = shared_from_this();
    st->assoc_id = s_.next_assoc++;
    std::error_code ec;
    // Loopback binding also keeps replies from outside from reaching the association.
    const auto bind4 = opt().allow_non_loopback ? asio::ip::address_v4::any()
                                                : asio::ip::address_v4::loopback();
    st->udp4.open(udp::v4(), ec);
    if (!ec) st->udp4.bind(udp::endpoint(bind4, 0), ec);
    if (ec) {
        event(fmt::format("stream {}: UDP socket: {}", st->id, ec.message()));
        reset_stream(st);
        co_return;
    }
    const auto& faults = opt().faults;
    if (faults.assoc_no_ready)
        event(fmt::format("stream {}: association left unconfirmed", st->id));
    else if (faults.assoc_caps_for_ready)
        send_frame(st->id, kFlagData, encode_caps(opt().caps));
    else
        send_frame(st->id, kFlagData, encode_udp_assoc_ready(st->assoc_id));
    // Started after the ready message is queued, so no reply can get ahead of it.
    asio::co_spawn(io_, udp_downstream(st, st->udp4), asio::detached);
    while (auto ev = co_await next_event(st)) {
        if (ev->kind == InEvent::Kind::Fin) {
            // The client is done with the association: answer with FIN and let it go.
            st->client_fin = true;
            if (!st->server_fin) send_frame(st->id, kFlagFin);
            st->server_fin = true;
            maybe_finish(st);
            co_return;
        }
        // One event is one whole DATA frame: target_idle stays false on an association, so
        // write_through() takes nothing out of it.
        auto d = decode_datagram(ev->bytes);
        if (!d) {
            event(fmt::format("stream {}: bad datagram: {}", st->id, d.error().display()));
            reset_stream(st);
            co_return;
        }
        // A wrong id is noted, but the datagram is still sent.
        if (d->assoc_id != st->assoc_id)
            event(fmt::format("stream {}: datagram for association {} (expected {})", st->id,
                              d->assoc_id, st->assoc_id));
        auto addr = resolve(st->id, d->target);
        // The datagram is dropped and the association lives on, unlike a TCP stream with a refused
        // target.
        if (!addr) continue;
        udp::socket* sock = &st->udp4;
        if (addr->is_v6()) {
            if (!st->udp6.is_open()) {
                std::error_code e6;
                st->udp6.open(udp::v6(), e6);
                if (!e6)
                    st->udp6.bind(udp::endpoint(opt().allow_non_loopback
                                                    ? asio::ip::address_v6::any()
                                                    : asio::ip::address_v6::loopback(),
                                                0),
                                  e6);
                if (e6) {
                    event(fmt::format("stream {}: UDP6 socket: {}", st->id, e6.message()));
                    continue;
                }
                // The IPv6 socket gets a receiver of its own, which sends its replies on the same
                // stream.
                asio::co_spawn(io_, udp_downstream(st, st->udp6), asio::detached);
            }
            sock = &st->udp6;
        }
        auto [sec, n] =
            co_await sock->async_send_to(asio::buffer(d->payload), udp::endpoint(*addr, d->port), rt::kAsTuple);
        if (st->gone) co_return;
        if (sec) event(fmt::format("stream {}: UDP send failed: {}", st->id, sec.message()));
    }
}

// `sock` is a member of `*st`, so the `st` parameter is what keeps the reference valid.
asio::awaitable<void> Conn::udp_downstream(std::shared_ptr<Stream> st, udp::socket& sock) {
    auto self = shared_from_this();
    // Large enough for any UDP datagram, so a reply is not cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, rt::kAsTuple);
        if (st->gone) co_return;
        if (ec) {
            event(fmt::format("stream {}: UDP receive failed: {}", st->id, ec.message()));
            co_return;
        }
        if (opt().faults.assoc_oversized_reply && !st->oversized_reply_sent) {
            // Set before the wait below, because the IPv4 and IPv6 receivers share the flag and
            // the other could run meanwhile. The genuine reply still follows the oversized one.
            st->oversized_reply_sent = true;
            if (!co_await send_down(st, oversized_reply(st->assoc_id, target_of(from.address()), from.port())))
                co_return;
        }
        Datagram d{st->assoc_id, target_of(from.address()), from.port(),
                   std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
        // Sender's address and port go in front of the payload, so the client can tell which
        // target answered.
        auto bytes = encode_datagram(d);
        if (!bytes) {
            event(fmt::format("stream {}: reply dropped: {}", st->id, bytes.error().display()));
            continue;
        }
        if (!co_await send_down(st, std::move(*bytes))) co_return;
    }
}

asio::awaitable<void> Server::Impl::accept_loop() {
    std::uint64_t next_id = 1;
    std::size_t next_loop = 0;
    for (;;) {
        // The new socket belongs to the loop its connection will run on.
        auto& loop = *loops[next_loop];
        auto [ec, sock] = co_await acceptor->async_accept(loop, rt::kAsTuple);
        if (ec) {
            // An aborted accept or a closed acceptor ends the loop; other errors concern a single
            // client and are passed over.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            continue;
        }
        std::error_code ignored;
        if (opt.faults.reset_at_accept) {
            // With a zero linger, the client gets an RST straight after its TCP connection is
            // made. Such a socket gets no id and no ConnectionInfo.
            sock.set_option(asio::socket_base::linger(true, 0), ignored);
            sock.close(ignored);
            continue;
        }
        sock.set_option(tcp::no_delay(true), ignored);
        auto info = std::make_shared<ConnectionInfo>();
        info->id = next_id++;
        {
            std::lock_guard lock(mu);
            // Listed before the handshake, so a test can see connections that never get through
            // it.
            conns.push_back(info);
        }
        // With three loops, connections go to 0, 1, 2, 0 and so on. Failed accepts and deliberate
        // resets do not use up a turn.
        next_loop = (next_loop + 1) % loops.size();
        auto conn = std::make_shared<Conn>(*this, loop.get_executor(), std::move(sock), std::move(info));
        // The connection starts on its own thread, after this loop has moved on: the spawned
        // function holds it until run() holds itself.
        auto where = conn->loop();
        // `where` is copied out beforehand because `conn` is moved within this same call, and the
        // order in which arguments are evaluated is not fixed.
        asio::co_spawn(
            where, [conn = std::move(conn)]() { return conn->run(); }, asio::detached);
    }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as destroying the unique_ptr needs.
Server::~Server() = default;

// Each failure returns before a thread has been started, and Impl's destructor then releases what
// was opened so far.
std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    auto tls = make_server_tls(impl->opt.cert_names, impl->opt.ciphersuites);
    if (!tls) return std::unexpected(tls.error());
    impl->tls = std::move(*tls);
    impl->reality_pub = x25519_public_key(impl->opt.reality_private_key);
    if (!impl->opt.frame_log_path.empty()) {
        impl->frame_log = std::fopen(impl->opt.frame_log_path.c_str(), "a");
        if (!impl->frame_log)
            return std::unexpected("cannot open frame log " + impl->opt.frame_log_path);
    }
    // At least one loop is made, even when io_threads is 0.
    for (unsigned i = 0; i < std::max(1u, impl->opt.io_threads); ++i) {
        impl->loops.push_back(std::make_unique<asio::io_context>(1));
        impl->keep_running.push_back(asio::make_work_guard(impl->loops.back()->get_executor()));
    }
    impl->acceptor.emplace(*impl->loops.front());
    const auto ep = base::to_endpoint<tcp>(impl->opt.listen);
    // A plain pointer for the callback below. It stays good because the Impl itself does not move
    // when its unique_ptr passes to the Server.
    Impl* raw = impl.get();
    // The native side channel takes the stream port's number over UDP. An ephemeral stream
    // port may be a number some other UDP socket already holds: then take another.
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        impl->acceptor->open(ep.protocol(), ec);
        if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) impl->acceptor->bind(ep, ec);
        if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(fmt::format("listen on {}: {}", impl->opt.listen.to_string(), ec.message()));
        impl->bound = base::from_endpoint(impl->acceptor->local_endpoint());
        auto native = NativeUdpRelay::start(*impl->loops.front(), impl->opt, impl->bound, [raw](std::string line) {
            std::lock_guard lock(raw->mu);
            raw->native_events.push_back(std::move(line));
        });
        if (native) {
            impl->native_udp = std::move(*native);
            break;
        }
        // A fixed port is not retried. With port 0, attempts 0 to 50 allow 51 tries in all before
        // the error is returned.
        if (impl->opt.listen.port != 0 || attempt >= 50) return std::unexpected(native.error());
        impl->acceptor->close(ec);
    }
    // Queued here and first run when the thread of the front loop starts below.
    asio::co_spawn(*impl->loops.front(), impl->accept_loop(), asio::detached);
    // Last of all: what was set up above is visible to the new threads without a lock.
    for (auto& loop : impl->loops)
        impl->threads.emplace_back([l = loop.get()] { l->run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::SocketAddr Server::local_addr() const { return impl_->bound; }
const std::vector<std::uint8_t>& Server::certificate_der() const { return impl_->tls.cert_der; }
std::array<std::uint8_t, 32> Server::reality_public_key() const { return impl_->reality_pub; }

// Returns copies made under the lock, so the caller's snapshot does not change while the
// connections go on.
std::vector<ConnectionInfo> Server::connections() const {
    std::lock_guard lock(impl_->mu);
    std::vector<ConnectionInfo> out;
    for (const auto& c : impl_->conns) out.push_back(*c);
    return out;
}

bool Server::wait_until(const std::function<bool(const std::vector<ConnectionInfo>&)>& pred,
                        std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate works on a snapshot without the lock held, so it may call other methods of
        // the server. It runs at least once, even with a zero timeout.
        if (pred(connections())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // After this sleep the predicate is tried again before the deadline is checked, so a
        // change during the last sleep still counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> Server::native_udp_events() const {
    std::lock_guard lock(impl_->mu);
    return impl_->native_events;
}

// Works like wait_until(), but on the lines the native UDP relay has reported.
bool Server::wait_native_udp(const std::function<bool(const std::vector<std::string>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(native_udp_events())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The recorded connections and events can still be read afterwards, since just the threads are
// gone.
void Server::stop() { impl_->stop(); }

}  // namespace ref_upstream
