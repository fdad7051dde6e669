/*
 * Checks the splitting, lookup, pinning and listing of upstream addresses, with a scripted DNS
 * server on the loopback interface. The splitting and listing tests are plain calls; the others
 * share a fixture that owns the resolver and a runtime, and block on each coroutine until it ends.
 * The resolver chooses its reply by the name asked for and logs the queries, so a test can judge
 * both the result and what was sent, including that nothing was sent. The log grows over a whole
 * test, so counts taken in a loop must be relative to the start of the round.
 */
#include "sorvel/client/upstream/addrs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/testing/resolver.hpp"
#include "rt/runtime.hpp"

namespace client::upstream {
namespace {

using base::Ipv4Addr;
using base::SocketAddr;
using dns::testing::a_record;
using dns::testing::aaaa_record;
using dns::testing::make_reply;
using dns::testing::ScriptedResolver;
using dns::testing::ScriptedSend;
using dns::testing::SeenQuery;
using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.to_string());
    return out;
}

// `0065535` shows that the limit is on the value and not on the number of digits, and `:8443` that
// a leading colon does not separate a port.
TEST(SplitServerText, HostAndPortForms) {
    struct Case {
        std::string server;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7", 443},
        {"203.0.113.7:8443", "203.0.113.7", 8443},
        {"relay.example:+80", "relay.example", 80},
        {"relay.example:0", "relay.example", 0},
        {"relay.example:0065535", "relay.example", 65535},
        // Unicode White_Space (here a no-break and an ideographic space) is trimmed first.
        {" \t\u00a0relay.example:7000\u3000\n", "relay.example", 7000},
        // IPv6 cannot carry a port: two or more colons make the whole text the host.
        {"::1", "::1", 443},
        {"[::1]:8443", "[::1]:8443", 443},
        {":8443", ":8443", 443},
        {"", "", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto r = split_server_text(c.server);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    }
}

TEST(SplitServerText, BadPorts) {
    // The texts fail at different points: nothing left after the colon or the plus, a character
    // that is not a digit (a minus, a second plus or a blank included), or a value above 65535.
    // The twenty nines are refused at the fifth digit, when the value reaches 99999.
    for (const char* server :
         {"relay.example:", "relay.example:-1", "relay.example:65536", "relay.example:+", "relay.example:-",
          "relay.example:8a", "relay.example:++1", "relay.example: 80", "relay.example:99999999999999999999"}) {
        SCOPED_TRACE(server);
        auto r = split_server_text(server);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidInput);
        EXPECT_EQ(r.error().display(), "invalid server port");
    }
}

// A loopback resolver answering by name, and the log of what it was asked.
class LookupTest : public ::testing::Test {
protected:
    // Decides what the resolver sends back for a query; q.bytes is passed on so that the reply can
    // be made to match that query.
    static std::vector<ScriptedSend> answer(const SeenQuery& q) {
        // The tests also ask for `Relay.Example` and expect this reply, so q.name has to arrive in
        // lower case; the spelling on the wire is in q.bytes.
        if (q.name == "relay.example") {
            // Answer order kept, IPv6 skipped, the repeat dropped.
            return {{make_reply(q.bytes, 0,
                                {a_record(Ipv4Addr{{10, 0, 0, 2}}), aaaa_record(base::parse_ipv6("2001:db8::1").value()),
                                 a_record(Ipv4Addr{{10, 0, 0, 1}}), a_record(Ipv4Addr{{10, 0, 0, 2}})})}};
        }
        if (q.name == "v6only.example") {
            return {{make_reply(q.bytes, 0, {aaaa_record(base::parse_ipv6("2001:db8::1").value())})}};
        }
        // Sending nothing leaves the client to run into its time limit.
        if (q.name == "silent.example") return {};
        return {{make_reply(q.bytes, 3, {})}};  // NXDOMAIN
    }

    template <class T>
    T run(rt::Task<T> t) {
        return rt_.block_on(std::move(t));
    }
    std::vector<SocketAddr> servers() const { return {resolver_.addr()}; }
    // Kept short because the silent.example case waits out this limit for the one server in the
    // list.
    dns::DnsClientTiming timing() const { return dns::DnsClientTiming{.per_server = 300ms}; }

