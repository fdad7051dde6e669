#include "sorvel/client/inbound/socks_wire.hpp"

#include <gtest/gtest.h>

#include "base/target_addr.hpp"

namespace client::inbound {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SocksReplies, FailureIsTenBytesAndSuccessNamesTheBoundAddress) {
    EXPECT_EQ(socks5_error_reply(0x04), (std::array<std::uint8_t, 10>{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks5_success_reply(base::parse_socket_addr("127.0.0.1:1080").value()),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}));
    EXPECT_EQ(socks5_success_reply(base::parse_socket_addr("[::1]:258").value()),
              (Bytes{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2}));
}

TEST(Utf8Check, ReportsTheFirstBadSequenceInTheSystemsWords) {
    struct Case {
        Bytes input;
        std::string text;  // empty: valid
    };
    const Case cases[] = {
        {str("example.com"), ""},
        {str("b\xc3\xbc\x63her.de"), ""},
        {str("\xf0\x9f\x98\x80"), ""},
        {str("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2"},
        {str("a\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
        {str("\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0"},
        {str("ok\xe2\x82"), "incomplete utf-8 byte sequence from index 2"},
        {str("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
    };
    for (const auto& c : cases) {
        const auto e = check_utf8(c.input);
        EXPECT_EQ(e ? e->display() : "", c.text);
    }
    EXPECT_EQ(check_utf8(str("ab\xff"))->debug(), "Utf8Error { valid_up_to: 2, error_len: Some(1) }");
}

TEST(SocksUdpHeader, ParsesTargetsPortsAndPayloads) {
    const Bytes v4 = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'};
    auto d = parse_socks_udp_datagram(v4).value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, base::TargetAddr::ipv4(base::Ipv4Addr{{10, 0, 0, 1}}));
    EXPECT_EQ(d->port, 53);
    EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), str("hi"));

    const Bytes name = cat({{0, 0, 0, 3, 7}, str("a.b.com"), {0x01, 0xbb}});
    d = parse_socks_udp_datagram(name).value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, base::TargetAddr::domain("a.b.com"));
    EXPECT_EQ(d->port, 443);
    EXPECT_TRUE(d->payload.empty());

    Bytes v6 = {0, 0, 0, 4};
    v6.resize(20, 0);
    v6[19] = 1;
    v6.insert(v6.end(), {0, 7, 'x'});
    d = parse_socks_udp_datagram(v6).value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, base::TargetAddr::ipv6(base::parse_ipv6("::1").value()));
    EXPECT_EQ(d->payload.size(), 1u);
}

TEST(SocksUdpHeader, DropsWhatItCannotCarry) {
    const Bytes drops[] = {
        {0, 0, 0},                                  // shorter than a header
        {0, 0, 1, 1, 10, 0, 0, 1, 0, 53},           // a fragment
        {0, 0, 0, 5, 10, 0, 0, 1, 0, 53},           // unknown ATYP
        {0, 0, 0, 1, 10, 0, 0},                     // short IPv4 address
        {0, 0, 0, 1, 10, 0, 0, 1, 0},               // half a port
        {0, 0, 0, 3, 0, 0, 53},                     // empty name
        {0, 0, 0, 3, 5, 'a', 'b'},                  // name cut short
        {0, 0, 0, 3},                               // no length byte
        {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // short IPv6 address
    };
    for (const auto& b : drops) {
        auto r = parse_socks_udp_datagram(b);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value()) << ::testing::PrintToString(b);
    }
    const Bytes bad_name = {0, 0, 0, 3, 2, 0xff, 'a', 0, 53};
    auto r = parse_socks_udp_datagram(bad_name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(SocksUdpHeader, ReplyRoundTripsAndRefusesNamesOver255Bytes) {
    const Bytes payload = str("data");
    for (const auto& target : {base::TargetAddr::ipv4(base::Ipv4Addr{{1, 2, 3, 4}}),
                               base::TargetAddr::ipv6(base::parse_ipv6("2001:db8::1").value()),
                               base::TargetAddr::domain("Example.COM")}) {
        auto enc = encode_socks_udp_reply(target, 5353, payload);
        ASSERT_TRUE(enc.has_value());
        auto back = parse_socks_udp_datagram(*enc).value();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->target, target);
        EXPECT_EQ(back->port, 5353);
        EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), payload);
    }
    EXPECT_TRUE(encode_socks_udp_reply(base::TargetAddr::domain(std::string(255, 'a')), 1, payload).has_value());
    auto long_name = encode_socks_udp_reply(base::TargetAddr::domain(std::string(256, 'a')), 1, payload);
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().display(), "domain too long for SOCKS5");
}

}  // namespace
}  // namespace client::inbound
