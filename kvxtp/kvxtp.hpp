#pragma once
// The inner protocol carried on multiplexed streams: targets, open requests (the SYN
// payload), UDP association datagrams and control frames, with their byte layouts.
// Every function is pure and works on one complete byte sequence; integers on the
// wire are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "kvxtp/error.hpp"

namespace kvxtp {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::size_t kMaxInitialData = 61440;
inline constexpr std::size_t kMaxDatagramPayload = 65507;
inline constexpr std::size_t kMaxControlFrame = 4096;  // op byte included
inline constexpr std::uint8_t kDefaultHopCount = 1;    // a Caps frame without its last byte

inline constexpr std::uint8_t kAddrIpv4 = 0x01;
inline constexpr std::uint8_t kAddrDomain = 0x03;
inline constexpr std::uint8_t kAddrIpv6 = 0x04;

// Open request flag bits.
inline constexpr std::uint8_t kOpenFlagInitialData = 0x01;
inline constexpr std::uint8_t kOpenFlagReserved = 0xFC;

using Bytes = std::vector<std::uint8_t>;

// The target type is shared vocabulary that lives in base; these names keep callers
// that spell it through the codec compiling.

enum class OpenCommand : std::uint8_t {
    Connect = 0x01,
    UdpAssociate = 0x02,
};

// The payload of a stream's SYN frame.
struct OpenRequest {
    OpenCommand command = OpenCommand::Connect;
    base::TargetAddr target;
    std::uint16_t port = 0;
    std::uint8_t flags = 0;
    Bytes initial_data;

    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// Replaces the request's initial data and sets flag bit 0 exactly when the data is
// non-empty; the other flag bits stay.
OpenRequest set_initial_data(OpenRequest request, Bytes data);

std::expected<Bytes, KvxtpError> encode_open_request(const OpenRequest& request);

// The wire form of the open request every client path sends: `command` to `target`:`port`,
// with `initial_data` (flag bit 0 set exactly when there is some) and no other flag.
std::expected<Bytes, KvxtpError> build_open_request(OpenCommand command, const base::TargetAddr& target,
                                                    std::uint16_t port, Bytes initial_data = {});

// Appends the target's wire form; on failure nothing is appended.
std::expected<void, KvxtpError> encode_target_addr(Bytes& out, const base::TargetAddr& target);

// One datagram of a UDP association.
struct AssocDatagram {
    std::uint32_t assoc_id = 0;
    base::TargetAddr target;
    std::uint16_t port = 0;
    Bytes payload;

    friend bool operator==(const AssocDatagram&, const AssocDatagram&) = default;
};

std::expected<Bytes, KvxtpError> encode_datagram(const AssocDatagram& datagram);
std::expected<AssocDatagram, KvxtpError> decode_datagram(std::span<const std::uint8_t> bytes);

// One control message: an op byte and a body laid out by the op.
class ControlFrame {
public:
    static constexpr std::uint8_t kOpHeartbeatPing = 0x10;
    static constexpr std::uint8_t kOpHeartbeatPong = 0x11;
    static constexpr std::uint8_t kOpAssocClose = 0x30;
    static constexpr std::uint8_t kOpStats = 0x40;
    static constexpr std::uint8_t kOpCaps = 0x50;
    static constexpr std::uint8_t kOpUdpAssocReady = 0x51;

    // The four bytes are opaque to the codec and kept in the order given.
    struct HeartbeatPing {
        std::array<std::uint8_t, 4> bytes{};
        friend bool operator==(const HeartbeatPing&, const HeartbeatPing&) = default;
    };
    struct HeartbeatPong {
        std::array<std::uint8_t, 4> bytes{};
        friend bool operator==(const HeartbeatPong&, const HeartbeatPong&) = default;
    };
    struct AssocClose {
        std::uint32_t assoc_id = 0;
        std::uint8_t reason = 0;
        friend bool operator==(const AssocClose&, const AssocClose&) = default;
    };
    struct Stats {
        Bytes body;
        friend bool operator==(const Stats&, const Stats&) = default;
    };
    struct Caps {
        std::uint32_t version = 0;
        std::uint32_t flags = 0;
        std::uint16_t max_streams = 0;
        std::uint32_t max_inflight_bytes = 0;
        std::uint8_t hop_count = kDefaultHopCount;
        friend bool operator==(const Caps&, const Caps&) = default;
    };
    struct UdpAssocReady {
        std::uint32_t assoc_id = 0;
        friend bool operator==(const UdpAssocReady&, const UdpAssocReady&) = default;
    };

    using Value = std::variant<HeartbeatPing, HeartbeatPong, AssocClose, Stats, Caps, UdpAssocReady>;

    ControlFrame(HeartbeatPing v) : value(std::move(v)) {}  // NOLINT: every variant is a ControlFrame
    ControlFrame(HeartbeatPong v) : value(std::move(v)) {}  // NOLINT
    ControlFrame(AssocClose v) : value(std::move(v)) {}     // NOLINT
    ControlFrame(Stats v) : value(std::move(v)) {}          // NOLINT
    ControlFrame(Caps v) : value(std::move(v)) {}           // NOLINT
    ControlFrame(UdpAssocReady v) : value(std::move(v)) {}  // NOLINT

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    // HeartbeatPing([0, 0, 0, 1]), AssocClose { assoc_id: 7, reason: 0 }, UdpAssocReady(7)
    std::string debug() const;

    friend bool operator==(const ControlFrame&, const ControlFrame&) = default;

    Value value;
};

std::expected<Bytes, KvxtpError> encode_control_frame(const ControlFrame& frame);
std::expected<ControlFrame, KvxtpError> decode_control_frame(std::span<const std::uint8_t> bytes);

}  // namespace kvxtp