    // Declared before the runtime, so it is destroyed after it and outlives work still running
    // there.
    ScriptedResolver resolver_{answer};
    rt::Runtime rt_{2};
};

TEST_F(LookupTest, IpLiteralsNeedNoQuery) {
    struct Case {
        std::string server;
        std::string addr;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7:443"},
        {" 203.0.113.7:8443 ", "203.0.113.7:8443"},
        {"::1", "[::1]:443"},
        {"2001:db8::5", "[2001:db8::5]:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto r = run(lookup_host_port(c.server, servers(), timing()));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(texts(*r), std::vector<std::string>{c.addr});
    }
    // The log covers all the cases above, so one literal taken for a name would show here.
    EXPECT_TRUE(resolver_.seen().empty());
}

TEST_F(LookupTest, NameResolvedThroughTheGivenServers) {
    auto r = run(lookup_host_port("Relay.Example:8443", servers(), timing()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"10.0.0.2:8443", "10.0.0.1:8443"}));
    // The name goes out as written (no case change, no trailing dot), as an A query.
    const auto seen = resolver_.seen();
    ASSERT_EQ(seen.size(), 1u);
    const std::string raw(seen[0].bytes.begin(), seen[0].bytes.end());
    // 5 and 7 are the label lengths of the DNS wire form. The literal is split after \x07 because
    // E is a hexadecimal digit and would otherwise join the escape.
    const std::string labels = "\x05Relay\x07" "Example";
    const std::size_t at = raw.find(labels);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(raw[at + labels.size()], '\0');  // the root label follows at once
    EXPECT_EQ(seen[0].qtype, 1);
}

// The port case fails before a query is made; the others fail on the resolver's reply or on its
// silence.
TEST_F(LookupTest, LookupFailures) {
    struct Case {
        std::string server;
        base::IoErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"v6only.example", base::IoErrorKind::NotFound, "no IPv4 address for `v6only.example`"},
        {"missing.example:80", base::IoErrorKind::NotFound, "no IPv4 address for `missing.example`"},
        // Brackets are not an address form: the text is asked for as a name.
        {"[::1]:8443", base::IoErrorKind::NotFound, "no IPv4 address for `[::1]:8443`"},
        // The client's own error comes back unchanged.
        {"silent.example", base::IoErrorKind::TimedOut, "timed out"},
        {"relay.example:70000", base::IoErrorKind::InvalidInput, "invalid server port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto r = run(lookup_host_port(c.server, servers(), timing()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_THAT(r.error().display(), ::testing::HasSubstr(c.text));
    }
}

