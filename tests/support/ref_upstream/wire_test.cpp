/*
 * Pins the reference upstream's codecs to literal byte strings, so that a change of layout, byte
 * order or limit fails here and not only in a test with a real client. Decoders are run on
 * hand-written input and encoders are compared byte for byte, with limits tried at the last
 * accepted size and one above it. The record test joins both halves: encoded records go through
 * RecordReader in single bytes, and the frames it cuts out go through decode_frame.
 */
#include "tests/support/ref_upstream/wire.hpp"

#include <gtest/gtest.h>

namespace ref_upstream {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = CodecError::Kind;

// Joins byte strings in order, so that an expected message can be written in pieces that follow
// its fields.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One malformed request with the exact error it must give, both as a value and as text. The name
// only labels the failing case in the output.
struct BadOpen {
    const char* name;
    Bytes in;
    CodecError error;
    const char* text;
};

TEST(OpenRequestDecode, AcceptsEachTargetFormAndInitialData) {
    // Connect 192.0.2.1:443, flags 0, no data.
    auto a = decode_open_request(Bytes{0x00, 0x01, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB, 0x00});
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->command, Command::Connect);
    EXPECT_EQ(a->target, Target(Ipv4Target{{192, 0, 2, 1}}));
    // The port travels high byte first: 0x01 0xBB is 256 + 187 = 443.
    EXPECT_EQ(a->port, 443);
    EXPECT_TRUE(a->initial_data.empty());

    // Domain with initial data running to the end.
    auto b = decode_open_request(cat({{0x00, 0x01, 0x03, 0x03}, {'a', '.', 'b'}, {0x00, 0x50, 0x01}, {'G', 'E', 'T'}}));
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->target, Target(DomainTarget{"a.b"}));
    EXPECT_EQ(b->port, 80);
    EXPECT_EQ(b->initial_data, (Bytes{'G', 'E', 'T'}));

    // UdpAssociate to [::1]:0; flag bit 1 passes; bit 0 with nothing after it is empty data.
    Bytes v6{0x00, 0x02, 0x04};
    // Fifteen zero bytes and the 0x01 below make the 16 bytes of ::1; then come the port 0x00 0x00
    // and the flags 0x03, which sets bits 0 and 1.
    v6.insert(v6.end(), 15, 0);
    v6.insert(v6.end(), {0x01, 0x00, 0x00, 0x03});
    auto c = decode_open_request(v6);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->command, Command::UdpAssociate);
    EXPECT_EQ(c->flags, 0x03);
    EXPECT_TRUE(c->initial_data.empty());

    // The largest initial data.
    Bytes big = {0x00, 0x01, 0x01, 127, 0, 0, 1, 0x00, 0x07, 0x01};
    big.insert(big.end(), kMaxInitialData, 0x61);
    auto d = decode_open_request(big);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->initial_data.size(), kMaxInitialData);
    // One byte more makes 61441, and the error must carry that size, not the limit.
    big.push_back(0x61);
    auto e = decode_open_request(big);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), (CodecError{K::InitialDataTooLarge, 61441}));
}

