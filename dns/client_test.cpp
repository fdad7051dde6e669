/*
 * List building, local-name detection, query encoding and reply reading are tested directly, on
 * tables and byte vectors. Lookups run a real UdpDnsClient against ScriptedResolver servers on
 * loopback, whose callbacks receive a query and return the datagrams to send back. Callbacks
 * mostly build replies from the query's own bytes, so id and question match unless a test alters
 * them on purpose. The fixture's runtime blocks on each lookup, and a silent server costs its
 * whole per-server wait in real time.
 */
#include "dns/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "dns/testing/resolver.hpp"
#include "dns/wire.hpp"
#include "rt/runtime.hpp"

namespace dns {
namespace {

using base::Ipv4Addr;
using base::SocketAddr;
using testing::a_record;
using testing::make_reply;
using testing::ScriptedResolver;
using testing::ScriptedSend;
using testing::SeenQuery;

// Comparing text makes a failed expectation print readable addresses, and the port is part of the
// text, so a wrong port fails too.
std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.to_string());
    return out;
}

// ---- resolver lists ----------------------------------------------------------------

TEST(ResolverLists, DirectAndGeoLocal) {
    using V = std::vector<std::string>;
    // One configured text and the two lists it must give, in exact order.
    struct Case {
        std::optional<std::string> configured;
        V direct;
        V geo_local;
    };
    const Case cases[] = {
        {std::nullopt, {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        // A public resolver on port 53 stands first and is not repeated.
        {"8.8.8.8:53", {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        {"9.9.9.9:53", {"9.9.9.9:53", "8.8.8.8:53", "208.67.222.222:53"},
         {"9.9.9.9:53", "8.8.8.8:53", "208.67.222.222:53"}},
        // Another port is another server.
        {"8.8.8.8:5353", {"8.8.8.8:5353", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"8.8.8.8:5353", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        {"[2001:db8::53]:53", {"[2001:db8::53]:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"[2001:db8::53]:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        // A bare address means port 53: the resolver the user named, not the public ones.
        {"10.0.0.1", {"10.0.0.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"10.0.0.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        {"8.8.8.8", {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        // Validation refuses other texts; should one get here, it is passed over.
        {"10.0.0.1:0", {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
        {"resolver.example:53", {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"},
         {"8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(none)"));
        // `builtin` is left at its default, so the expected rows hold the real public resolver
        // addresses.
        EXPECT_EQ(texts(direct_dns_servers(c.configured)), c.direct);
        EXPECT_EQ(texts(geo_local_dns_servers(c.configured)), c.geo_local);
    }
}

TEST(LocalNames, SingleLabelsAndLocalSuffixes) {
    // "printer." and "..router.." shrink to a single label once empty pieces are dropped, and ""
    // has no label at all. "x.LOCAL" needs the case folding, and "home.arpa" is equal to a suffix
    // rather than under it.
    for (const char* name : {"nas.home.arpa", "intranet.lan", "printer", "printer.", "x.LOCAL", "db.corp.internal",
                             "home.arpa", "a.b.localdomain", "..router..", ""}) {
        EXPECT_TRUE(is_local_name(name)) << name;
    }
    // A suffix word at the front of a name does not count, as in "local.example.com" and
    // "lan.party.net". "my.nonlocal" ends with the letters of "local" but not at a label boundary.
    for (const char* name : {"example.com", "local.example.com", "my.nonlocal", "lan.party.net", "arpa.example",
                             "www.example.com."}) {
        EXPECT_FALSE(is_local_name(name)) << name;
    }
}

// ---- query and reply reading ----------------------------------------------------------

TEST(DnsQuery, NameSplitAtDotsWithEmptyPiecesSkipped) {
    const auto plain = build_dns_query(0x1234, "www.example.com", kTypeA);
    ASSERT_TRUE(plain);
    // The header is the id, the flags 0x0100 (RD alone), one question and three zero counts. The
    // question is three labels with their lengths, the closing zero, type 1 (A) and class 1 (IN).
    const std::vector<std::uint8_t> expected{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                             3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                             3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    EXPECT_EQ(*plain, expected);
    // Extra dots must leave no trace: the whole message is compared, not just the name.
    EXPECT_EQ(build_dns_query(0x1234, "www.example.com.", kTypeA), plain);
    EXPECT_EQ(build_dns_query(0x1234, ".www..example.com..", kTypeA), plain);

    const auto root = build_dns_query(7, "", kTypeAaaa);
    ASSERT_TRUE(root);
    // Past the 12 header bytes, an empty name is the lone zero byte of the root, followed by type
    // 28 (AAAA) and class IN.
    EXPECT_EQ(std::vector<std::uint8_t>(root->begin() + 12, root->end()),
              (std::vector<std::uint8_t>{0, 0, 28, 0, 1}));
}

TEST(DnsQuery, NamesNoMessageCanCarryAreRefused) {
    // 63 bytes is the longest label allowed, and the next case is one byte over it.
    EXPECT_TRUE(build_dns_query(1, std::string(63, 'a') + ".test", kTypeA));
    const auto long_label = build_dns_query(1, std::string(64, 'a') + ".test", kTypeA);
    ASSERT_FALSE(long_label);
    EXPECT_EQ(long_label.error().kind(), base::IoErrorKind::InvalidInput);
    // Three labels of 63 bytes and one of 61 make 255 bytes on the wire with the final zero.
    const std::string l63(63, 'b');
    EXPECT_TRUE(build_dns_query(1, l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b'), kTypeA));
    // One more byte gives 1 + 3 * 64 + 63 = 256, just over the limit, although no single label is
    // too long.
    EXPECT_FALSE(build_dns_query(1, l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'), kTypeA));
}

TEST(DnsReply, MatchesOnlyItsOwnQuery) {
    const auto query = *build_dns_query(0x4242, "Host.Example", kTypeA);
    // No answer records, so the message ends with the question; the edit of the type below counts
    // back from that end.
    const auto good = make_reply(query, 0, {});
    EXPECT_TRUE(is_reply_to(good, query));

    auto wrong_id = good;
    // Each copy differs from the good reply in one byte, so each rejection can be traced to one
    // check. Bytes 0 and 1 are the id, 2 and 3 the flags, 4 and 5 the question count, and the name
    // starts at 12 with a length byte.
    wrong_id[1] ^= 1;
    auto not_a_response = good;
    // Clears the top bit of the flags, QR, so the message looks like a query.
    not_a_response[2] &= 0x7F;
    auto no_question = good;
    no_question[5] = 0;
    auto other_type = good;
    // The last four bytes are type and class, so the third from the end is the low byte of the
    // type; 28 turns A into AAAA.
    other_type[good.size() - 3] = 28;
    // The same name in other letter case is the same question.
    auto upper = good;
    upper[13] = 'H';
    auto other_name = good;
    other_name[13] = 'g';
    EXPECT_FALSE(is_reply_to(wrong_id, query));
    EXPECT_FALSE(is_reply_to(not_a_response, query));
    EXPECT_FALSE(is_reply_to(no_question, query));
    EXPECT_FALSE(is_reply_to(other_type, query));
    EXPECT_TRUE(is_reply_to(upper, query));
    EXPECT_FALSE(is_reply_to(other_name, query));
    // Eleven bytes are one short of a DNS header.
    EXPECT_FALSE(is_reply_to(std::span(good).first(11), query));
}

TEST(DnsReply, AnswerRecords) {
    const auto q_a = *build_dns_query(1, "a.test", kTypeA);
    const auto q_aaaa = *build_dns_query(1, "a.test", kTypeAaaa);
    const Ipv4Addr v4a{{192, 0, 2, 1}}, v4b{{192, 0, 2, 2}};
    const base::Ipv6Addr v6 = *base::parse_ipv6("2001:db8::1");
    using testing::aaaa_record;
    using testing::cname_record;
    using testing::Record;
    // The type is right but the data has the size of an IPv6 address, so the reader must check the
    // length as well as the type.
    Record a_with_16_bytes{kTypeA, std::vector<std::uint8_t>(16, 1)};

    struct Case {
        const char* what;
        std::vector<std::uint8_t> reply;
        std::uint16_t qtype;
        std::optional<std::vector<base::IpAddr>> expected;  // nullopt: invalid data
    };
    // The last argument sets the announced answer count apart from the records given: one is
    // announced, none is present, and the bytes appended next are read as the start of that
    // record.
    std::vector<std::uint8_t> cut_pointer = make_reply(q_a, 0, {}, 1);
    // 0xC0 is 192, the first byte of a pointer whose second byte is missing, so the skip over it
    // runs off the end.
    cut_pointer.push_back(0xC0);
    std::vector<std::uint8_t> bad_label = make_reply(q_a, 0, {}, 1);
    // 64 is the first length that is neither a label nor a pointer.
    bad_label.push_back(64);
    std::vector<std::uint8_t> short_rdata = make_reply(q_a, 0, {a_record(v4a)});
    // The record still announces four data bytes, but three remain.
    short_rdata.pop_back();
    const std::vector<std::uint8_t> header_only(q_a.begin(), q_a.begin() + 11);
    // In the row with three records announced and two present, two good addresses are read before
    // the data runs out, and the whole reply is still refused. NXDOMAIN gives an empty list at
    // this level; turning that into an error is left to the client.
    const Case cases[] = {
        {"cname then two A", make_reply(q_a, 0, {cname_record("b.test"), a_record(v4a), a_record(v4b)}), kTypeA,
         std::vector<base::IpAddr>{v4a, v4b}},
        {"AAAA records of an A query skipped", make_reply(q_a, 0, {aaaa_record(v6), a_record(v4b)}), kTypeA,
         std::vector<base::IpAddr>{v4b}},
        {"AAAA query", make_reply(q_aaaa, 0, {a_record(v4a), aaaa_record(v6)}), kTypeAaaa,
         std::vector<base::IpAddr>{v6}},
        {"A with 16 data bytes skipped", make_reply(q_a, 0, {a_with_16_bytes}), kTypeA, std::vector<base::IpAddr>{}},
        {"NXDOMAIN", make_reply(q_a, kRcodeNxDomain, {}), kTypeA, std::vector<base::IpAddr>{}},
        {"three announced, two present", make_reply(q_a, 0, {a_record(v4a), a_record(v4b)}, 3), kTypeA, std::nullopt},
        {"pointer cut off", cut_pointer, kTypeA, std::nullopt},
        {"label length 64", bad_label, kTypeA, std::nullopt},
        {"data runs past the end", short_rdata, kTypeA, std::nullopt},
        {"shorter than a header", header_only, kTypeA, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = read_dns_answers(c.reply, c.qtype);
        // An empty expected list is a success without addresses, which differs from nullopt, where
        // reading must fail.
        if (c.expected) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), "invalid data");
        }
    }
}

// ---- lookups against scripted resolvers on loopback ------------------------------------

class UdpDnsClientTest : public ::testing::Test {
protected:
    // The client is local to this call, which is enough because block_on returns only after the
    // lookup has finished.
    ResolveResult resolve(std::vector<SocketAddr> servers, const std::string& name,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        UdpDnsClient client(std::move(servers), DnsClientTiming{.per_server = wait});
        return rt_.block_on(client.resolve(name, kTypeA));
    }

    rt::Runtime rt_{2};
};

// A script of a single datagram, with the default port and delay of ScriptedSend.
std::vector<ScriptedSend> reply_now(std::vector<std::uint8_t> bytes) { return {ScriptedSend{std::move(bytes)}}; }

TEST_F(UdpDnsClientTest, OnlyTheServersOwnReplyToTheQueryCounts) {
    const Ipv4Addr real{{203, 0, 113, 9}};
    ScriptedResolver server([&](const SeenQuery& q) {
        auto wrong_id = make_reply(q.bytes, 0, {a_record({{6, 6, 6, 1}})});
        wrong_id[0] ^= 0x5A;
        // Built for another name with id 0 and then given the real id, so the question alone gives
        // it away.
        auto other_question = make_reply(*build_dns_query(0, "evil.test", kTypeA), 0, {a_record({{6, 6, 6, 3}})});
        other_question[0] = q.bytes[0];
        other_question[1] = q.bytes[1];
        auto not_response = make_reply(q.bytes, 0, {a_record({{6, 6, 6, 4}})});
        not_response[2] &= 0x7F;
        // The real reply comes last and 50 ms late, so the client has to pass over the four others
        // first. If one of them ended the attempt, the result would be an error or a 6.6.6.x
        // address.
        return std::vector<ScriptedSend>{
            {wrong_id},
            {make_reply(q.bytes, 0, {a_record({{6, 6, 6, 2}})}), /*from_other_port=*/true},
            {other_question},
            {not_response},
            {make_reply(q.bytes, 0, {a_record(real)}), false, std::chrono::milliseconds(50)},
        };
    });
    const auto got = resolve({server.addr()}, "host.test", std::chrono::seconds(2));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (std::vector<base::IpAddr>{real}));
    // A single query was seen: ignored datagrams lead to more waiting, not to a second query.
    EXPECT_EQ(server.seen_names(), std::vector<std::string>{"host.test"});
}

TEST_F(UdpDnsClientTest, QueryIdComesFromTheRandomSource) {
    // Every random byte becomes 0xBE while `fixed` is in scope, so the id must be 0xBEBE. It has
    // to stay alive until the lookup below is done.
    base::ScopedRandomOverride fixed([](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xBE); });
    ScriptedResolver server(
        [](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 7}})})); });
    ASSERT_TRUE(resolve({server.addr()}, "id.test"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes[0], 0xBE);
    EXPECT_EQ(seen[0].bytes[1], 0xBE);
    EXPECT_EQ(seen[0].bytes[2], 0x01);  // RD only
    EXPECT_EQ(seen[0].bytes[3], 0x00);
}

TEST_F(UdpDnsClientTest, ServersAreTriedInOrderUntilOneAnswers) {
    // The first two servers fail in different ways, one by timeout and one by a negative answer,
    // and both must lead on to the next server.
    ScriptedResolver silent([](const SeenQuery&) { return std::vector<ScriptedSend>{}; });
    ScriptedResolver nxdomain([](const SeenQuery& q) { return reply_now(make_reply(q.bytes, kRcodeNxDomain, {})); });
    ScriptedResolver good([](const SeenQuery& q) {
        return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 1}}), a_record({{192, 0, 2, 2}})}));
    });
    const auto got = resolve({silent.addr(), nxdomain.addr(), good.addr()}, "multi.test");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (std::vector<base::IpAddr>{Ipv4Addr{{192, 0, 2, 1}}, Ipv4Addr{{192, 0, 2, 2}}}));
    // Each server saw the name exactly once, so a failed server is not asked again.
    for (const auto* s : {&silent, &nxdomain, &good}) {
        EXPECT_EQ(s->seen_names(), std::vector<std::string>{"multi.test"});
    }
}

// The hook sees each query socket before its query leaves; a refusal is that server's error
// and the next server is still asked.
TEST_F(UdpDnsClientTest, TheSocketHookRunsBeforeEachQuery) {
    ScriptedResolver first([](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 5}})})); });
    ScriptedResolver second([](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 6}})})); });
    std::vector<std::uint16_t> bound_ports;
    int calls = 0;
    UdpDnsClient client({first.addr(), second.addr()}, DnsClientTiming{.per_server = std::chrono::milliseconds(300)},
                        [&](asio::ip::udp::socket& socket) -> std::expected<void, base::IoError> {
                            // Recording the port shows that the socket was already bound when the
                            // hook got it.
                            bound_ports.push_back(socket.local_endpoint().port());
                            // The first call refuses and later ones pass, so the result has to
                            // come from the second server.
                            if (++calls == 1) return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, "no way out"));
                            return {};
                        });
    const auto got = rt_.block_on(client.resolve("hooked.test", kTypeA));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (std::vector<base::IpAddr>{Ipv4Addr{{192, 0, 2, 6}}}));
    EXPECT_TRUE(first.seen_names().empty());  // refused before anything was sent
    EXPECT_EQ(second.seen_names(), std::vector<std::string>{"hooked.test"});
    // An assertion rather than an expectation, because the next line indexes the vector.
    ASSERT_EQ(bound_ports.size(), 2u);
    EXPECT_NE(bound_ports[0], 0);  // the hook runs after the bind

    // With a single server there is nothing to fall back on, so the hook's own error must come out
    // of the lookup unchanged.
    int refusals = 0;
    UdpDnsClient refusing({first.addr()}, DnsClientTiming{.per_server = std::chrono::milliseconds(300)},
                          [&](asio::ip::udp::socket&) -> std::expected<void, base::IoError> {
                              ++refusals;
                              return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, "no way out"));
                          });
    const auto refused = rt_.block_on(refusing.resolve("hooked.test", kTypeA));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no way out");
    EXPECT_EQ(refusals, 1);
}

