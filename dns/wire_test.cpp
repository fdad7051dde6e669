/*
 * Checks the DNS reader and writers in three ways: against bytes spelled out by hand, against each
 * other, and against dig. Small builders such as header, name and type_class make message parts
 * that cat joins into requests; a test parses a request and passes the offsets it got to the reply
 * builders, as a real caller must. Tables of cases drive most of the checks, with SCOPED_TRACE
 * naming the row that fails. The dig part runs a UDP server on a thread of its own and looks for
 * expected pieces in dig's output.
 */
#include "dns/wire.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dns {

// Stands in namespace dns, outside the unnamed namespace, so that GoogleTest finds it by
// argument-dependent lookup and prints a name instead of raw bytes.
void PrintTo(DnsQuestionError e, std::ostream* os) {
    // Indexed by the enumerator's value, so the order has to match DnsQuestionError: Truncated is
    // 0 and CompressedName is 3. A new enumerator needs an entry at the same place.
    constexpr const char* names[] = {"Truncated", "LabelTooLong", "NameTooLong", "CompressedName"};
    *os << names[static_cast<int>(e)];
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking Bytes elements lets a call mix helper results with literal parts: {0} among the arguments
// is a vector holding one zero byte, which ends a name.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Goes through write_dns_header, so the requests in these tests depend on that writer;
// HeaderIsSixBigEndianFields checks it separately against literal bytes.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0,
             std::uint16_t ns = 0, std::uint16_t ar = 0) {
    Bytes out;
    write_dns_header({id, flags, qd, an, ns, ar}, out);
    return out;
}

// Wire form of a dotted name, labels written as given.
Bytes name(std::string_view dotted) {
    Bytes out;
    // Each round writes one length byte and one label: "a.test" becomes 1 a 4 test 0. Empty text
    // skips the loop and leaves just the closing zero, which is the root name.
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        auto label = dotted.substr(0, dot);
        // The size goes into one byte unchecked, so callers keep labels to 63 characters; bad
        // length bytes are written as literals in the reject table.
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        // Without a further dot the rest becomes empty and the loop ends. The npos test comes
        // first because npos + 1 would wrap to 0 and start the same text over.
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

// Writes no closing zero, so labels can be chained up to the length limit; the caller adds {0}
// where the name should end.
Bytes label(std::size_t len, char fill) {
    Bytes out{static_cast<std::uint8_t>(len)};
    out.insert(out.end(), len, static_cast<std::uint8_t>(fill));
    return out;
}

// Puts the high byte first by shifting, without the writer under test, so expected replies built
// from it are an independent check.
Bytes type_class(std::uint16_t type, std::uint16_t cls) {
    return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(cls >> 8), static_cast<std::uint8_t>(cls)};
}

// An EDNS OPT record as resolvers append it to queries.
const Bytes kOptRecord = {0x00, 0x00, 0x29, 0x04, 0xD0, 0, 0, 0, 0, 0x00, 0x00};

// The header announces one question and no other records. Tests that append kOptRecord leave
// ARCOUNT at 0, which does not matter because the reader ignores the counts.
Bytes query(std::string_view qname, std::uint16_t type, std::uint16_t flags = kFlagRd) {
    return cat({header(0xBEEF, flags, 1), name(qname), type_class(type, kClassIn)});
}

// Big-endian read with no bounds check: at + 1 has to lie inside b. The tests use offset 2 for the
// flags and 6 for ANCOUNT.
std::uint16_t u16_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// ---- reading the question ----

struct AcceptCase {
    const char* what;
    Bytes msg;
    std::string name;
    std::size_t question_end;
    std::uint16_t qtype;
    std::uint16_t qclass;
};