TEST(OpenRequestDecode, RefusesMalformedRequestsWithTheirTexts) {
    const Bytes ok{0x00, 0x01, 0x01, 127, 0, 0, 1, 0x00, 0x50, 0x00};
    // An entry that gives only a kind expects the value 0, because the comparison covers both
    // members.
    const BadOpen cases[] = {
        {"empty", {}, {K::Empty}, "empty KVXTP payload"},
        {"version", {0x01, 0x01}, {K::UnsupportedVersion, 1}, "unsupported KVXTP version 1"},
        {"command", {0x00, 0x03}, {K::UnknownCommand, 3}, "unknown KVXTP command 0x03"},
        {"address type", {0x00, 0x01, 0x02, 1, 2, 3, 4}, {K::UnknownAddressType, 2},
         "unknown KVXTP address type 0x02"},
        {"empty domain", {0x00, 0x01, 0x03, 0x00, 0x00, 0x50, 0x00}, {K::InvalidDomainLength},
         "invalid KVXTP domain length"},
        {"non-ASCII domain", {0x00, 0x01, 0x03, 0x02, 0xC3, 0xA9, 0x00, 0x50, 0x00}, {K::InvalidDomain},
         "invalid KVXTP domain"},
        {"reserved flags", {0x00, 0x01, 0x01, 127, 0, 0, 1, 0x00, 0x50, 0x04}, {K::ReservedFlags, 4},
         "reserved KVXTP flags set: 0x04"},
        {"data without flag", cat({ok, {0x61}}), {K::TrailingBytes}, "unexpected trailing KVXTP bytes"},
        {"domain cut", {0x00, 0x01, 0x03, 0x05, 'a', 'b'}, {K::Truncated}, "truncated KVXTP payload"},
    };
    for (const auto& c : cases) {
        auto r = decode_open_request(c.in);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
    // Every cut of a valid request short of its flags byte is Truncated (Empty at length 0).
    for (std::size_t n = 1; n < ok.size(); ++n) {
        // The longest cut has 9 of the 10 bytes and lacks only the flags.
        auto r = decode_open_request(std::span(ok).first(n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, K::Truncated) << n;
    }
}

TEST(DatagramCodec, RoundTripsAndRefusesMalformedInput) {
    const Datagram d{7, DomainTarget{"echo.test"}, 53, {1, 2, 3}};
    auto bytes = encode_datagram(d);
    ASSERT_TRUE(bytes);
    // In order: association id, address type, name length 9, the name, port 53, a two-byte payload
    // length of 3 and the payload.
    EXPECT_EQ(*bytes, cat({{0, 0, 0, 7, 0x03, 9}, {'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't'},
                           {0, 53, 0, 3, 1, 2, 3}}));
    auto back = decode_datagram(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);

    auto trailing = *bytes;
    trailing.push_back(0);
    EXPECT_EQ(decode_datagram(trailing).error().kind, K::TrailingBytes);
    EXPECT_EQ(decode_datagram(Bytes{}).error().kind, K::Empty);
    EXPECT_EQ(decode_datagram(Bytes{0, 0, 0}).error().kind, K::Truncated);
    // No payload follows the length, so the expected error shows that the limit is checked before
    // the missing bytes are noticed.
    const Bytes too_long{0, 0, 0, 1, 0x01, 127, 0, 0, 1, 0, 9, 0xFF, 0xE4};  // says 65508
    EXPECT_EQ(decode_datagram(too_long).error(), (CodecError{K::DatagramPayloadTooLarge, 65508}));
    EXPECT_FALSE(encode_datagram({1, Ipv4Target{}, 1, Bytes(65508)}));
    EXPECT_TRUE(encode_datagram({1, Ipv4Target{}, 1, Bytes(65507)}));
}

TEST(ControlCodec, LengthsPerOpAndServerMessages) {
    // After the op come version 0, flags 0x2f, 64 streams as two bytes, 262144 as 0x00040000 and a
    // hop count of 1, which makes 16 bytes.
    EXPECT_EQ(encode_caps({}), (Bytes{0x50, 0, 0, 0, 0, 0, 0, 0, 0x2f, 0, 64, 0, 4, 0, 0, 1}));
    EXPECT_EQ(encode_pong(std::array<std::uint8_t, 4>{0, 0, 0, 9}), (Bytes{0x11, 0, 0, 0, 9}));
    EXPECT_EQ(encode_udp_assoc_ready(0x01020304), (Bytes{0x51, 1, 2, 3, 4}));

    EXPECT_TRUE(decode_control(Bytes{0x10, 0, 0, 0, 1}));
    EXPECT_EQ(decode_control(Bytes{0x10, 0, 0, 1}).error().kind, K::Truncated);
    EXPECT_EQ(decode_control(Bytes{0x10, 0, 0, 0, 1, 2}).error().kind, K::TrailingBytes);
    // The filler value also serves as the op in the first byte. A full message has 16 bytes, so 15
    // leaves out the last field and 17 has one byte too many.
    EXPECT_TRUE(decode_control(Bytes(15, 0x50)));  // Caps without hop_count
    EXPECT_EQ(decode_control(Bytes(17, 0x50)).error().kind, K::TrailingBytes);
    EXPECT_EQ(decode_control(Bytes{0x60}).error().display(), "unknown KVXTP control op 0x60");
    // The op is unknown too, so this also fixes the order: size first, then op.
    EXPECT_EQ(decode_control(Bytes(4097, 0x60)).error(), (CodecError{K::ControlFrameTooLarge, 4097}));
    EXPECT_EQ(decode_control(Bytes{}).error().kind, K::Empty);
}

TEST(RecordReader, CutsFramesAcrossFeedsAndDropsPadding) {
    // The record header is little-endian, frame length 11 (9 + 2) and padding 3, while the frame's
    // own numbers are big-endian. In all 4 + 11 + 3 = 18 bytes.
    Bytes stream = encode_record({1, kFlagData, {'a', 'b'}}, 3);
    EXPECT_EQ(stream, (Bytes{11, 0, 3, 0, 0, 0, 0, 1, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0}));
    const Bytes second = encode_record({0, kFlagData, {}});
    stream.insert(stream.end(), second.begin(), second.end());

    RecordReader r;
    std::vector<Frame> got;
    // This puts a cut at every possible place. Each frame is decoded into an owning copy at once,
    // because the bytes from next() are valid only until more are added.
    for (std::uint8_t b : stream) {  // one byte at a time
        r.feed(std::span(&b, 1));
        while (auto f = r.next()) {
            ASSERT_TRUE(*f);
            auto fr = decode_frame(**f);
            ASSERT_TRUE(fr);
            got.push_back(*fr);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Frame{1, kFlagData, {'a', 'b'}}));
    EXPECT_EQ(got[1], (Frame{0, kFlagData, {}}));

    RecordReader big;
    // The lengths add up to 65535 + 1 = 65536, and the four header bytes alone must be enough for
    // the refusal.
    big.feed(Bytes{0xff, 0xff, 0x01, 0x00});
    auto e = big.next();
    ASSERT_TRUE(e && !*e);
    EXPECT_EQ(e->error(), (CodecError{K::RecordTooLarge, 65536}));

    EXPECT_EQ(decode_frame(Bytes{}).error().kind, K::ShortFrame);
    // The header announces 10 payload bytes and only 9 follow.
    Bytes mismatch{0, 0, 0, 1, 1, 0, 0, 0, 10};
    mismatch.insert(mismatch.end(), 9, 0);
    EXPECT_EQ(decode_frame(mismatch).error().kind, K::FrameLengthMismatch);
}

}  // namespace
}  // namespace ref_upstream
