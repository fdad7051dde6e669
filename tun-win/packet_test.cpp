/*
 * Checks the IPv4, TCP and UDP packet code from both sides: parsers are fed a captured SYN and
 * edited copies of it, and builders are compared with expected bytes and mostly parsed back again.
 * Built packets also go through a checksum test that shares no arithmetic with the code under
 * test. Most tests walk a table of named cases, where an empty optional means that the parser has
 * to refuse the input. The last tests cover byte sharing between packet copies and the use of flow
 * keys in a hash set.
 */
#include "tun-win/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tun_win {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte, so "0a07" becomes 0x0A, 0x07. A single digit left over at the end is
// dropped, and std::stoi throws if a pair does not start with a number.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

constexpr base::Ipv4Addr kApp{{10, 7, 0, 1}};
constexpr base::Ipv4Addr kRemote{{10, 7, 0, 2}};

// A SYN that the Linux kernel (6.18) sent into a TUN device (MTU 1500) for a connect() from
// 10.7.0.1 to 10.7.0.2:443, captured once: MSS 1460, SACK-permitted, timestamps, NOP,
// window scale 10, in the kernel's order.
const Bytes kKernelSyn = hex(
    "4500003cbb4c400040066b5f0a0700010a070002"
    "eb9201bb88756dee00000000a002faf0c8660000"
    "020405b40402080a2455688e000000000103030a");