TEST(DnsQuestionRead, AcceptsWellFormedQuestions) {
    // Three labels of 64 bytes and one of 62, length bytes included, make 254; the closing zero
    // brings the name to 255, hence the expected offset 12 + 255.
    const Bytes long_ok = cat({label(63, 'a'), label(63, 'b'), label(63, 'c'), label(61, 'd'), {0}});
    // The rows cover both what the reader changes (ASCII capitals, bytes from 0x80 up) and what it
    // leaves alone. A dot inside a label comes out like a separator, so the text alone cannot tell
    // "a.B" as one label from two.
    const AcceptCase cases[] = {
        {"plain name, letters lower-cased",
         cat({header(1, 0x0100, 1), name("WWW.Example.COM"), type_class(1, 1)}),
         "www.example.com", 29, 1, 1},
        {"root name", cat({header(1, 0, 1), {0}, type_class(2, 1)}), "", 13, 2, 1},
        {"Latin-1 byte becomes U+00E9",
         cat({header(1, 0, 1), {4, 'c', 'a', 'f', 0xE9, 0}, type_class(28, 1)}), "caf\xC3\xA9", 18,
         28, 1},
        {"dot and control bytes inside a label stay as they are",
         cat({header(1, 0, 1), {4, 'a', '.', 'B', 0x01, 1, 'x', 0}, type_class(16, 3)}),
         std::string("a.b\x01.x", 6), 20, 16, 3},
        {"254 bytes of name is accepted",
         cat({header(1, 0, 1), long_ok, type_class(1, 1)}),
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         12 + 255, 1, 1},
        {"header counts are not looked at",
         cat({header(1, 0xFFFF, 0, 7, 7, 7), name("a.b"), type_class(1, 1)}), "a.b", 17, 1, 1},
        {"a second question is ignored",
         cat({header(1, 0, 2), name("first.test"), type_class(1, 1), name("second.test"),
              type_class(28, 1)}),
         "first.test", 24, 1, 1},
        {"an EDNS OPT record after QCLASS is ignored",
         cat({header(1, 0, 1, 0, 0, 1), name("x.test"), type_class(1, 1), kOptRecord}), "x.test",
         20, 1, 1},
        {"a compression pointer after QCLASS is never looked at",
         cat({header(1, 0, 1), name("x.test"), type_class(1, 1), {0xC0, 0x0C}}), "x.test", 20, 1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = parse_dns_question(c.msg);
        // ASSERT leaves the test before q is dereferenced. The streamed error is read only on
        // failure, which is exactly when q holds one.
        ASSERT_TRUE(q.has_value()) << ::testing::PrintToString(q.error());
        EXPECT_EQ(q->name, c.name);
        EXPECT_EQ(q->question_start, 12u);
        EXPECT_EQ(q->question_end, c.question_end);
        EXPECT_EQ(q->qtype, c.qtype);
        EXPECT_EQ(q->qclass, c.qclass);
    }
}

// A message that has to be refused and the one error it must give; the kind matters because
// several rows contain two faults at once.
struct RejectCase {
    const char* what;
    Bytes msg;
    DnsQuestionError error;
};

TEST(DnsQuestionRead, RefusesMalformedQuestions) {
    using enum DnsQuestionError;
    // Exactly 12 bytes, so whatever a row appends starts where the reader looks for the first
    // length byte.
    const Bytes h = header(1, 0x0100, 1);
    // 4 * 64 = 256 bytes even before a closing zero, so the limit is crossed on the fourth label.
    const Bytes four_63 = cat({label(63, 'a'), label(63, 'b'), label(63, 'c'), label(63, 'd')});
    // Where two faults meet, the row fixes which one wins. Four full labels fail on length before
    // the cut label after them is read, while a fourth label cut short is Truncated because its
    // bytes are taken before the total is updated. A pointer is known from its first byte alone,
    // so a lone 0xC0 at the end is still CompressedName.
    const RejectCase cases[] = {
        {"empty message", {}, Truncated},
        {"5-byte message", {0, 1, 0, 0, 0}, Truncated},
        {"11-byte header", Bytes(11, 0), Truncated},
        {"header alone", h, Truncated},
        {"first label runs past the end", cat({h, {5, 'a', 'b'}}), Truncated},
        {"name ends at the end of the message", cat({h, name("a.test")}), Truncated},
        {"three bytes of QTYPE and QCLASS", cat({h, name("a.test"), {0, 1, 0}}), Truncated},
        {"length byte 0x40", cat({h, {0x40, 'a'}, type_class(1, 1)}), LabelTooLong},
        {"length byte 0x80", cat({h, {0x80}, type_class(1, 1)}), LabelTooLong},
        {"length byte 0xBF", cat({h, {0xBF}, type_class(1, 1)}), LabelTooLong},
        {"name is a pointer", cat({h, {0xC0, 0x10, 0}, type_class(1, 1)}), CompressedName},
        {"pointer to itself (a loop) is not followed", cat({h, {0xC0, 0x0C}, type_class(1, 1)}),
         CompressedName},
        {"two pointers pointing at each other",
         cat({h, {0xC0, 0x0E, 0xC0, 0x0C}, type_class(1, 1)}), CompressedName},
        {"labels ending in a pointer", cat({h, {3, 'w', 'w', 'w', 0xC0, 0x0C}, type_class(1, 1)}),
         CompressedName},
        {"length byte 0xFF", cat({h, {0xFF, 0xFF}, type_class(1, 1)}), CompressedName},
        {"pointer even when the message ends there", cat({h, {0xC0}}), CompressedName},
        {"four labels of 63 bytes (256)", cat({h, four_63, {0}, type_class(1, 1)}), NameTooLong},
        {"too long is seen before the truncation that follows it",
         cat({h, four_63, {10, 'x'}}), NameTooLong},
        {"truncation is seen before a length that would be too long",
         cat({h, label(63, 'a'), label(63, 'b'), label(63, 'c'), {63, 'd'}}), Truncated},
        {"bad label after good ones", cat({h, {1, 'a', 0x41}, type_class(1, 1)}), LabelTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = parse_dns_question(c.msg);
        // The name is streamed only when the assertion fails, that is, when q does hold a
        // question.
        ASSERT_FALSE(q.has_value()) << "read name " << q->name;
        EXPECT_EQ(q.error(), c.error);
    }
}

TEST(DnsQuestionRead, EveryCutOfAQueryIsTruncated) {
    const Bytes full = cat({query("mail.example.org", kTypeA), kOptRecord});
    // Header, then the name (5 + 8 + 4 + 1 = 18 bytes), then QTYPE and QCLASS: 34 bytes in all.
    const std::size_t question_len = 12 + 18 + 4;
    // Lengths 0 to 33 stop in the header, the name or the four bytes after it, and all must give
    // the same error.
    for (std::size_t n = 0; n < question_len; ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        auto q = parse_dns_question(cut);
        ASSERT_FALSE(q.has_value()) << n;
        EXPECT_EQ(q.error(), DnsQuestionError::Truncated) << n;
    }
    // From 34 bytes on the question is whole, so a cut anywhere inside the OPT record must not
    // disturb the reader. The last round is the uncut message.
    for (std::size_t n = question_len; n <= full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_TRUE(parse_dns_question(cut).has_value()) << n;
    }
}

// ---- writing ----

TEST(DnsWrite, HeaderIsSixBigEndianFields) {
    // The byte already in out shows that the writer appends and does not overwrite or clear.
    Bytes out = {0xAA};
    // 0x1234 and 0x0203 have unlike halves, so swapped bytes would show; the differing field
    // values would reveal fields written in the wrong order.
    write_dns_header({0x1234, 0x8180, 1, 0x0203, 0xFFFF, 0}, out);
    EXPECT_EQ(out, (Bytes{0xAA, 0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0, 0}));

    // The reader gives the same six fields back and wants all 12 bytes.
    const auto header = read_dns_header(std::span<const std::uint8_t>(out).subspan(1));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->id, 0x1234);
    EXPECT_EQ(header->flags, 0x8180);
    EXPECT_EQ(header->qdcount, 1);
    EXPECT_EQ(header->ancount, 0x0203);
    EXPECT_EQ(header->nscount, 0xFFFF);
    EXPECT_EQ(header->arcount, 0);
    // Skipping two of the 13 bytes leaves 11, one short of a header.
    EXPECT_FALSE(read_dns_header(std::span<const std::uint8_t>(out).subspan(2)).has_value());
}

struct ErrorFlagsCase {
    const char* what;
    std::uint16_t request_flags;
    std::uint8_t rcode;
    // Worked out by hand as QR 0x8000, RA 0x0080, the request's RD 0x0100 and the rcode: with RD
    // and NXDOMAIN that is 0x8183.
    std::uint16_t reply_flags;
};

TEST(DnsWrite, ErrorReplyFlagsKeepOnlyRd) {
    // The last row sets every flag bit except RD (0xFFFF - 0x0100 = 0xFEFF), so any bit that
    // leaked from the request would show in the expected 0x8080.
    const ErrorFlagsCase cases[] = {
        {"RD set", 0x0100, kRcodeNxDomain, 0x8183},
        {"RD clear", 0x0000, kRcodeServFail, 0x8082},
        {"opcode 2 with RD: opcode not echoed", 0x1100, kRcodeRefused, 0x8185},
        {"QR, AA, TC, Z, RA, AD, CD and an rcode in the request", 0xFEFF, kRcodeNoError, 0x8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes req = query("a.test", kTypeA, c.request_flags);
        auto q = parse_dns_question(req);
        ASSERT_TRUE(q.has_value());
        auto reply = dns_error_response(req, q->question_start, q->question_end, c.rcode);
        EXPECT_EQ(u16_at(reply, 2), c.reply_flags);
    }
}

TEST(DnsWrite, ErrorReplyEchoesOnlyTheFirstQuestionAsWritten) {
    // Two questions and an OPT record: the reply carries the first question, in the
    // request's letter case, and nothing after it.
    const Bytes req = cat({header(0x4242, 0x0100, 2, 0, 0, 1), name("MiXeD.Test"),
                           type_class(15, 3), name("other.test"), type_class(1, 1), kOptRecord});
    auto q = parse_dns_question(req);
    ASSERT_TRUE(q.has_value());
    // The parsed text is lower-cased while the reply below must keep MiXeD.Test, which shows that
    // the builder copies request bytes and not this name.
    EXPECT_EQ(q->name, "mixed.test");
    auto reply = dns_error_response(req, q->question_start, q->question_end, kRcodeRefused);
    // QDCOUNT is 1 although the request said 2, and ARCOUNT is 0 although it said 1. Type 15 and
    // class 3 come back unchanged.
    const Bytes expected = cat({Bytes{0x42, 0x42, 0x81, 0x85, 0, 1, 0, 0, 0, 0, 0, 0},
                                name("MiXeD.Test"), type_class(15, 3)});
    EXPECT_EQ(reply, expected);
}

TEST(DnsWrite, AnswerReplyWithTwoIpv4Addresses) {
    const Bytes req = query("a.test", kTypeA, /*flags=*/0);
    auto q = parse_dns_question(req);
    ASSERT_TRUE(q.has_value());
    const base::Ipv4Addr addrs[] = {{{198, 18, 0, 2}}, {{10, 1, 2, 3}}};
    // A TTL of four different bytes makes a wrong byte order visible in the records.
    auto reply = dns_answer_response(req, q->question_start, q->question_end, addrs, 0x01020304);
    // Each record is 16 bytes: pointer 2, type 2, class 2, TTL 4, length 2, address 4. RD was
    // clear in the request, so the flags are 0x8080.
    const Bytes expected = cat({
        Bytes{0xBE, 0xEF, 0x80, 0x80, 0, 1, 0, 2, 0, 0, 0, 0},
        name("a.test"), type_class(1, 1),
        Bytes{0xC0, 0x0C, 0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 198, 18, 0, 2},
        Bytes{0xC0, 0x0C, 0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 10, 1, 2, 3},
    });
    EXPECT_EQ(reply, expected);
}

TEST(DnsWrite, AnswerReplyWithIpv6AddressIsClassInWhateverWasAsked) {
    // Class 255 is asked for on purpose: the echoed question must keep it, while the answer record
    // is written with class 1.
    const Bytes req = cat({header(7, 0x0100, 1), name("v6.test"), type_class(kTypeAaaa, 255)});
    auto q = parse_dns_question(req);
    ASSERT_TRUE(q.has_value());
    const base::Ipv6Addr addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    auto reply = dns_answer_response(req, q->question_start, q->question_end,
                                     std::span<const base::Ipv6Addr>(&addr, 1), 15);
    const Bytes expected = cat({
        Bytes{0, 7, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
        name("v6.test"), type_class(kTypeAaaa, 255),
        Bytes{0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 15, 0, 16},
        Bytes(addr.octets.begin(), addr.octets.end()),
    });
    EXPECT_EQ(reply, expected);
}

TEST(DnsWrite, EmptyAnswerEqualsNoErrorReply) {
    // Run with RD clear and set, since both builders work out the flags separately and must agree
    // each time.
    for (std::uint16_t flags : {0x0000, 0x0100}) {
        const Bytes req = cat({query("empty.test", kTypeAaaa, flags), kOptRecord});
        auto q = parse_dns_question(req);
        ASSERT_TRUE(q.has_value());
        // The span's element type picks the overload. With no addresses neither the record type
        // nor the TTL of 30 reaches the reply, so both families must give the same bytes.
        auto empty_v6 = dns_answer_response(req, q->question_start, q->question_end,
                                            std::span<const base::Ipv6Addr>{}, 30);
        auto empty_v4 = dns_answer_response(req, q->question_start, q->question_end,
                                            std::span<const base::Ipv4Addr>{}, 30);
        auto noerror = dns_error_response(req, q->question_start, q->question_end, kRcodeNoError);
        EXPECT_EQ(empty_v6, noerror) << flags;
        EXPECT_EQ(empty_v4, noerror) << flags;
    }
}

// The reply's question reads back as the request's, and its answer records lie where the
// counts say, for names from the root to the longest allowed.
TEST(DnsWrite, RepliesReadBackThroughTheReader) {
    // The capital A's check lower-casing at full length too; on the wire this name takes 255 bytes
    // with its zero.
    const std::string longest = std::string(63, 'A') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    const std::string names[] = {"", "a", "Example.COM", longest};
    const base::Ipv4Addr v4[] = {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}, {{9, 10, 11, 12}}};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        const Bytes req = cat({query(n, kTypeA), kOptRecord});
        auto q = parse_dns_question(req);
        ASSERT_TRUE(q.has_value());
        // Zero is included so that a reply ending right after the question is covered as well.
        for (std::size_t count = 0; count <= 3; ++count) {
            auto reply = dns_answer_response(req, q->question_start, q->question_end,
                                             std::span(v4, count), 30);
            auto back = parse_dns_question(reply);
            ASSERT_TRUE(back.has_value());
            // Both sides are lower-cased by the reader, so this compares the parsed text; the
            // unchanged question_end confirms the wire length.
            EXPECT_EQ(back->name, q->name);
            EXPECT_EQ(back->question_end, q->question_end);
            EXPECT_EQ(back->qtype, kTypeA);
            EXPECT_EQ(u16_at(reply, 6), count);
            // An ASSERT, because the slices below would run past the end of a shorter reply. For
            // the root name and three addresses the size is 13 + 4 + 48 = 65.
            ASSERT_EQ(reply.size(), back->question_end + 4 + 16 * count);
            for (std::size_t i = 0; i < count; ++i) {
                // Start of record i; its address lies 12 bytes in, after pointer, type, class, TTL
                // and length.
                const std::size_t at = back->question_end + 4 + 16 * i;
                EXPECT_EQ(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at + 12),
                                reply.begin() + static_cast<std::ptrdiff_t>(at + 16)),
                          Bytes(v4[i].octets.begin(), v4[i].octets.end()));
            }
        }
        // With the longest name this reply is 12 + 255 + 4 = 271 bytes, well over the capacity
        // reserved for error replies, so growth of the vector is covered too.
        auto err = dns_error_response(req, q->question_start, q->question_end, kRcodeServFail);
        auto back = parse_dns_question(err);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->name, q->name);
        EXPECT_EQ(err.size(), back->question_end + 4);
    }
}

