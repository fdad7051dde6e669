#pragma once
// The connection to an upstream after the disguised handshake: a TCP connection carrying
// TLS 1.3 application-data records in both directions.
//
// Callers write with `vyre_tls_write_all` and then `vyre_tls_flush` (a write alone may leave
// its last record unsent), and read with `vyre_tls_read_exact`. A stream belongs to one task
// at a time; its read and write sides keep separate state, so a read suspended in the middle
// of a record may be resumed after writes. After a failed read or write the stream is
// unusable and its owner drops it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "sorvel/vyre_tls/record_protection.hpp"

namespace sorvel::vyre_tls {

class VyreTlsStream {
public:
    // Builds a stream over an established connection from the application traffic keys of
    // both directions: `read_keys` open the peer's records, `write_keys` seal ours. Both
    // sequence numbers start at 0. The handshake builds streams this way; tests build two
    // over the ends of a loopback connection with the keys swapped. The socket is put in
    // non-blocking mode (the write side's immediate tries rely on it), so through `socket()`
    // use only asynchronous operations, shutdown and close.
    VyreTlsStream(asio::ip::tcp::socket socket, const TrafficKeys& read_keys, const TrafficKeys& write_keys);
    ~VyreTlsStream();
    VyreTlsStream(VyreTlsStream&&) noexcept;
    VyreTlsStream& operator=(VyreTlsStream&&) noexcept;

    asio::ip::tcp::socket& socket() { return socket_; }

    std::uint64_t read_sequence() const { return read_seq_; }
    std::uint64_t write_sequence() const { return write_seq_; }
    // Bytes of a sealed record not yet accepted by the connection.
    std::size_t pending_bytes() const { return out_len_ - out_pos_; }

    // The handshake's exporter output travels with the stream until the caller takes it.
    void set_exporter_output(base::SecretBytes bytes) { exporter_ = std::move(bytes); }
    std::optional<base::SecretBytes> take_exporter_output() { return std::exchange(exporter_, std::nullopt); }

private:
    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_write_parts(
        VyreTlsStream&, std::span<const std::span<const std::uint8_t>>);
    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_flush(VyreTlsStream&);
    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_read_exact(VyreTlsStream&,
                                                                                   std::span<std::uint8_t>);
    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_read_append(VyreTlsStream&,
                                                                                    std::vector<std::uint8_t>&,
                                                                                    std::size_t);

    asio::awaitable<std::expected<void, base::IoError>> drain(std::size_t upto);
    void try_write_now();
    asio::awaitable<std::expected<void, base::IoError>> next_record();
    // Up to `want` untaken content bytes of the record opened last, now taken.
    std::span<const std::uint8_t> take_plain(std::size_t want) {
        const std::size_t k = std::min(want, plain_end_ - plain_pos_);
        const std::span<const std::uint8_t> out(rx_.get() + plain_pos_, k);
        plain_pos_ += k;
        return out;
    }

    asio::ip::tcp::socket socket_;
    RecordCipher read_cipher_;
    RecordCipher write_cipher_;
    std::uint64_t read_seq_ = 0;
    std::uint64_t write_seq_ = 0;

    // Write side: sealed records of the current write call, [out_pos_, out_len_) unsent.
    std::unique_ptr<std::uint8_t[]> out_;
    std::size_t out_pos_ = 0;
    std::size_t out_len_ = 0;

    // Read side: received bytes [rx_begin_, rx_end_) not yet consumed as records, and the
    // content of the last record opened, [plain_pos_, plain_end_) untaken, within rx_.
    std::unique_ptr<std::uint8_t[]> rx_;
    std::size_t rx_begin_ = 0;
    std::size_t rx_end_ = 0;
    std::size_t plain_pos_ = 0;
    std::size_t plain_end_ = 0;

    std::optional<base::SecretBytes> exporter_;
};

// Seals all of `data` into records of at most 16384 content bytes. Every record but the last
// is handed to the connection before the call returns; the last may stay pending until the
// next write or flush. An empty `data` does nothing.
asio::awaitable<std::expected<void, base::IoError>> vyre_tls_write_all(VyreTlsStream& stream,
                                                                       std::span<const std::uint8_t> data);
// The same for the concatenation of `parts`, sealed from where each part lies: a record
// may take its content from several parts, and no part is copied first.
asio::awaitable<std::expected<void, base::IoError>> vyre_tls_write_parts(
    VyreTlsStream& stream, std::span<const std::span<const std::uint8_t>> parts);
// Writes out the pending record, if any.
asio::awaitable<std::expected<void, base::IoError>> vyre_tls_flush(VyreTlsStream& stream);
// Fills `buf` completely with application content from the peer's records.
asio::awaitable<std::expected<void, base::IoError>> vyre_tls_read_exact(VyreTlsStream& stream,
                                                                        std::span<std::uint8_t> buf);
// Appends the next `n` bytes of application content to `out`, which grows by nothing
// but those bytes: no zeroed room is made first and then overwritten.
asio::awaitable<std::expected<void, base::IoError>> vyre_tls_read_append(VyreTlsStream& stream,
                                                                         std::vector<std::uint8_t>& out,
                                                                         std::size_t n);

// A whole record as the handshake reads it: the 5 header bytes and the body.
struct HandshakeRecord {
    std::array<std::uint8_t, kRecordHeaderLen> header{};
    std::vector<std::uint8_t> body;
    std::uint8_t content_type() const { return header[0]; }
};

// Reads the next record that is not change_cipher_spec.
asio::awaitable<std::expected<HandshakeRecord, base::IoError>> read_handshake_record(asio::ip::tcp::socket& socket);

}  // namespace sorvel::vyre_tls
