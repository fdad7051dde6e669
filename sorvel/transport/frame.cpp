#include "sorvel/transport/frame.hpp"

#include <algorithm>

namespace sorvel::transport {

std::expected<std::vector<std::uint8_t>, MuxCodecError> encode_mux_frame(const MuxFrame& frame) {
    const std::size_t len = frame.payload.size();
    if (len > kMaxMuxPayload) return std::unexpected(MuxCodecError::PayloadTooLarge{len});
    std::vector<std::uint8_t> out(kMuxFrameHeaderLen + len);
    const std::uint32_t id = frame.stream_id;
    out[0] = static_cast<std::uint8_t>(id >> 24);
    out[1] = static_cast<std::uint8_t>(id >> 16);
    out[2] = static_cast<std::uint8_t>(id >> 8);
    out[3] = static_cast<std::uint8_t>(id);
    out[4] = frame.flags;
    out[5] = 0;
    out[6] = 0;
    out[7] = static_cast<std::uint8_t>(len >> 8);
    out[8] = static_cast<std::uint8_t>(len);
    std::copy(frame.payload.begin(), frame.payload.end(), out.begin() + kMuxFrameHeaderLen);
    return out;
}

std::expected<MuxFrame, MuxError> decode_mux_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kMuxFrameHeaderLen) return std::unexpected(MuxError::ShortFrame{});
    const auto u32 = [&bytes](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    };
    const std::uint64_t declared = u32(5);
    if (declared + kMuxFrameHeaderLen != bytes.size()) return std::unexpected(MuxError::LengthMismatch{});
    MuxFrame frame;
    frame.stream_id = u32(0);
    frame.flags = bytes[4];
    frame.payload.assign(bytes.begin() + kMuxFrameHeaderLen, bytes.end());
    return frame;
}

}  // namespace sorvel::transport
