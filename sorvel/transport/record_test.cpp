/*
 * Exercises record reading and writing over an in-memory stream, with a single-threaded io_context
 * that the tests step by hand. The fixture spawns an operation, polls until nothing more can run,
 * and looks at whether a result has appeared. A read short of input therefore stays suspended
 * until the test feeds bytes, signals end of stream or emits a cancellation. The stream and the
 * reader state live as long as the fixture, which lets one test spread a record over several
 * calls.
 */
#include "sorvel/transport/record.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <optional>

#include "sorvel/transport/testing/stream.hpp"

namespace sorvel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ReadResult = std::expected<Bytes, TransportError>;
using WriteResult = std::expected<void, TransportError>;
using testing::MemoryStream;

// Builds a record by hand, independently of the writer, which cannot produce padding. Frame bytes
// are `fill` and padding bytes are 0xee, so padding that leaked into a result would show. For f =
// 9 and p = 3 the result is 4 + 9 + 3 = 16 bytes.
Bytes record_bytes(std::uint16_t f, std::uint16_t p, std::uint8_t fill = 0x11) {
    Bytes out{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(p),
              static_cast<std::uint8_t>(p >> 8)};
    out.resize(4 + f, fill);
    out.resize(4 + f + p, 0xee);
    return out;
}

// Holds one stream, one reader state and one cancellation signal per test. Every started operation
// binds to the same signal, so a test runs one cancellable operation at a time.
class RecordTest : public ::testing::Test {
protected:
    // Starts the operation and runs it as far as it goes without new input.
    template <class T>
    std::optional<T>& start(asio::awaitable<T> op, std::optional<T>& out) {
        // The completion handler keeps a reference to `out`, so `out` must live until the
        // operation ends. Clearing it first keeps an earlier result from passing for the new one.
        out.reset();
        asio::co_spawn(io_, std::move(op),
                       asio::bind_cancellation_slot(cancel_.slot(), [&out](std::exception_ptr e, T v) {
                           // An exception from the coroutine leaves through poll() and fails the
                           // test there.
                           if (e) std::rethrow_exception(e);
                           out.emplace(std::move(v));
                       }));
        poll();
        return out;
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        std::optional<T> out;
        start(std::move(op), out);
        EXPECT_TRUE(out.has_value()) << "operation did not finish";
        // For the expected types used here T{} is a success value, so the failed expectation above
        // is what reports an unfinished operation.
        return out ? std::move(*out) : T{};
    }
    void poll() {
        // An io_context that ran out of work is stopped, and poll() would return at once without
        // this restart.
        io_.restart();
        io_.poll();
    }
    // Passing the same reader_ each time lets a read continue a record that an earlier, cancelled
    // read began.
    ReadResult read() { return run(read_sorvel_record(stream_, reader_)); }
    WriteResult write(const Bytes& frame) { return run(write_sorvel_record(stream_, frame)); }

    asio::io_context io_;
    asio::cancellation_signal cancel_;
    MemoryStream stream_{io_.get_executor()};
    SorvelRecordReader reader_;
};

