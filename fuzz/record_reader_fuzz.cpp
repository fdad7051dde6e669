// The record reader over a byte stream that arrives in pieces. The first input byte sets
// the piece size and whether a read is interrupted after each piece; the rest is the
// stream. The frames read must be exactly those a plain walk over the bytes finds, and the
// reader must stop with the error the walk predicts.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "sorvel/transport/record.hpp"
#include "sorvel/transport/testing/stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Expected {
    std::vector<Bytes> frames;
    bool too_large = false;  // else the stream ends early
};

// Each record is two little-endian 16-bit lengths, f and p, then f bytes that are kept and p bytes
// that are skipped. For 03 00 02 00 plus five bytes, the first three become a frame and at moves
// on by 9. A cut-off header or body ends the walk with too_large still false.
Expected walk(std::span<const std::uint8_t> s) {
    Expected out;
    std::size_t at = 0;
    while (s.size() - at >= 4) {
        const std::size_t f = s[at] | (std::size_t{s[at + 1]} << 8);
        const std::size_t p = s[at + 2] | (std::size_t{s[at + 3]} << 8);
        // Tested before the body's presence, so an oversized header counts even when nothing
        // follows it. The sum is a size_t and can't wrap: 65535 + 0 passes, 65535 + 1 doesn't.
        if (f + p > 65535) {
            out.too_large = true;
            return out;
        }
        if (s.size() - at - 4 < f + p) return out;
        out.frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                s.begin() + static_cast<std::ptrdiff_t>(at + 4 + f));
        at += 4 + f + p;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // From 1 to 64, never 0, or the feeding loop would not advance. A first byte of 0x45 gives
    // pieces of 6 with interruption on.
    const std::size_t piece = 1 + (data[0] & 0x3f);
    const bool interrupt = (data[0] & 0x40) != 0;
    const std::span<const std::uint8_t> stream_bytes(data + 1, size - 1);
    const Expected want = walk(stream_bytes);

    asio::io_context io;
    sorvel::transport::testing::MemoryStream stream(io.get_executor());
    // Kept outside the coroutine, like the stream and got, so a read started after an interruption
    // carries on mid-record.
    sorvel::transport::SorvelRecordReader state;
    std::vector<Bytes> got;
    std::optional<sorvel::transport::TransportError> end;
    bool running = false;

    auto start = [&](asio::cancellation_signal& sig) {
        running = true;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto r = co_await sorvel::transport::read_sorvel_record(stream, state);
                    if (!r) {
                        end = r.error();
                        co_return;
                    }
                    (void)sorvel::transport::decode_mux_frame(*r);
                    got.push_back(std::move(*r));
                }
            },
            asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                if (e) std::abort();
                running = false;
            }));
    };

    asio::cancellation_signal sig;
    start(sig);
    for (std::size_t at = 0; at < stream_bytes.size(); at += piece) {
        stream.feed(stream_bytes.subspan(at, std::min(piece, stream_bytes.size() - at)));
        io.restart();
        io.poll();
        // A reader that has already stopped by itself is left alone, so its error stays in end for
        // the final checks.
        if (interrupt && running) {
            sig.emit(asio::cancellation_type::terminal);
            io.restart();
            io.poll();
            // The cancelled read must have finished, with an Io error. Clearing end keeps that
            // error from passing for the stream's real end.
            if (running || !end || !end->get_if<sorvel::transport::TransportError::Io>()) std::abort();
            end.reset();
            start(sig);
        }
        if (!running) break;
    }
    // Wakes a read still waiting for bytes, so run() can return. With an empty stream the loop is
    // skipped and the reader first runs here.
    stream.feed_eof();
    io.restart();
    io.run();

    if (running || !end || got != want.frames) std::abort();
    const bool was_too_large = end->get_if<sorvel::transport::TransportError::Record>() != nullptr;
    if (was_too_large != want.too_large) std::abort();
    return 0;
}
