/*
 * Holds the control messages to their exact text and bytes, in three groups. Request bodies go
 * through parse_request as tables of accepted and refused cases. Replies go through
 * serialize_response and are compared as whole strings, so a moved key or a stray space fails. The
 * last group covers the length prefix and the joining of prefix and body. No pipe is opened: the
 * tests share no state, and the counters in the status test come from a local block.
 */
#include "control/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug.hpp"

namespace control {
namespace {

// The body and the request it must give. Variants compare equal when they hold the same
// alternative with equal fields, so a set_active request with the wrong flag fails just as a wrong
// kind does.
struct AcceptedCase {
    std::string body;
    Request expected;
};

TEST(ParseRequest, AcceptsEveryKindWithFreeKeyOrderAndSkippedKeys) {
    const std::vector<AcceptedCase> cases = {
        {R"({"kind":"ping"})", PingRequest{}},
        {R"({"kind":"status"})", StatusRequest{}},
        {R"({"kind":"quit"})", QuitRequest{}},
        {R"({"kind":"set_active","active":true})", SetActiveRequest{true}},
        {R"({"active":false,"kind":"set_active"})", SetActiveRequest{false}},
        {R"({"kind":"set_mode","mode":"proxy"})", SetModeRequest{ControlMode::Proxy}},
        {R"({"mode":"tun","kind":"set_mode"})", SetModeRequest{ControlMode::Tun}},
        // Keys the kind does not use are skipped whatever their value, repeats included.
        {R"({"kind":"ping","x":1})", PingRequest{}},
        {R"({"x":1,"x":[1,{"y":2,"y":3}],"kind":"ping","z":null})", PingRequest{}},
        {R"({"kind":"ping","active":"yes","mode":7})", PingRequest{}},
        {R"({"kind":"set_active","active":true,"mode":"sideways"})", SetActiveRequest{true}},
        // JSON white space around and inside the value.
        {" \t\r\n{ \"kind\" : \"status\" }\n\t ", StatusRequest{}},
        // Escapes spelling the same key and value.
        {R"({"\u006bind":"p\u0069ng"})", PingRequest{}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_request(c.body);
        // Fatal, because the next line dereferences the result, which needs a value. The message
        // operands are evaluated only on failure, so error() is not called on a parsed request.
        ASSERT_TRUE(parsed.has_value()) << c.body << ": " << parsed.error().display();
        EXPECT_EQ(*parsed, c.expected) << c.body;
    }
}

TEST(ParseRequest, RefusesEverythingElse) {
    const std::vector<std::string> bodies = {
        "",
        "   ",
        "{",
        "not json",
        R"({"kind":"ping"} x)",
        R"({"kind":"ping"}{"kind":"ping"})",
        "\xEF\xBB\xBF{\"kind\":\"ping\"}",
        R"(["kind","ping"])",
        R"("ping")",
        "null",
        R"({})",
        R"({"kind":"PING"})",
        R"({"Kind":"ping"})",
        R"({"kind":"pong"})",
        R"({"kind":1})",
        R"({"kind":null})",
        R"({"kind":"ping","kind":"ping"})",
        R"({"kind":"status","kind":"ping"})",
        R"({"kind":"set_active"})",
        R"({"kind":"set_active","active":"false"})",
        R"({"kind":"set_active","active":0})",
        R"({"kind":"set_active","active":null})",
        R"({"kind":"set_active","active":true,"active":true})",
        R"({"kind":"ping","active":true,"active":false})",
        R"({"kind":"set_mode"})",
        R"({"kind":"set_mode","mode":"Tun"})",
        R"({"kind":"set_mode","mode":"direct"})",
        R"({"kind":"set_mode","mode":true})",
        R"({"kind":"set_mode","mode":"tun","mode":"tun"})",
        // Broken JSON inside a value the request would skip.
        R"({"kind":"ping","x":[1,]})",
        R"({"kind":"ping","x":1e999})",
        "{\"kind\":\"ping\",\"x\":\"\xC3\x28\"}",
        R"({"kind":"ping","x":"\ud800"})",
        // Comments are not JSON.
        R"({"kind":"ping"} // hi)",
        // A NUL byte is no end of input.
        std::string("{\"kind\":\"ping\"}\0", 16),
        std::string("{\"kind\":\"ping\"}\0 trailing", 25),
    };
    for (const auto& body : bodies) EXPECT_FALSE(parse_request(body).has_value()) << base::debug_str(body);
}

TEST(ParseRequest, DeeplyNestedSkippedValueIsParsedWithoutTrouble) {
    // Deep enough that a parser using one stack frame per level could run out of stack, which
    // would crash the test program instead of failing one check.
    const std::size_t depth = 200000;
    std::string body = R"({"kind":"ping","deep":)";
    body.append(depth, '[');
    body.append(depth, ']');
    body += "}";
    // An expected equals a plain value only when it holds one, so this also fails if the body is
    // refused.
    EXPECT_EQ(parse_request(body), Request(PingRequest{}));
}

TEST(SerializeResponse, SimpleRepliesAreCompactWithKindFirst) {
    EXPECT_EQ(serialize_response(PongResponse{}), R"({"kind":"pong"})");
    EXPECT_EQ(serialize_response(OkResponse{}), R"({"kind":"ok"})");
    EXPECT_EQ(serialize_response(ErrResponse{"runtime mode switching not supported"}),
              R"({"kind":"err","message":"runtime mode switching not supported"})");
    // Only the quotation mark, the backslash and control characters are escaped.
    EXPECT_EQ(serialize_response(ErrResponse{"a\"b\\c\n\x01/\x7F\xC3\xA9"}),
              "{\"kind\":\"err\",\"message\":\"a\\\"b\\\\c\\n\\u0001/\x7F\xC3\xA9\"}");
}

// Compares a full report first, then changes the optional parts and looks only at the text those
// changes affect.
TEST(SerializeResponse, StatusKeysInTheirFixedOrder) {
    StatusReport report;
    report.active = false;
    report.mode = ControlMode::Tun;
    report.default_action = "proxy(main)";
    // One upstream with last_error set and one without: the empty optional must appear as null,
    // with its key kept.
    report.upstreams = {
        {"main", "relay.example:443", 3, std::string("rtt 42 ms"), "reality"},
        {"spare", "[::1]:8443", 0, std::nullopt, "standard"},
    };
    // Matches neither upstream id above, yet is expected in the output as given.
    report.active_upstream_id = "0123456789abcdef";
    diag::TransportCounters counters;
    counters.reconnect_attempts.add(7);
    // The largest 64-bit value must come out digit for digit; passing through a double would round
    // it, as integers above 2^53 are not all exact there.
    counters.data_bytes_received.add(UINT64_MAX);
    report.transport_counters = counters.snapshot();
    report.playrush_warning = std::nullopt;

    // The j delimiter is needed because the text contains proxy(main) followed by a quotation
    // mark, which would end a plain raw string early.
    const std::string expected =
        R"j({"kind":"status","active":false,"mode":"tun","default_action":"proxy(main)","upstreams":[)j"
        R"j({"id":"main","server":"relay.example:443","warm_connections":3,"last_error":"rtt 42 ms","tls_mode":"reality"},)j"
        R"j({"id":"spare","server":"[::1]:8443","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)j"
        R"j("active_upstream_id":"0123456789abcdef","transport_counters":{)j"
        R"j("reality_handshakes_ok":0,"reality_handshakes_failed":0,"reality_replays_rejected":0,)j"
        R"j("pq_handshakes_ok":0,"pq_handshakes_failed":0,"ech_handshakes_ok":0,"ech_fallbacks_to_reality":0,)j"
        R"j("fastpath_triggered":0,"fastpath_skipped_non_tls":0,"shaping_reprofiles":0,"quic_handshakes_ok":0,)j"
        R"j("quic_handshakes_failed":0,"rekey_events":0,"cover_traffic_bytes":0,"key_rotations":0,)j"
        R"j("pmtu_blackholes_detected":0,"pmtu_mss_clamp_applied":0,"reconnect_attempts":7,"reconnect_success":0,)j"
        R"j("reconnect_failed":0,"resume_attempts":0,"resume_success":0,"resume_failed":0,)j"
        R"j("tun_udp_flows_opened":0,"tun_udp_replies_sent":0,"tun_udp_replies_dropped":0,)j"
        R"j("tun_udp_ingress_dropped":0,"data_bytes_sent":0,"data_bytes_received":18446744073709551615},)j"
        R"j("playrush_warning":null})j";
    EXPECT_EQ(serialize_response(StatusResponse{report}), expected);

    report.upstreams.clear();
    report.active_upstream_id.reset();
    report.playrush_warning = "warn";
    const std::string text = serialize_response(StatusResponse{report});
    // An empty list stays as [] and a reset id becomes null; both keys remain, next to each other.
    EXPECT_NE(text.find(R"("upstreams":[],"active_upstream_id":null,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"(,"playrush_warning":"warn"})")) << text;
}

TEST(Framing, LengthIsLittleEndian) {
    // Four different bytes, so any swap shows: the lowest byte, 04, goes first.
    EXPECT_EQ(encode_frame_length(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
    // Only the third byte is set: 0x10 shifted left by 16 bits is 1048576.
    const std::array<std::uint8_t, 4> max_request{0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(decode_frame_length(max_request), kMaxRequestLen);
    // A set top bit must not turn the length negative or be lost in the shift.
    const std::array<std::uint8_t, 4> all{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(decode_frame_length(all), UINT32_MAX);

    // The body has 13 bytes, and the prefix counts those alone, not its own four.
    const auto framed = frame_message(R"({"kind":"ok"})");
    EXPECT_EQ(framed, (std::vector<std::uint8_t>{13, 0, 0, 0, '{', '"', 'k', 'i', 'n', 'd', '"', ':', '"', 'o', 'k',
                                                 '"', '}'}));
}

}  // namespace
}  // namespace control
