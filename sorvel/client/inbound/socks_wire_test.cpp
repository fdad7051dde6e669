/*
 * Checks the SOCKS5 byte layouts against bytes written out by hand: the replies, the UTF-8 check,
 * the UDP header in both directions and the reader of the greeting and request. The UDP tests
 * parse literal datagrams first, then send the encoder's output back through the parser. The main
 * reader test goes through run_reader, which plays a client whose bytes arrive in exactly the
 * sizes the reader asks for and gathers replies, outcome and leftover bytes. No socket is opened.
 */
#include "sorvel/client/inbound/socks_wire.hpp"

#include <gtest/gtest.h>

#include "base/target_addr.hpp"

namespace client::inbound {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, so a message can be written field by field: {0, 0, 0, 3, 7}, "a.b.com"
// and {0x01, 0xbb} give 5 + 7 + 2 = 14 bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SocksReplies, FailureIsTenBytesAndSuccessNamesTheBoundAddress) {
    EXPECT_EQ(socks5_error_reply(0x04), (std::array<std::uint8_t, 10>{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    // Port 1080 is 0x0438, sent high byte first as 04 38.
    EXPECT_EQ(socks5_success_reply(base::parse_socket_addr("127.0.0.1:1080").value()),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}));
    // Port 258 is 0x0102, so swapped port bytes would show as 2, 1. The whole reply is 4 + 16 + 2
    // = 22 bytes.
    EXPECT_EQ(socks5_success_reply(base::parse_socket_addr("[::1]:258").value()),
              (Bytes{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2}));
}

TEST(Utf8Check, ReportsTheFirstBadSequenceInTheSystemsWords) {
    struct Case {
        Bytes input;
        std::string text;  // empty: valid
    };
    // The texts depend on how far a sequence was still possible. After e2 82 an 'x' breaks a good
    // prefix, so two bytes are bad, while the same prefix at the end of the input is incomplete.
    // After ed the byte a0 is already wrong, so only ed counts. In the second input 'c' is written
    // \x63 because a plain 'c' would be read as another digit of the \xbc escape.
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
    // valid_up_to counts the good bytes before the fault, here the two of "ab".
    EXPECT_EQ(check_utf8(str("ab\xff"))->debug(), "Utf8Error { valid_up_to: 2, error_len: Some(1) }");
}

TEST(SocksUdpHeader, ParsesTargetsPortsAndPayloads) {
    // The header takes 4 bytes, the address 4 and the port 2, so the payload starts at offset 10.
    const Bytes v4 = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'};
    auto d = parse_socks_udp_datagram(v4).value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, base::TargetAddr::ipv4(base::Ipv4Addr{{10, 0, 0, 1}}));
    EXPECT_EQ(d->port, 53);
    // The payload is a view into v4, so the input is a named variable that outlives d. It is
    // copied to Bytes because spans have no operator==.
    EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), str("hi"));

    // The byte 7 is the name's length, and 01 bb is 1 * 256 + 187 = 443. Nothing follows the port,
    // which still makes a whole datagram with an empty payload.
    const Bytes name = cat({{0, 0, 0, 3, 7}, str("a.b.com"), {0x01, 0xbb}});
    d = parse_socks_udp_datagram(name).value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, base::TargetAddr::domain("a.b.com"));
    EXPECT_EQ(d->port, 443);
    EXPECT_TRUE(d->payload.empty());

    // Four header bytes and a 16-byte address make 20, so index 19 is the address's last byte and
    // the address is ::1. The port 7 and one payload byte follow.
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
    // Inputs are built so that one thing is wrong: the fragment has a whole IPv4 address and port,
    // and the empty name is followed by a whole port, so neither can be dropped merely for being
    // short.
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
        // A drop is a value holding an empty optional, not an error. The assertion comes first
        // because r-> may not be used on an error.
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value()) << ::testing::PrintToString(b);
    }
    // The name has both its bytes and a port after it, so only its encoding is at fault. The index
    // in the error counts from the start of the name, not of the datagram.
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
        // The parsed payload points into *enc, which therefore has to live until the comparisons
        // below are done.
        auto back = parse_socks_udp_datagram(*enc).value();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->target, target);
        EXPECT_EQ(back->port, 5353);
        EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), payload);
    }
    // The length field is one byte, so 255 is the longest name it can state and 256 has to be
    // refused.
    EXPECT_TRUE(encode_socks_udp_reply(base::TargetAddr::domain(std::string(255, 'a')), 1, payload).has_value());
    auto long_name = encode_socks_udp_reply(base::TargetAddr::domain(std::string(256, 'a')), 1, payload);
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().display(), "domain too long for SOCKS5");
}


// What the reader makes of a client's bytes when each read gets exactly what it asks for.
struct ReaderRun {
    // Stays More when the input runs out before the reader reaches an end.
    Socks5RequestReader::Step::Outcome outcome = Socks5RequestReader::Step::Outcome::More;
    Bytes replies;                       // every reply, in order
    std::optional<SocksRequest> request;
    std::string error;                   // the failure's text
    bool address_error = false;          // the failure is a SocksReadAddrError
    std::size_t unread = 0;              // bytes the reader never asked for
};

