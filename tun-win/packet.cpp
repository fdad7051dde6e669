/*
 * Reads raw IPv4 packets and TCP segments into views of the caller's buffer, and builds complete
 * IPv4 packets that carry UDP or TCP. On the way in, parse_ipv4_packet yields the payload that
 * parse_tcp_segment takes, and the header length found there tells read_syn_options where the
 * options end. On the way out, both builders write the IPv4 header first, append the transport
 * header and payload, then patch the transport checksum in place. Malformed input gives nullopt,
 * while a broken caller precondition trips TAVO_CHECK. No state is kept between calls, but parsed
 * payloads are usable only while the input buffer lives.
 */
#include "tun-win/packet.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/check.hpp"

namespace tun_win {

namespace {

constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionWindowScale = 3;
constexpr std::uint8_t kMaxWindowShift = 8;

base::Ipv4Addr read_addr(base::ByteReader& r) { return base::Ipv4Addr::from_u32(r.u32be()); }

// The value bytes of the first option of `kind` whose length byte is `len`, walking the
// list as a SYN's options are read: end-of-list stops, NOP steps one byte, every other
// option (the wanted kind with a wrong length or too little room included) is skipped
// by its length byte, and a length byte below 2 or beyond the list stops the walk.
std::optional<std::span<const std::uint8_t>> find_option(std::span<const std::uint8_t> options,
                                                          std::uint8_t kind, std::size_t len) {
    std::size_t p = 0;
    while (p < options.size()) {
        const std::uint8_t k = options[p];
        if (k == kOptionEnd) return std::nullopt;
        if (k == kOptionNop) {
            ++p;
            continue;
        }
        // The room check comes first: every caller passes a len of at least 2, so p + len within
        // the list also makes options[p + 1] readable. For 01 01 02 04 05 B4 with kind 2 and len
        // 4, the NOPs move p to 2, 2 + 4 fits in 6, and the value returned is 05 B4, or 1460.
        if (k == kind && p + len <= options.size() && options[p + 1] == len) {
            return options.subspan(p + 2, len - 2);
        }
        // A length byte counts the kind and length bytes too, so 0 or 1 is malformed, and 0 would
        // leave p in place and loop forever.
        if (p + 1 >= options.size() || options[p + 1] < 2) return std::nullopt;
        p += options[p + 1];
    }
    return std::nullopt;
}

// A checksum field, filled in once the bytes it covers are written.
void put_u16be_at(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    // A writer over a span overwrites existing bytes, whereas one over the vector appends, so the
    // two bytes at `at` must already be there.
    base::ByteWriter(std::span(out).subspan(at, 2)).u16be(v);
}

// The 20-byte IPv4 header of a built packet, checksum included.
void write_ipv4_header(std::vector<std::uint8_t>& out, base::Ipv4Addr src, base::Ipv4Addr dst,
                       std::uint8_t protocol, std::size_t total_len) {
    // `out` must be empty on entry, since the checksum below covers the first 20 bytes and is
    // stored at offset 10 from the start.
    base::ByteWriter w(out);
    w.u8(0x45);
    w.u8(0);
    w.u16be(static_cast<std::uint16_t>(total_len));
    w.u16be(0);
    w.u16be(kIpv4DontFragment);
    w.u8(kIpv4Ttl);
    w.u8(protocol);
    // The checksum field has to be zero while the sum is taken, as it lies within the summed
    // bytes.
    w.u16be(0);
    w.u32be(src.to_u32());
    w.u32be(dst.to_u32());
    const std::uint16_t sum = internet_checksum(std::span(out).first(kIpv4HeaderLen));
    put_u16be_at(out, 10, sum);
}

}  // namespace

std::optional<Ipv4Packet> parse_ipv4_packet(std::span<const std::uint8_t> packet) {
    if (packet.size() < kIpv4HeaderLen) return std::nullopt;
    base::ByteReader r(packet);
    const std::uint8_t version_ihl = r.u8();
    if (version_ihl >> 4 != 4) return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest, 0x4F,
    // gives 60.
    const std::size_t header_len = static_cast<std::size_t>(version_ihl & 0x0F) * 4;
    if (header_len < kIpv4HeaderLen || header_len > packet.size()) return std::nullopt;
    r.skip(1);  // type of service
    const std::size_t total_len = r.u16be();
    r.skip(2);  // identification
    const std::uint16_t fragment = r.u16be();
    // Both tests are needed: a first fragment has offset 0 but more to follow, and a last one has
    // a nonzero offset but the flag clear. Don't-fragment (0x4000) is in neither mask, so it
    // passes.
    if ((fragment & kMoreFragments) != 0 || (fragment & kFragmentOffsetMask) != 0) return std::nullopt;
    if (total_len < header_len || total_len > packet.size()) return std::nullopt;
    r.skip(1);  // TTL
    const std::uint8_t protocol = r.u8();
    if (protocol != kProtocolTcp && protocol != kProtocolUdp) return std::nullopt;
    r.skip(2);  // header checksum
    Ipv4Packet out;
    out.source = read_addr(r);
    out.destination = read_addr(r);
    out.protocol = protocol;
    // Starting at header_len skips IPv4 options, and ending at total_len drops trailing bytes: a
    // 60-byte buffer with total_len 40 and a 20-byte header yields 20 bytes.
    out.payload = packet.subspan(header_len, total_len - header_len);
    return out;
}

std::optional<TcpSegmentView> parse_tcp_segment(std::span<const std::uint8_t> segment) {
    if (segment.size() < kTcpHeaderLen) return std::nullopt;
    base::ByteReader r(segment);
    TcpSegmentView out;
    out.src_port = r.u16be();
    out.dst_port = r.u16be();
    out.seq = r.u32be();
    out.ack = r.u32be();
    const std::uint8_t offset = r.u8();
    // The high nibble is the header length in words, so anything below 0x50 would be shorter than
    // the fixed 20 bytes.
    if (offset < 0x50) return std::nullopt;
    out.header_len = static_cast<std::size_t>(offset >> 4) * 4;
    if (out.header_len > segment.size()) return std::nullopt;
    out.flags = r.u8();
    out.window = r.u16be();
    out.payload = segment.subspan(out.header_len);
    return out;
}

SynOptions read_syn_options(std::span<const std::uint8_t> segment, std::size_t header_len,
                            std::uint16_t local_mss) {
    TAVO_CHECK(header_len >= kTcpHeaderLen && header_len <= segment.size(),
               "the header length comes from parse_tcp_segment");
    const auto options = segment.subspan(kTcpHeaderLen, header_len - kTcpHeaderLen);
    // These defaults stand when an option is absent or malformed. A peer's MSS below kMinSynMss is
    // likewise ignored, giving local_mss rather than the minimum.
    SynOptions out{local_mss, 0};
    if (const auto mss = find_option(options, kOptionMss, 4)) {
        base::ByteReader r(*mss);
        const std::uint16_t asked = r.u16be();
        // No real stack asks for less; a segment size of 0 would never advance.
        if (asked >= kMinSynMss) out.mss = std::min(local_mss, asked);
    }
    if (const auto shift = find_option(options, kOptionWindowScale, 3)) {
        // A larger shift is lowered rather than refused: 14 becomes 8.
        out.window_shift = std::min((*shift)[0], kMaxWindowShift);
    }
    return out;
}

std::vector<std::uint8_t> build_udp_packet(base::Ipv4Addr src_ip, std::uint16_t src_port,
                                           base::Ipv4Addr dst_ip, std::uint16_t dst_port,
                                           std::span<const std::uint8_t> payload) {
    TAVO_CHECK(payload.size() <= kMaxUdpPayload, "a UDP payload fits the 16-bit length fields");
    const std::size_t udp_len = kUdpHeaderLen + payload.size();
    std::vector<std::uint8_t> out;
    out.reserve(kIpv4HeaderLen + udp_len);
    write_ipv4_header(out, src_ip, dst_ip, kProtocolUdp, kIpv4HeaderLen + udp_len);
    // This second writer appends after the 20 header bytes, which is why the transport checksum
    // offsets below are counted from kIpv4HeaderLen.
    base::ByteWriter w(out);
    w.u16be(src_port);
    w.u16be(dst_port);
    w.u16be(static_cast<std::uint16_t>(udp_len));
    w.u16be(0);
    w.bytes(payload);
    std::uint16_t sum = internet_checksum(
        std::span(out).subspan(kIpv4HeaderLen),
        pseudo_header_sum(src_ip, dst_ip, kProtocolUdp, static_cast<std::uint16_t>(udp_len)));
    // A zero field means "no checksum" in UDP; the same sum in one's complement is 0xFFFF.
    if (sum == 0) sum = 0xFFFF;
    put_u16be_at(out, kIpv4HeaderLen + 6, sum);
    return out;
}

std::vector<std::uint8_t> build_tcp_segment(base::Ipv4Addr src_ip, std::uint16_t src_port,
                                            base::Ipv4Addr dst_ip, std::uint16_t dst_port,
                                            std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                            std::uint16_t window, std::span<const std::uint8_t> payload,
                                            std::optional<std::uint16_t> mss,
                                            std::optional<std::uint8_t> window_shift) {
    const std::size_t option_len = (mss ? 4 : 0) + (window_shift ? 4 : 0);
    const std::size_t tcp_len = kTcpHeaderLen + option_len + payload.size();
    // The bound covers headers, options and payload together, so the narrowing casts of both
    // lengths to 16 bits lose nothing.
    TAVO_CHECK(kIpv4HeaderLen + tcp_len <= 0xFFFF, "a TCP segment fits the 16-bit total length");
    std::vector<std::uint8_t> out;
    out.reserve(kIpv4HeaderLen + tcp_len);
    write_ipv4_header(out, src_ip, dst_ip, kProtocolTcp, kIpv4HeaderLen + tcp_len);
    base::ByteWriter w(out);
    w.u16be(src_port);
    w.u16be(dst_port);
    w.u32be(seq);
    w.u32be(ack);
    // Each option takes a whole word here, so with both present option_len is 8 and the byte is (5
    // + 2) << 4 = 0x70.
    w.u8(static_cast<std::uint8_t>((5 + option_len / 4) << 4));
    w.u8(flags);
    w.u16be(window);
    w.u16be(0);  // checksum, filled in below
    w.u16be(0);  // urgent pointer
    if (mss) {
        w.u8(kOptionMss);
        w.u8(4);
        w.u16be(*mss);
    }
    if (window_shift) {
        w.u8(kOptionWindowScale);
        w.u8(3);
        w.u8(*window_shift);
        // The window scale option is 3 bytes long; the NOP pads it to 4 so that the payload starts
        // where the header length says.
        w.u8(kOptionNop);
    }
    w.bytes(payload);
    // Unlike UDP, TCP has no "no checksum" value: a sum of 0 is written as 0.
    const std::uint16_t sum = internet_checksum(
        std::span(out).subspan(kIpv4HeaderLen),
        pseudo_header_sum(src_ip, dst_ip, kProtocolTcp, static_cast<std::uint16_t>(tcp_len)));
    put_u16be_at(out, kIpv4HeaderLen + 16, sum);
    return out;
}

std::uint32_t pseudo_header_sum(base::Ipv4Addr src, base::Ipv4Addr dst, std::uint8_t protocol,
                                std::uint16_t length) {
    const std::uint32_t s = src.to_u32();
    const std::uint32_t d = dst.to_u32();
    // The sum is left unfolded for internet_checksum to continue from; five 16-bit terms and one
    // byte cannot overflow 32 bits.
    return (s >> 16) + (s & 0xFFFF) + (d >> 16) + (d & 0xFFFF) + protocol + length;
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t initial_sum) {
    std::uint64_t sum = initial_sum;
    const std::size_t even = bytes.size() & ~std::size_t{1};
    for (std::size_t i = 0; i < even; i += 2) {
        sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    }
    // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums as 0x0102
    // + 0x0300 = 0x0402, giving 0xFBFD.
    if (even != bytes.size()) sum += std::uint32_t{bytes[even]} << 8;
    while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace tun_win
