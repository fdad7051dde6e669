#pragma once
// The reference upstream's own reading and writing of the inner protocol: records, mux
// frames, open requests, association datagrams and control frames. It is written for the
// server side and deliberately shares no code with the client's codecs, so that a
// misreading on either side shows up as a failing test. Only the constants below are
// shared with the client.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvel/protocol_constants.hpp"

namespace ref_upstream {

// ---- Constants both ends must agree on -------------------------------------------------

// Shared with the client through one header-only file of constants.
using sorvel::protocol::kExporterContext;
using sorvel::protocol::kExporterLabel;
using sorvel::protocol::kExporterLength;
using sorvel::protocol::kRealityLabel;

// Caps flag: the server confirms each Connect once its target connection stands.
inline constexpr std::uint32_t kCapsConfirmsConnect = 0x20;

// Mux frame flags.
inline constexpr std::uint8_t kFlagData = 0x01;
inline constexpr std::uint8_t kFlagSyn = 0x02;
inline constexpr std::uint8_t kFlagFin = 0x04;
inline constexpr std::uint8_t kFlagRst = 0x08;

// Control ops.
inline constexpr std::uint8_t kOpPing = 0x10;
inline constexpr std::uint8_t kOpPong = 0x11;
inline constexpr std::uint8_t kOpAssocClose = 0x30;
inline constexpr std::uint8_t kOpStats = 0x40;
inline constexpr std::uint8_t kOpCaps = 0x50;
inline constexpr std::uint8_t kOpUdpAssocReady = 0x51;

inline constexpr std::size_t kMaxRecordBody = 65535;  // frame + padding
inline constexpr std::size_t kFrameHeader = 9;
inline constexpr std::size_t kMaxInitialData = 61440;
inline constexpr std::size_t kMaxDatagramPayload = 65507;
inline constexpr std::size_t kMaxControlFrame = 4096;

// ---- Errors ----------------------------------------------------------------------------

struct CodecError {
    enum class Kind {
        Empty,
        Truncated,
        UnsupportedVersion,
        UnknownCommand,
        UnknownAddressType,
        UnknownControlOp,
        InvalidDomainLength,
        InvalidDomain,
        ReservedFlags,
        InitialDataTooLarge,
        DatagramPayloadTooLarge,
        ControlFrameTooLarge,
        TrailingBytes,
        // Framing below the codec.
        RecordTooLarge,
        ShortFrame,
        FrameLengthMismatch,
    };
    Kind kind;
    std::size_t value = 0;  // the byte or size the variant carries, when it carries one

    std::string display() const;
    std::string debug() const;
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

// ---- Values ----------------------------------------------------------------------------

struct Ipv4Target {
    std::array<std::uint8_t, 4> octets{};
    friend bool operator==(const Ipv4Target&, const Ipv4Target&) = default;
};
struct Ipv6Target {
    std::array<std::uint8_t, 16> octets{};
    friend bool operator==(const Ipv6Target&, const Ipv6Target&) = default;
};
struct DomainTarget {
    std::string name;
    friend bool operator==(const DomainTarget&, const DomainTarget&) = default;
};
using Target = std::variant<Ipv4Target, DomainTarget, Ipv6Target>;
std::string target_text(const Target& t);

enum class Command : std::uint8_t { Connect = 0x01, UdpAssociate = 0x02 };

struct OpenRequest {
    Command command = Command::Connect;
    Target target;
    std::uint16_t port = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> initial_data;
    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

struct Datagram {
    std::uint32_t assoc_id = 0;
    Target target;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Datagram&, const Datagram&) = default;
};

struct Frame {
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// A frame whose payload still lies in the bytes it was cut from.
struct FrameView {
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    std::span<const std::uint8_t> payload;
};

// A control message after its length rules have been checked: the op and its body.
struct Control {
    std::uint8_t op = 0;
    std::vector<std::uint8_t> body;
};

struct CapsValues {
    std::uint32_t version = 0;
    std::uint32_t flags = 0x2f;
    std::uint16_t max_streams = 64;
    std::uint32_t max_inflight_bytes = 262144;
    std::uint8_t hop_count = 1;
};

// ---- Operations ------------------------------------------------------------------------

std::expected<OpenRequest, CodecError> decode_open_request(std::span<const std::uint8_t> in);

std::expected<Datagram, CodecError> decode_datagram(std::span<const std::uint8_t> in);
// Fails only for a payload above 65507 bytes or a domain that cannot travel.
std::expected<std::vector<std::uint8_t>, CodecError> encode_datagram(const Datagram& d);

std::expected<Control, CodecError> decode_control(std::span<const std::uint8_t> in);
std::vector<std::uint8_t> encode_caps(const CapsValues& c);  // op + 15 bytes
std::vector<std::uint8_t> encode_pong(std::span<const std::uint8_t, 4> bytes);
std::vector<std::uint8_t> encode_udp_assoc_ready(std::uint32_t assoc_id);

// A record holding one frame, followed by `padding` filler bytes. The frame must fit
// (9 + payload + padding <= 65535).
std::vector<std::uint8_t> encode_record(const Frame& f, std::size_t padding = 0);
// The same record, appended to `out`.
void append_record(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::uint8_t flags,
                   std::span<const std::uint8_t> payload, std::size_t padding = 0);
// The record header and frame header of a record holding one frame without padding, as
// written in front of a payload already in place.
inline constexpr std::size_t kRecordFrameHead = 4 + kFrameHeader;
void put_record_head(std::span<std::uint8_t, kRecordFrameHead> out, std::uint32_t stream_id, std::uint8_t flags,
                     std::size_t payload_len);
std::expected<FrameView, CodecError> view_frame(std::span<const std::uint8_t> in);
std::expected<Frame, CodecError> decode_frame(std::span<const std::uint8_t> in);

// Cuts records out of the TLS plaintext byte stream as it arrives.
class RecordReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // At least `n` writable bytes after what is buffered, for a producer that writes in
    // place (the TLS layer); `commit` then adds what it wrote.
    std::span<std::uint8_t> space(std::size_t n);
    void commit(std::size_t n) { end_ += n; }
    // The next complete frame's bytes (padding dropped), valid until the next call that
    // adds bytes; nothing while a record is incomplete; an error for a record whose
    // declared lengths exceed 65535.
    std::optional<std::expected<std::span<const std::uint8_t>, CodecError>> next();
    std::size_t buffered() const { return end_ - off_; }
    // The buffered bytes as they came, for what precedes the first record; `consume`
    // drops the first `n` of them.
    std::span<const std::uint8_t> peek() const { return {buf_.get() + off_, end_ - off_}; }
    void consume(std::size_t n) { off_ += std::min(n, buffered()); }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t off_ = 0;
    std::size_t end_ = 0;
};

}  // namespace ref_upstream
