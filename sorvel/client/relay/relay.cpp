#include "sorvel/client/relay/relay.hpp"

#include <atomic>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "rt/loops.hpp"
#include "rt/socket_io.hpp"
#include "rt/sync.hpp"
#include "rt/time.hpp"
#include "sorvel/client/relay/legs.hpp"
#include "sorvel/transport/errors.hpp"

namespace client::relay {

namespace {

using sorvel::mux::MuxStream;
using sorvel::mux::StreamEvent;

// The local side of a stream relay: a TCP connection.
struct TcpLocal {
    asio::ip::tcp::socket& sock;

    rt::Task<rt::ReadResult> read(std::span<std::uint8_t> buf) { return rt::read_some(sock, buf); }
    rt::Task<rt::IoResult> write(std::span<const std::uint8_t> data) { return rt::write_all(sock, data); }
    rt::Task<rt::IoResult> write(std::span<const asio::const_buffer> parts) { return rt::write_all(sock, parts); }
    // A failure to half-close is ignored: the other direction still reports what happened.
    void shutdown() { (void)rt::shutdown_write(sock); }
    // The far side failed: the socket's close resets the application's connection.
    void reset() { rt::close_with_reset(sock); }
};

// The local side of a stream relay: a connection captured from the TUN device.
struct TunLocal {
    TunTcpStream& tun;