TEST_F(UdpDnsClientTest, TheLastServersErrorIsReported) {
    ScriptedResolver silent([](const SeenQuery&) { return std::vector<ScriptedSend>{}; });
    ScriptedResolver nxdomain([](const SeenQuery& q) { return reply_now(make_reply(q.bytes, kRcodeNxDomain, {})); });
    // The reply is well formed but holds no address, so it is reported like a negative answer.
    ScriptedResolver cname_only([](const SeenQuery& q) {
        return reply_now(make_reply(q.bytes, 0, {testing::cname_record("elsewhere.test")}));
    });
    // Announces three records and carries two, which makes the answer section unreadable.
    ScriptedResolver short_answers([](const SeenQuery& q) {
        return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 1}}), a_record({{192, 0, 2, 2}})}, 3));
    });
    // A reply that does not fit the 1500-byte buffer cannot be read.
    ScriptedResolver oversized([](const SeenQuery& q) {
        // An A record takes at least 15 bytes: one for the owner name, ten of fixed fields and
        // four of data. 120 of them come to 1800 bytes or more.
        return reply_now(make_reply(q.bytes, 0, std::vector<testing::Record>(120, a_record({{192, 0, 2, 1}}))));
    });
    struct Case {
        const char* what;
        std::vector<SocketAddr> servers;
        const char* error;
    };
    // The two rows with both servers differ in order alone, which shows that the position in the
    // list decides the error and not its kind. The last row has no server to ask, so its error
    // comes from the lookup itself.
    const Case cases[] = {
        {"timeout", {silent.addr()}, "timed out"},
        {"negative answer", {nxdomain.addr()}, "entity not found"},
        {"no record of the asked type", {cname_only.addr()}, "entity not found"},
        {"malformed answers", {short_answers.addr()}, "invalid data"},
        {"oversized reply", {oversized.addr()}, "invalid data"},
        {"the last error wins", {nxdomain.addr(), silent.addr()}, "timed out"},
        {"the last error wins, other order", {silent.addr(), nxdomain.addr()}, "entity not found"},
        {"no servers", {}, "no upstream DNS answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name has two labels and no local suffix, so no server is filtered out before the
        // walk. The wait is short because the rows with a silent server use it up in full.
        const auto got = resolve(c.servers, "fail.test", std::chrono::milliseconds(200));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), c.error);
    }
}