// ---- an independent parser: dig against a loopback server that answers with the writers ----
// (dig, popen and the POSIX socket calls: not in the Windows build)
#ifndef _WIN32

class LoopbackWireServer {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back. EXPECT is used because ASSERT returns from the function, which a constructor
    // does not allow.
    LoopbackWireServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Started last, once fd_ and port_ are set, since run uses the socket at once. The lambda
        // holds this, so the object must stay where it is until the join.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, join waits for it (an idle poll lasts at most 50
    // ms), and only then is the socket closed, so the thread never polls a closed descriptor.
    ~LoopbackWireServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    // A fixed answer per name: enough to put each reply form in front of dig.
    static Bytes answer(const Bytes& req) {
        auto q = parse_dns_question(req);
        // An empty result tells run to send nothing; dig would then time out and the row would
        // fail.
        if (!q) return {};
        // Compared with the lower-cased name, so any letter case matches. The two special names
        // are tested before the type and give their rcode for every QTYPE.
        if (q->name == "blocked.test") {
            return dns_error_response(req, q->question_start, q->question_end, kRcodeNxDomain);
        }
        if (q->name == "fail.test") {
            return dns_error_response(req, q->question_start, q->question_end, kRcodeServFail);
        }
        if (q->qtype == kTypeA) {
            const base::Ipv4Addr v4[] = {{{198, 18, 0, 2}}, {{198, 19, 255, 254}}};
            return dns_answer_response(req, q->question_start, q->question_end, v4, 30);
        }
        if (q->qtype == kTypeAaaa) {
            const base::Ipv6Addr v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}};
            return dns_answer_response(req, q->question_start, q->question_end,
                                       std::span<const base::Ipv6Addr>(&v6, 1), 15);
        }
        // Other types, such as MX in the dig table, get a NOERROR reply with no records.
        return dns_error_response(req, q->question_start, q->question_end, kRcodeNoError);
    }

    void run() {
        std::array<std::uint8_t, 1500> buf{};
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again when nothing arrives. A timeout
            // (0) and an error (-1) both go back to the loop test.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                &len);
            // n is signed, so this drops a failed receive (-1) along with datagrams too short for
            // a header, before n is used as a length.
            if (n < 12) continue;
            Bytes reply = answer(Bytes(buf.begin(), buf.begin() + n));
            if (reply.empty()) continue;
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Set by the test's thread and read by the server's, hence atomic; the socket and port are
    // written before the thread starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// With one try and a two-second wait, a missing reply ends in a failed check and not in a long
// hang. 2>&1 brings dig's error messages into the same text.
std::string run_dig(std::uint16_t port, const std::string& args) {
    const std::string cmd =
        fmt::format("dig @127.0.0.1 -p {} +time=2 +tries=1 {} 2>&1", port, args);
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    // Returned as text so that the caller's substring checks fail and print it.
    if (f == nullptr) return "popen failed";
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    // The raw wait status, 0 only when the command exited normally with code 0. It is appended to
    // the text so that one string carries both output and result.
    const int status = ::pclose(f);
    out += fmt::format("\n[exit status {}]", status);
    // Column widths are dig's choice: compare with every run of blanks as one space.
    std::string squeezed;
    for (char ch : out) {
        const bool blank = ch == ' ' || ch == '\t';
        // A blank is dropped when the last kept character is already a space, so "30\t\tIN  A"
        // becomes "30 IN A". Newlines are kept, and an expected record must therefore stand on one
        // line.
        if (blank && !squeezed.empty() && squeezed.back() == ' ') continue;
        squeezed.push_back(blank ? ' ' : ch);
    }
    return squeezed;
}

bool has(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

struct DigCase {
    const char* args;
    // Written with single spaces, to match the squeezed text that run_dig returns.
    std::vector<std::string> expected;  // substrings of dig's output
};

TEST(DnsWireDig, DigReadsEveryReplyForm) {
    // Lives until the end of the test, so one port serves all rows; its destructor stops the
    // thread even when a check fails.
    LoopbackWireServer server;
    // Together the rows reach each branch of the server's answer for a readable question.
    // +norecurse clears RD in the query, so "rd" has to be absent from the flags, and the
    // different TTLs, 30 and 15, tell the A and AAAA branches apart.
    const DigCase cases[] = {
        {"www.example.com A",
         {"status: NOERROR", "flags: qr rd ra;", "QUERY: 1, ANSWER: 2, AUTHORITY: 0, ADDITIONAL: 0",
          "www.example.com. 30 IN A 198.18.0.2", "www.example.com. 30 IN A 198.19.255.254"}},
        // dig compares the echoed question with its own, letter case included.
        {"WwW.ExAmPlE.CoM A",
         {"status: NOERROR", ";WwW.ExAmPlE.CoM. IN A",
          "WwW.ExAmPlE.CoM. 30 IN A 198.18.0.2"}},
        {"v6.test AAAA",
         {"status: NOERROR", "ANSWER: 1,", "v6.test. 15 IN AAAA 2001:db8::53"}},
        {"+norecurse plain.test A", {"status: NOERROR", "flags: qr ra;", "ANSWER: 2,"}},
        {"blocked.test A", {"status: NXDOMAIN", "flags: qr rd ra;", "ANSWER: 0,"}},
        {"fail.test A", {"status: SERVFAIL", "ANSWER: 0,"}},
        {"mail.test MX", {"status: NOERROR", "ANSWER: 0,", ";mail.test. IN MX"}},
        {". A", {"status: NOERROR", "ANSWER: 2,", ". 30 IN A 198.18.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = run_dig(server.port(), c.args);
        for (const auto& e : c.expected) EXPECT_TRUE(has(out, e)) << "missing: " << e << "\n" << out;
        // dig exits with 0 once it has a reply, even for NXDOMAIN or SERVFAIL, so this holds for
        // all rows and fails when no answer came.
        EXPECT_TRUE(has(out, "[exit status 0]")) << out;
        // dig reports a reply it cannot fully parse, or whose question differs, as a warning.
        EXPECT_FALSE(has(out, "WARNING") || has(out, "Warning") || has(out, "malformed")) << out;
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace dns