TEST_F(RecordTest, WritesOneFlushedRecordPerFrame) {
    const Bytes heartbeat{0, 0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_TRUE(write(heartbeat).has_value());
    // F = 9 is 9, 0 in little-endian, P = 0 is 0, 0, and the nine frame bytes follow.
    EXPECT_EQ(stream_.flushed, (Bytes{9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(stream_.pending.empty());
    EXPECT_EQ(stream_.write_calls, 1u);
    EXPECT_EQ(stream_.flush_calls, 1u);

    // The largest frame (payload 65526) goes out; one byte more is refused before any write.
    const Bytes largest(kMaxRecordFrame, 0x33);
    stream_.flushed.clear();
    ASSERT_TRUE(write(largest).has_value());
    ASSERT_EQ(stream_.flushed.size(), 4 + kMaxRecordFrame);
    EXPECT_EQ(Bytes(stream_.flushed.begin(), stream_.flushed.begin() + 4), (Bytes{0xff, 0xff, 0, 0}));

    stream_.flushed.clear();
    auto too_large = write(Bytes(kMaxRecordFrame + 1, 0x33));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error(), TransportError::record(SorvelRecordError::FrameTooLarge{65536}));
    EXPECT_EQ(too_large.error().display(), "record framing: TAVO frame too large for sorvel record: 65536 bytes");
    // The two writes are the heartbeat and the largest frame; the refused one never reached the
    // stream.
    EXPECT_EQ(stream_.write_calls, 2u);
    EXPECT_TRUE(stream_.flushed.empty());
    EXPECT_TRUE(stream_.pending.empty());
}

TEST_F(RecordTest, LargestPayloadTravelsAndOneMoreEndsAtTheWriter) {
    // 65526 payload bytes plus the 9-byte frame header make 65535, exactly the record limit.
    MuxFrame frame{7, kFlagData, Bytes(kMaxRecordPayload, 0x5c)};
    auto enc = encode_mux_frame(frame);
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE(write(*enc).has_value());
    stream_.feed(stream_.flushed);
    auto got = read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(decode_mux_frame(*got), frame);

    frame.payload.push_back(0x5c);
    enc = encode_mux_frame(frame);
    ASSERT_TRUE(enc.has_value());  // the encoder takes it; the record cannot
    EXPECT_EQ(write(*enc).error(), TransportError::record(SorvelRecordError::FrameTooLarge{65536}));
}

TEST_F(RecordTest, WriteAndFlushFailuresAreIoErrors) {
    const auto zero = base::IoError::custom(base::IoErrorKind::WriteZero, "write zero bytes");
    // The write itself succeeds here, so the error can only come from the flush.
    stream_.fail_flush = zero;
    auto r = write(Bytes(9, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TransportError::io(zero));
    EXPECT_EQ(r.error().display(), "transport I/O: write zero bytes");

    stream_.fail_write = base::IoError::from_os(104);
    r = write(Bytes(9, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TransportError::io(base::IoError::from_os(104)));
    EXPECT_EQ(stream_.flush_calls, 1u);  // no flush after a failed write
}

TEST_F(RecordTest, ReadsFramesAndSkipsPadding) {
    Bytes in = record_bytes(9, 3, 0x21);
    const Bytes empty = record_bytes(0, 0);
    const Bytes pad_only = record_bytes(0, 5);
    const Bytes next = record_bytes(2, 0, 0x22);
    for (const Bytes* b : {&empty, &pad_only, &next}) in.insert(in.end(), b->begin(), b->end());
    stream_.feed(in);

    EXPECT_EQ(read(), ReadResult(Bytes(9, 0x21)));
    auto got = read();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    // A record with F = 0 is valid framing, so the reader returns an empty frame and it is the
    // frame decoder that refuses it.
    EXPECT_EQ(decode_mux_frame(*got).error(), MuxError(MuxError::ShortFrame{}));
    EXPECT_EQ(read(), ReadResult(Bytes{}));
    EXPECT_EQ(read(), ReadResult(Bytes(2, 0x22)));
    EXPECT_EQ(stream_.unread(), 0u);
    EXPECT_TRUE(reader_.idle());
}

TEST_F(RecordTest, OversizedRecordIsRefusedBeforeItsBody) {
    // The sum is 65536 although each length fits its field. The record takes 65540 bytes, of which
    // only the 4 header bytes may be consumed.
    const Bytes big = record_bytes(65535, 1);
    stream_.feed(big);
    auto got = read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), TransportError::record(SorvelRecordError::FrameTooLarge{65536}));
    EXPECT_EQ(stream_.unread(), big.size() - 4);
    EXPECT_EQ(stream_.read_calls, 1u);

    // The largest that fits, as padding alone.
    MemoryStream other(io_.get_executor());
    // The first stream still holds the refused body, so this case needs its own stream and state.
    // 1 + 65534 is exactly 65535, and only the one frame byte comes back.
    SorvelRecordReader state;
    other.feed(record_bytes(1, 65534));
    EXPECT_EQ(run(read_sorvel_record(other, state)), ReadResult(Bytes{0x11}));
}

TEST_F(RecordTest, RecordSpreadOverManyTlsRecordsArrivesWholeAndInOrder) {
    Bytes in = record_bytes(300, 7, 0x41);
    const Bytes second = record_bytes(5, 0, 0x42);
    in.insert(in.end(), second.begin(), second.end());

    std::optional<ReadResult> out;
    start(read_sorvel_record(stream_, reader_), out);
    // Pieces that cut the header, the frame and the padding, and one that ends the first
    // record and begins the next.
    const std::size_t cuts[] = {1, 3, 4, 5, 200, 304, 309, 312};
    // The first record takes 4 + 300 + 7 = 311 bytes. Feeding up to 309 leaves it two short, and
    // the last cut, 312, completes it and brings one byte of the second.
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        EXPECT_FALSE(out.has_value()) << "done before byte " << cut;
        stream_.feed(std::span(in).subspan(at, cut - at));
        at = cut;
        poll();
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, ReadResult(Bytes(300, 0x41)));

    start(read_sorvel_record(stream_, reader_), out);
    // One header byte of the second record is waiting, which is not enough for a 4-byte read.
    EXPECT_FALSE(out.has_value());
    stream_.feed(std::span(in).subspan(at));
    poll();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, ReadResult(Bytes(5, 0x42)));
}

TEST_F(RecordTest, InterruptedReadResumesWhereItStopped) {
    const Bytes in = record_bytes(40, 2, 0x51);
    std::optional<ReadResult> out;

    // Interrupted before the header is complete: nothing is taken.
    stream_.feed(std::span(in).first(2));
    start(read_sorvel_record(stream_, reader_), out);
    // The read is suspended waiting for four bytes with two present. Those two stay in the stream,
    // so a later call still sees a whole header.
    cancel_.emit(asio::cancellation_type::terminal);
    poll();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    EXPECT_TRUE(reader_.idle());

    // Interrupted after the header, while the body is incomplete.
    stream_.feed(std::span(in).subspan(2, 20));
    start(read_sorvel_record(stream_, reader_), out);
    cancel_.emit(asio::cancellation_type::terminal);
    poll();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    // The header is consumed and kept in reader_, while 18 of the 42 body bytes wait in the
    // stream.
    EXPECT_FALSE(reader_.idle());

    // Meanwhile the other direction is used; then the next call finishes the record.
    ASSERT_TRUE(write(Bytes(9, 0)).has_value());
    stream_.feed(std::span(in).subspan(22));
    // The 24 bytes just fed complete the body. Without the kept header, this call would take the
    // first body bytes for a new header.
    EXPECT_EQ(read(), ReadResult(Bytes(40, 0x51)));
    EXPECT_TRUE(reader_.idle());
}

TEST_F(RecordTest, EndOfStreamIsAnIoError) {
    const auto eof = TransportError::io(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof"));
    // At a record boundary, inside the header and inside the body.
    for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{10}}) {
        MemoryStream s(io_.get_executor());
        SorvelRecordReader state;
        const Bytes rec = record_bytes(20, 0);
        // Keeping 3 bytes cuts the header one short; keeping 10 leaves a whole header and 6 of 20
        // body bytes.
        s.feed(std::span(rec).first(keep));
        s.feed_eof();
        auto got = run(read_sorvel_record(s, state));
        ASSERT_FALSE(got.has_value()) << keep;
        EXPECT_EQ(got.error(), eof) << keep;
    }
}

}  // namespace
}  // namespace sorvel::transport