    rt::Task<rt::ReadResult> read(std::span<std::uint8_t> buf) { return tun.poll_read(buf); }
    rt::Task<rt::IoResult> write(std::span<const std::uint8_t> data) { return tun.write(data); }
    // The stream keeps the multiplexer's buffer as it is until it is sent.
    rt::Task<rt::IoResult> write_owned(sorvel::mux::MuxBytes data) { return tun.write_owned(std::move(data)); }
    void shutdown() { tun.shutdown(); }
    // The far side failed: the application gets RST, not the FIN of a complete transfer.
    void reset() { tun.abort(); }
};

// Local -> stream: one DATA frame per read, FIN at the end of input. Each read lands
// straight in the payload of the frame it becomes, so the bytes are not copied on their
// way to the driver.
template <class Local>
rt::Task<LegEnd> local_to_stream(Local& local, MuxStream& stream, diag::TransportCounters& counters) {
    for (;;) {
        sorvel::mux::MuxBytes bytes(kStreamRelayBuffer);
        auto n = co_await local.read(bytes);
        if (!n) co_return LegEnd::fail(std::move(n.error()));
        if (*n == 0) {
            auto fin = co_await sorvel::mux::mux_stream_shutdown(stream);
            if (!fin) co_return LegEnd::fail(std::move(fin.error()));
            co_return LegEnd::done();
        }
        bytes.resize(*n);
        // A short read (interactive traffic) does not keep a whole buffer queued.
        if (*n < kStreamRelayBuffer / 4) bytes.shrink_to_fit();
        auto sent = co_await sorvel::mux::mux_stream_send(stream, std::move(bytes));
        if (!sent) co_return LegEnd::fail(std::move(sent.error()));
        counters.data_bytes_sent.add(*n);
    }
}

enum class Delivered { Continue, Finished, Reset };

// Why the stream's side stopped without an error: the server reset the stream, or its
// connection went away (the connection's end hands every stream a Rst, then ends its
// queue). Either way the download is cut short; only the second is a failure, the
// multiplexer's closed error that an upload's send into that connection gets too, so the
// relay ends the same whichever direction notices first.
constexpr std::uint8_t kStreamBroken = 1;
constexpr std::uint8_t kStreamClosed = 2;

std::uint8_t why_reset(const MuxStream& stream) { return stream.connection_ended() ? kStreamClosed : kStreamBroken; }

// The stream promised an answer to its open and none came in time.
constexpr std::uint8_t kStreamUnanswered = 3;

// The stream's next event. While an answer is still due (`answer_by` set), the wait ends
// there with Elapsed; the first event clears it.
rt::Task<rt::Deadlined<std::optional<StreamEvent>>> next_event(MuxStream& stream,
                                                              std::optional<base::MonoTime>& answer_by) {
    if (!answer_by) co_return co_await sorvel::mux::mux_stream_recv(stream);
    auto ev = co_await rt::with_deadline(sorvel::mux::mux_stream_recv(stream), *answer_by);
    if (ev) answer_by.reset();
    co_return ev;
}

// Hands one stream event to the local side. An error writing to the local side ends the
// relay with that error.
template <class Local>
rt::Task<std::expected<Delivered, base::IoError>> deliver(Local& local, const StreamEvent& ev,
                                                          diag::TransportCounters& counters) {
    switch (ev.kind) {
        case StreamEvent::Kind::Rst: co_return Delivered::Reset;
        case StreamEvent::Kind::Fin: local.shutdown(); co_return Delivered::Finished;
        case StreamEvent::Kind::Data: break;
    }
    auto w = co_await local.write(ev.data);
    if (!w) co_return std::unexpected(std::move(w.error()));
    counters.data_bytes_received.add(ev.data.size());
    co_return Delivered::Continue;
}

// How many bytes of data already queued one write toward the application may gather.
constexpr std::size_t kLocalWriteBatch = 256 * 1024;

// The events of one gathered write and their pieces, kept by the relay from write to write.
struct WriteGather {
    std::vector<StreamEvent> batch;
    std::vector<asio::const_buffer> parts;
};

// Data events queued behind `first`, up to a batch, written in one gathered write. An event
// of another kind found behind them is left in `next`.
template <class Local>
rt::Task<rt::IoResult> deliver_queued_data(Local& local, MuxStream& stream, StreamEvent first,
                                           std::optional<StreamEvent>& next, WriteGather& gather,
                                           diag::TransportCounters& counters) {
    std::vector<StreamEvent>& batch = gather.batch;
    std::vector<asio::const_buffer>& parts = gather.parts;
    batch.clear();
    parts.clear();
    std::size_t bytes = first.data.size();
    batch.push_back(std::move(first));
    while (bytes < kLocalWriteBatch) {
        std::optional<StreamEvent> more = sorvel::mux::mux_stream_try_recv(stream);
        if (!more) break;
        if (!more->is_data()) {
            next = std::move(more);
            break;
        }
        bytes += more->data.size();
        batch.push_back(std::move(*more));
    }
    for (const StreamEvent& e : batch) parts.emplace_back(e.data.data(), e.data.size());
    auto w = co_await local.write(std::span<const asio::const_buffer>(parts));
    batch.clear();  // the payloads go now; the vectors' room stays for the next write
    if (w) counters.data_bytes_received.add(bytes);
    co_return w;
}

// Stream -> local, until Fin (done), Rst or the end of the stream's queue (stop).
template <class Local>
rt::Task<LegEnd> stream_to_local(Local& local, MuxStream& stream, diag::TransportCounters& counters,
                                 std::optional<base::MonoTime> answer_by) {
    std::optional<StreamEvent> next;
    WriteGather gather;
    for (;;) {
        std::optional<StreamEvent> ev = std::exchange(next, std::nullopt);
        if (!ev) {
            auto got = co_await next_event(stream, answer_by);
            if (!got) co_return LegEnd::stop(kStreamUnanswered);
            ev = std::move(*got);
        }
        if (!ev) co_return LegEnd::stop(kStreamClosed);
        if (ev->is_data()) {
            auto w = co_await deliver_queued_data(local, stream, std::move(*ev), next, gather, counters);
            if (!w) co_return LegEnd::fail(std::move(w.error()));
            continue;
        }
        auto d = co_await deliver(local, *ev, counters);
        if (!d) co_return LegEnd::fail(std::move(d.error()));
        if (*d == Delivered::Reset) co_return LegEnd::stop(why_reset(stream));
        if (*d == Delivered::Finished) co_return LegEnd::done();
    }
}

// What the stream has delivered and the TUN write side has not yet taken.
struct ReadAhead {
    std::deque<StreamEvent> events;
    std::size_t bytes = 0;
    rt::Notify added;
    rt::Notify taken;
};

// Takes the stream's events ahead of the writes toward the application, up to
// kTunReadAhead bytes: Rst or the end of the queue stops the whole relay at once.
rt::Task<LegEnd> read_ahead(MuxStream& stream, ReadAhead& ahead, std::optional<base::MonoTime> answer_by) {
    for (;;) {
        while (ahead.bytes >= kTunReadAhead) co_await ahead.taken.notified();
        auto got = co_await next_event(stream, answer_by);
        if (!got) co_return LegEnd::stop(kStreamUnanswered);
        std::optional<StreamEvent> ev = std::move(*got);
        if (!ev) co_return LegEnd::stop(kStreamClosed);
        if (ev->is_rst()) co_return LegEnd::stop(why_reset(stream));
        const bool fin = ev->is_fin();
        ahead.bytes += ev->data.size();
        ahead.events.push_back(std::move(*ev));
        ahead.added.notify_one();
        if (fin) co_return LegEnd::done();
    }
}

// Writes what read_ahead took, in order, until Fin.
rt::Task<LegEnd> write_behind(TunLocal& local, ReadAhead& ahead, diag::TransportCounters& counters) {
    for (;;) {
        while (ahead.events.empty()) co_await ahead.added.notified();
        StreamEvent ev = std::move(ahead.events.front());
        ahead.events.pop_front();
        ahead.bytes -= ev.data.size();
        ahead.taken.notify_one();
        if (ev.is_data()) {
            const std::size_t n = ev.data.size();
            auto w = co_await local.write_owned(std::move(ev.data));
            if (!w) co_return LegEnd::fail(std::move(w.error()));
            counters.data_bytes_received.add(n);
            continue;
        }
        auto d = co_await deliver(local, ev, counters);
        if (!d) co_return LegEnd::fail(std::move(d.error()));
        if (*d != Delivered::Continue) co_return LegEnd::done();
    }
}

// Stream -> captured connection. A write toward the application may wait for as long as
// it does not read, so the stream is watched by a leg of its own meanwhile.
rt::Task<LegEnd> stream_to_tun(TunLocal& local, MuxStream& stream, diag::TransportCounters& counters,
                               std::optional<base::MonoTime> answer_by) {
    ReadAhead ahead;
    co_return co_await run_legs(read_ahead(stream, ahead, answer_by), write_behind(local, ahead, counters));
}

template <class Local>
rt::Task<LegEnd> stream_to(Local& local, MuxStream& stream, diag::TransportCounters& counters,
                           std::optional<base::MonoTime> answer_by) {
    if constexpr (std::is_same_v<Local, TunLocal>) {
        return stream_to_tun(local, stream, counters, answer_by);
    } else {
        return stream_to_local(local, stream, counters, answer_by);
    }
}

template <class Local>
rt::Task<RelayResult> relay_stream(Local& local, MuxStream& stream, std::optional<StreamEvent> first_event,
                                   diag::TransportCounters& counters, std::optional<base::MonoTime> answer_by) {
    bool peer_done = false;
    if (first_event) {
        auto d = co_await deliver(local, *first_event, counters);
        if (!d) co_return std::unexpected(base::BoxError(std::move(d.error())));
        if (*d == Delivered::Reset) {
            local.reset();
            co_return RelayResult{};
        }
        peer_done = *d == Delivered::Finished;
        answer_by.reset();
    }
    LegEnd end;
    if (peer_done) {
        end = co_await local_to_stream(local, stream, counters);
    } else {
        end = co_await run_legs(local_to_stream(local, stream, counters),
                                stream_to(local, stream, counters, answer_by));
    }
    if (end.error) co_return std::unexpected(std::move(*end.error));
    if (end.is_stop() && end.reason == kStreamUnanswered) {
        local.reset();
        co_return std::unexpected(base::BoxError(UnansweredOpen{}));
    }
    if (end.is_stop() && (end.reason == kStreamBroken || end.reason == kStreamClosed)) local.reset();
    if (end.is_stop() && end.reason == kStreamClosed)
        co_return std::unexpected(base::BoxError(sorvel::transport::MuxError(sorvel::transport::MuxError::Closed{})));
    co_return RelayResult{};
}

}  // namespace

namespace {

// Stream relays running now, in the whole program.
std::atomic<std::size_t> g_running_relays{0};

struct RunningRelay {
    RunningRelay() { g_running_relays.fetch_add(1, std::memory_order_relaxed); }
    ~RunningRelay() { g_running_relays.fetch_sub(1, std::memory_order_relaxed); }
    RunningRelay(const RunningRelay&) = delete;
    RunningRelay& operator=(const RunningRelay&) = delete;
};

// A loop for a stream's relay (`running`: relays running now, this one among them). While
// so few relays run that each could have three loops of its own, a relay gets the runtime's
// next loop that is neither its connection's reader's nor its writer's: a download is then
// read and opened on one thread while another writes it to the application (an upload is
// read on one thread while the writer seals and sends it on another either way), and each
// side's queue hands frames over in batches whenever it runs behind. With more relays the
// loops have work enough, and handing each frame to another thread would only add wake-ups
// and cache misses (a hundred downloads took 1.7 times the CPU per byte that way): the
// relay runs on its connection's reader's loop. Empty for a stream without a driver.
rt::Executor relay_loop(const sorvel::mux::MuxStream& stream, std::size_t running) {
    const rt::Executor reader = stream.executor();
    if (!reader) return reader;
    if (running * 3 > rt::loop_count()) return reader;
    const rt::Executor writer = stream.writer_executor();
    // Three turns of the runtime's round meet a third loop when it has one, unless other
    // threads take turns meanwhile; then the reader's loop serves as it always could.
    for (int i = 0; i < 3; ++i) {
        const rt::Executor next = rt::next_loop(reader);
        if (!rt::same_context(next, reader) && (!writer || !rt::same_context(next, writer))) return rt::loop_of(next);
    }
    return reader;
}

rt::Task<RelayResult> relay_tcp_here(asio::ip::tcp::socket conn, sorvel::mux::MuxStream stream,
                                     std::optional<sorvel::mux::StreamEvent> first_event,
                                     diag::TransportCounters& counters, std::optional<base::MonoTime> answer_by) {
    TcpLocal local{conn};
    co_return co_await relay_stream(local, stream, std::move(first_event), counters, answer_by);
}

}  // namespace

rt::Task<RelayResult> relay_tcp_stream(asio::ip::tcp::socket conn, sorvel::mux::MuxStream stream,
                                       std::optional<sorvel::mux::StreamEvent> first_event,
                                       diag::TransportCounters& counters, std::optional<base::MonoTime> answer_by) {
    // The relay runs on the loop relay_loop picks (on a strand of its own), with the local
    // socket moved to that loop, and the caller waits here.
    // The socket's own loop counts, not the caller's: a socket left on another loop than
    // the one awaiting it hands every wait that loop's thread and a wake-up back.
    const RunningRelay counted;
    const rt::Executor home = relay_loop(stream, g_running_relays.load(std::memory_order_relaxed));
    if (home) {
        const bool on_home = rt::same_context(conn.get_executor(), home) || !rt::move_socket_to(conn, home);
        const rt::Executor here = co_await asio::this_coro::executor;
        if (on_home && !rt::same_context(here, home)) {
            // The relay refers to the caller's counters: run_on returns only once it has
            // ended, also when the caller is aborted.
            co_return co_await rt::run_on_boxed(
                home, relay_tcp_here(std::move(conn), std::move(stream), std::move(first_event), counters, answer_by));
        }
    }
    co_return co_await relay_tcp_here(std::move(conn), std::move(stream), std::move(first_event), counters, answer_by);
}

rt::Task<RelayResult> relay_tun_stream(std::unique_ptr<TunTcpStream> tun, sorvel::mux::MuxStream stream,
                                       diag::TransportCounters& counters, std::optional<base::MonoTime> answer_by) {
    TunLocal local{*tun};
    auto result = co_await relay_stream(local, stream, std::nullopt, counters, answer_by);
    // A relay error (a failed send into the stream, a failed write toward the
    // application) cuts the transfer off as well; after the application's own reset the
    // abort does nothing.
    if (!result) local.reset();
    co_return result;
}

}  // namespace client::relay
