#pragma once
// An in-memory stand-in for the TLS stream, for tests and fuzz targets of code written
// against vyre_tls_read_exact / vyre_tls_write_all / vyre_tls_flush.
//
// Reads take bytes from what `feed` delivered, whole or not at all: a read waits until
// enough bytes are there, and a read that is cancelled while it waits takes nothing. After
// `feed_eof`, a read that cannot be filled fails with "early eof". Writes collect in
// `pending` until a flush moves them to `flushed`. Failures can be armed per operation.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/error.hpp"
#include "rt/socket_io.hpp"

namespace sorvel::transport::testing {

class MemoryStream {
public:
    explicit MemoryStream(const asio::any_io_executor& ex) : wake_(ex, asio::steady_timer::time_point::max()) {}

    void feed(std::span<const std::uint8_t> bytes) {
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        wake_.cancel();
    }
    void feed_eof() {
        eof_ = true;
        wake_.cancel();
    }
    std::size_t unread() const { return inbound_.size(); }

    std::vector<std::uint8_t> pending;  // written, not flushed
    std::vector<std::uint8_t> flushed;
    std::size_t write_calls = 0;
    std::size_t flush_calls = 0;
    std::size_t read_calls = 0;
    std::optional<base::IoError> fail_write;
    std::optional<base::IoError> fail_flush;
    std::optional<base::IoError> fail_read;

    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_read_exact(MemoryStream& s,
                                                                                   std::span<std::uint8_t> buf) {
        ++s.read_calls;
        if (s.fail_read) co_return std::unexpected(*s.fail_read);
        while (s.inbound_.size() < buf.size()) {
            if (s.eof_) co_return std::unexpected(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof"));
            s.wake_.expires_at(asio::steady_timer::time_point::max());
            co_await s.wake_.async_wait(rt::kAsTuple);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                co_return std::unexpected(base::IoError::from_error_code(asio::error::operation_aborted));
            }
        }
        std::copy_n(s.inbound_.begin(), buf.size(), buf.begin());
        s.inbound_.erase(s.inbound_.begin(), s.inbound_.begin() + static_cast<std::ptrdiff_t>(buf.size()));
        co_return std::expected<void, base::IoError>{};
    }

    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_write_all(MemoryStream& s,
                                                                                  std::span<const std::uint8_t> data) {
        ++s.write_calls;
        if (s.fail_write) co_return std::unexpected(*s.fail_write);
        s.pending.insert(s.pending.end(), data.begin(), data.end());
        co_return std::expected<void, base::IoError>{};
    }

    friend asio::awaitable<std::expected<void, base::IoError>> vyre_tls_flush(MemoryStream& s) {
        ++s.flush_calls;
        if (s.fail_flush) co_return std::unexpected(*s.fail_flush);
        s.flushed.insert(s.flushed.end(), s.pending.begin(), s.pending.end());
        s.pending.clear();
        co_return std::expected<void, base::IoError>{};
    }

private:
    std::deque<std::uint8_t> inbound_;
    bool eof_ = false;
    asio::steady_timer wake_;
};

}  // namespace sorvel::transport::testing
