#pragma once
// Records over the TLS plaintext byte stream: frame length F and padding length P (u16
// little-endian each), the frame, then P bytes of padding whose content means nothing.
// F + P is at most 65535. We always write P = 0 and skip whatever padding arrives.
// Records do not line up with TLS records: one may span several, and one TLS record may
// end one record and begin the next.
//
// The read and write operations are templates over the stream: they call
// vyre_tls_read_exact / vyre_tls_write_all / vyre_tls_flush unqualified, so the TLS stream
// and the in-memory test stream both supply them through argument-dependent lookup.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "sorvel/transport/errors.hpp"
#include "sorvel/transport/frame.hpp"

namespace sorvel::transport {

inline constexpr std::size_t kSorvelRecordHeaderLen = 4;

// Progress of the record being read. It belongs to the caller and outlives each call:
// a call that ends early (cancelled between its reads) leaves the header it has taken
// here, and the next call goes on with the body. Only read_sorvel_record touches it.
struct SorvelRecordReader {
    std::array<std::uint8_t, kSorvelRecordHeaderLen> header{};
    bool have_header = false;
    std::size_t frame_len = 0;
    std::vector<std::uint8_t> body;  // frame and padding, sized once the header is in

    // True when no part of a record has been taken from the stream.
    bool idle() const { return !have_header; }
};

// The frame bytes of the next record, padding removed. A record whose lengths add up to
// more than 65535 is refused before any of its body is read.
template <class Stream>
asio::awaitable<std::expected<std::vector<std::uint8_t>, TransportError>> read_sorvel_record(
    Stream& stream, SorvelRecordReader& state) {
    if (!state.have_header) {
        auto r = co_await vyre_tls_read_exact(stream, std::span<std::uint8_t>(state.header));
        if (!r) co_return std::unexpected(TransportError::io(std::move(r.error())));
        base::ByteReader header(state.header);
        const std::size_t frame_len = header.u16le();
        const std::size_t pad_len = header.u16le();
        if (frame_len + pad_len > kMaxRecordFrame) {
            co_return std::unexpected(
                TransportError::record(SorvelRecordError::FrameTooLarge{frame_len + pad_len}));
        }
        state.have_header = true;
        state.frame_len = frame_len;
        state.body.assign(frame_len + pad_len, 0);
    }
    if (!state.body.empty()) {
        auto r = co_await vyre_tls_read_exact(stream, std::span<std::uint8_t>(state.body));
        if (!r) co_return std::unexpected(TransportError::io(std::move(r.error())));
    }
    std::vector<std::uint8_t> frame = std::exchange(state.body, {});
    frame.resize(state.frame_len);
    state.have_header = false;
    state.frame_len = 0;
    co_return frame;
}

// Writes one record holding `frame` (P = 0) and flushes it, so it has left before the
// call returns. `scratch` is the record buffer; a caller that keeps one avoids an
// allocation per record. A frame above 65535 bytes is refused and nothing is written.
template <class Stream>
asio::awaitable<std::expected<void, TransportError>> write_sorvel_record(Stream& stream,
                                                                         std::span<const std::uint8_t> frame,
                                                                         std::vector<std::uint8_t>& scratch) {
    if (frame.size() > kMaxRecordFrame) {
        co_return std::unexpected(TransportError::record(SorvelRecordError::FrameTooLarge{frame.size()}));
    }
    scratch.resize(kSorvelRecordHeaderLen + frame.size());
    base::ByteWriter out{std::span<std::uint8_t>(scratch)};
    out.u16le(static_cast<std::uint16_t>(frame.size()));
    out.u16le(0);  // no padding
    out.bytes(frame);
    auto w = co_await vyre_tls_write_all(stream, std::span<const std::uint8_t>(scratch));
    if (!w) co_return std::unexpected(TransportError::io(std::move(w.error())));
    auto f = co_await vyre_tls_flush(stream);
    if (!f) co_return std::unexpected(TransportError::io(std::move(f.error())));
    co_return std::expected<void, TransportError>{};
}

template <class Stream>
asio::awaitable<std::expected<void, TransportError>> write_sorvel_record(Stream& stream,
                                                                         std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> buf;
    co_return co_await write_sorvel_record(stream, frame, buf);
}

}  // namespace sorvel::transport