// A second, independent one's-complement sum: bytes at even and odd offsets are added up
// separately and joined at the end, then folded. A correct checksum makes the sum over
// the covered bytes, checksum field included, come out 0xFFFF.
std::uint16_t bytewise_sum(const Bytes& b) {
    // For the bytes 01 02 03, high is 4 and low is 2, which gives 0x0402. A last byte without a
    // partner counts as the high half of a word, as the Internet checksum requires for odd
    // lengths.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < b.size(); ++i) (i % 2 == 0 ? high : low) += b[i];
    std::uint64_t s = (high << 8) + low;
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

// Checks the IPv4 header checksum and the TCP or UDP checksum of a built packet.
void expect_checksums_valid(const Bytes& packet) {
    // A failed ASSERT leaves only this helper, not the test that called it. It has to come first,
    // because the lines below read the fixed 20-byte header.
    ASSERT_GE(packet.size(), 20u);
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = (packet[0] & 0x0F) * 4u;
    EXPECT_EQ(bytewise_sum(Bytes(packet.begin(), packet.begin() + static_cast<long>(ihl))), 0xFFFF)
        << "IPv4 header checksum";
    // The length comes from the vector and not from the header's total length field, so a packet
    // with bytes after its end would not pass here.
    const std::size_t len = packet.size() - ihl;
    // The transport checksum also covers a pseudo-header that is never sent: both addresses, a
    // zero byte, the protocol and the transport length. These 12 bytes are an even number, so the
    // segment behind them keeps its split into high and low bytes.
    Bytes covered(packet.begin() + 12, packet.begin() + 20);  // source, destination
    covered.push_back(0);
    covered.push_back(packet[9]);
    covered.push_back(static_cast<std::uint8_t>(len >> 8));
    covered.push_back(static_cast<std::uint8_t>(len));
    covered.insert(covered.end(), packet.begin() + static_cast<long>(ihl), packet.end());
    EXPECT_EQ(bytewise_sum(covered), 0xFFFF) << "transport checksum";
}

// ---- IPv4 acceptance -------------------------------------------------------------------

Bytes with(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> v) {
    // Works on its own copy, so the shared constants stay as they are and calls can be nested. An
    // offset past the end throws through at() instead of writing outside the vector.
    for (std::uint8_t x : v) b.at(at++) = x;
    return b;
}

Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// An empty payload optional means the packet must be refused. That differs from a pair with length
// 0, which is an accepted packet with nothing after its header.
struct Ipv4Case {
    const char* name;
    Bytes packet;
    // Accepted: where the payload starts and how long it is.
    std::optional<std::pair<std::size_t, std::size_t>> payload;
};

TEST(ParseIpv4Packet, AcceptanceRulesAtTheirBoundaries) {
    // 20 bytes of IPv4 header, 8 of UDP header and 5 of payload.
    const Bytes udp = build_udp_packet(kApp, 5000, kRemote, 53, hex("0102030405"));  // 33 bytes
    Bytes trailing = kKernelSyn;
    trailing.insert(trailing.end(), {0xAA, 0xBB, 0xCC});
    // Header of 24 bytes: four bytes of options before the UDP header.
    Bytes options = udp;
    // Three one-byte no-operation options and an end-of-list byte fill one 32-bit word, since the
    // header can only grow in steps of four bytes.
    options.insert(options.begin() + 20, {0x01, 0x01, 0x01, 0x00});
    options = with(options, 0, {0x46});
    // The total length grows from 33 to 37 to match. The header checksum is left stale, which the
    // parser accepts, as the last case in the table shows.
    options = with(options, 2, {0x00, 37});

    // The edits hit fixed header offsets: 0 is version and header length, 2 the total length, 6
    // flags and fragment offset, 9 the protocol, 10 the checksum. At offset 6, 0x40 is "don't
    // fragment" and 0x20 "more fragments", while the low 13 bits are the offset. So 0x60 0x00 is
    // refused for its 0x20 bit and 0x10 0x00 for the top offset bit, but 0xC0 0x00 has neither and
    // passes.
    const Ipv4Case cases[] = {
        {"kernel SYN", kKernelSyn, std::pair{20u, 40u}},
        {"UDP", udp, std::pair{20u, 13u}},
        {"19 bytes", truncated(kKernelSyn, 19), std::nullopt},
        {"20 bytes, header only", with(truncated(kKernelSyn, 20), 2, {0, 20}), std::pair{20u, 0u}},
        {"version 6", with(kKernelSyn, 0, {0x65}), std::nullopt},
        {"header length 16", with(kKernelSyn, 0, {0x44}), std::nullopt},
        {"header length beyond the packet", with(truncated(udp, 28), 0, {0x48}), std::nullopt},
        {"header with options", options, std::pair{24u, 13u}},
        {"total length below the header", with(kKernelSyn, 2, {0, 19}), std::nullopt},
        {"total length beyond the packet", with(kKernelSyn, 2, {0, 61}), std::nullopt},
        {"trailing bytes ignored", trailing, std::pair{20u, 40u}},
        {"more fragments", with(kKernelSyn, 6, {0x60, 0x00}), std::nullopt},
        {"more fragments, first fragment without DF", with(kKernelSyn, 6, {0x20, 0x00}), std::nullopt},
        {"fragment offset 1", with(kKernelSyn, 6, {0x40, 0x01}), std::nullopt},
        {"fragment offset high bit", with(kKernelSyn, 6, {0x10, 0x00}), std::nullopt},
        {"no flags", with(kKernelSyn, 6, {0x00, 0x00}), std::pair{20u, 40u}},
        {"reserved bit ignored", with(kKernelSyn, 6, {0xC0, 0x00}), std::pair{20u, 40u}},
        {"ICMP", with(kKernelSyn, 9, {1}), std::nullopt},
        {"IPv6-in-IPv4", with(kKernelSyn, 9, {41}), std::nullopt},
        {"bad header checksum not checked", with(kKernelSyn, 10, {0, 0}), std::pair{20u, 40u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_ipv4_packet(c.packet);
        // Both sides must agree on acceptance before either optional is read. A mismatch ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(got.has_value(), c.payload.has_value());
        if (!got) continue;
        // Compares addresses and not contents: the payload has to be a view into the caller's
        // packet, starting right after the header. The packet must therefore outlive the parsed
        // result.
        EXPECT_EQ(got->payload.data(), c.packet.data() + c.payload->first);
        EXPECT_EQ(got->payload.size(), c.payload->second);
    }
}

// Reads one packet in each direction, so a parser that swapped source and destination could not
// pass both halves.
TEST(ParseIpv4Packet, ReadsAddressesAndProtocol) {
    const auto syn = parse_ipv4_packet(kKernelSyn);
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->source, kApp);
    EXPECT_EQ(syn->destination, kRemote);
    EXPECT_EQ(syn->protocol, kProtocolTcp);
    const Bytes udp = build_udp_packet(kRemote, 53, kApp, 5000, {});
    const auto reply = parse_ipv4_packet(udp);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->source, kRemote);
    EXPECT_EQ(reply->destination, kApp);
    EXPECT_EQ(reply->protocol, kProtocolUdp);
}

// ---- TCP reading -----------------------------------------------------------------------

TEST(ParseTcpSegment, ReadsTheKernelSyn) {
    // Skips the 20-byte IPv4 header of the capture. The ports follow as 0xeb92 = 60306 and 0x01bb
    // = 443.
    const auto tcp = parse_tcp_segment(std::span(kKernelSyn).subspan(20));
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->src_port, 60306);
    EXPECT_EQ(tcp->dst_port, 443);
    EXPECT_EQ(tcp->seq, 0x88756deeu);
    EXPECT_EQ(tcp->ack, 0u);
    EXPECT_EQ(tcp->flags, kTcpSyn);
    // This is the raw header field; the window scale option in the same segment is not applied to
    // it.
    EXPECT_EQ(tcp->window, 0xfaf0);
    // The data offset byte is 0xa0, so 10 words of 4 bytes: 20 fixed bytes and 20 of options,
    // which leaves no payload.
    EXPECT_EQ(tcp->header_len, 40u);
    EXPECT_TRUE(tcp->payload.empty());
}