// Built-in resolvers stood in for by loopback ones: names meant to stay local are asked
// only of the configured resolver and fail when it fails; other names go on down the list.
TEST_F(UdpDnsClientTest, LocalNamesNeverReachTheBuiltInResolvers) {
    // Held by pointer, so a growing vector does not move a server that is already running.
    std::vector<std::unique_ptr<ScriptedResolver>> stand_ins;
    std::vector<SocketAddr> builtin;
    for (int i = 0; i < 4; ++i) {
        stand_ins.push_back(std::make_unique<ScriptedResolver>(
            [](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 53}})})); }));
        builtin.push_back(stand_ins.back()->addr());
    }
    ScriptedResolver down([](const SeenQuery&) { return std::vector<ScriptedSend>{}; });
    ScriptedResolver local_dns(
        [](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{10, 0, 0, 9}})})); });
    const auto client = [&](std::optional<SocketAddr> configured, bool geo_local) {
        // The address goes in as text, so it takes the same parsing path as a configured one.
        const std::optional<std::string> text = configured ? std::optional(configured->to_string()) : std::nullopt;
        auto servers = geo_local ? geo_local_dns_servers(text, builtin) : direct_dns_servers(text, builtin);
        return UdpDnsClient(std::move(servers), DnsClientTiming{.per_server = std::chrono::milliseconds(200)}, {},
                            builtin);
    };
    // The single-label rule covers "printer", and the other four names each end in a different
    // suffix.
    const std::vector<std::string> local_names = {"nas.home.arpa", "intranet.lan", "printer", "tv.local",
                                                  "git.internal"};
    for (const bool geo_local : {false, true}) {
        SCOPED_TRACE(geo_local ? "geo-local list" : "direct list");
        for (const auto& name : local_names) {
            SCOPED_TRACE(name);
            // The configured resolver stays silent. The timeout must be the final result, since
            // any further server in the list would have answered.
            const auto down_client = client(down.addr(), geo_local);
            const auto failed = rt_.block_on(down_client.resolve(name, kTypeA));
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().display(), "timed out");
            const auto unconfigured = client(std::nullopt, geo_local);
            const auto none = rt_.block_on(unconfigured.resolve(name, kTypeA));
            ASSERT_FALSE(none);
            EXPECT_EQ(none.error().display(), "no upstream DNS answered");
            // The same local name resolves when the configured resolver answers, so the filter
            // keeps that one in the list.
            const auto local_client = client(local_dns.addr(), geo_local);
            const auto got = rt_.block_on(local_client.resolve(name, kTypeA));
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, (std::vector<base::IpAddr>{Ipv4Addr{{10, 0, 0, 9}}}));
        }
    }
    // Checked after the loops, so it covers both kinds of list, all the names and all three
    // setups.
    for (const auto& s : stand_ins) EXPECT_TRUE(s->seen().empty()) << ::testing::PrintToString(s->seen_names());
    // Any other name still falls through to them when the configured resolver fails.
    const auto down_client = client(down.addr(), false);
    const auto got = rt_.block_on(down_client.resolve("www.example.com", kTypeA));
    ASSERT_TRUE(got) << got.error().display();
    // Index 1, because the configured address replaces the first built-in server in the direct
    // list and the tail begins with the second.
    EXPECT_EQ(stand_ins[1]->seen_names(), std::vector<std::string>{"www.example.com"});
}

TEST_F(UdpDnsClientTest, AnIpv6ServerIsAskedFromAnIpv6Socket) {
    // Optional because the constructor may throw where IPv6 loopback is missing; the test is then
    // skipped instead of failed.
    std::optional<ScriptedResolver> v6;
    try {
        v6.emplace([](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 66}})})); },
                   /*ipv6=*/true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ScriptedResolver fallback(
        [](const SeenQuery& q) { return reply_now(make_reply(q.bytes, 0, {a_record({{192, 0, 2, 4}})})); });
    const auto got = resolve({v6->addr(), fallback.addr()}, "six.test");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (std::vector<base::IpAddr>{Ipv4Addr{{192, 0, 2, 66}}}));
    EXPECT_TRUE(fallback.seen().empty());
}

}  // namespace
}  // namespace dns
