/*
 * Runs the record stream over loopback connections, with the test acting as the remote end that
 * seals and opens records by itself, so the stream is not merely checked against its own code. In
 * the fixture the read keys seal what the peer sends and the write keys open what it receives.
 * Sequence numbers must match on both ends, so the tests count records exactly. Writes need a
 * flush before the peer's blocking reads, or a pending record would leave those reads waiting. The
 * handshake record reader is tested last, directly on a socket without keys.
 */
#include "sorvel/vyre_tls/stream.hpp"

#include <chrono>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "sorvel/vyre_tls/testing/util.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::Bytes;
using testing::raw_record;
using IoResult = std::expected<void, base::IoError>;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    // The `i >> 8` term matters because 31 * 256 is 0 modulo 256: without it the bytes would
    // repeat every 256 positions, and swapped full records would look the same. With it, byte 0 is
    // `seed` and byte 16384 is `seed + 64`.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The client's stream on one end of a loopback connection; the test plays the server on
// the other end with raw sockets and the EVP helpers.
class StreamTest : public ::testing::TestWithParam<AeadKind> {
protected:
    // Members initialize in declaration order, which this list relies on: the sockets need `io_`,
    // the stream needs both key sets, and `peer_` and `stream_` each move one end out of `pair_`.
    // Afterwards `pair_` holds only moved-from sockets.
    StreamTest()
        : pair_(testing::socket_pair(io_)),
          read_keys_(testing::make_keys(GetParam(), 1)),
          write_keys_(testing::make_keys(GetParam(), 100)),
          peer_(std::move(pair_.server)),
          stream_(std::move(pair_.client), read_keys_, write_keys_) {}

    // Success means that the data is sealed, not that it is sent: the last record may still sit in
    // the stream's buffer.
    IoResult write_all(std::span<const std::uint8_t> data) {
        return testing::run(io_, vyre_tls_write_all(stream_, data));
    }
    IoResult flush() { return testing::run(io_, vyre_tls_flush(stream_)); }
    IoResult read_exact(std::span<std::uint8_t> buf) { return testing::run(io_, vyre_tls_read_exact(stream_, buf)); }

    // Reads one record from the peer's side: header and body.
    std::pair<Bytes, Bytes> peer_read_record() {
        Bytes header(5);
        asio::read(peer_, asio::buffer(header));
        // The length is big-endian: a header ending in 00 12 announces 18 body bytes. The read
        // blocks until they arrive and throws if the connection ends first.
        Bytes body((header[3] << 8) | header[4]);
        asio::read(peer_, asio::buffer(body));
        return {header, body};
    }
    // Opens a record the client wrote with sequence `seq`; returns its content after
    // checking the inner type.
    Bytes peer_open(const std::pair<Bytes, Bytes>& rec, std::uint64_t seq) {
        // The client seals with its write keys, so the peer opens with the same ones. A wrong
        // `seq` gives a wrong nonce and the record does not open, so this also proves the order of
        // records.
        auto pt = testing::raw_open(write_keys_.aead, write_keys_.key.span(),
                                      testing::raw_nonce(write_keys_.iv.span(), seq), rec.first, rec.second);
        EXPECT_TRUE(pt.has_value()) << "record " << seq << " does not open";
        if (!pt) return {};
        // The type is the very last plaintext byte because the write side adds no padding after
        // it. Removing it leaves the content alone.
        EXPECT_EQ(pt->back(), 23);
        pt->pop_back();
        return *pt;
    }

    asio::io_context io_;
    testing::SocketPair pair_;
    TrafficKeys read_keys_;
    TrafficKeys write_keys_;
    asio::ip::tcp::socket peer_;
    VyreTlsStream stream_;
};

