/*
 * Drives a ForwardReader with bytes held in memory, no sockets, and compares what it lets through
 * and the state it ends in. The request table goes through run(), which builds a fresh reader per
 * input and piece size, so no case depends on the one before. The upgrade table needs both
 * directions: client bytes go in through feed(), the server's through feed_response() or
 * server_ended(), and resume() then releases what was held. A last test keeps feeding a reader
 * that has already refused.
 */
#include "sorvel/client/http/forward.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/target_addr.hpp"

namespace client::http {
namespace {

using base::TargetAddr;
using State = ForwardReader::State;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Outcome {
    std::string out;
    State state;
};

// Feeds `input` after a first request to site.example:80 with no body, in pieces of
// `piece` bytes (0: all at once).
Outcome run(std::string_view input, std::size_t piece, BodyFraming first = {}) {
    // `first` is the body still owed by a request that has already gone out. With the default the
    // input starts at a request head; with a length of 5, the first 5 bytes pass as body and only
    // then is a head looked for.
    ForwardReader r(TargetAddr::domain("site.example"), 80, first, "site.example");
    // Not cleared between the feeds below, as feed() appends: a run in pieces must add up to the
    // same bytes as a run at once.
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

// `want` with a Refused state is what had passed before the fault: good chunks ahead of a bad size
// line have already left and cannot be called back, while a bad head leaves nothing of itself.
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
    // Upper-case host and absolute form still mean the reader's own target, so the request passes,
    // but the proxy credentials must not.
    const std::string later_same = "GET http://SITE.example/b HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
    const std::string later_same_out = "GET /b HTTP/1.1\r\nHost: site.example\r\n\r\n";
    const std::string other_host = "GET http://other.example/ HTTP/1.1\r\nCookie: secret\r\n\r\n";
    // The two chunks, 5 and 0x1A = 26 bytes, together spell a request line for another host. A
    // reader that took chunk data for a head would refuse here; the data has to pass untouched,
    // with the extension and the trailer.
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
        {"an Upgrade request waits for its answer",
         "GET /ws HTTP/1.1\r\nHost: site.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x82\x00" +
             other_host,
         "GET /ws HTTP/1.1\r\nHost: site.example\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
         State::Forwarding},
        {"hop-by-hop fields of a later request",
         "GET /h HTTP/1.1\r\nHost: site.example\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\n"
         "Proxy-Connection: keep-alive\r\nX-End: 2\r\n\r\n",
         "GET /h HTTP/1.1\r\nHost: site.example\r\nX-End: 2\r\n\r\n", State::Forwarding},
        {"a later field name with a control byte", "GET /c HTTP/1.1\r\nHost: site.example\r\nProxy-Authorization\x0b: x\r\n\r\n",
         "", State::Refused},
        {"a trailer with credentials",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
         "Proxy-Authorization: Basic dTpw\r\nT: v\r\n\r\n" + later_same,
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\n\r\n" +
             later_same_out,
         State::Forwarding},
        {"a folded or unnamed trailer line",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\n x\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\n", State::Refused},
        {"a trailer value with a NUL",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\nU: a" +
             std::string(1, '\0') + "b\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: site.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\n", State::Refused},
        {"a later head with a NUL in a field value",
         "GET /n HTTP/1.1\r\nHost: site.example\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", "",
         State::Refused},
        // Request heads keep CR LF: one ended by LF alone is never taken as complete.
        {"a later head with bare LF", "GET /b HTTP/1.1\nHost: site.example\n\n", "", State::Forwarding},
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

// A request with Upgrade turns the connection raw only when its own answer is a 101; the
// client's bytes after it wait for that answer, and a declined upgrade keeps the
// connection HTTP, request by request.
TEST(ForwardReader, UpgradeOnlyAfterTheServerSwitches) {
    const std::string upgrade = "GET /u HTTP/1.1\r\nHost: site.example\r\nUpgrade: h2c\r\n\r\n";
    // The client named Upgrade without a Connection field. The rewritten head gains one at its
    // end, because Upgrade takes effect only when Connection lists it.
    const std::string upgrade_out =
        "GET /u HTTP/1.1\r\nHost: site.example\r\nUpgrade: h2c\r\nConnection: upgrade\r\n\r\n";
    const std::string plain = "GET /p HTTP/1.1\r\nHost: site.example\r\n\r\n";
    const std::string next = "GET http://site.example/n HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
    const std::string next_out = "GET /n HTTP/1.1\r\nHost: site.example\r\n\r\n";
    // The explicit 26 counts the 24 bytes of the HTTP/2 preface and two NULs, where a plain C
    // string would end. The HTTP request behind it carries credentials that must survive: in raw
    // mode nothing is parsed or dropped.
    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0", 26) + next;
    struct Case {
        const char* name;
        bool upgrade_first;  // else two plain requests go ahead of it
        std::string reply;   // the server's bytes; empty: the server finished
        // Whether the answer to the upgrade request itself is a 101; one that sits in the body of
        // an earlier answer does not count.
        bool switched;
    };
    // With upgrade_first false the third final answer decides: the first belongs to the request
    // before the reader, the second to `plain`. Interim answers such as 100 use up no turn. The
    // body "HTTP/1.1 101 OK" plus two line ends is 15 + 4 = 19 bytes, so miscounting it would
    // surface a false 101.
    const Case cases[] = {
        {"101", true, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", true},
        {"interim answer, then 101", true, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 OK\r\n\r\n", true},
        {"earlier answers first", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 204 No\r\n\r\nHTTP/1.1 101 OK\r\n\r\n", true},
        {"declined with a body", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
        {"declined, chunked", true, "HTTP/1.1 404 No\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false},
        {"a 101 inside an earlier body", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\nHTTP/1.1 101 OK\r\n\r\n"
         "HTTP/1.1 204 No\r\n\r\nHTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n",
         false},
        // Heads, chunk-size lines, chunk ends and trailers ended by LF alone.
        {"bare-LF 101", true, "HTTP/1.1 101 Switching Protocols\nUpgrade: h2c\n\n", true},
        {"bare-LF declined", true, "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", false},
        {"bare-LF chunked answer first, mixed line ends", false,
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\r\n\n3\nabc\n2;x\r\nde\r\n0\nT: v\n\n"
         "HTTP/1.1 204 No\r\n\nHTTP/1.1 101 OK\n\r\n",
         true},
        {"garbage instead of an answer", true, "SSH-2.0-x\r\n\r\nHTTP/1.1 101 OK\r\n\r\n", false},
        {"the server finished", true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An upgrade flag in the first framing means the request already sent asked for the
        // switch, so the reader starts out waiting before it has seen a byte.
        ForwardReader r(TargetAddr::domain("site.example"), 80,
                        BodyFraming{BodyFraming::Kind::None, 0, c.upgrade_first, false}, "site.example");
        const std::string held = c.switched ? preface : next;
        const std::string sent = (c.upgrade_first ? "" : plain + upgrade) + held;
        Bytes out;
        // The held bytes come in before the server has said anything, so the reader itself has to
        // stop at the right byte and store the rest.
        r.feed(bytes(sent), out);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.upgrade_first ? "" : plain + upgrade_out);
        EXPECT_TRUE(r.awaiting_upgrade());
        if (c.reply.empty()) r.server_ended();
        // Pieces of 3 cut status lines, chunk sizes and line ends apart, so the answer parser must
        // keep its place between calls.
        for (std::size_t i = 0; i < c.reply.size(); i += 3) r.feed_response(bytes(std::string_view(c.reply).substr(i, 3)));
        ASSERT_FALSE(r.awaiting_upgrade());
        out.clear();
        r.resume(out);
        EXPECT_EQ(r.state(), c.switched ? State::Raw : State::Forwarding);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.switched ? preface : next_out);
    }
}

TEST(ForwardReader, RefusedReaderConsumesNothingMore) {
    ForwardReader r(TargetAddr::domain("site.example"), 80, {}, "site.example");
    Bytes out;
    r.feed(bytes("GET http://other.example/ HTTP/1.1\r\n\r\n"), out);
    ASSERT_TRUE(r.refused());
    // Good on its own, with the right host and port, so only the earlier refusal can keep it back.
    // `out` was not cleared, so the check below covers both feeds.
    r.feed(bytes("GET http://site.example/ HTTP/1.1\r\n\r\n"), out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace client::http
