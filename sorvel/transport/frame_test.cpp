/*
 * Pins the multiplexer frame codec to literal bytes, to its size limits and to its refusals. The
 * tests call the encoder and decoder directly with no stream between them, so record limits appear
 * here only as payload sizes the encoder still accepts.
 */
#include "sorvel/transport/frame.hpp"

#include <gtest/gtest.h>

namespace sorvel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MuxFrame, ByteExactEncodingsAndRoundTrips) {
    struct Case {
        MuxFrame frame;
        Bytes wire;
    };
    const Case cases[] = {
        // The heartbeat frame.
        {{0, kFlagData, {}}, {0, 0, 0, 0, 0x01, 0, 0, 0, 0}},
        {{1, kFlagSyn, {0xaa, 0xbb}}, {0, 0, 0, 1, 0x02, 0, 0, 0, 2, 0xaa, 0xbb}},
        {{0xfffffffe, kFlagData | kFlagFin, {7}}, {0xff, 0xff, 0xff, 0xfe, 0x05, 0, 0, 0, 1, 7}},
        {{0x01020304, kFlagRst, {}}, {1, 2, 3, 4, 0x08, 0, 0, 0, 0}},
        {{5, 0xff, {}}, {0, 0, 0, 5, 0xff, 0, 0, 0, 0}},
    };
    // Each direction is checked against the literal bytes, not just against the other, so the same
    // mistake in both cannot cancel out.
    for (const auto& c : cases) {
        auto enc = encode_mux_frame(c.frame);
        ASSERT_TRUE(enc.has_value());
        EXPECT_EQ(*enc, c.wire);
        auto dec = decode_mux_frame(c.wire);
        ASSERT_TRUE(dec.has_value()) << dec.error().debug();
        EXPECT_EQ(*dec, c.frame);
    }
}

TEST(MuxFrame, PayloadSizesAtTheLimits) {
    for (std::size_t len : {kMaxRecordPayload, kMaxRecordPayload + 1, kMaxMuxPayload}) {
        MuxFrame f{3, kFlagData, Bytes(len, 0x42)};
        auto enc = encode_mux_frame(f);
        ASSERT_TRUE(enc.has_value()) << len;
        EXPECT_EQ(enc->size(), 9 + len);
        // Bytes 5 to 8 hold the length. For 65526, which is 0xfff6, byte 7 is 0xff and byte 8 is
        // 0xf6.
        EXPECT_EQ((*enc)[7], static_cast<std::uint8_t>(len >> 8));
        EXPECT_EQ((*enc)[8], static_cast<std::uint8_t>(len));
        EXPECT_EQ(decode_mux_frame(*enc), f);
    }
    auto too_big = encode_mux_frame({3, kFlagData, Bytes(kMaxMuxPayload + 1, 0)});
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), MuxCodecError(MuxCodecError::PayloadTooLarge{65536}));
}

TEST(MuxFrame, DecoderRefusals) {
    struct Case {
        Bytes wire;
        MuxError err;
    };
    // Eight bytes stop one short of a header and give ShortFrame. From nine bytes on, a wrong
    // length gives LengthMismatch, as when the field says 0 and one byte follows.
    const Case cases[] = {
        {{}, MuxError::ShortFrame{}},
        {{0, 0, 0, 1, 1, 0, 0, 0}, MuxError::ShortFrame{}},
        // The length field says 10 while 9 payload bytes are present.
        {{0, 0, 0, 1, 1, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, MuxError::LengthMismatch{}},
        {{0, 0, 0, 1, 1, 0, 0, 0, 0, 9}, MuxError::LengthMismatch{}},
        {{0, 0, 0, 1, 1, 0, 0, 0, 1}, MuxError::LengthMismatch{}},
        // A length near 2^32 must not wrap around to match.
        {{0, 0, 0, 1, 1, 0xff, 0xff, 0xff, 0xf7}, MuxError::LengthMismatch{}},
    };
    for (const auto& c : cases) {
        auto dec = decode_mux_frame(c.wire);
        ASSERT_FALSE(dec.has_value());
        EXPECT_EQ(dec.error(), c.err) << c.wire.size();
    }
}

}  // namespace
}  // namespace sorvel::transport
