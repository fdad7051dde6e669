#pragma once
// Test helpers for the multiplexer: an in-memory duplex byte pipe with bounded buffers
// (safe across threads, so a full buffer pushes back on the writer as a TCP connection
// would), and a fake server that speaks records and frames over any stream with the
// vyre_tls_* operations.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/time.hpp"
#include "sorvel/transport/frame.hpp"
#include "sorvel/transport/record.hpp"

namespace sorvel::mux::testing {

using Bytes = std::vector<std::uint8_t>;
using IoResult = std::expected<void, base::IoError>;

// One direction of the pipe.
struct PipeDir {
    explicit PipeDir(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mu;
    std::deque<std::uint8_t> data;
    bool write_closed = false;  // the writing end is gone: reads drain, then end
    bool read_closed = false;   // the reading end is gone: writes fail
    rt::Notify readable;
    rt::Notify writable;
    std::vector<base::MonoTime> write_times;  // when each write call put its first bytes in

    std::size_t buffered() {
        std::lock_guard lk(mu);
        return data.size();
    }
};

// One end of a duplex pipe. Reads take what is there and wait for the rest; writes put
// in what fits and wait for room. Destroying (or closing) an end closes both directions,
// as closing a socket does.
class PipeEnd {
public:
    PipeEnd(std::shared_ptr<PipeDir> in, std::shared_ptr<PipeDir> out) : in_(std::move(in)), out_(std::move(out)) {}
    PipeEnd(PipeEnd&&) noexcept = default;
    PipeEnd& operator=(PipeEnd&&) = delete;
    ~PipeEnd() { close(); }

    void close() {
        if (in_) {
            {
                std::lock_guard lk(in_->mu);
                in_->read_closed = true;
            }
            in_->writable.notify_one();
            in_->readable.notify_one();
        }
        if (out_) {
            {
                std::lock_guard lk(out_->mu);
                out_->write_closed = true;
            }
            out_->readable.notify_one();
            out_->writable.notify_one();
        }
    }

    friend rt::Task<IoResult> vyre_tls_read_exact(PipeEnd& e, std::span<std::uint8_t> buf) {
        auto dir = e.in_;
        std::size_t filled = 0;
        while (filled < buf.size()) {
            std::size_t n = 0;
            bool eof = false;
            {
                std::lock_guard lk(dir->mu);
                n = std::min(dir->data.size(), buf.size() - filled);
                std::copy_n(dir->data.begin(), n, buf.begin() + static_cast<std::ptrdiff_t>(filled));
                dir->data.erase(dir->data.begin(), dir->data.begin() + static_cast<std::ptrdiff_t>(n));
                eof = n == 0 && (dir->write_closed || dir->read_closed);
            }
            if (eof) co_return std::unexpected(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof"));
            if (n > 0) {
                filled += n;
                dir->writable.notify_one();
            } else {
                co_await dir->readable.notified();
            }
        }
        co_return IoResult{};
    }

    friend rt::Task<IoResult> vyre_tls_write_all(PipeEnd& e, std::span<const std::uint8_t> data) {
        auto dir = e.out_;
        {
            std::lock_guard lk(dir->mu);
            dir->write_times.push_back(base::MonoClock::now());
        }
        while (!data.empty()) {
            std::size_t n = 0;
            {
                std::lock_guard lk(dir->mu);
                if (dir->read_closed || dir->write_closed)
                    co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::BrokenPipe));
                n = std::min(data.size(), dir->capacity - dir->data.size());
                dir->data.insert(dir->data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (n > 0) {
                data = data.subspan(n);
                dir->readable.notify_one();
            } else {
                co_await dir->writable.notified();
            }
        }
        co_return IoResult{};
    }

    friend rt::Task<IoResult> vyre_tls_flush(PipeEnd&) { co_return IoResult{}; }

    friend void peer_close(PipeEnd& e) { e.close(); }

private:
    std::shared_ptr<PipeDir> in_;
    std::shared_ptr<PipeDir> out_;
};

struct Pipe {
    std::shared_ptr<PipeDir> to_server;  // what the client writes
    std::shared_ptr<PipeDir> to_client;
    PipeEnd client_end() { return PipeEnd(to_client, to_server); }
    PipeEnd server_end() { return PipeEnd(to_server, to_client); }
};

inline Pipe make_pipe(std::size_t capacity = 256 * 1024) {
    return Pipe{std::make_shared<PipeDir>(capacity), std::make_shared<PipeDir>(capacity)};
}

inline transport::MuxFrame frame(std::uint32_t id, std::uint8_t flags, Bytes payload = {}) {
    transport::MuxFrame f;
    f.stream_id = id;
    f.flags = flags;
    f.payload = std::move(payload);
    return f;
}

inline Bytes record_of(const transport::MuxFrame& f) {
    const Bytes enc = transport::encode_mux_frame(f).value();
    Bytes out(transport::kSorvelRecordHeaderLen + enc.size(), 0);
    out[0] = static_cast<std::uint8_t>(enc.size());
    out[1] = static_cast<std::uint8_t>(enc.size() >> 8);
    std::copy(enc.begin(), enc.end(), out.begin() + transport::kSorvelRecordHeaderLen);
    return out;
}

inline bool is_heartbeat(const transport::MuxFrame& f) {
    return f.stream_id == 0 && f.flags == transport::kFlagData && f.payload.empty();
}

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 9));
    return b;
}