TEST(ParseTcpSegment, AcceptanceRulesAtTheirBoundaries) {
    // The constructor copies the part after the IPv4 header, so the cases can cut it. Its data
    // offset claims 40 bytes, which makes a cut to 36 a header that runs past its segment.
    const Bytes syn(kKernelSyn.begin() + 20, kKernelSyn.end());  // header of 40 bytes
    // 20-byte header, all eight flag bits set, three payload bytes.
    const Bytes data = hex("0001000200000003000000045" "0ff1234abcd0000616263");
    struct Case {
        const char* name;
        Bytes segment;
        // Empty when the segment must be refused. Otherwise the payload is expected to start at
        // this offset and to reach the end of the segment.
        std::optional<std::size_t> header_len;
    };
    const Case cases[] = {
        {"19 bytes", truncated(data, 19), std::nullopt},
        {"data offset 4", with(data, 12, {0x40}), std::nullopt},
        {"data offset 0", with(data, 12, {0x00}), std::nullopt},
        {"header beyond the segment", truncated(syn, 36), std::nullopt},
        {"header fills the segment", syn, 40u},
        {"20-byte header with payload", data, 20u},
        {"header of 20 bytes exactly", truncated(data, 20), 20u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_tcp_segment(c.segment);
        ASSERT_EQ(got.has_value(), c.header_len.has_value());
        if (!got) continue;
        EXPECT_EQ(got->header_len, *c.header_len);
        // As with IPv4, the payload is a view into the segment and not a copy.
        EXPECT_EQ(got->payload.data(), c.segment.data() + *c.header_len);
        EXPECT_EQ(got->payload.size(), c.segment.size() - *c.header_len);
    }
    const auto full = parse_tcp_segment(data);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->flags, 0xFF) << "the two top bits are kept";
    EXPECT_EQ(full->window, 0x1234);
    EXPECT_EQ(full->seq, 3u);
    EXPECT_EQ(full->ack, 4u);
}

// ---- SYN options -----------------------------------------------------------------------

