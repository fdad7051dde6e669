#pragma once
// Whole IPv4 packets as they cross the TUN adapter: the shared packet value, the key of
// one captured flow, the readers that accept or refuse a captured packet, and the
// builders of the IPv4/TCP and IPv4/UDP packets written back to applications. Pure
// functions on byte spans; nothing here logs, counts or locks.
//
// Readers never check input checksums: the adapter hands over what the local stack
// built, and a packet is either taken apart or dropped without a word.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/net.hpp"

namespace tun_win {

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kUdpHeaderLen = 8;
inline constexpr std::size_t kTcpHeaderLen = 20;
// The most a UDP payload can carry: 65535 less the IPv4 and UDP headers.
inline constexpr std::size_t kMaxUdpPayload = 65535 - kIpv4HeaderLen - kUdpHeaderLen;

// What every packet built here carries in its IPv4 header.
inline constexpr std::uint16_t kIpv4DontFragment = 0x4000;  // flags and offset field
inline constexpr std::uint8_t kIpv4Ttl = 64;

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// TCP flag bits of header byte 13.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpUrg = 0x20;

// One complete IPv4 packet in a shared, immutable buffer. Copies share the bytes (the
// count is atomic, so a packet may travel to another thread's runtime); nothing writes
// into a packet once it is made.
class TunPacket {
public:
    explicit TunPacket(std::vector<std::uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

    std::span<const std::uint8_t> bytes() const { return *bytes_; }
    std::size_t size() const { return bytes_->size(); }

private:
    friend class PacketBytes;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// A run of bytes inside a shared buffer (a captured packet's payload, or bytes of their
// own), that keeps the buffer alive: bytes handed on this way are not copied. Copies share
// the buffer; nothing writes into it.
class PacketBytes {
public:
    PacketBytes() = default;
    // Bytes of their own.
    explicit PacketBytes(std::vector<std::uint8_t> bytes)
        : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), view_(*owner_) {}
    // `part`, which lies inside `packet`.
    PacketBytes(const TunPacket& packet, std::span<const std::uint8_t> part) : owner_(packet.bytes_), view_(part) {}

    std::span<const std::uint8_t> span() const { return view_; }
    const std::uint8_t* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    auto begin() const { return view_.begin(); }
    auto end() const { return view_.end(); }
    std::uint8_t operator[](std::size_t i) const { return view_[i]; }
    // The size of the whole buffer the view keeps alive.
    std::size_t held() const { return owner_ ? owner_->size() : 0; }

    // The bytes from `offset` on, `count` of them.
    PacketBytes sub(std::size_t offset, std::size_t count) const {
        PacketBytes b = *this;
        b.view_ = view_.subspan(offset, count);
        return b;
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    std::span<const std::uint8_t> view_;
};

// The 4-tuple of one captured flow, seen from the application: src is the application's
// own end (the captured packet's source), dst the remote end it sends to.
struct FlowKey {
    base::Ipv4Addr src_ip;
    std::uint16_t src_port = 0;
    base::Ipv4Addr dst_ip;
    std::uint16_t dst_port = 0;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// An accepted IPv4 packet; `payload` points into the packet and ends at its total length.
struct Ipv4Packet {
    base::Ipv4Addr source;
    base::Ipv4Addr destination;
    std::uint8_t protocol = 0;  // kProtocolTcp or kProtocolUdp
    std::span<const std::uint8_t> payload;
};

// The fields of a TCP segment; `payload` points into the segment.
struct TcpSegmentView {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;    // all eight bits as sent
    std::uint16_t window = 0;  // the raw field, unscaled
    std::size_t header_len = 0;
    std::span<const std::uint8_t> payload;
};

// An MSS option below this (no real stack sends one) is replaced by local_mss.
inline constexpr std::uint16_t kMinSynMss = 64;

// What a SYN's options settle for the connection.
struct SynOptions {
    std::uint16_t mss = 0;
    std::uint8_t window_shift = 0;

    friend bool operator==(const SynOptions&, const SynOptions&) = default;
};

// An unfragmented IPv4 packet carrying TCP or UDP, or nothing: too short, not version 4,
// a header or total length that does not fit, any fragment, any other protocol. Header
// options are skipped; bytes behind the total length are ignored.
std::optional<Ipv4Packet> parse_ipv4_packet(std::span<const std::uint8_t> packet);

// The fields of the TCP segment in an IPv4 payload, or nothing when it is shorter than 20
// bytes or its data offset is below 5 or beyond the segment.
std::optional<TcpSegmentView> parse_tcp_segment(std::span<const std::uint8_t> segment);

// The MSS and window shift that a SYN (without ACK) asks for: the MSS is the smaller of
// `local_mss` and the peer's option (`local_mss` without one, or when the option is below
// 64), the shift the peer's option capped at 8 (0 without one). `header_len` comes from parse_tcp_segment.
SynOptions read_syn_options(std::span<const std::uint8_t> segment, std::size_t header_len,
                            std::uint16_t local_mss);

// An IPv4/UDP packet (don't-fragment, TTL 64, identification 0). The payload has at most
// kMaxUdpPayload bytes. A UDP checksum that comes out 0 is sent as 0xFFFF.
std::vector<std::uint8_t> build_udp_packet(base::Ipv4Addr src_ip, std::uint16_t src_port,
                                           base::Ipv4Addr dst_ip, std::uint16_t dst_port,
                                           std::span<const std::uint8_t> payload);

// An IPv4/TCP packet with `flags` and `window` as given, and the options in this order:
// MSS when given, window scale when given, NOPs up to a multiple of four bytes. The
// packet must fit the 16-bit IPv4 total length.
std::vector<std::uint8_t> build_tcp_segment(base::Ipv4Addr src_ip, std::uint16_t src_port,
                                            base::Ipv4Addr dst_ip, std::uint16_t dst_port,
                                            std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                            std::uint16_t window, std::span<const std::uint8_t> payload,
                                            std::optional<std::uint16_t> mss,
                                            std::optional<std::uint8_t> window_shift);

// The one's-complement sum of the IPv4 pseudo-header that TCP and UDP checksums cover
// (source, destination, zero, protocol, length), unfolded; feed it to internet_checksum.
std::uint32_t pseudo_header_sum(base::Ipv4Addr src, base::Ipv4Addr dst, std::uint8_t protocol,
                                std::uint16_t length);

// The Internet checksum (RFC 1071) of `bytes`, continuing from `initial_sum` (0, or a
// pseudo_header_sum): 16-bit big-endian words, an odd last byte padded with zero, the
// folded sum complemented. The result goes into the checksum field as it is.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t initial_sum = 0);

}  // namespace tun_win

template <>
struct std::hash<tun_win::FlowKey> {
    std::size_t operator()(const tun_win::FlowKey& k) const noexcept {
        const std::uint64_t ips = (std::uint64_t{k.src_ip.to_u32()} << 32) | k.dst_ip.to_u32();
        const std::uint64_t ports = (std::uint64_t{k.src_port} << 16) | k.dst_port;
        // Mixes both words (the multiplier is the 64-bit golden ratio) so that flows that
        // differ only in a port do not share buckets.
        std::uint64_t h = ips ^ (ports * 0x9E3779B97F4A7C15ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<std::size_t>(h);
    }
};
