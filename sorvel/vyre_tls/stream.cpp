#include "sorvel/vyre_tls/stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <fmt/format.h>

#include "rt/socket_io.hpp"
#include "sorvel/vyre_tls/handshake_parse.hpp"

namespace sorvel::vyre_tls {
namespace {

using base::IoError;
using base::IoErrorKind;
using Result = std::expected<void, IoError>;

constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlert = 21;

// A sealed record of full size on the wire: header, content, type byte, tag.
constexpr std::size_t kMaxRecordWire = kRecordHeaderLen + kMaxRecordContent + 1 + kAeadTagLen;
// One write call seals up to this many records before handing them to the connection
// together, so a large write costs one system call per batch rather than per record.
constexpr std::size_t kWriteBatchRecords = 4;
constexpr std::size_t kOutCapacity = kWriteBatchRecords * kMaxRecordWire;
// Room for a whole largest record plus as much read-ahead again.
constexpr std::size_t kRxCapacity = 2 * (kRecordHeaderLen + kMaxRecordBody);

IoError early_eof() { return IoError::custom(IoErrorKind::UnexpectedEof, "early eof"); }
IoError write_zero() { return IoError::custom(IoErrorKind::WriteZero, "write zero bytes"); }

std::size_t body_len(const std::uint8_t* header) {
    return (static_cast<std::size_t>(header[3]) << 8) | header[4];
}

}  // namespace

VyreTlsStream::VyreTlsStream(asio::ip::tcp::socket socket, const TrafficKeys& read_keys,
                             const TrafficKeys& write_keys)
    : socket_(std::move(socket)),
      read_cipher_(read_keys),
      write_cipher_(write_keys),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kOutCapacity)),
      rx_(std::make_unique_for_overwrite<std::uint8_t[]>(kRxCapacity)) {
    // Synchronous writes only ever try what the connection takes at once (after sealing);
    // every wait goes through the asynchronous operations, which this does not affect.
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

VyreTlsStream::~VyreTlsStream() = default;
VyreTlsStream::VyreTlsStream(VyreTlsStream&&) noexcept = default;
VyreTlsStream& VyreTlsStream::operator=(VyreTlsStream&&) noexcept = default;

void VyreTlsStream::try_write_now() {
    while (out_pos_ < out_len_) {
        std::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(out_.get() + out_pos_, out_len_ - out_pos_), ec);
        // Not ready, an error or nothing taken: the rest stays pending and the next drain
        // meets the connection's state again.
        if (ec || n == 0) return;
        out_pos_ += n;
    }
}

asio::awaitable<Result> VyreTlsStream::drain(std::size_t upto) {
    while (out_pos_ < upto) {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(out_.get() + out_pos_, upto - out_pos_),
                                                         rt::kAsTuple);
        if (ec) co_return std::unexpected(IoError::from_error_code(ec));
        if (n == 0) co_return std::unexpected(write_zero());
        out_pos_ += n;
    }
    if (out_pos_ == out_len_) out_pos_ = out_len_ = 0;
    co_return Result{};
}

asio::awaitable<Result> vyre_tls_write_all(VyreTlsStream& s, std::span<const std::uint8_t> data) {
    const std::span<const std::uint8_t> one[] = {data};
    co_return co_await vyre_tls_write_parts(s, one);
}

asio::awaitable<Result> vyre_tls_write_parts(VyreTlsStream& s, std::span<const std::span<const std::uint8_t>> parts) {
    // Position in `parts`: the part and the offset in it, always at a byte still to send.
    std::size_t at = 0;
    std::size_t off = 0;
    auto skip_done = [&] {
        while (at < parts.size() && off == parts[at].size()) {
            ++at;
            off = 0;
        }
    };
    skip_done();
    std::vector<std::span<const std::uint8_t>> content;
    while (at < parts.size()) {
        if (auto r = co_await s.drain(s.out_len_); !r) co_return r;
        std::size_t last_start = 0;
        while (at < parts.size() && s.out_len_ + kMaxRecordWire <= kOutCapacity) {
            content.clear();
            std::size_t room = kMaxRecordContent;
            while (at < parts.size() && room > 0) {
                const std::size_t n = std::min(room, parts[at].size() - off);
                content.push_back(parts[at].subspan(off, n));
                off += n;
                room -= n;
                skip_done();
            }
            last_start = s.out_len_;
            s.out_len_ += seal_application_record(s.write_cipher_, s.write_seq_++, content, s.out_.get() + s.out_len_);
        }
        s.try_write_now();
        // Records before the last one of the batch leave now; the last may stay pending.
        if (s.out_pos_ < last_start) {
            if (auto r = co_await s.drain(last_start); !r) co_return r;
        }
    }
    co_return Result{};
}