TEST_F(LookupTest, ResolveUsesPinnedAddressesElseLooksUpEachTime) {
    config::UpstreamConfig up;
    up.id = "edge";
    up.server = "Relay.Example:8443";
    // Address and port both differ from what a lookup of the server text gives, so the result
    // shows that the pinned entry is returned as stored.
    up.pinned_addrs = {SocketAddr{Ipv4Addr{{192, 0, 2, 9}}, 443}};
    auto pinned = run(resolve_upstream_addrs(up, servers(), timing()));
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(texts(*pinned), std::vector<std::string>{"192.0.2.9:443"});
    EXPECT_TRUE(resolver_.seen().empty());

    up.pinned_addrs.clear();
    for (int i = 0; i < 2; ++i) {
        auto fresh = run(resolve_upstream_addrs(up, servers(), timing()));
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(texts(*fresh), (std::vector<std::string>{"10.0.0.2:8443", "10.0.0.1:8443"}));
        EXPECT_TRUE(up.pinned_addrs.empty());  // a live result is never stored
    }
    // Two calls, two queries: the answer of the first round is not reused.
    EXPECT_EQ(resolver_.seen().size(), 2u);

    // The blanks tell the two parts of the message apart: the outer one quotes the server text as
    // configured, the inner one the trimmed host.
    up.server = " missing.example ";
    auto failed = run(resolve_upstream_addrs(up, servers(), timing()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "server address ` missing.example ` did not resolve: no IPv4 address for `missing.example`");
}

// In TUN mode the adapter would capture the query and the connection: the resolvers are
// routed before the query goes out, the addresses found before they are handed back.
TEST_F(LookupTest, FreshLookupRoutesItsResolversAndAddressesFirst) {
    std::mutex mu;
    std::vector<std::string> routed;  // one entry per call: its addresses and the queries seen by then
    std::size_t queries_before = 0;   // queries of the earlier cases
    HostRouteHook hook = [&](std::vector<Ipv4Addr> hosts) -> rt::Task<void> {
        std::string entry;
        for (const auto& h : hosts) entry += h.to_string() + " ";
        // The number of queries seen when the hook runs is what proves the order: 0 for the
        // resolver's route, 1 for the routes of the addresses found.
        entry += "after " + std::to_string(resolver_.seen().size() - queries_before) + " queries";
        std::lock_guard lk(mu);
        routed.push_back(std::move(entry));
        co_return;
    };
    const std::string resolver = resolver_.addr().ip.to_string();
    struct Case {
        std::string server;
        bool pinned;
        std::vector<std::string> routed;
    };
    // An empty list means that the hook was not called. missing.example gives one entry because
    // the failed lookup returns before there are addresses to route.
    const Case cases[] = {
        {"relay.example:8443", false,
         {resolver + " after 0 queries", "10.0.0.2 10.0.0.1 after 1 queries"}},
        {"203.0.113.7", false, {"203.0.113.7 after 0 queries"}},
        {"2001:db8::5", false, {}},
        {"missing.example", false, {resolver + " after 0 queries"}},
        {"relay.example", true, {}},  // start-up routed the pinned addresses
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // The log keeps growing over the cases; the first one leaves 1 query behind, so
        // missing.example would otherwise start from 1.
        queries_before = resolver_.seen().size();
        routed.clear();
        config::UpstreamConfig up;
        up.id = "edge";
        up.server = c.server;
        if (c.pinned) up.pinned_addrs = {SocketAddr{Ipv4Addr{{192, 0, 2, 9}}, 443}};
        (void)run(resolve_upstream_addrs(up, servers(), timing(), hook));
        EXPECT_EQ(routed, c.routed);
    }
}

TEST_F(LookupTest, StartupPinningWarnsAndReportsInOrder) {
    std::vector<config::UpstreamConfig> ups(3);
    ups[0].id = "broken";
    ups[0].server = "missing.example";
    ups[0].pinned_addrs = {SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 1}};  // replaced by the outcome
    ups[1].id = "named";
    ups[1].server = "Relay.Example";
    ups[2].id = "literal";
    ups[2].server = "203.0.113.7";

    auto lines = std::make_shared<std::vector<std::string>>();
    // The sink shares ownership of the lines, so a copy of it stays valid however long it is kept.
    auto sink = [lines](std::string_view l) { lines->emplace_back(l); };
    run(pin_upstream_addrs(ups, servers(), timing(), sink));

    EXPECT_TRUE(ups[0].pinned_addrs.empty());
    EXPECT_EQ(texts(ups[1].pinned_addrs), (std::vector<std::string>{"10.0.0.2:443", "10.0.0.1:443"}));
    EXPECT_EQ(texts(ups[2].pinned_addrs), std::vector<std::string>{"203.0.113.7:443"});
    EXPECT_EQ(*lines, (std::vector<std::string>{
                          "warn: upstream `broken` startup DNS lookup failed (no IPv4 address for `missing.example`); "
                          "falling back to live DNS on demand",
                          "upstream `named` pinned to [10.0.0.2:443, 10.0.0.1:443]",
                          "upstream `literal` pinned to [203.0.113.7:443]",
                      }));
    // One query per name, none for the literal.
    EXPECT_EQ(resolver_.seen_names(), (std::vector<std::string>{"missing.example", "relay.example"}));
}

TEST(AddrListText, Forms) {
    EXPECT_EQ(addr_list_text({}), "[]");
    // An IPv6 address is printed in brackets, a form that split_server_text does not read back.
    EXPECT_EQ(addr_list_text({SocketAddr{Ipv4Addr{{1, 2, 3, 4}}, 443}, SocketAddr{base::parse_ipv6("::1").value(), 8}}),
              "[1.2.3.4:443, [::1]:8]");
}

}  // namespace
}  // namespace client::upstream