// The server side of one connection. Its reader and writer run on `strand` (the stream's
// own operations are never used from two threads). Frames read arrive in `next()`; the
// reader can be paused between records, which lets the client's writes fill the stream.
template <class Stream>
class FakePeer {
public:
    struct Got {
        transport::MuxFrame frame;
        base::MonoTime at;
    };

    FakePeer(rt::Executor strand, Stream stream) : st_(std::make_shared<State>(std::move(stream))) {
        auto [in_tx, in_rx] = rt::Channel<Got>::unbounded();
        auto [out_tx, out_rx] = rt::Channel<Bytes>::unbounded();
        got_ = std::move(in_rx);
        out_ = std::move(out_tx);
        rt::spawn(strand, read_loop(st_, std::move(in_tx)));
        rt::spawn(strand, write_loop(st_, std::move(out_rx)));
    }
    ~FakePeer() { close(); }

    // Writes a frame (in order with the other writes; does not wait).
    void send(const transport::MuxFrame& f) { send_raw(record_of(f)); }
    void send_raw(Bytes bytes) { (void)out_.try_send(std::move(bytes)); }
    // Closes the connection after the writes queued so far.
    void close() {
        if (out_) (void)out_.try_send(Bytes{});
        out_.reset();
    }

    void pause_reading() { st_->paused.store(true); }
    void resume_reading() {
        st_->paused.store(false);
        st_->resume.notify_one();
    }
    std::uint64_t heartbeats() const { return st_->heartbeats.load(); }

    // The next frame the client wrote (heartbeats skipped unless asked for), or nothing
    // when the connection ended or `limit` passed.
    rt::Task<std::optional<Got>> next_got(base::Nanos limit = std::chrono::seconds(10), bool heartbeats = false) {
        const auto deadline = rt::deadline_after(limit);
        for (;;) {
            auto r = co_await got_.recv_until(deadline);
            if (!r) co_return std::nullopt;
            if (!heartbeats && is_heartbeat(r->frame)) continue;
            co_return std::move(*r);
        }
    }
    rt::Task<std::optional<transport::MuxFrame>> next(base::Nanos limit = std::chrono::seconds(10)) {
        auto g = co_await next_got(limit);
        if (!g) co_return std::nullopt;
        co_return std::move(g->frame);
    }
    // True when the client closed the connection (its end was read) within `limit`,
    // discarding the frames before it.
    rt::Task<bool> wait_closed(base::Nanos limit = std::chrono::seconds(10)) {
        const auto deadline = rt::deadline_after(limit);
        for (;;) {
            auto r = co_await got_.recv_until(deadline);
            if (!r) co_return r.error() == rt::RecvError::Closed;
        }
    }
    // Nothing but heartbeats for `d`.
    rt::Task<std::optional<transport::MuxFrame>> quiet_for(base::Nanos d) {
        auto g = co_await next_got(d);
        if (!g) co_return std::nullopt;
        co_return std::move(g->frame);
    }

private:
    struct State {
        explicit State(Stream s) : stream(std::move(s)) {}
        Stream stream;
        std::atomic<bool> paused{false};
        rt::Notify resume;
        std::atomic<std::uint64_t> heartbeats{0};
    };

    static rt::Task<void> read_loop(std::shared_ptr<State> st, rt::Sender<Got> tx) {
        transport::SorvelRecordReader reader;
        for (;;) {
            while (st->paused.load()) co_await st->resume.notified();
            auto rec = co_await transport::read_sorvel_record(st->stream, reader);
            if (!rec) co_return;
            auto f = transport::decode_mux_frame(*rec);
            if (!f) co_return;
            if (is_heartbeat(*f)) st->heartbeats.fetch_add(1);
            Got g{std::move(*f), base::MonoClock::now()};
            (void)tx.try_send(std::move(g));
        }
    }

    static rt::Task<void> write_loop(std::shared_ptr<State> st, rt::Receiver<Bytes> rx) {
        while (auto bytes = co_await rx.recv()) {
            if (bytes->empty()) break;
            auto w = co_await vyre_tls_write_all(st->stream, std::span<const std::uint8_t>(*bytes));
            if (!w) co_return;
            auto f = co_await vyre_tls_flush(st->stream);
            if (!f) co_return;
        }
        peer_close(st->stream);
    }

    std::shared_ptr<State> st_;
    rt::Receiver<Got> got_;
    rt::Sender<Bytes> out_;
};

}  // namespace sorvel::mux::testing