asio::awaitable<Result> vyre_tls_flush(VyreTlsStream& s) { co_return co_await s.drain(s.out_len_); }

asio::awaitable<Result> VyreTlsStream::next_record() {
    plain_pos_ = plain_end_ = 0;
    // Reads more bytes; `at_eof` is the error for a connection that ends at this point.
    auto fill = [this](IoError at_eof) -> asio::awaitable<Result> {
        if (rx_begin_ == rx_end_) {
            rx_begin_ = rx_end_ = 0;
        } else if (kRxCapacity - rx_begin_ < kRecordHeaderLen + kMaxRecordBody) {
            std::memmove(rx_.get(), rx_.get() + rx_begin_, rx_end_ - rx_begin_);
            rx_end_ -= rx_begin_;
            rx_begin_ = 0;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rx_.get() + rx_end_, kRxCapacity - rx_end_),
                                                        rt::kAsTuple);
        if (ec == asio::error::eof) co_return std::unexpected(std::move(at_eof));
        if (ec) co_return std::unexpected(IoError::from_error_code(ec));
        rx_end_ += n;
        co_return Result{};
    };

    for (;;) {
        while (rx_end_ - rx_begin_ < kRecordHeaderLen) {
            if (auto r = co_await fill(early_eof()); !r) co_return r;
        }
        const std::size_t len = body_len(rx_.get() + rx_begin_);
        if (len > kMaxRecordBody)
            co_return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "TLS record too large"));
        while (rx_end_ - rx_begin_ < kRecordHeaderLen + len) {
            if (auto r = co_await fill(IoError::custom(IoErrorKind::UnexpectedEof, "TLS record truncated")); !r)
                co_return r;
        }
        std::uint8_t* header = rx_.get() + rx_begin_;
        std::uint8_t* body = header + kRecordHeaderLen;
        rx_begin_ += kRecordHeaderLen + len;

        switch (header[0]) {
            case kChangeCipherSpec: continue;
            case kAlert:
                co_return std::unexpected(IoError::custom(IoErrorKind::ConnectionReset, "TLS Alert received"));
            case kApplicationData: break;
            default:
                co_return std::unexpected(IoError::custom(
                    IoErrorKind::InvalidData,
                    fmt::format("unexpected TLS content type {} in application phase", header[0])));
        }

        // The sequence number advances whatever the outcome.
        if (!open_record_in_place(read_cipher_, read_seq_++, std::span<const std::uint8_t>(header, kRecordHeaderLen),
                                  std::span<std::uint8_t>(body, len)))
            co_return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "AEAD decrypt failed"));

        // Strip the padding; the last nonzero byte is the inner content type. Anything but
        // application data (tickets, key updates, protected alerts) is dropped unseen.
        std::size_t end = len - kAeadTagLen;
        while (end > 0 && body[end - 1] == 0) --end;
        if (end == 0 || body[end - 1] != kApplicationData) continue;
        plain_pos_ = static_cast<std::size_t>(body - rx_.get());
        plain_end_ = plain_pos_ + end - 1;
        co_return Result{};
    }
}

asio::awaitable<Result> vyre_tls_read_exact(VyreTlsStream& s, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        if (const auto got = s.take_plain(buf.size() - filled); !got.empty()) {
            std::memcpy(buf.data() + filled, got.data(), got.size());
            filled += got.size();
            continue;
        }
        if (auto r = co_await s.next_record(); !r) co_return r;
    }
    co_return Result{};
}

asio::awaitable<Result> vyre_tls_read_append(VyreTlsStream& s, std::vector<std::uint8_t>& out, std::size_t n) {
    out.reserve(out.size() + n);
    while (n > 0) {
        if (const auto got = s.take_plain(n); !got.empty()) {
            out.insert(out.end(), got.begin(), got.end());
            n -= got.size();
            continue;
        }
        if (auto r = co_await s.next_record(); !r) co_return r;
    }
    co_return Result{};
}

asio::awaitable<std::expected<HandshakeRecord, IoError>> read_handshake_record(asio::ip::tcp::socket& socket) {
    for (;;) {
        HandshakeRecord rec;
        {
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(rec.header), rt::kAsTuple);
            if (ec == asio::error::eof) co_return std::unexpected(early_eof());
            if (ec) co_return std::unexpected(IoError::from_error_code(ec));
        }
        const auto len = handshake_record_body_len(rec.header);
        if (!len) co_return std::unexpected(std::move(len.error()));
        rec.body.resize(*len);
        if (*len > 0) {
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(rec.body), rt::kAsTuple);
            if (ec == asio::error::eof) co_return std::unexpected(early_eof());
            if (ec) co_return std::unexpected(IoError::from_error_code(ec));
        }
        if (is_skipped_handshake_record(rec)) continue;
        co_return rec;
    }
}

}  // namespace sorvel::vyre_tls