// A bare 20-byte TCP header whose data offset covers `options`, followed by them.
Bytes syn_with_options(const Bytes& options) {
    // All other fields stay zero, the checksum included, so these segments only suit tests of the
    // option reader.
    Bytes seg(20, 0);
    // Eight bytes of options give 28 / 4 = 7 and a byte of 0x70. The options must come in
    // multiples of four, or the division would round down and leave the last of them outside the
    // header.
    seg[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
    seg[13] = kTcpSyn;
    seg.insert(seg.end(), options.begin(), options.end());
    return seg;
}

TEST(ReadSynOptions, OptionWalks) {
    struct Case {
        const char* name;
        const char* options;
        std::uint16_t local_mss;
        // Holds the MSS to use and then the window shift. Without a usable option these are
        // local_mss and 0.
        SynOptions want;
    };
    // Many cases put an MSS of 536 (0x0218), below our 1400, behind the option under test, so the
    // result tells whether the walk got that far. In "0800020402180000" the length byte 0 ends the
    // walk and 1400 remains. In "0402020402180000" the unknown option is stepped over by its
    // length of 2 and 536 is found. A peer MSS below 64 is treated as if none had been sent.
    const Case cases[] = {
        {"no options", "", 1400, {1400, 0}},
        {"MSS and window scale", "020405b401030307", 1400, {1400, 7}},
        {"peer MSS below ours", "020405b401030307", 1500, {1460, 7}},
        {"shift 14 capped at 8", "03030e00", 1400, {1400, 8}},
        {"shift 8 kept", "03030800", 1400, {1400, 8}},
        {"MSS of length 3 skipped", "020305b4", 1400, {1400, 0}},
        {"end of list stops", "00020405b4010101", 1400, {1400, 0}},
        {"length byte 0 stops", "0800020402180000", 1400, {1400, 0}},
        {"length byte 1 stops", "0801020402180000", 1400, {1400, 0}},
        {"unknown option skipped", "040202040218" "0000", 1400, {536, 0}},
        {"MSS without room", "01010102", 1400, {1400, 0}},
        {"window scale without room", "01010303", 1400, {1400, 0}},
        {"length beyond the list", "0420020405b40000", 1400, {1400, 0}},
        {"window scale before MSS", "0303050102040218", 1400, {536, 5}},
        {"MSS 0 replaced", "0204000001010101", 1400, {1400, 0}},
        {"MSS 63 replaced", "0204003f01010101", 1400, {1400, 0}},
        {"MSS 64 kept", "0204004001010101", 1400, {64, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes seg = syn_with_options(hex(c.options));
        // Guards the table itself: an options string that is not a multiple of four bytes would
        // give a header length that disagrees with the data offset.
        ASSERT_EQ(seg.size() % 4, 0u);
        EXPECT_EQ(read_syn_options(seg, seg.size(), c.local_mss), c.want);
    }
}

TEST(ReadSynOptions, KernelSyn) {
    const std::span<const std::uint8_t> seg = std::span(kKernelSyn).subspan(20);
    // Window scale 10 is capped at 8; the MSS is the smaller of ours and 1460.
    EXPECT_EQ(read_syn_options(seg, 40, 1400), (SynOptions{1400, 8}));
    EXPECT_EQ(read_syn_options(seg, 40, 1500), (SynOptions{1460, 8}));
}

// ---- builders --------------------------------------------------------------------------

TEST(BuildTcpSegment, SynAckExampleByteForByte) {
    // The acknowledgement is the captured sequence number plus one, 0x88756dee + 1, because a SYN
    // takes up one sequence number. Ports and addresses are those of the capture, swapped.
    const Bytes got = build_tcp_segment(kRemote, 443, kApp, 60306, 0x01020304, 0x88756def, kTcpSyn | kTcpAck,
                                        0xFFFF, {}, std::uint16_t{1380}, std::uint8_t{8});
    // 48 bytes: DF, TTL 64, identification 0, data offset 7, window 0xFFFF; checksums
    // computed separately.
    EXPECT_EQ(got, hex("4500003000004000400626b80a0700020a070001"
                       "01bbeb920102030488756def7012ffff81950000"
                       "0204056403030801"));
    expect_checksums_valid(got);
    const auto ip = parse_ipv4_packet(got);
    ASSERT_TRUE(ip);
    const auto tcp = parse_tcp_segment(ip->payload);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->header_len, 28u);
    // Our own MSS of 1460 is larger than the 1380 in the segment, so the value read back can only
    // come from the option that was built.
    EXPECT_EQ(read_syn_options(ip->payload, tcp->header_len, 1460), (SynOptions{1380, 8}));
}

TEST(BuildTcpSegment, OptionLayoutsWindowAndPayload) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> mss;
        std::optional<std::uint8_t> shift;
        const char* options;
    };
    // Window scale takes three bytes, so a no-operation byte (01) pads it to four. A shift of 0 is
    // not the same as no shift: the option is still written, as 03030001.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, ""},
        {"MSS alone", 1460, std::nullopt, "020405b4"},
        {"window scale alone", std::nullopt, 7, "03030701"},
        {"both", 536, 0, "0204021803030001"},
    };
    const Bytes payload = hex("68656c6c6f");  // odd length
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes got = build_tcp_segment(kRemote, 443, kApp, 60306, 0xFFFFFFFF, 7, kTcpAck | kTcpPsh, 0x1234,
                                            payload, c.mss, c.shift);
        const Bytes options = hex(c.options);
        // 20 bytes of IPv4 header and 20 of TCP header come before the options. This size check
        // also covers the fixed offsets read below.
        ASSERT_EQ(got.size(), 40 + options.size() + payload.size());
        EXPECT_EQ(got[2] << 8 | got[3], static_cast<int>(got.size()));
        // TCP fields sit at 20 plus their own offset, so the data offset is at 32. With eight
        // bytes of options it is (5 + 2) << 4 = 0x70.
        EXPECT_EQ(got[32], (5 + options.size() / 4) << 4);
        EXPECT_EQ(got[33], kTcpAck | kTcpPsh);
        EXPECT_EQ(got[34] << 8 | got[35], 0x1234) << "the window as given";
        EXPECT_EQ(got[38] << 8 | got[39], 0) << "urgent pointer";
        EXPECT_EQ(Bytes(got.begin() + 40, got.begin() + 40 + static_cast<long>(options.size())), options);
        EXPECT_EQ(Bytes(got.end() - 5, got.end()), payload);
        expect_checksums_valid(got);
        const auto tcp = parse_tcp_segment(parse_ipv4_packet(got)->payload);
        ASSERT_TRUE(tcp);
        EXPECT_EQ(tcp->seq, 0xFFFFFFFFu);
        EXPECT_EQ(tcp->ack, 7u);
    }
}

