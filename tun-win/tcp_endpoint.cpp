#include "tun-win/tcp_endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/sync.hpp"
#include "rt/time.hpp"

namespace tun_win {

namespace {

using Chunk = std::vector<std::uint8_t>;
// What the reader is handed: the application's bytes, mostly still in their packets.
using Delivered = PacketBytes;

// What the stream and its endpoint task share besides the two byte channels. The write
// side and the read side use separate parts, so a held write never stops a read.
struct EndpointShared {
    // Write side: bytes written and not yet in segments, and whether the task has ended.
    std::mutex mu;
    std::size_t unsent = 0;
    bool ended = false;
    rt::Notify room;  // the writer waits here

    // Read side: set before the reader's channel ends when the application's data was
    // cut off; bytes read since the task last looked.
    std::atomic<bool> reset{false};
    std::atomic<std::size_t> consumed{0};
    rt::Notify read_some;

    // The connection was given up: reads and writes fail with a time-out, not a reset.
    std::atomic<bool> gave_up{false};
    // The handshake completed; `settled` wakes whoever waits for it (also at the end).
    std::atomic<bool> established{false};
    rt::Notify settled;
    // What the pump reads to tell an intruder's SYN from a new connection.
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
    // Set by the stream's abort before `abort_now` is notified.
    std::atomic<bool> abort_wanted{false};
    rt::Notify abort_now;

