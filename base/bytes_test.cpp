#include "base/bytes.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <auto W, class T>
void write_as(ByteWriter& w, std::uint64_t v) {
    (w.*W)(static_cast<T>(v));
}

TEST(Bytes, EveryFieldRoundTripsInItsByteOrder) {
    struct Case {
        const char* name;
        std::uint64_t value;
        Bytes wire;
        void (*write)(ByteWriter&, std::uint64_t);
        std::uint64_t (*read)(ByteReader&);
    };
    const Case cases[] = {
        {"u8", 0xA5, {0xA5}, write_as<&ByteWriter::u8, std::uint8_t>, [](ByteReader& r) -> std::uint64_t { return r.u8(); }},
        {"u16be", 0x1234, {0x12, 0x34}, write_as<&ByteWriter::u16be, std::uint16_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u16be(); }},
        {"u16le", 0x1234, {0x34, 0x12}, write_as<&ByteWriter::u16le, std::uint16_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u16le(); }},
        {"u24be", 0x123456, {0x12, 0x34, 0x56}, write_as<&ByteWriter::u24be, std::uint32_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u24be(); }},
        {"u24le", 0x123456, {0x56, 0x34, 0x12}, write_as<&ByteWriter::u24le, std::uint32_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u24le(); }},
        {"u32be", 0xDEADBEEF, {0xDE, 0xAD, 0xBE, 0xEF}, write_as<&ByteWriter::u32be, std::uint32_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u32be(); }},
        {"u32le", 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}, write_as<&ByteWriter::u32le, std::uint32_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u32le(); }},
        {"u64be", 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}, write_as<&ByteWriter::u64be, std::uint64_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u64be(); }},
        {"u64le", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, write_as<&ByteWriter::u64le, std::uint64_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u64le(); }},
        // The top bit set: no sign extension on the way back.
        {"u16be high", 0xFFFE, {0xFF, 0xFE}, write_as<&ByteWriter::u16be, std::uint16_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u16be(); }},
        {"u64le high", 0x80000000000000FF, {0xFF, 0, 0, 0, 0, 0, 0, 0x80}, write_as<&ByteWriter::u64le, std::uint64_t>,
         [](ByteReader& r) -> std::uint64_t { return r.u64le(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Appending keeps what the vector held; a caller's buffer of exactly the size fits.
        Bytes out = {0xEE};
        ByteWriter w(out);
        c.write(w, c.value);
        EXPECT_FALSE(w.failed());
        EXPECT_EQ(w.size(), c.wire.size());
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.wire);

        Bytes fixed(c.wire.size());
        ByteWriter f{std::span<std::uint8_t>(fixed)};
        c.write(f, c.value);
        EXPECT_FALSE(f.failed());
        EXPECT_EQ(fixed, c.wire);

        ByteReader r(c.wire);
        EXPECT_EQ(c.read(r), c.value);
        EXPECT_FALSE(r.failed());
        EXPECT_TRUE(r.empty());

        // One byte short: zero, failed, nothing consumed.
        ByteReader shorter(std::span<const std::uint8_t>(c.wire).first(c.wire.size() - 1));
        EXPECT_EQ(c.read(shorter), 0u);
        EXPECT_TRUE(shorter.failed());
        EXPECT_EQ(shorter.position(), 0u);
    }
}

TEST(Bytes, ReaderStopsAtTheEndAndStaysFailed) {
    const Bytes in = {1, 2, 3, 4, 5};
    ByteReader r(in);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.take(2).size(), 2u);
    EXPECT_EQ(r.position(), 3u);
    EXPECT_EQ(r.remaining(), 2u);
    EXPECT_FALSE(r.empty());

    // Past the end: nothing read, nothing consumed.
    EXPECT_TRUE(r.take(3).empty());
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.position(), 3u);
    // Sticky: reads that would fit fail too, so one check after a group of reads holds.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_TRUE(r.take_rest().empty());
    EXPECT_EQ(r.remaining(), 2u);

    // Exactly to the end is no failure; the rest of an exhausted reader is empty.
    ByteReader exact(in);
    exact.skip(3);
    const auto rest = exact.take_rest();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0], 4);
    EXPECT_EQ(rest.data(), in.data() + 3);  // points into the input
    EXPECT_TRUE(exact.empty());
    EXPECT_TRUE(exact.take(0).empty());
    EXPECT_TRUE(exact.take_rest().empty());
    EXPECT_FALSE(exact.failed());
    EXPECT_EQ(exact.u16le(), 0);
    EXPECT_TRUE(exact.failed());

    // A skip past the end fails like a read.
    ByteReader skipper(in);
    skipper.skip(6);
    EXPECT_TRUE(skipper.failed());
    EXPECT_EQ(skipper.position(), 0u);

    ByteReader none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.u32be(), 0u);
    EXPECT_TRUE(none.failed());
}