TEST(BuildTcpSegment, ChecksumOfZeroIsWrittenAsZero) {
    // This payload makes the TCP checksum come out 0 (found by search).
    const Bytes got = build_tcp_segment(kRemote, 443, kApp, 60306, 1000, 2000, kTcpAck | kTcpPsh, 0x1234,
                                        hex("9080"), std::nullopt, std::nullopt);
    // TCP has no reserved checksum value, so a zero has to go out unchanged, unlike in UDP. The
    // field is at 20 + 16 = 36.
    EXPECT_EQ(got[36], 0);
    EXPECT_EQ(got[37], 0);
    expect_checksums_valid(got);
}

TEST(BuildUdpPacket, EmptyPayload) {
    const Bytes got = build_udp_packet(kRemote, 53, kApp, 5000, {});
    ASSERT_EQ(got.size(), 28u);
    // The comparison stops before the header checksum at bytes 10 and 11, and the next one before
    // the UDP checksum at 26 and 27. Both are left to expect_checksums_valid.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), hex("4500001c000040004011"));
    EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 26), hex("0a0700020a0700010035138800" "08"));
    expect_checksums_valid(got);
}

TEST(BuildUdpPacket, ChecksumOfZeroIsWrittenAsFfff) {
    // From 8.8.4.4:53 to 10.7.0.1:5000 this payload makes the sum come out 0 (found by search).
    const Bytes got = build_udp_packet({{8, 8, 4, 4}}, 53, kApp, 5000, hex("d609"));
    ASSERT_EQ(got.size(), 30u);
    // In UDP over IPv4 a checksum field of 0 means that none was computed, so a computed 0 is sent
    // as 0xFFFF. Both stand for zero in one's complement, so the receiver's sum still comes out
    // right.
    EXPECT_EQ(got[26], 0xFF);
    EXPECT_EQ(got[27], 0xFF);
    expect_checksums_valid(got);
}