// Feeds `in` to a fresh reader in pieces of wanted() bytes until an outcome other than More, after
// which feed may not be called, or until too few bytes are left. For {5, 0} it feeds two bytes and
// then an empty span.
ReaderRun run_reader(const Bytes& in) {
    Socks5RequestReader reader;
    ReaderRun out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = reader.wanted();
        // `at` grows only by sizes that passed this test, so the subtraction cannot wrap. A wanted
        // size of 0 passes even at the end of the input, which the greeting without methods needs.
        if (in.size() - at < n) break;
        auto step = reader.feed(std::span<const std::uint8_t>(in).subspan(at, n));
        at += n;
        // Taken before the outcome is looked at, since the last step may carry a reply too.
        out.replies.insert(out.replies.end(), step.reply.begin(), step.reply.end());
        out.outcome = step.outcome;
        if (step.outcome == Socks5RequestReader::Step::Outcome::More) continue;
        out.request = std::move(step.request);
        if (step.error) {
            out.error = step.error->display();
            // The text cannot show the wrapping, as SocksReadAddrError displays its inner error,
            // so the type is checked.
            out.address_error = step.error->downcast<SocksReadAddrError>() != nullptr;
        }
        break;
    }
    out.unread = in.size() - at;
    return out;
}

TEST(Socks5RequestReader, AnswersEachGreetingAndRequestAsTheHandlerMust) {
    using O = Socks5RequestReader::Step::Outcome;
    const Bytes hello = {5, 1, 0};
    const Bytes accept = {5, 0};
    const auto err = [](std::uint8_t rep) {
        const auto r = socks5_error_reply(rep);
        return Bytes(r.begin(), r.end());
    };
    // Three greeting bytes and four of the request head, then 15 zeros and a 1 for ::1, then port
    // 443.
    Bytes v6 = cat({hello, {5, 1, 0, 4}});
    v6.resize(v6.size() + 15, 0);
    v6.insert(v6.end(), {1, 0x01, 0xbb});
    struct Case {
        const char* what;
        Bytes in;
        O outcome;
        Bytes replies;
        std::optional<SocksRequest> request;
        std::string error;
        bool address_error = false;
    };
    // Failures after the greeting start with `accept`, because the greeting was already answered
    // by then; a wrong version in the greeting itself gets no reply. Members left out at the end
    // of a case mean no error text and no address error.
    const Case cases[] = {
        {"connect to IPv4, methods beyond no-auth", cat({{5, 3, 2, 0, 1}, {5, 1, 0, 1, 10, 0, 0, 1, 0, 80}}),
         O::Request, accept,
         SocksRequest{base::TargetAddr::ipv4(base::Ipv4Addr{{10, 0, 0, 1}}), 80, SocksCommand::Connect}},
        {"UDP associate by name", cat({hello, {5, 3, 0, 3, 7}, str("a.b.com"), {1, 0xbb}}), O::Request, accept,
         SocksRequest{base::TargetAddr::domain("a.b.com"), 443, SocksCommand::UdpAssociate}},
        {"connect to IPv6", v6, O::Request, accept,
         SocksRequest{base::TargetAddr::ipv6(base::parse_ipv6("::1").value()), 443, SocksCommand::Connect}},
        {"not version 5", {4, 1}, O::End, {}, std::nullopt},
        {"no acceptable method", {5, 1, 2}, O::End, {5, 0xff}, std::nullopt},
        {"no method at all", {5, 0}, O::End, {5, 0xff}, std::nullopt},
        {"request of another version", cat({hello, {4, 1, 0, 1}}), O::Fail, cat({accept, err(1)}), std::nullopt,
         "invalid SOCKS5 request"},
        {"reserved byte set", cat({hello, {5, 1, 1, 1}}), O::Fail, cat({accept, err(1)}), std::nullopt,
         "invalid SOCKS5 request"},
        {"BIND", cat({hello, {5, 2, 0, 1}}), O::End, cat({accept, err(7)}), std::nullopt},
        {"unknown address type", cat({hello, {5, 1, 0, 9}}), O::End, cat({accept, err(8)}), std::nullopt},
        {"empty name", cat({hello, {5, 1, 0, 3, 0}}), O::Fail, cat({accept, err(1)}), std::nullopt,
         "invalid SOCKS5 domain length", true},
        {"name not UTF-8", cat({hello, {5, 1, 0, 3, 2, 'a', 0xff}}), O::Fail, cat({accept, err(1)}), std::nullopt,
         "invalid utf-8 sequence of 1 bytes from index 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReaderRun r = run_reader(c.in);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.replies, c.replies);
        EXPECT_EQ(r.request, c.request);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.address_error, c.address_error);
        // An unknown address type must end the reader right after the four-byte head.
        EXPECT_EQ(r.unread, 0u);  // nothing read beyond the request
    }
}

TEST(Socks5RequestReader, ReadErrorsAreAddressErrorsOnlyWhileTheAddressIsRead) {
    Socks5RequestReader reader;
    // One entry for each feed: the greeting's start, its method list, the request head with a name
    // to follow, the name's length, and the name.
    const Bytes steps[] = {{5, 1}, {0}, {5, 1, 0, 3}, {2}, str("ab")};
    // The expected state after each feed concerns the bytes to come. After the head the length
    // byte is next, so it is true; after the name the port is next, so it is false again.
    const bool address_next[] = {false, false, true, true, false};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // feed requires exactly this many bytes, so a mismatch has to stop the test before the
        // call.
        ASSERT_EQ(reader.wanted(), steps[i].size()) << i;
        reader.feed(steps[i]);
        EXPECT_EQ(reader.reading_address(), address_next[i]) << i;
    }
}

}  // namespace
}  // namespace client::inbound
