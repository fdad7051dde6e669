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

// The host of a target; the port always travels beside it. A domain name is kept as
// given (any case, trailing dots kept).
class TargetAddr {
public:
    enum class Kind { Ipv4, Domain, Ipv6 };

    TargetAddr() : v_(base::Ipv4Addr{}) {}
    static TargetAddr ipv4(base::Ipv4Addr a) { return TargetAddr(V(std::in_place_index<0>, a)); }
    static TargetAddr domain(std::string name) { return TargetAddr(V(std::in_place_index<1>, std::move(name))); }
    static TargetAddr ipv6(base::Ipv6Addr a) { return TargetAddr(V(std::in_place_index<2>, a)); }
    static TargetAddr from_ip(const base::IpAddr& ip) { return ip.is_v4() ? ipv4(ip.v4()) : ipv6(ip.v6()); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_ipv4() const { return v_.index() == 0; }
    bool is_domain() const { return v_.index() == 1; }
    bool is_ipv6() const { return v_.index() == 2; }
    const base::Ipv4Addr& as_ipv4() const { return std::get<0>(v_); }
    const std::string& as_domain() const { return std::get<1>(v_); }
    const base::Ipv6Addr& as_ipv6() const { return std::get<2>(v_); }

    // Ipv4(192.0.2.1), Domain("example.com"), Ipv6(2001:db8::1)
    std::string debug() const;

    friend bool operator==(const TargetAddr&, const TargetAddr&) = default;

private:
    using V = std::variant<base::Ipv4Addr, std::string, base::Ipv6Addr>;
    explicit TargetAddr(V v) : v_(std::move(v)) {}
    V v_;
};

enum class OpenCommand : std::uint8_t {
    Connect = 0x01,
    UdpAssociate = 0x02,
};

// The payload of a stream's SYN frame.
struct OpenRequest {
    OpenCommand command = OpenCommand::Connect;
    TargetAddr target;
    std::uint16_t port = 0;
    std::uint8_t flags = 0;
    Bytes initial_data;

    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// Replaces the request's initial data and sets flag bit 0 exactly when the data is
// non-empty; the other flag bits stay.
OpenRequest set_initial_data(OpenRequest request, Bytes data);

std::expected<Bytes, KvxtpError> encode_open_request(const OpenRequest& request);

// Appends the target's wire form; on failure nothing is appended.
std::expected<void, KvxtpError> encode_target_addr(Bytes& out, const TargetAddr& target);

// One datagram of a UDP association.
struct AssocDatagram {
    std::uint32_t assoc_id = 0;
    TargetAddr target;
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

template <>
struct std::hash<kvxtp::TargetAddr> {
    std::size_t operator()(const kvxtp::TargetAddr& t) const noexcept;
};
