#include "sorvel/client/http/forward.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using kvxtp::TargetAddr;
using State = ForwardReader::State;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Outcome {
    std::string out;
    State state;
};

// Feeds `input` after a first request to site.example:80 with no body, in pieces of
// `piece` bytes (0: all at once).
Outcome run(std::string_view input, std::size_t piece, BodyFraming first = {}) {
    ForwardReader r(TargetAddr::domain("site.example"), 80, first);
    Bytes out;
    const Bytes in = bytes(input);
    if (piece == 0) {
        r.feed(in, out);
    } else {
        for (std::size_t i = 0; i < in.size(); i += piece) {
            r.feed(std::span<const std::uint8_t>(in).subspan(i, std::min(piece, in.size() - i)), out);
        }
    }
    return {std::string(out.begin(), out.end()), r.state()};
}

struct Case {
    const char* name;
    std::string input;
    std::string want;  // what reaches the server
    State state;
    BodyFraming first{};
};

// Every case gives the same result whether the bytes come at once, one by one, or in
// small pieces: a head split across reads is never passed on half-read.
TEST(ForwardReader, RequestsAreCheckedOneByOne) {
    const std::string later_same = "GET http://SITE.example/b HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
    const std::string later_same_out = "GET /b HTTP/1.1\r\n\r\n";
    const std::string other_host = "GET http://other.example/ HTTP/1.1\r\nCookie: secret\r\n\r\n";
    const std::string chunked_body = "5;ext=1\r\nGET h\r\n1A\r\nttp://other.example/ HTTP/\r\n0\r\nT: v\r\n\r\n";
    const Case cases[] = {
        {"same target, absolute and origin form", later_same + "HEAD /c HTTP/1.1\r\nHost: site.example\r\n\r\n",
         later_same_out + "HEAD /c HTTP/1.1\r\nHost: site.example\r\n\r\n", State::Forwarding},
        {"another host is held back", later_same + other_host + later_same, later_same_out, State::Refused},
        {"another port", "GET http://site.example:81/ HTTP/1.1\r\n\r\n", "", State::Refused},
        {"origin form naming another host", "GET / HTTP/1.1\r\nHost: other.example\r\n\r\n", "", State::Refused},
        {"a later CONNECT", "CONNECT site.example:80 HTTP/1.1\r\n\r\n", "", State::Refused},
        {"a later head that does not parse", "GET / HTTP/1.1 x\r\nHost: site.example\r\n\r\n", "", State::Refused},
        {"a later head with unreadable framing",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: gzip\r\n\r\nxx", "", State::Refused},
        {"empty lines before a later head", "\r\n" + later_same, later_same_out, State::Forwarding},
        {"a Content-Length body is not read as a request",
         "POST / HTTP/1.1\r\nHost: site.example\r\nContent-Length: 13\r\n\r\nGET http://o/" + later_same,
         "POST / HTTP/1.1\r\nHost: site.example\r\nContent-Length: 13\r\n\r\nGET http://o/" + later_same_out,
         State::Forwarding},
        {"a chunked body with trailer, then the next request",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + later_same,
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body +
             later_same_out,
         State::Forwarding},
        {"a bad chunk size stops the body",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", State::Refused},
        {"chunk data not followed by CR LF",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", State::Refused},
        {"the first request's own body", "hello" + other_host, "hello", State::Refused,
         BodyFraming{BodyFraming::Kind::Length, 5, false}},
        {"after Upgrade the rest is raw", "\x81\x05hello" + other_host, "\x81\x05hello" + other_host, State::Raw,
         BodyFraming{BodyFraming::Kind::None, 0, true}},
        {"a later Upgrade request",
         "GET /ws HTTP/1.1\r\nHost: site.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x82\x00" +
             other_host,
         "GET /ws HTTP/1.1\r\nHost: site.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x82\x00" +
             other_host,
         State::Raw},
        {"a head past the limit", "GET / HTTP/1.1\r\nHost: site.example\r\nX: " + std::string(kHeadLimit, 'a'), "",
         State::Refused},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            const auto got = run(c.input, piece, c.first);
            EXPECT_EQ(got.out, c.want) << c.name << " (pieces of " << piece << ")";
            EXPECT_EQ(got.state, c.state) << c.name << " (pieces of " << piece << ")";
        }
    }
}

TEST(ForwardReader, RefusedReaderConsumesNothingMore) {
    ForwardReader r(TargetAddr::domain("site.example"), 80, {});
    Bytes out;
    r.feed(bytes("GET http://other.example/ HTTP/1.1\r\n\r\n"), out);
    ASSERT_TRUE(r.refused());
    r.feed(bytes("GET http://site.example/ HTTP/1.1\r\n\r\n"), out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace http
