#pragma once
// A multiplexer frame: stream id (u32 big-endian, 0 is the control stream), flags,
// payload length (u32 big-endian) and payload. Each frame travels in one record.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sorvel/transport/errors.hpp"

namespace sorvel::transport {

inline constexpr std::uint8_t kFlagData = 0x01;
inline constexpr std::uint8_t kFlagSyn = 0x02;
inline constexpr std::uint8_t kFlagFin = 0x04;
inline constexpr std::uint8_t kFlagRst = 0x08;

inline constexpr std::size_t kMuxFrameHeaderLen = 9;
// What the encoder alone accepts. A record holds a frame of at most kMaxRecordFrame bytes,
// so a payload that travels is at most kMaxRecordPayload; the writer refuses the rest.
inline constexpr std::size_t kMaxMuxPayload = 65535;
inline constexpr std::size_t kMaxRecordFrame = 65535;
inline constexpr std::size_t kMaxRecordPayload = kMaxRecordFrame - kMuxFrameHeaderLen;  // 65526

struct MuxFrame {
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const MuxFrame&, const MuxFrame&) = default;
};

// 9 + L bytes, or PayloadTooLarge for a payload above 65535 bytes.
std::expected<std::vector<std::uint8_t>, MuxCodecError> encode_mux_frame(const MuxFrame& frame);
// ShortFrame below 9 bytes; LengthMismatch when the length field plus 9 is not the size.
std::expected<MuxFrame, MuxError> decode_mux_frame(std::span<const std::uint8_t> bytes);

}  // namespace sorvel::transport