    void release(std::size_t n) {
        {
            std::lock_guard lk(mu);
            unsent -= std::min(n, unsent);
        }
        room.notify_one();
    }
    void end() {
        {
            std::lock_guard lk(mu);
            ended = true;
        }
        room.notify_one();
        settled.notify_one();
    }
    bool has_ended() {
        std::lock_guard lk(mu);
        return ended;
    }
};

// Every leg but the writer's ends only with the connection; then the others are stopped.
struct StopWhenEnded {
    asio::cancellation_type_t operator()(const std::exception_ptr& e, bool ended) const {
        return (e || ended) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

base::IoError broken_pipe() { return base::IoError::from_kind(base::IoErrorKind::BrokenPipe); }
base::IoError timed_out() { return base::IoError::from_kind(base::IoErrorKind::TimedOut); }

class EndpointStream final : public TunTcpStream {
public:
    EndpointStream(std::shared_ptr<EndpointShared> shared, rt::Receiver<Delivered> reader, rt::Sender<Chunk> writer,
                   base::SocketAddr source, base::SocketAddr destination)
        : shared_(std::move(shared)),
          reader_(std::move(reader)),
          writer_(std::move(writer)),
          destination_(destination),
          source_(source) {}

    rt::Task<std::expected<std::size_t, base::IoError>> poll_read(std::span<std::uint8_t> buf) override {
        if (shared_->reset.load()) co_return std::unexpected(cut_off());
        if (position_ < leftover_.size()) co_return take(buf);
        auto chunk = co_await reader_.recv();
        if (shared_->reset.load()) co_return std::unexpected(cut_off());
        if (!chunk) co_return std::size_t{0};
        leftover_ = std::move(*chunk);
        position_ = 0;
        co_return take(buf);
    }

    rt::Task<std::expected<void, base::IoError>> write(std::span<const std::uint8_t> data) override {
        if (!writer_) co_return std::unexpected(broken_pipe());
        co_return co_await write_owned(Chunk(data.begin(), data.end()));
    }

    rt::Task<std::expected<void, base::IoError>> write_owned(std::vector<std::uint8_t> data) override {
        if (!writer_) co_return std::unexpected(broken_pipe());
        const std::size_t n = data.size();
        for (;;) {
            {
                std::lock_guard lk(shared_->mu);
                if (shared_->ended) co_return std::unexpected(shared_->gave_up.load() ? timed_out() : broken_pipe());
                if (shared_->unsent == 0 || shared_->unsent + n <= kTcpWriteQueueLimit) {
                    if (writer_.try_send(std::move(data)) != rt::SendResult::Ok) co_return std::unexpected(broken_pipe());
                    shared_->unsent += n;
                    co_return std::expected<void, base::IoError>{};
                }
            }
            co_await shared_->room.notified();
        }
    }

    void shutdown() override { writer_.reset(); }

    void abort() override {
        shared_->abort_wanted.store(true);
        shared_->abort_now.notify_one();
        writer_.reset();
    }

    rt::Task<bool> handshake() override {
        for (;;) {
            if (shared_->established.load()) co_return true;
            if (shared_->has_ended()) co_return false;
            co_await shared_->settled.notified();
        }
    }

    base::SocketAddr source() const override { return source_; }
    base::SocketAddr destination() const override { return destination_; }

private:
    base::IoError cut_off() const {
        return base::IoError::from_kind(shared_->gave_up.load() ? base::IoErrorKind::TimedOut
                                                                : base::IoErrorKind::ConnectionReset);
    }

    std::size_t take(std::span<std::uint8_t> buf) {
        const std::size_t n = std::min(buf.size(), leftover_.size() - position_);
        std::copy_n(leftover_.data() + position_, n, buf.begin());
        position_ += n;
        if (position_ == leftover_.size()) {
            leftover_ = Delivered();
            position_ = 0;
        }
        // The first read after the task last looked wakes it: it may owe the application
        // a window update.
        if (n > 0 && shared_->consumed.fetch_add(n) == 0) shared_->read_some.notify_one();
        return n;
    }

    std::shared_ptr<EndpointShared> shared_;
    Delivered leftover_;
    rt::Receiver<Delivered> reader_;
    rt::Sender<Chunk> writer_;
    std::size_t position_ = 0;
    base::SocketAddr destination_;
    base::SocketAddr source_;
};

// The task's side: the core and the channel ends. Its destruction (the task's end, or a
// task destroyed unfinished) tells the stream.
class Endpoint {
public:
    Endpoint(const TcpConnParams& params, const TcpTiming& timing, std::shared_ptr<EndpointShared> shared,
             PacketSender outbound, TcpSegmentReceiver segments, rt::Receiver<Chunk> written,
             rt::Sender<Delivered> inbound)
        : core_(params, timing),
          timing_(timing),
          shared_(std::move(shared)),
          outbound_(std::move(outbound)),
          segments_(std::move(segments)),
          written_(std::move(written)),
          inbound_(std::move(inbound)) {}

    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    ~Endpoint() {
        tell_stream_end();
        written_.close();
        segments_.close();
    }

    rt::Task<void> run() {
        co_await apply(core_.start(now()));
        if (!co_await handshake()) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(ex, segment_leg(), asio::experimental::deferred),
            asio::co_spawn(ex, write_leg(), asio::experimental::deferred),
            asio::co_spawn(ex, read_leg(), asio::experimental::deferred),
            asio::co_spawn(ex, timer_leg(), asio::experimental::deferred),
            asio::co_spawn(ex, abort_leg(), asio::experimental::deferred));
        auto results = co_await group.async_wait(StopWhenEnded{}, asio::use_awaitable);
        (void)results;
    }

private:
    static base::MonoTime now() { return base::system_clock().now(); }

    // Until the handshake completes only the application's segments and the handshake's
    // time limit count; the legs start once it has. A connection that is never completed
    // (a SYN flood, a port scan) so holds no more than this one wait. Whether it completed.
    rt::Task<bool> handshake() {
        while (core_.state() == TcpState::SynReceived) {
            auto seg = co_await segments_.recv_until(core_.next_timer());
            if (seg) {
                TcpOutput& out = core_.on_segment(seg->segment, now());
                seg->charge.release();  // taken: its room in the queue is free before any wait
                co_await apply(out);
            } else if (seg.error() == rt::RecvError::Closed) {
                co_await apply(core_.on_segments_closed());
            } else {
                co_await apply(core_.on_timer(now()));
            }
        }
        co_return !core_.ended();
    }

    // A leg's result: whether the connection has ended.
    rt::Task<bool> segment_leg() {
        for (;;) {
            auto seg = co_await segments_.recv();
            TcpOutput& out = seg ? core_.on_segment(seg->segment, now()) : core_.on_segments_closed();
            if (seg) seg->charge.release();  // taken: its room in the queue is free before any wait
            co_await apply(out);
            if (core_.ended()) co_return true;
        }
    }

    rt::Task<bool> write_leg() {
        while (auto chunk = co_await written_.recv()) {
            // After an abort nothing written is sent; the abort leg sends the RST.
            if (shared_->abort_wanted.load()) co_return false;
            co_await apply(core_.on_write(std::move(*chunk), now()));
        }
        if (shared_->abort_wanted.load()) co_return false;
        co_await apply(core_.on_write_shutdown(now()));
        co_return false;
    }

    rt::Task<bool> abort_leg() {
        while (!shared_->abort_wanted.load()) co_await shared_->abort_now.notified();
        co_await apply(core_.on_abort(now()));
        co_return core_.ended();
    }

    rt::Task<bool> read_leg() {
        for (;;) {
            co_await shared_->read_some.notified();
            co_await apply(core_.on_read(shared_->consumed.exchange(0)));
        }
    }

    rt::Task<bool> timer_leg() {
        for (;;) {
            co_await rt::sleep_until(std::min(core_.next_timer(), rt::deadline_after(timing_.tick)));
            co_await apply(core_.on_timer(now()));
            if (core_.ended()) co_return true;
        }
    }

    // Carries out what the core asked for. The output is the core's own and valid only
    // until its next event, so everything is taken from it before the first wait; the
    // packets move into a batch whose room comes back for later events. Packets leave in
    // the order the core made them: the legs take turns under send_lock_ (first come,
    // first served), and a leg takes its turn without waiting in between.
    rt::Task<void> apply(TcpOutput& out) {
        std::vector<TunPacket> batch = take_output(out);
        if (!batch.empty()) {
            auto turn = co_await send_lock_.lock();
            for (auto& p : batch) co_await queue_tcp_packet(outbound_, std::move(p));
        }
        batch.clear();
        if (spare_batches_.size() < kSpareBatches) spare_batches_.push_back(std::move(batch));
    }

    std::vector<TunPacket> take_output(TcpOutput& out) {
        publish_state();
        std::vector<TunPacket> batch;
        if (!spare_batches_.empty()) {
            batch = std::move(spare_batches_.back());
            spare_batches_.pop_back();
        }
        batch.swap(out.packets);
        const bool data_ended = out.data_ended;
        const std::size_t sent_bytes = out.sent_bytes;
        if (!out.deliver.empty()) {
            if (!inbound_ || inbound_.try_send(std::move(out.deliver)) != rt::SendResult::Ok) {
                TcpOutput& more = core_.on_reader_gone();
                for (auto& p : more.packets) batch.push_back(std::move(p));
            }
        }
        if (data_ended) inbound_.reset();
        if (sent_bytes > 0) shared_->release(sent_bytes);
        // Reset or given up: the stream learns at once, while the RST's short wait runs.
        if (core_.end() == TcpEnd::Reset || core_.end() == TcpEnd::GaveUp) tell_stream_end();
        return batch;
    }

    void publish_state() {
        shared_->open->store(core_.open());
        if (!shared_->established.load() && core_.state() != TcpState::SynReceived && !core_.ended()) {
            shared_->established.store(true);
            shared_->settled.notify_one();
        }
    }

    // Once: data the application was still sending was cut off, so the reader sees a
    // reset (a time-out when the connection was given up), except after a handshake that
    // never completed, when there was no data at all. Writes fail from now on.
    void tell_stream_end() {
        if (told_) return;
        told_ = true;
        shared_->open->store(false);
        if (core_.end() == TcpEnd::GaveUp) shared_->gave_up.store(true);
        if (inbound_ && core_.end() != TcpEnd::TimedOut) shared_->reset.store(true);
        inbound_.reset();
        shared_->end();
        // What was written and not yet sent is freed now, not when the task ends.
        written_.close();
    }

    TcpCore core_;
    const TcpTiming timing_;
    std::shared_ptr<EndpointShared> shared_;
    PacketSender outbound_;
    TcpSegmentReceiver segments_;
    rt::Receiver<Chunk> written_;
    rt::Sender<Delivered> inbound_;
    rt::AsyncMutex<> send_lock_;
    // Legs waiting for their turn hold a batch each; a few are kept for reuse.
    static constexpr std::size_t kSpareBatches = 4;
    std::vector<std::vector<TunPacket>> spare_batches_;
    bool told_ = false;
};

rt::Task<void> tcp_endpoint_task(std::unique_ptr<Endpoint> endpoint) { co_await endpoint->run(); }

}  // namespace

TcpEndpoint make_tcp_endpoint(const TcpConnParams& params, PacketSender outbound, TcpSegmentReceiver segments,
                              TcpTiming timing) {
    auto shared = std::make_shared<EndpointShared>();
    auto [in_tx, in_rx] = rt::Channel<Delivered>::unbounded();
    auto [out_tx, out_rx] = rt::Channel<Chunk>::unbounded();
    auto endpoint = std::make_unique<Endpoint>(params, timing, shared, std::move(outbound), std::move(segments),
                                               std::move(out_rx), std::move(in_tx));
    TcpEndpoint made;
    made.open = shared->open;
    made.stream = std::make_unique<EndpointStream>(std::move(shared), std::move(in_rx), std::move(out_tx), params.app,
                                                   params.remote);
    made.task = tcp_endpoint_task(std::move(endpoint));
    return made;
}

}  // namespace tun_win
