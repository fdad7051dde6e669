/*
 * Converts a MuxFrame to its wire bytes and back: a 9-byte header with big-endian integers, then
 * the payload. Both directions copy the payload, so each result owns its bytes, and the flags pass
 * through uninterpreted.
 */
#include "sorvel/transport/frame.hpp"

#include "base/bytes.hpp"

namespace sorvel::transport {

std::expected<std::vector<std::uint8_t>, MuxCodecError> encode_mux_frame(const MuxFrame& frame) {
    const std::size_t len = frame.payload.size();
    if (len > kMaxMuxPayload) return std::unexpected(MuxCodecError::PayloadTooLarge{len});
    std::vector<std::uint8_t> out;
    out.reserve(kMuxFrameHeaderLen + len);
    base::ByteWriter w(out);
    w.u32be(frame.stream_id);
    w.u8(frame.flags);
    w.u32be_prefixed([&] { w.bytes(frame.payload); });
    return out;
}

std::expected<MuxFrame, MuxError> decode_mux_frame(std::span<const std::uint8_t> bytes) {
    base::ByteReader r(bytes);
    MuxFrame frame;
    frame.stream_id = r.u32be();
    frame.flags = r.u8();
    const std::size_t declared = r.u32be();
    if (r.failed()) return std::unexpected(MuxError::ShortFrame{});
    // Comparing with the bytes left, instead of adding 9 to the declared length, leaves no sum to
    // overflow and refuses missing and surplus bytes alike.
    if (declared != r.remaining()) return std::unexpected(MuxError::LengthMismatch{});
    const auto payload = r.take_rest();
    frame.payload.assign(payload.begin(), payload.end());
    return frame;
}

}  // namespace sorvel::transport