TEST_P(StreamTest, WritesCutIntoSealedRecordsInOrder) {
    // One byte more than a record holds, the smallest size that needs a second record.
    const Bytes data = pattern(16385);
    ASSERT_TRUE(write_all(data));
    ASSERT_TRUE(flush());
    EXPECT_EQ(stream_.pending_bytes(), 0u);

    auto r0 = peer_read_record();
    auto r1 = peer_read_record();
    EXPECT_EQ(testing::to_hex(r0.first), "1703034011");  // 16384 + 1 + 16 = 16401
    EXPECT_EQ(testing::to_hex(r1.first), "1703030012");  // 1 + 1 + 16 = 18
    EXPECT_EQ(cat({peer_open(r0, 0), peer_open(r1, 1)}), data);

    // An empty write seals nothing.
    ASSERT_TRUE(write_all({}));
    // Had an empty record been sealed, it would have used up number 2 and every sequence number
    // expected below would be off by one.
    EXPECT_EQ(stream_.write_sequence(), 2u);

    // More than one batch of records in one call, then a small write on its own.
    const Bytes big = pattern(5 * 16384 + 777, 7);
    const Bytes small = pattern(26, 9);
    // The output buffer has room for four full records, so this call seals four, drains them, then
    // seals the remaining 16384 and 777 bytes. Nobody reads until after the flush, so the
    // connection's own buffers must hold both writes.
    ASSERT_TRUE(write_all(big));
    ASSERT_TRUE(write_all(small));
    ASSERT_TRUE(flush());
    Bytes got;
    // The first write used numbers 0 and 1, so `big` takes 2 to 7, with the 777 bytes in 7.
    // `small` gets number 8 to itself: a pending record is already sealed, and a later write
    // cannot add to it.
    for (std::uint64_t seq = 2; seq < 8; ++seq) {
        auto rec = peer_read_record();
        const Bytes content = peer_open(rec, seq);
        EXPECT_EQ(content.size(), seq < 7 ? 16384u : 777u);
        got.insert(got.end(), content.begin(), content.end());
    }
    EXPECT_EQ(got, big);
    EXPECT_EQ(peer_open(peer_read_record(), 8), small);
}

// Parts are sealed as their concatenation: records are cut at 16384 content bytes
// wherever the part boundaries lie, and empty parts add nothing.
TEST_P(StreamTest, PartsAreSealedAsTheirConcatenation) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // Sizes traced: 13 + 32768 gives records of 16384, 16384 and 13, the first taking 16371 bytes
    // of the second part. 5 + 16379 + 1 gives 16384 and 1. Forty parts of 13 share one record of
    // 520. The last case has 90009 bytes, five full records and one of 8089, sealed as a batch of
    // four and a batch of two.
    const Case cases[] = {
        {"a header then a payload across two records", {13, 32768}},
        {"empty parts anywhere", {0, 5, 0, 0, 16379, 0, 1, 0}},
        {"a part ending exactly at a record's end", {16384, 16384, 3}},
        {"many small parts in one record", std::vector<std::size_t>(40, 13)},
        {"more than one batch of records", {70000, 9, 20000}},
    };
    // The cases share one stream, so the sequence number runs on from case to case. The seed
    // changes with each part, so parts sealed in the wrong order show up as different bytes.
    std::uint64_t seq = 0;
    std::uint8_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> owned;
        Bytes whole;
        for (std::size_t n : c.sizes) {
            owned.push_back(pattern(n, ++seed));
            whole.insert(whole.end(), owned.back().begin(), owned.back().end());
        }
        // These spans borrow from `owned`, which must stay alive and unchanged until the write
        // returns. After that, pending bytes lie in the stream's own buffer.
        std::vector<std::span<const std::uint8_t>> parts(owned.begin(), owned.end());
        ASSERT_TRUE(testing::run(io_, vyre_tls_write_parts(stream_, parts)));
        ASSERT_TRUE(flush());
        Bytes got;
        while (got.size() < whole.size()) {
            const Bytes content = peer_open(peer_read_record(), seq++);
            const std::size_t left = whole.size() - got.size();
            // Catches a record cut short at a part boundary. It must be fatal: a record that fails
            // to open comes back empty, and the loop would then make no progress.
            ASSERT_EQ(content.size(), std::min<std::size_t>(left, 16384));
            got.insert(got.end(), content.begin(), content.end());
        }
        EXPECT_EQ(got, whole);
        // Equal only if no extra record, such as an empty one at the end, was sealed.
        EXPECT_EQ(stream_.write_sequence(), seq);
    }
}

