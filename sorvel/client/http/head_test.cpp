/*
 * Pins the proxy's reading and rewriting of request heads by feeding literal text to the pure
 * functions and comparing exact results, without sockets or setup. Most tests walk a table of
 * input and wanted output, where an empty optional means the input is refused. The small parsers
 * for authority, request target and framing have their own tables, and parse_proxy_request then
 * has one for whole heads. HeadBuffer is the one stateful piece, so its test depends on the order
 * and the split of the reads. Tests share no state, and table rows are independent of one another.
 */
#include "sorvel/client/http/head.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/target_addr.hpp"
#include "base/debug.hpp"
#include "base/net.hpp"

namespace client::http {
namespace {

using base::TargetAddr;
using namespace std::string_view_literals;

// A string literal passed here is measured up to its first NUL, so bytes after an embedded NUL are
// lost unless the literal carries the sv suffix.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// value() takes the parse as having succeeded, so v4 and v6 are for well-formed literals only; a
// malformed address belongs in a table as input text.
TargetAddr v4(std::string_view s) { return TargetAddr::ipv4(base::parse_ipv4(s).value()); }
TargetAddr v6(std::string_view s) { return TargetAddr::ipv6(base::parse_ipv6(s).value()); }
TargetAddr dom(std::string s) { return TargetAddr::domain(std::move(s)); }

TEST(HttpHead, ProxyResponsesAreExact) {
    struct Case {
        std::string_view status;
        // Size of the whole response, not just the status line. For 200 it is 35 characters plus
        // two CR LF pairs, 39. The others add the 17 characters of "Connection: close" and its CR
        // LF, so 400 is 24 + 2 + 17 + 4 = 47.
        std::size_t len;
    };
    const Case cases[] = {{kStatusEstablished, 39}, {kStatusBadRequest, 47}, {kStatusForbidden, 45},
                          {kStatusTimeout, 51},     {kStatusBadGateway, 47}};
    for (const auto& c : cases) {
        const std::string r = proxy_response(c.status);
        EXPECT_EQ(r.size(), c.len) << c.status;
        EXPECT_TRUE(r.starts_with(std::string(c.status) + "\r\n"));
        EXPECT_TRUE(r.ends_with("\r\n\r\n"));
    }
    // One response of each shape is spelled out in full, because the size and the two ends checked
    // above do not fix the text between them.
    EXPECT_EQ(proxy_response(kStatusEstablished), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(proxy_response(kStatusBadGateway), "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
}

TEST(HttpHead, ParseAuthorityTable) {
    struct Case {
        std::string_view text;
        // Rows whose port comes from the text use a default that differs from it, so the result
        // shows which one was taken: "site.example:00080" with default 443 must give 80.
        std::uint16_t default_port;
        std::optional<Authority> want;
    };
    // The split between refusal and fallback is the subtle part. A suffix that is no number stays
    // part of a domain name, but a numeric one out of range refuses the whole text: 65536 is one
    // past the 16-bit maximum, and the long run of nines exceeds even 64 bits, so an overflowing
    // conversion must not wrap into a valid port. After a bracketed address there is no name to
    // fall back to, so "[::1]:x" is refused.
    const Case cases[] = {
        {"site.example", 443, Authority{dom("site.example"), 443}},
        {"site.example:8443", 443, Authority{dom("site.example"), 8443}},
        // A port that is not a number: the whole text is the name.
        {"site.example:https", 443, Authority{dom("site.example:https"), 443}},
        {"site.example:", 80, Authority{dom("site.example:"), 80}},
        {":https", 80, Authority{dom(":https"), 80}},
        {"site.example:00080", 443, Authority{dom("site.example"), 80}},
        // A number that is no port, or no host before a port: refused, whatever the host.
        {"site.example:0", 443, std::nullopt},
        {"127.0.0.1:0", 443, std::nullopt},
        {"site.example:65536", 80, std::nullopt},
        {"site.example:99999999999999999999", 80, std::nullopt},
        {"site.example:+80", 80, std::nullopt},
        {"10.0.0.1:+8000", 80, std::nullopt},
        {":80", 443, std::nullopt},
        {"user@:80", 443, std::nullopt},
        {"127.0.0.1", 80, Authority{v4("127.0.0.1"), 80}},
        // User information up to the last '@' is dropped, then white space.
        {"user:secret@10.1.2.3:22", 443, Authority{v4("10.1.2.3"), 22}},
        {"a@b@ Site.Example:81 ", 80, Authority{dom("Site.Example"), 81}},
        {"10.0.0.1", 443, Authority{v4("10.0.0.1"), 443}},
        {"10.0.0.1:8080", 443, Authority{v4("10.0.0.1"), 8080}},
        {"::1", 443, Authority{v6("::1"), 443}},
        {"::1:80", 443, Authority{v6("::1:80"), 443}},  // a whole IPv6 address, not a port
        {"[::1]:443", 80, Authority{v6("::1"), 443}},
        {"[::1]", 80, Authority{v6("::1"), 80}},
        {"[::1]:+8080", 80, std::nullopt},
        {"[::1]:0", 80, std::nullopt},
        {"[::1]junk", 80, Authority{v6("::1"), 80}},
        {"[::1]:x", 80, std::nullopt},
        {"[::1]:", 80, std::nullopt},
        {"[::1]:70000", 80, std::nullopt},
        {"[::1", 443, std::nullopt},
        {"[site.example]:80", 80, std::nullopt},
        {"", 80, std::nullopt},
        {" \t", 80, std::nullopt},
        {"user@", 80, std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes in the message make the empty and the white-space inputs visible when a row
        // fails.
        EXPECT_EQ(parse_authority(c.text, c.default_port), c.want) << '"' << c.text << '"';
    }
}

TEST(HttpHead, ParseRequestHeadTable) {
    // Shared by the URI rows, which must succeed without a Host line, and by the plain "/a" row,
    // which must fail for lack of one. Both strings have to outlive the table, since its rows hold
    // only views of them.
    const std::string no_host = "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n";
    // The first Host value is blank after trimming, so the search must go on to the second line,
    // which also shows that the name matches in lower case.
    const std::string empty_then_host = "GET /a HTTP/1.1\r\nHost:  \r\nhost: site.example:81\r\n\r\n";
    struct Case {
        std::string_view target;
        std::string_view head;
        std::optional<RequestTarget> want;
    };
    // The target comes from the first argument alone; the request line inside the head is not
    // consulted, which is why the first row wants "/" although no_host says "/a". In the last row
    // the first non-empty Host value does not parse, and the valid one after it must not be used
    // instead.
    const Case cases[] = {
        {"http://site.example", no_host, RequestTarget{dom("site.example"), 80, "/"}},
        {"http://site.example?q=1", no_host, RequestTarget{dom("site.example"), 80, "?q=1"}},
        {"http://site.example/a#f", no_host, RequestTarget{dom("site.example"), 80, "/a#f"}},
        {"HTTP://site.example:8080/a", no_host, RequestTarget{dom("site.example"), 8080, "/a"}},
        {"hTtP://user@[::1]:81/x?y", no_host, RequestTarget{v6("::1"), 81, "/x?y"}},
        {"http:///a", no_host, std::nullopt},
        {"https://site.example/", no_host, std::nullopt},
        {"site.example", no_host, std::nullopt},
        {"/a", no_host, std::nullopt},
        {"/a", empty_then_host, RequestTarget{dom("site.example"), 81, "/a"}},
        {"*", "OPTIONS * HTTP/1.1\r\nHOST: 10.0.0.2\r\n\r\n", RequestTarget{v4("10.0.0.2"), 80, "*"}},
        // Only a name of exactly "host" counts.
        {"/a", "GET /a HTTP/1.1\r\nHost : x\r\nHostname: y\r\n\r\n", std::nullopt},
        {"/a", "GET /a HTTP/1.1\r\nHost: [::1\r\nHost: x\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_request_head(c.target, c.head), c.want) << c.target << " / " << c.head;
    }
}

TEST(HttpHead, ParseProxyRequestTable) {
    struct Case {
        // Rows with an embedded NUL need the sv suffix: without it the view would end at the NUL,
        // and the row would test a truncated head.
        std::string_view head;
        std::optional<ProxyRequest::Kind> kind;  // none: 400
        TargetAddr target;
        std::uint16_t port = 0;
        // Never holds a Host line, since insert_host_line adds that in a later step. Connect rows
        // leave it empty because their data is compared with the leftover instead.
        std::string_view data;  // Forward: the rewritten head
    };
    const auto C = ProxyRequest::Kind::Connect;
    const auto F = ProxyRequest::Kind::Forward;
    // In the websocket row Connection names both Upgrade and X-Secret: the X-Secret line goes,
    // Upgrade stays, and a fresh "Connection: upgrade" is written at the end. The method CONNECT
    // matches in any case, while the version must begin with exactly "HTTP/", so "HTTP/" alone
    // passes but "HTTP" and "http/1.1" do not. An empty line before the request line is refused,
    // not skipped.
    const Case cases[] = {
        {"CONNECT site.example HTTP/1.1\r\n\r\n", C, dom("site.example"), 443, ""},
        {"connect site.example:8443 HTTP/1.0\r\nHost: x\r\n\r\n", C, dom("site.example"), 8443, ""},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", C, v6("::1"), 443, ""},
        {"CONNECT [::1 HTTP/1.1\r\n\r\n", std::nullopt, {}, 0, ""},
        // Hop-by-hop fields and Host stay behind (the routed Host is added later).
        {"GET http://site.example HTTP/1.1\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\nHost: evil.example\r\n\r\n",
         F, dom("site.example"), 80, "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
        {"GET http://a/ HTTP/1.1\r\nConnection: keep-alive, X-Secret\r\nKeep-Alive: 5\r\nx-secret: 1\r\nX-Ok: 2\r\n\r\n", F,
         dom("a"), 80, "GET / HTTP/1.1\r\nX-Ok: 2\r\n\r\n"},
        {"GET http://a/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade, X-Secret\r\nX-Secret: 1\r\n\r\n", F,
         dom("a"), 80, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"},
        // Connection may not take away how the server finds the body's end or the target.
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nConnection: content-length\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\nConnection: close\r\nConnection: Transfer-Encoding\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET /a HTTP/1.1\r\nHost: a\r\nConnection: host\r\n\r\n", std::nullopt, {}, 0, ""},
        // Field names of token characters only, on every line.
        {"GET http://a/ HTTP/1.1\r\nProxy-Authorization\x0b: Basic dTpw\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\nProxy-Authorization : Basic dTpw\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\nno colon here\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\n: empty name\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\nX: 1\rProxy-Authorization: x\r\n\r\n", std::nullopt, {}, 0, ""},
        {"CONNECT a:443 HTTP/1.1\r\nX\x01Y: 1\r\n\r\n", std::nullopt, {}, 0, ""},
        // A NUL in a field value, also on a line that a bare LF began.
        {"GET http://a/ HTTP/1.1\r\nX-A: a\0b\r\n\r\n"sv, std::nullopt, {}, 0, ""},
        {"CONNECT a:443 HTTP/1.1\r\nX-A: a\0b\r\n\r\n"sv, std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\nX-A: 1\nX-B: \0\r\n\r\n"sv, std::nullopt, {}, 0, ""},
        // White space runs of any Unicode kind separate the tokens.
        {"GET\t http://a/x \xe2\x80\x83HTTP/1.1 \r\n\r\n", F, dom("a"), 80, "GET /x HTTP/1.1\r\n\r\n"},
        {"GET /a HTTP/\r\nHost: a:81\r\n\r\n", F, dom("a"), 81, "GET /a HTTP/\r\n\r\n"},
        // Credentials meant for the proxy never go on, in any spelling of the name.
        {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nHost: a\r\nproxy-authorization: x\r\n\r\n",
         F, dom("a"), 80, "GET / HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET / http/1.1\r\nHost: a\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET / HTTP\r\nHost: a\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET https://site.example/ HTTP/1.1\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET site.example HTTP/1.1\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET /a HTTP/1.1\r\n\r\n", std::nullopt, {}, 0, ""},
        {"GET http://a/ HTTP/1.1\r\nX: \xff\r\n\r\n", std::nullopt, {}, 0, ""},
        {"\r\nGET http://a/ HTTP/1.1\r\n\r\n", std::nullopt, {}, 0, ""},
        // A body whose end cannot be found is refused before anything is sent.
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", std::nullopt, {}, 0, ""},
    };
    // Every row gets the same leftover: Connect has to hand it back as data, Forward has to leave
    // it out.
    const Bytes leftover = bytes("\x16\x03\x01rest");
    for (const auto& c : cases) {
        auto r = parse_proxy_request(c.head, leftover);
        // ASSERT rather than EXPECT, because the lines below dereference both optionals; a
        // mismatch therefore ends the test and the remaining rows do not run.
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.head;
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind) << c.head;
        EXPECT_EQ(r->target, c.target) << c.head;
        EXPECT_EQ(r->port, c.port) << c.head;
        if (r->kind == C) {
            EXPECT_EQ(r->data, leftover);
        } else {
            // The exact comparison also proves that no leftover bytes were appended to the
            // rewritten head.
            EXPECT_EQ(text(r->data), c.data);
        }
    }
}

TEST(HttpHead, TheRoutedHostGoesRightAfterTheRequestLine) {
    // Port 80 is left out of the value, and the name keeps its letter case.
    EXPECT_EQ(host_field(dom("Site.Example"), 80), "Site.Example");
    EXPECT_EQ(host_field(dom("site.example"), 8080), "site.example:8080");
    EXPECT_EQ(host_field(v4("10.0.0.1"), 81), "10.0.0.1:81");
    // The trailing "body" shows that the insertion shifts later bytes without changing them, and
    // that it happens after the first CR LF, not at the blank line.
    Bytes req = bytes("GET / HTTP/1.1\r\nAccept: */*\r\n\r\nbody");
    insert_host_line(req, "a.test:81");
    EXPECT_EQ(text(req), "GET / HTTP/1.1\r\nHost: a.test:81\r\nAccept: */*\r\n\r\nbody");
}

TEST(HttpHead, RequestFramingTable) {
    using K = BodyFraming::Kind;
    struct Case {
        // Field lines only, each with its CR LF; the loop adds the request line and the closing
        // blank line.
        std::string_view headers;
        K kind;
        std::uint64_t length = 0;
        bool upgrade = false;
    };
    // Repeated lengths are accepted when all agree, so "5, 5" plus another 5 is Length 5, while
    // "5," fails on its empty last element. 18446744073709551615 is the largest 64-bit value, and
    // one more must be refused, not wrapped to 0. A length of 0 counts as None. Transfer-Encoding
    // lines are joined in order before the last coding is examined, so gzip followed by CHUNKED on
    // a second line is Chunked.
    const Case cases[] = {
        {"Host: a\r\n", K::None},
        {"Content-Length: 0\r\n", K::None},
        {"content-length:5\r\n", K::Length, 5},
        {"Content-Length: 5, 5\r\nContent-Length: 5\r\n", K::Length, 5},
        {"Content-Length: 18446744073709551615\r\n", K::Length, 18446744073709551615ull},
        {"Content-Length: 18446744073709551616\r\n", K::Unreadable},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", K::Unreadable},
        {"Content-Length: -1\r\n", K::Unreadable},
        {"Content-Length: 5,\r\n", K::Unreadable},
        {"Content-Length : 5\r\n", K::Unreadable},
        {"Transfer-Encoding: chunked\r\n", K::Chunked},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n", K::Chunked},
        {"Transfer-Encoding: chunked, gzip\r\n", K::Unreadable},
        {"Transfer-Encoding: chunked, chunked\r\n", K::Unreadable},
        {"Transfer-Encoding: gzip\r\n", K::Unreadable},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", K::Unreadable},
        {"X-A: 1\r\n Content-Length: 5\r\n", K::Unreadable},  // a folded line
        {"Upgrade: websocket\r\nConnection: Upgrade\r\n", K::None, 0, true},
        {"Upgrade:\r\n", K::None},
    };
    for (const auto& c : cases) {
        const std::string head = "POST /a HTTP/1.1\r\n" + std::string(c.headers) + "\r\n";
        const auto f = request_framing(head);
        EXPECT_EQ(f.kind, c.kind) << c.headers;
        // Rows that give no length want 0, so a refused head must not leave behind a value it had
        // already read, such as the 5 of "5" followed by "6".
        EXPECT_EQ(f.length, c.length) << c.headers;
        // Upgrade is reported separately from the kind: the websocket row has no body and still
        // sets it, whereas an Upgrade line with an empty value does not.
        EXPECT_EQ(f.upgrade, c.upgrade) << c.headers;
    }
}

TEST(HttpHead, HeadBufferKeepsLeftoverAndEnforcesTheLimit) {
    {
        HeadBuffer b;
        // The closing CR LF CR LF is spread over three reads, so the search has to cover the
        // joined buffer; looking at each read by itself would never find it.
        EXPECT_EQ(b.append(bytes("GET / HTTP/1.1\r\nHost: a\r")), HeadBuffer::State::NeedMore);
        EXPECT_EQ(b.append(bytes("\n\r")), HeadBuffer::State::NeedMore);
        EXPECT_EQ(b.append(bytes("\nbody")), HeadBuffer::State::Complete);
        EXPECT_EQ(b.head(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(text(Bytes(b.leftover().begin(), b.leftover().end())), "body");
    }
    {
        // Exactly at the limit, the blank line included: accepted.
        HeadBuffer b;
        // The request line with its CR LF is 16 bytes, "X: " is 3 and the ending is 4, which makes
        // the 23 taken off the limit.
        std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 23, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), kHeadLimit);
        EXPECT_EQ(b.append(bytes(head)), HeadBuffer::State::Complete);
    }
    {
        // The read that crosses the limit fails even when it holds the blank line.
        HeadBuffer b;
        // 19 fixed bytes plus 8172 letters make 8191, one below the limit, so this read alone
        // still asks for more.
        std::string start = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 20, 'a');
        EXPECT_EQ(b.append(bytes(start)), HeadBuffer::State::NeedMore);
        // Four more bytes bring the total to 8195. The size has to be checked before the search
        // for the blank line, or this would come back as Complete.
        EXPECT_EQ(b.append(bytes("\r\n\r\n")), HeadBuffer::State::TooLarge);
    }
}

TEST(HttpHead, Utf8Validation) {
    // Covers sequences of one, two, three and four bytes.
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: a lone continuation byte, overlong forms of two and three bytes, the surrogate
    // U+D800, U+110000 as the first value past the range, a sequence cut short, and a lead byte
    // that is never valid.
    for (std::string_view bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
                                 "\xf5\x80\x80\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << base::debug_bytes(bytes(bad));
    }
}

}  // namespace
}  // namespace client::http
