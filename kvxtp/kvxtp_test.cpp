/*
 * Pins a binary codec to exact bytes and exact errors. Tables pair a value with its wire form
 * written as hex text; encoders are compared with those bytes, and datagram and control-frame
 * decoders must give the value back from them. Open requests are tested in the encoding direction
 * alone. Other tests walk the limits, cut or lengthen valid frames, and fix which error wins when
 * an input breaks two rules at once. The tests share constant addresses and tables that none of
 * them changes, so they can run in any order.
 */
#include "kvxtp/kvxtp.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kvxtp {
namespace {

using base::TargetAddr;

// Turns hex text into bytes, two digits at a time, in either case. Spaces are skipped even between
// the digits of a pair, so they serve purely to mark fields. The text must otherwise be hex
// digits, an even number of them: nothing is validated and an unpaired last digit is dropped.
Bytes hex(std::string_view s) {
    Bytes out;
    // The pending high digit, or -1 when none is held. For "C0", 12 is kept first, then 12 << 4 |
    // 0 gives 0xC0.
    int hi = -1;
    for (char c : s) {
        if (c == ' ') continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Takes `a` by value, so a caller's buffer stays intact and can be reused after a longer copy is
// made from it.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shared targets, one for each address form. They stand above the tables that copy them because
// objects at namespace scope in one source file are initialised in order of definition.
const TargetAddr kV4 = TargetAddr::ipv4(base::Ipv4Addr{{192, 0, 2, 1}});
const TargetAddr kV6 = TargetAddr::ipv6(*base::parse_ipv6("2001:db8::1"));
// Mixed case and a trailing dot on purpose: the expected bytes keep both, so the codec must not
// normalise a name. All 12 characters count, hence the length byte 0C in the tables.
const TargetAddr kName = TargetAddr::domain("Example.COM.");

TEST(KvxtpError, DisplayAndDebugOfEveryVariant) {
    struct Case {
        KvxtpError err;
        const char* display;
        const char* debug;
    };
    // The two texts differ in number format. Commands, address types, control ops and flags show
    // as two-digit hex in the display text but as decimal in the debug text, as with 0x0a against
    // 10. The version and the sizes are decimal in both.
    const Case cases[] = {
        {KvxtpError::empty(), "empty KVXTP payload", "Empty"},
        {KvxtpError::truncated(), "truncated KVXTP payload", "Truncated"},
        {KvxtpError::unsupported_version(3), "unsupported KVXTP version 3", "UnsupportedVersion(3)"},
        {KvxtpError::unknown_command(0x0a), "unknown KVXTP command 0x0a", "UnknownCommand(10)"},
        {KvxtpError::unknown_address_type(2), "unknown KVXTP address type 0x02", "UnknownAddressType(2)"},
        {KvxtpError::unknown_control_op(0x60), "unknown KVXTP control op 0x60", "UnknownControlOp(96)"},
        {KvxtpError::invalid_domain_length(), "invalid KVXTP domain length", "InvalidDomainLength"},
        {KvxtpError::invalid_domain(), "invalid KVXTP domain", "InvalidDomain"},
        {KvxtpError::reserved_flags(0xfc), "reserved KVXTP flags set: 0xfc", "ReservedFlags(252)"},
        {KvxtpError::initial_data_too_large(61441), "KVXTP initial_data too large: 61441",
         "InitialDataTooLarge(61441)"},
        {KvxtpError::datagram_payload_too_large(65508), "KVXTP datagram payload too large: 65508",
         "DatagramPayloadTooLarge(65508)"},
        {KvxtpError::control_frame_too_large(4097), "KVXTP control frame too large: 4097",
         "ControlFrameTooLarge(4097)"},
        {KvxtpError::trailing_bytes(), "unexpected trailing KVXTP bytes", "TrailingBytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.display(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

TEST(OpenRequest, ByteExactEncodings) {
    struct Case {
        OpenRequest req;
        const char* wire;
    };
    // Each wire text reads: a zero byte, the command, the address type, the address, the port with
    // its high byte first (443 is 01BB), the flags, then any data. A domain carries a length byte
    // before its name.
    const Case cases[] = {
        {{OpenCommand::Connect, kV4, 443, 0, {}}, "00 01 01 C0000201 01BB 00"},
        {{OpenCommand::UdpAssociate, kV6, 53, 0, {}}, "00 02 04 20010db8000000000000000000000001 0035 00"},
        {{OpenCommand::Connect, kName, 80, 1, {'h', 'i'}}, "00 01 03 0C 4578616d706c652e434f4d2e 0050 01 6869"},
        // Flag bit 1 is written as given.
        {{OpenCommand::Connect, kV4, 1, 2, {}}, "00 01 01 C0000201 0001 02"},
        // Bit 0 alone decides whether data is written.
        {{OpenCommand::Connect, kV4, 1, 0, {'x'}}, "00 01 01 C0000201 0001 00"},
        {{OpenCommand::Connect, kV4, 1, 1, {}}, "00 01 01 C0000201 0001 01"},
        {{OpenCommand::Connect, kV4, 1, 3, {'x'}}, "00 01 01 C0000201 0001 03 78"},
    };
    for (const auto& c : cases) {
        auto got = encode_open_request(c.req);
        // ASSERT leaves the test here on failure, so the dereference below is reached only when
        // there is a value.
        ASSERT_TRUE(got.has_value()) << c.wire;
        EXPECT_EQ(*got, hex(c.wire)) << c.wire;
    }
}

TEST(OpenRequest, EncoderRefusals) {
    // One byte over the limit, 61441 in all, which is the figure the size errors below must
    // report.
    const Bytes too_long(kMaxInitialData + 1, 0);
    struct Case {
        OpenRequest req;
        KvxtpError err;
    };
    // The size limit holds even with flag bit 0 clear, when the data would not have been written.
    // A name must fill 1 to 255 bytes, as its length travels in one byte, and a name with
    // non-ASCII bytes is refused although they are valid UTF-8.
    const Case cases[] = {
        // Reserved flags are checked first, even when the data is also too long.
        {{OpenCommand::Connect, kV4, 1, 0x04, too_long}, KvxtpError::reserved_flags(4)},
        {{OpenCommand::Connect, kV4, 1, 0x80, {}}, KvxtpError::reserved_flags(0x80)},
        {{OpenCommand::Connect, kV4, 1, 0, too_long}, KvxtpError::initial_data_too_large(61441)},
        {{OpenCommand::Connect, kV4, 1, 1, too_long}, KvxtpError::initial_data_too_large(61441)},
        {{OpenCommand::Connect, TargetAddr::domain(""), 1, 0, {}}, KvxtpError::invalid_domain_length()},
        {{OpenCommand::Connect, TargetAddr::domain(std::string(256, 'a')), 1, 0, {}},
         KvxtpError::invalid_domain_length()},
        {{OpenCommand::Connect, TargetAddr::domain("caf\xc3\xa9.example"), 1, 0, {}}, KvxtpError::invalid_domain()},
    };
    for (const auto& c : cases) {
        auto got = encode_open_request(c.req);
        ASSERT_FALSE(got.has_value()) << c.err.debug();
        EXPECT_EQ(got.error(), c.err);
    }
    // A one-digit value is still padded to two hex digits in the display text.
    EXPECT_EQ(encode_open_request({OpenCommand::Connect, kV4, 1, 0x04, {}}).error().display(),
              "reserved KVXTP flags set: 0x04");
}

TEST(OpenRequest, SizeLimitsAtTheEdge) {
    auto max_data = encode_open_request({OpenCommand::Connect, kV4, 9, 1, Bytes(kMaxInitialData, 0xab)});
    ASSERT_TRUE(max_data.has_value());
    // The 10 bytes before the data are 1 for the leading zero, 1 command, 1 address type, 4 IPv4
    // address, 2 port and 1 flags.
    EXPECT_EQ(max_data->size(), 10 + kMaxInitialData);

    // 255 ASCII bytes: 0x03, the length byte 0xFF and the name.
    const std::string name(255, 'n');
    auto longest = encode_open_request({OpenCommand::Connect, TargetAddr::domain(name), 9, 0, {}});
    ASSERT_TRUE(longest.has_value());
    // Two leading bytes, then 257 for the address (type, length and 255 characters), then 3 for
    // port and flags. The name therefore fills offsets 4 to 258.
    ASSERT_EQ(longest->size(), 2 + 257 + 3);
    EXPECT_EQ((*longest)[2], 0x03);
    EXPECT_EQ((*longest)[3], 0xff);
    EXPECT_EQ(Bytes(longest->begin() + 4, longest->begin() + 259), Bytes(name.begin(), name.end()));
}

// Bit 0 follows whether the data is empty, in both directions: 0x02 becomes 0x03 with data and
// returns to 0x02 without. The bit must be cleared again, or a request without data would still
// announce some.
TEST(OpenRequest, SetInitialDataKeepsOtherFlagBits) {
    OpenRequest req{OpenCommand::Connect, kV4, 1, 0x02, {}};
    req = set_initial_data(std::move(req), {'a', 'b'});
    EXPECT_EQ(req.flags, 0x03);
    EXPECT_EQ(req.initial_data, (Bytes{'a', 'b'}));
    req = set_initial_data(std::move(req), {});
    EXPECT_EQ(req.flags, 0x02);
    EXPECT_TRUE(req.initial_data.empty());
}

// What the client paths send: data sets flag bit 0 and rides in the request, none leaves
// every flag clear; the codec's refusals come through.
TEST(OpenRequest, BuilderSetsTheDataFlagFromTheData) {
    struct Case {
        OpenCommand command;
        TargetAddr target;
        std::uint16_t port;
        Bytes data;
        const char* wire;
    };
    // Unlike the plain encoder, the caller passes no flags, so data and bit 0 cannot disagree. The
    // unspecified address with port 0 is a valid target and is written as plain zeros.
    const Case cases[] = {
        {OpenCommand::Connect, kV4, 443, {}, "00 01 01 C0000201 01BB 00"},
        {OpenCommand::Connect, kName, 80, {'h', 'i'}, "00 01 03 0C 4578616d706c652e434f4d2e 0050 01 6869"},
        {OpenCommand::UdpAssociate, TargetAddr::ipv4(base::Ipv4Addr{}), 0, {}, "00 02 01 00000000 0000 00"},
        {OpenCommand::UdpAssociate, kV6, 53, {}, "00 02 04 20010db8000000000000000000000001 0035 00"},
    };
    for (const auto& c : cases) {
        auto got = build_open_request(c.command, c.target, c.port, c.data);
        ASSERT_TRUE(got.has_value()) << c.wire;
        EXPECT_EQ(*got, hex(c.wire)) << c.wire;
    }
    EXPECT_EQ(build_open_request(OpenCommand::Connect, kV4, 1, Bytes(kMaxInitialData + 1, 0)).error(),
              KvxtpError::initial_data_too_large(61441));
    // The data argument is left out here, which counts as no data.
    EXPECT_EQ(build_open_request(OpenCommand::Connect, TargetAddr::domain(""), 1).error(),
              KvxtpError::invalid_domain_length());
}

// The bad byte comes second, after a valid character, so an encoder that wrote while checking
// would leave a type, a length or an "a" behind. The 0xee already in the buffer shows that earlier
// content survives too, which lets callers append to a partly built message.
TEST(EncodeTargetAddr, FailureAppendsNothing) {
    Bytes out{0xee};
    EXPECT_EQ(encode_target_addr(out, TargetAddr::domain("a\x80")).error(), KvxtpError::invalid_domain());
    EXPECT_EQ(out, Bytes{0xee});
}

struct DatagramCase {
    AssocDatagram d;
    const char* wire;
};
// Wire order is a four-byte id, the address, the port, a two-byte payload length and the payload,
// numbers high byte first. The rows also cover an id with its top bit set, an empty payload and
// the highest port.
const DatagramCase kDatagrams[] = {
    {{7, kV4, 53, {0xde, 0xad}}, "00000007 01 C0000201 0035 0002 DEAD"},
    {{0xfffffffe, kName, 443, {}}, "FFFFFFFE 03 0C 4578616d706c652e434f4d2e 01BB 0000"},
    {{1, kV6, 0xffff, {0x01}}, "00000001 04 20010db8000000000000000000000001 FFFF 0001 01"},
};

TEST(Datagram, ByteExactBothWays) {
    for (const auto& c : kDatagrams) {
        auto enc = encode_datagram(c.d);
        ASSERT_TRUE(enc.has_value()) << c.wire;
        EXPECT_EQ(*enc, hex(c.wire));
        auto dec = decode_datagram(hex(c.wire));
        ASSERT_TRUE(dec.has_value()) << c.wire << ": " << dec.error().debug();
        EXPECT_EQ(*dec, c.d);
    }
}

// Cuts each datagram at every possible length, so a missing byte in any field must be noticed
// before it is read. No bytes at all is a separate error from too few.
TEST(Datagram, EveryShortPrefixIsTruncatedAndAnExtraByteIsTrailing) {
    for (const auto& c : kDatagrams) {
        const Bytes wire = hex(c.wire);
        for (std::size_t n = 0; n < wire.size(); ++n) {
            auto dec = decode_datagram(std::span(wire).first(n));
            ASSERT_FALSE(dec.has_value()) << c.wire << " cut at " << n;
            EXPECT_EQ(dec.error(), n == 0 ? KvxtpError::empty() : KvxtpError::truncated()) << c.wire << " cut at " << n;
        }
        // The length field fixes where a datagram ends, so a surplus byte is refused rather than
        // ignored or taken as payload.
        EXPECT_EQ(decode_datagram(concat(wire, {0})).error(), KvxtpError::trailing_bytes()) << c.wire;
    }
}

TEST(Datagram, DecoderRefusals) {
    struct Case {
        const char* wire;
        KvxtpError err;
    };
    // Each input breaks one rule as early as it can. A lone FF in the type position is refused as
    // unknown, not truncated, though no address follows it. In 61E9 the second byte is not ASCII.
    // FFE4 is 65508, one above the largest payload.
    const Case cases[] = {
        {"00000001 02 C0000201 0035 0000", KvxtpError::unknown_address_type(2)},
        {"00000001 FF", KvxtpError::unknown_address_type(0xff)},
        {"00000001 03 00 0035 0000", KvxtpError::invalid_domain_length()},
        {"00000001 03 02 61E9 0035 0000", KvxtpError::invalid_domain()},
        // The length field is judged before the payload is looked for.
        {"00000001 01 C0000201 0035 FFE4", KvxtpError::datagram_payload_too_large(65508)},
        {"00000001 01 C0000201 0035 FFFF 00", KvxtpError::datagram_payload_too_large(65535)},
    };
    for (const auto& c : cases) {
        auto dec = decode_datagram(hex(c.wire));
        ASSERT_FALSE(dec.has_value()) << c.wire;
        EXPECT_EQ(dec.error(), c.err) << c.wire;
    }
    EXPECT_EQ(decode_datagram(hex("00000001 02")).error().display(), "unknown KVXTP address type 0x02");
}

TEST(Datagram, LargestPayloadBothWaysAndOneMoreRefused) {
    AssocDatagram d{3, kV4, 9, Bytes(kMaxDatagramPayload, 0x5a)};
    auto enc = encode_datagram(d);
    ASSERT_TRUE(enc.has_value());
    // Comparing the result with a plain datagram also fails when decoding returned an error, so no
    // separate check is needed.
    EXPECT_EQ(decode_datagram(*enc), d);

    d.payload.push_back(0);
    EXPECT_EQ(encode_datagram(d).error(), KvxtpError::datagram_payload_too_large(65508));
    // Built by hand because the encoder refuses this size. All 65508 payload bytes are present, so
    // the refusal can come from the limit alone and not from missing data.
    Bytes wire = hex("00000003 01 C0000201 0009 FFE4");
    wire.resize(wire.size() + 65508, 0x5a);
    EXPECT_EQ(decode_datagram(wire).error(), KvxtpError::datagram_payload_too_large(65508));
}

// The address errors must reach the caller unchanged, not folded into a datagram error of their
// own.
TEST(Datagram, EncoderPassesOnAddressErrors) {
    EXPECT_EQ(encode_datagram({1, TargetAddr::domain(""), 1, {}}).error(), KvxtpError::invalid_domain_length());
    EXPECT_EQ(encode_datagram({1, TargetAddr::domain("\xff"), 1, {}}).error(), KvxtpError::invalid_domain());
}

struct ControlCase {
    ControlFrame frame;
    const char* wire;
    const char* debug;
};
// The first byte is the op and the rest is its body, numbers high byte first: 262144 is 00040000.
// The second Caps row gives its fields distinct values, so swapped fields or reversed bytes would
// show. Stats may have an empty body, leaving just the op.
const ControlCase kControls[] = {
    {ControlFrame::HeartbeatPing{{0, 0, 0, 1}}, "10 00000001", "HeartbeatPing([0, 0, 0, 1])"},
    {ControlFrame::HeartbeatPong{{0xff, 1, 2, 3}}, "11 FF010203", "HeartbeatPong([255, 1, 2, 3])"},
    {ControlFrame::AssocClose{7, 0}, "30 00000007 00", "AssocClose { assoc_id: 7, reason: 0 }"},
    {ControlFrame::Stats{{1, 2}}, "40 0102", "Stats([1, 2])"},
    {ControlFrame::Stats{}, "40", "Stats([])"},
    {ControlFrame::Caps{0, 47, 64, 262144, 1}, "50 00000000 0000002F 0040 00040000 01",
     "Caps { version: 0, flags: 47, max_streams: 64, max_inflight_bytes: 262144, hop_count: 1 }"},
    {ControlFrame::Caps{0x01020304, 0xffffffff, 0xfffe, 5, 9}, "50 01020304 FFFFFFFF FFFE 00000005 09",
     "Caps { version: 16909060, flags: 4294967295, max_streams: 65534, max_inflight_bytes: 5, hop_count: 9 }"},
    {ControlFrame::UdpAssocReady{7}, "51 00000007", "UdpAssocReady(7)"},
};

TEST(ControlFrame, ByteExactBothWaysWithDebugForm) {
    for (const auto& c : kControls) {
        auto enc = encode_control_frame(c.frame);
        ASSERT_TRUE(enc.has_value()) << c.wire;
        EXPECT_EQ(*enc, hex(c.wire));
        auto dec = decode_control_frame(hex(c.wire));
        ASSERT_TRUE(dec.has_value()) << c.wire << ": " << dec.error().debug();
        EXPECT_EQ(*dec, c.frame);
        EXPECT_EQ(c.frame.debug(), c.debug);
    }
}

TEST(ControlFrame, FixedLayoutsRefuseEveryOtherLength) {
    for (const auto& c : kControls) {
        // A Stats body is whatever follows the op, so a shortened or lengthened one is still valid
        // and has no wrong length to test.
        if (c.frame.get_if<ControlFrame::Stats>()) continue;
        const Bytes wire = hex(c.wire);
        const bool caps = c.frame.get_if<ControlFrame::Caps>() != nullptr;
        // Starts at 1 because an empty frame gives a different error. At n = 1 just the op is
        // left, which is known but lacks its body.
        for (std::size_t n = 1; n < wire.size(); ++n) {
            // A full Caps frame has 16 bytes: 1 op, 4 version, 4 flags, 2 streams, 4 in-flight
            // bytes and 1 hop count. Without the last it has 15 and is accepted.
            if (caps && n == 15) continue;  // the short form, below
            auto dec = decode_control_frame(std::span(wire).first(n));
            ASSERT_FALSE(dec.has_value()) << c.wire << " cut at " << n;
            EXPECT_EQ(dec.error(), KvxtpError::truncated()) << c.wire << " cut at " << n;
        }
        EXPECT_EQ(decode_control_frame(concat(wire, {0})).error(), KvxtpError::trailing_bytes()) << c.wire;
    }
}

TEST(ControlFrame, CapsWithoutHopCountReadsAsOne) {
    auto dec = decode_control_frame(hex("50 00000000 0000002F 0040 00040000"));
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, ControlFrame(ControlFrame::Caps{0, 47, 64, 262144, 1}));
    // A value other than the default shows that the byte is read when present, rather than 1 being
    // filled in each time.
    dec = decode_control_frame(hex("50 00000000 0000002F 0040 00040000 07"));
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->get_if<ControlFrame::Caps>()->hop_count, 7);
}

TEST(ControlFrame, SizeLimitsAndUnknownOps) {
    EXPECT_EQ(decode_control_frame({}).error(), KvxtpError::empty());
    const Bytes unknown = hex("60");
    EXPECT_EQ(decode_control_frame(unknown).error(), KvxtpError::unknown_control_op(0x60));
    EXPECT_EQ(decode_control_frame(hex("00")).error(), KvxtpError::unknown_control_op(0));
    // The size is judged before the op.
    Bytes big(4097, 0x60);
    EXPECT_EQ(decode_control_frame(big).error(), KvxtpError::control_frame_too_large(4097));
    // With a known op the size error stays the same, so Stats, the one op with an open-ended body,
    // gets no exemption from the limit.
    big[0] = ControlFrame::kOpStats;
    EXPECT_EQ(decode_control_frame(big).error(), KvxtpError::control_frame_too_large(4097));

    // The limit of 4096 counts the op byte, which leaves 4095 for the body.
    Bytes body(4095, 0x11);
    auto enc = encode_control_frame(ControlFrame::Stats{body});
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->size(), 4096u);
    auto dec = decode_control_frame(*enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->get_if<ControlFrame::Stats>()->body, body);
    // With 4096 body bytes the frame would be 4097 long, and the error reports that whole length
    // rather than the body's.
    body.push_back(0x11);
    EXPECT_EQ(encode_control_frame(ControlFrame::Stats{body}).error(), KvxtpError::control_frame_too_large(4097));
}

}  // namespace
}  // namespace kvxtp