TEST_P(StreamTest, WriteReturnsWithRecordPendingWhenConnectionIsFullAndFlushFinishesIt) {
    // Small buffers make the connection fill up after few records.
    stream_.socket().set_option(asio::socket_base::send_buffer_size(4096));
    peer_.set_option(asio::socket_base::receive_buffer_size(65536));
    // Exactly one record per write. The loop below only writes when nothing is pending, so such a
    // write never has to wait; a chunk of two records could wait for its first one to leave, with
    // nobody reading.
    const Bytes chunk = pattern(16384, 3);
    std::uint64_t records = 0;
    // Nobody reads yet: sooner or later a record is only partly taken and stays pending,
    // while the write still reports success.
    while (stream_.pending_bytes() == 0) {
        // Ends the test with a failure if the connection keeps taking everything.
        ASSERT_LT(records, 1000u);
        ASSERT_TRUE(write_all(chunk));
        ++records;
    }
    // Numbers are used up at sealing, so the partly sent record already counts.
    EXPECT_EQ(stream_.write_sequence(), records);

    std::vector<Bytes> contents;
    // The flush waits for the peer to make room while the peer's reads block their thread, so the
    // two cannot share one. `contents` belongs to the reader thread until the join.
    std::thread reader([&] {
        for (std::uint64_t seq = 0; seq < records; ++seq) contents.push_back(peer_open(peer_read_record(), seq));
    });
    const IoResult flushed = flush();
    // Join before the fatal checks: they return from the test at once, and destroying a thread
    // that is still joinable terminates the program.
    reader.join();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(stream_.pending_bytes(), 0u);
    ASSERT_EQ(contents.size(), records);
    for (const auto& c : contents) EXPECT_EQ(c, chunk);
}

struct ReadCase {
    const char* name;
    // Bytes the server sends; `keys` are the client's read keys.
    std::function<Bytes(const TrafficKeys& keys)> wire;
    // Shuts down the server's sending side after the bytes. Where this is false, an expected error
    // has to come from the bytes alone, without the connection ending.
    bool close_after;
    std::size_t read_len;
    // Either the content expected, or the error text and kind.
    std::string content;
    // Null means that the read succeeds; `kind` is then not looked at.
    const char* error;
    base::IoErrorKind kind;
    // Counts attempts to open a record, failed ones included. A tampered record therefore gives 1,
    // while a skipped change_cipher_spec, an alert or an oversized length adds nothing, being
    // handled before decryption.
    std::uint64_t read_seq_after;
};

std::vector<ReadCase> read_cases() {
    using K = base::IoErrorKind;
    auto s = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
    const Bytes ccs = {20, 3, 3, 0, 1, 1};
    const Bytes big = pattern(16384, 5);
    // The lambdas run after this function has returned, so they capture its locals by copy. The
    // first two cases sit on either side of the limit: 16384 + 1 + 239 + 16 = 16640 is accepted,
    // and 0x4101 = 16641 is refused from the header alone, with no body sent.
    return {
        {"largest record accepted", [=](auto& k) { return raw_record(k, 0, big, 23, 239); }, false, 16384,
         std::string(big.begin(), big.end()), nullptr, K::Other, 1},
        {"record over the limit", [](auto&) { return Bytes{23, 3, 3, 0x41, 0x01}; }, false, 1, "",
         "TLS record too large", K::InvalidData, 0},
        {"change_cipher_spec skipped without a sequence number",
         [=](auto& k) { return cat({raw_record(k, 0, s("abc"), 23), ccs, raw_record(k, 1, s("def"), 23)}); }, false,
         6, "abcdef", nullptr, K::Other, 2},
        {"protected handshake message dropped",
         [=](auto& k) { return cat({raw_record(k, 0, s("ticket"), 22), raw_record(k, 1, s("xyz"), 23)}); }, false, 3,
         "xyz", nullptr, K::Other, 2},
        {"all-zero plaintext dropped",
         [=](auto& k) { return cat({raw_record(k, 0, {}, 0, 7), raw_record(k, 1, s("z"), 23)}); }, false, 1, "z",
         nullptr, K::Other, 2},
        {"empty content gives nothing",
         [=](auto& k) { return cat({raw_record(k, 0, {}, 23), raw_record(k, 1, s("q"), 23)}); }, false, 1, "q",
         nullptr, K::Other, 2},
        {"padding stripped", [=](auto& k) { return raw_record(k, 0, s("hi"), 23, 10); }, false, 2, "hi", nullptr,
         K::Other, 1},
        {"content over several records", [=](auto& k) {
             // A read of 6 takes two bytes from each record, opening the next one whenever the
             // last is used up.
             return cat({raw_record(k, 0, s("ab"), 23), raw_record(k, 1, s("cd"), 23), raw_record(k, 2, s("ef"), 23)});
         }, false, 6, "abcdef", nullptr, K::Other, 3},
        {"empty application record", [](auto&) { return Bytes{23, 3, 3, 0, 0}; }, false, 1, "",
         "AEAD decrypt failed", K::InvalidData, 1},
        {"empty change_cipher_spec skipped",
         [=](auto& k) { return cat({Bytes{20, 3, 3, 0, 0}, raw_record(k, 0, s("ok"), 23)}); }, false, 2, "ok", nullptr,
         K::Other, 1},
        {"plaintext alert", [](auto&) { return Bytes{21, 3, 3, 0, 2, 1, 0}; }, false, 1, "", "TLS Alert received",
         K::ConnectionReset, 0},
        {"unknown content type", [](auto&) { return Bytes{24, 3, 3, 0, 1, 0}; }, false, 1, "",
         "unexpected TLS content type 24 in application phase", K::InvalidData, 0},
        {"handshake record in application phase", [](auto&) { return Bytes{22, 3, 3, 0, 1, 0}; }, false, 1, "",
         "unexpected TLS content type 22 in application phase", K::InvalidData, 0},
        {"close between records", [=](auto& k) { return raw_record(k, 0, s("ab"), 23); }, true, 3, "", "early eof",
         K::UnexpectedEof, 1},
        {"close inside a header", [](auto&) { return Bytes{23, 3, 3}; }, true, 1, "", "early eof", K::UnexpectedEof,
         0},
        {"close inside a body",
         [=](auto& k) {
             Bytes r = raw_record(k, 0, s("abcdef"), 23);
             // The header still announces the full length, so the stream waits for three bytes
             // that never come and does not try to open the record.
             r.resize(r.size() - 3);
             return r;
         },
         true, 1, "", "TLS record truncated", K::UnexpectedEof, 0},
        {"tampered record",
         [=](auto& k) {
             Bytes r = raw_record(k, 0, s("abcdef"), 23);
             // Index 7 lies past the 5 header bytes, so the length stays right and only the
             // decryption fails.
             r[7] ^= 1;
             return r;
         },
         false, 1, "", "AEAD decrypt failed", K::InvalidData, 1},
        {"record of the wrong sequence number", [=](auto& k) { return raw_record(k, 1, s("abc"), 23); }, false, 1, "",
         "AEAD decrypt failed", K::InvalidData, 1},
    };
}