// A TLS-style list: a u16 length, then entries that carry lengths of their own.
void write_nested(ByteWriter& w) {
    w.u8(0x16);
    w.u16be_prefixed([&] {
        w.u8(0);
        w.u8_prefixed([&] { w.bytes(std::string_view("ab")); });
        w.u24be_prefixed([&] { w.bytes(std::array<std::uint8_t, 3>{7, 8, 9}); });
        w.u16le_prefixed([] {});
        w.u32le_prefixed([&] { w.u8(0xCC); });
    });
    w.u8(0xFF);
}

TEST(Bytes, NestedLengthPrefixesArePatched) {
    const Bytes want = {0x16, 0x00, 0x11,               // outer u16be: 17 bytes follow
                        0x00,                           //
                        0x02, 'a', 'b',                 // u8 prefix
                        0x00, 0x00, 0x03, 7, 8, 9,      // u24be prefix
                        0x00, 0x00,                     // empty body, u16le prefix
                        0x01, 0x00, 0x00, 0x00, 0xCC,   // u32le prefix
                        0xFF};
    Bytes out = {0xAA, 0xBB};  // offsets count from where the writer started
    ByteWriter w(out);
    write_nested(w);
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), want);

    Bytes fixed(want.size());
    ByteWriter f{std::span<std::uint8_t>(fixed)};
    write_nested(f);
    EXPECT_FALSE(f.failed());
    EXPECT_EQ(fixed, want);

    ByteReader r(want);
    r.skip(1);
    ByteReader list(r.take(r.u16be()));
    EXPECT_EQ(list.u8(), 0);
    EXPECT_EQ(list.take(list.u8()).size(), 2u);
    EXPECT_EQ(list.take(list.u24be()).size(), 3u);
    EXPECT_EQ(list.u16le(), 0);
    EXPECT_EQ(list.take(list.u32le())[0], 0xCC);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(r.u8(), 0xFF);
    EXPECT_FALSE(r.failed() || list.failed());
}

TEST(Bytes, ValuesTooLargeForTheirFieldMarkTheWriterFailed) {
    struct Case {
        const char* name;
        std::size_t body_len;
        bool fits;
    };
    const Case cases[] = {{"255 in u8", 255, true}, {"256 in u8", 256, false}, {"300 in u8", 300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        ByteWriter w(out);
        w.u8_prefixed([&] { w.bytes(Bytes(c.body_len, 0x55)); });
        w.u8(0xEE);  // writing goes on after a field overflow
        EXPECT_EQ(w.failed(), !c.fits);
        ASSERT_EQ(out.size(), 1 + c.body_len + 1);
        EXPECT_EQ(out[0], static_cast<std::uint8_t>(c.body_len));  // the low bits
        EXPECT_EQ(out.back(), 0xEE);
    }
    // An inner overflow fails the whole; the outer prefix still counts every byte.
    Bytes out;
    ByteWriter w(out);
    w.u16be_prefixed([&] { w.u8_prefixed([&] { w.bytes(Bytes(256, 0)); }); });
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x01);

    Bytes u24;
    ByteWriter w24(u24);
    w24.u24be(0xFFFFFF);
    EXPECT_FALSE(w24.failed());
    w24.u24be(0x1000000);
    EXPECT_TRUE(w24.failed());
}

TEST(Bytes, WriterIntoAFullBufferDropsEveryLaterWrite) {
    std::array<std::uint8_t, 5> buf{};
    ByteWriter w{std::span<std::uint8_t>(buf)};
    w.u32be(0x01020304);
    w.u16be(0xFFFF);  // does not fit
    EXPECT_TRUE(w.failed());
    w.u8(0x09);  // would fit, but the output is already short of a field
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(buf, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 0}));

    // A body that overflows the buffer leaves the prefix with what was written.
    std::array<std::uint8_t, 3> small{};
    ByteWriter p{std::span<std::uint8_t>(small)};
    p.u8_prefixed([&] { p.bytes(std::string_view("xyz")); });
    EXPECT_TRUE(p.failed());
    EXPECT_EQ(small, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace base