TEST(BuildUdpPacket, OddAndLargestPayloads) {
    // 1 and 1471 are odd and leave a last byte without a partner in the checksum. kMaxUdpPayload
    // shows that both length fields still hold their values at the upper limit.
    for (const std::size_t n : {std::size_t{1}, std::size_t{1471}, kMaxUdpPayload}) {
        SCOPED_TRACE(n);
        Bytes payload(n);
        // Neighbouring bytes differ (3, 10, 17, ...), so a payload that is shifted or cut would
        // not compare equal.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const Bytes got = build_udp_packet(kRemote, 443, kApp, 51000, payload);
        ASSERT_EQ(got.size(), 28 + n);
        EXPECT_EQ(static_cast<std::size_t>(got[2] << 8 | got[3]), 28 + n);
        // The UDP length counts its own 8-byte header, while the total length above also counts
        // the 20 bytes of IPv4 header.
        EXPECT_EQ(static_cast<std::size_t>(got[24] << 8 | got[25]), 8 + n);
        expect_checksums_valid(got);
        const auto ip = parse_ipv4_packet(got);
        ASSERT_TRUE(ip);
        EXPECT_EQ(Bytes(ip->payload.begin() + 8, ip->payload.end()), payload);
    }
}

// ---- checksum functions ----------------------------------------------------------------

TEST(InternetChecksum, KnownSumsAndPseudoHeader) {
    // RFC 1071's worked example: the words sum to 0xDDF2.
    EXPECT_EQ(internet_checksum(hex("0001f203f4f5f6f7")), 0x220D);
    EXPECT_EQ(internet_checksum(hex("01")), 0xFEFF) << "an odd last byte is the high half";
    // Nothing sums to 0, and the function returns the complement of the sum.
    EXPECT_EQ(internet_checksum({}), 0xFFFF);
    EXPECT_EQ(internet_checksum(hex("ffff")), 0x0000);
    // Carries are folded back in: 0xFFFF + 0x0002 = 0x0002 in one's complement.
    EXPECT_EQ(internet_checksum(hex("ffff0002")), 0xFFFD);

    // Source, destination, a zero byte with protocol 6, and the length 0x0030. The length is
    // passed in by the caller and not taken from the body, so it need not match the five bytes
    // used below.
    const Bytes pseudo = hex("0a0700020a0700010006" "0030");
    // pseudo_header_sum gives a sum that is not yet complemented, to be used as the starting
    // value. Starting from it must equal summing the same bytes in one run.
    EXPECT_EQ(internet_checksum({}, pseudo_header_sum(kRemote, kApp, kProtocolTcp, 0x30)),
              internet_checksum(pseudo));
    const Bytes body = hex("01bbeb9201");
    Bytes joined = pseudo;
    joined.insert(joined.end(), body.begin(), body.end());
    EXPECT_EQ(internet_checksum(body, pseudo_header_sum(kRemote, kApp, kProtocolTcp, 0x30)),
              internet_checksum(joined));
}

// ---- values ----------------------------------------------------------------------------

TEST(TunPacket, CopiesShareTheBytes) {
    Bytes raw = kKernelSyn;
    // Taken before the move, since raw no longer owns the buffer afterwards. Moving a vector keeps
    // its buffer, so the same address must show up in the packet.
    const std::uint8_t* data = raw.data();
    const TunPacket packet(std::move(raw));
    const TunPacket copy = packet;
    EXPECT_EQ(packet.bytes().data(), data) << "the builder's vector is taken over, not copied";
    EXPECT_EQ(copy.bytes().data(), data);
    EXPECT_EQ(copy.size(), kKernelSyn.size());
}

TEST(FlowKey, EveryFieldCounts) {
    const FlowKey key{kApp, 60306, kRemote, 443};
    // Each of the next four keys differs from the first in one field. If equality ignored a field,
    // two keys would merge and the set would come out smaller.
    const FlowKey keys[] = {
        key,
        {kRemote, 60306, kRemote, 443},
        {kApp, 60307, kRemote, 443},
        {kApp, 60306, kApp, 443},
        {kApp, 60306, kRemote, 444},
        {kRemote, 443, kApp, 60306},  // crossed over: another flow
    };
    std::unordered_set<FlowKey> set(std::begin(keys), std::end(keys));
    EXPECT_EQ(set.size(), std::size(keys));
    // A key built anew must be found, which needs equal keys to have equal hashes.
    EXPECT_TRUE(set.contains(FlowKey{kApp, 60306, kRemote, 443}));
}

}  // namespace
}  // namespace tun_win