TEST_P(StreamTest, ReadSideHandlesEachRecordKind) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = testing::socket_pair(io);
        // A fresh stream for each case, since a failed one cannot be used again and the wires are
        // sealed with numbers counted from 0.
        VyreTlsStream stream(std::move(pair.client), read_keys_, write_keys_);
        asio::write(pair.server, asio::buffer(c.wire(read_keys_)));
        // A half close lets the client receive everything already sent before it sees the end.
        if (c.close_after) pair.server.shutdown(asio::socket_base::shutdown_send);

        Bytes buf(c.read_len);
        const IoResult r = testing::run(io, vyre_tls_read_exact(stream, buf));
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_EQ(r.error().kind(), c.kind);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(std::string(buf.begin(), buf.end()), c.content);
        }
        EXPECT_EQ(stream.read_sequence(), c.read_seq_after);
    }
}

TEST_P(StreamTest, OneRecordServesSeveralReadsAndBytesMayTrickleIn) {
    const Bytes content = pattern(1000, 1);
    const Bytes wire = cat({raw_record(read_keys_, 0, content, 23), raw_record(read_keys_, 1, pattern(10, 2), 23)});
    // The peer sends one byte at a time, so the read suspends inside headers and bodies.
    std::thread writer([&] {
        for (std::uint8_t b : wire) {
            asio::write(peer_, asio::buffer(&b, 1));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // The append keeps what its vector held and runs across the records' boundary.
    Bytes a(10), b{0xee}, c(5);
    // Of 1010 content bytes, this read takes 10 and leaves 990 opened in the stream. The append
    // takes those and 5 from the second record, and the last read gets the final 5.
    ASSERT_TRUE(read_exact(a));
    ASSERT_TRUE(testing::run(io_, vyre_tls_read_append(stream_, b, 995)));
    ASSERT_TRUE(read_exact(c));
    writer.join();
    const Bytes second = pattern(10, 2);
    // `b` holds its old byte at 0, the first record's remaining 990 bytes at 1 to 990, and the
    // second record's first five at 991 to 995.
    EXPECT_EQ(cat({a, Bytes(b.begin() + 1, b.begin() + 991)}), content);
    EXPECT_EQ(b.front(), 0xee);
    EXPECT_EQ(Bytes(b.begin() + 991, b.end()), Bytes(second.begin(), second.begin() + 5));
    EXPECT_EQ(c, Bytes(second.begin() + 5, second.end()));
}

TEST_P(StreamTest, TwoStreamsCarryLargeTransfersBothWays) {
    asio::io_context io;
    auto pair = testing::socket_pair(io);
    VyreTlsStream client(std::move(pair.client), read_keys_, write_keys_);
    // The keys are swapped, so what one stream seals the other can open.
    VyreTlsStream server(std::move(pair.server), write_keys_, read_keys_);
    const Bytes up = pattern(1 << 20, 1);
    const Bytes down = pattern((1 << 20) + 12345, 2);
    Bytes got_up(up.size()), got_down(down.size());
    int done = 0;
    // The coroutine keeps only references, so the streams and data must outlive `io.run()`.
    auto send = [](VyreTlsStream& s, const Bytes& data) -> asio::awaitable<IoResult> {
        // Uneven pieces, as the framing layer writes them.
        for (std::size_t off = 0; off < data.size();) {
            // Sizes run from 1 to 70000, so the offset always advances and a piece can need five
            // records, more than one batch. The first three are 1, 7920 and 6400.
            const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (off * 7919) % 70000);
            if (auto r = co_await vyre_tls_write_all(s, std::span(data).subspan(off, n)); !r) co_return r;
            // Without this the final record could stay pending, and the reader at the other end
            // would wait forever.
            if (auto r = co_await vyre_tls_flush(s); !r) co_return r;
            off += n;
        }
        co_return IoResult{};
    };
    auto check = [&](std::exception_ptr e, IoResult r) {
        EXPECT_FALSE(e);
        EXPECT_TRUE(r.has_value());
        ++done;
    };
    // Both directions start before `run`, because a large transfer needs its reader to make
    // progress. Each stream is read and written by two coroutines at once; they run on one thread
    // and touch separate state.
    asio::co_spawn(io, send(client, up), check);
    asio::co_spawn(io, send(server, down), check);
    asio::co_spawn(io, vyre_tls_read_exact(server, got_up), check);
    asio::co_spawn(io, vyre_tls_read_exact(client, got_down), check);
    io.run();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
}

INSTANTIATE_TEST_SUITE_P(Aeads, StreamTest,
                         ::testing::Values(AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305),
                         [](const auto& p) {
                             // The returned text becomes part of the test name, so it must be
                             // distinct for each value and use only letters, digits and
                             // underscores.
                             switch (p.param) {
                                 case AeadKind::Aes128Gcm: return std::string("Aes128Gcm");
                                 case AeadKind::Aes256Gcm: return std::string("Aes256Gcm");
                                 case AeadKind::ChaCha20Poly1305: return std::string("ChaCha20Poly1305");
                             }
                             return std::string();
                         });

// Unlike the stream's read side, this reader returns an alert as an ordinary record, and an end
// inside a body gives the same error as an end before the header.
TEST(HandshakeRecordReader, SkipsChangeCipherSpecAndReportsFaults) {
    struct Case {
        const char* name;
        Bytes wire;
        const char* error;
        std::uint8_t type;
        Bytes body;
    } cases[] = {
        {"record after change_cipher_spec", {20, 3, 3, 0, 1, 1, 22, 3, 3, 0, 3, 7, 8, 9}, nullptr, 22, {7, 8, 9}},
        {"empty body", {21, 3, 3, 0, 0}, nullptr, 21, {}},
        {"too large", {22, 3, 3, 0x41, 0x01}, "TLS record too large: 16641", 0, {}},
        {"closed inside the body", {22, 3, 3, 0, 9, 1, 2}, "early eof", 0, {}},
        {"closed before a header", {}, "early eof", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pair = testing::socket_pair(io);
        if (!c.wire.empty()) asio::write(pair.server, asio::buffer(c.wire));
        // Done in every case, so a reader that asks for more than the record holds gets an error
        // instead of waiting.
        pair.server.shutdown(asio::socket_base::shutdown_send);
        auto r = testing::run(io, read_handshake_record(pair.client));
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->content_type(), c.type);
            EXPECT_EQ(r->body, c.body);
        }
    }
}

}  // namespace
}  // namespace sorvel::vyre_tls
