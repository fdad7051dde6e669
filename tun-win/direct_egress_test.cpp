/*
 * Exercises the direct egress functions on Linux, from pure byte handling up to real sockets on
 * loopback. The first tests feed hand-built messages and interface lists to the query builder, the
 * reply parser and the interface choice, with no I/O. The fixture tests then run whole lookups and
 * connects on a runtime, against scripted UDP resolvers, a small TCP server and a port that
 * refuses. Route commands go to a scripted runner that records them, so a test can compare the
 * exact add and delete lines with what the lookup or connect returned. The runner and the registry
 * are shared by all calls within one test, so table tests clear the recorded calls before each
 * row.
 */
#include "tun-win/direct_egress.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/testing/resolver.hpp"
#include "rt/runtime.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/portable_socket.hpp"

namespace tun_win {
namespace {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;
using dns::testing::make_reply;
using dns::testing::ScriptedResolver;
using dns::testing::ScriptedSend;
using dns::testing::SeenQuery;

constexpr Ipv4Addr ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }

// Joins message sections in the order given, so a test case can list header, question and answers
// separately and leave out or cut any one of them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        for (const std::uint8_t b : p) out.push_back(b);
    return out;
}
// Builds the fixed 12-byte DNS header with its fields in network byte order: id 0x1234 becomes
// 0x12, 0x34. The last four bytes are the authority and additional counts, zero in every message
// built here.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
    return {hi(id), lo(id), hi(flags), lo(flags), hi(qd), lo(qd), hi(an), lo(an), 0, 0, 0, 0};
}
// The name a.example, then type A (1) and class IN (1). It directly follows the 12-byte header, so
// its name starts at offset 12, which is where the pointers below lead; being 15 bytes long, it
// puts the first answer at offset 27.
const Bytes kQuestion = {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
// An answer named by a pointer to the question: type, class, TTL 60, then the data.
Bytes answer(std::uint16_t type, std::uint16_t klass, Bytes data) {
    // The bytes 0xC0, 12 are a compression pointer to offset 12. With type, class, TTL and data
    // length this makes 12 bytes before the data, a size that the cut-off cases below count on.
    Bytes out = {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(klass >> 8), static_cast<std::uint8_t>(klass), 0, 0, 0, 60,
                 static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    // The length written above comes from the data itself, so a record built here is consistent;
    // the damaged replies are made by cutting bytes off afterwards.
    for (const std::uint8_t b : data) out.push_back(b);
    return out;
}
// The two bytes differ, so an id read in the wrong byte order would not match.
constexpr std::uint16_t kId = 0x1234;
// Response flag, recursion desired and recursion available, with response code 0.
constexpr std::uint16_t kResponse = 0x8180;

// The query must match byte for byte: for a.Example that is 12 header bytes, 10 name bytes and 5
// for the root label, type and class, 27 in all. A name that cannot be encoded must fail rather
// than give a partial query.
TEST(DirectDnsQuery, WritesTheNameAsGiven) {
    // 0x0100 sets recursion desired and no other flag; one question, no answers.
    const Bytes head = header(0xBEEF, 0x0100, 1, 0);
    const Bytes tail = {0, 0, 1, 0, 1};
    struct Case {
        std::string name;
        Bytes qname;  // empty: "invalid DNS label"
    };
    // 63 bytes is the longest label allowed, as a length byte has six bits for the count. The
    // cases cover both sides of that limit: 63 is written with length byte 63, and 64 fails.
    const std::string l63(63, 'x');
    Bytes qname63 = {63};
    qname63.insert(qname63.end(), l63.begin(), l63.end());
    // Several trailing dots are dropped, not just one, so "a.Example.." equals "a.Example".
    // Dropping them from "..." leaves an empty name, which fails like "" because its one label has
    // no bytes. Empty labels at the start or in the middle are not dropped and fail too.
    const std::vector<Case> cases = {
        {"a.Example", {1, 'a', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e'}},
        {"a.Example..", {1, 'a', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e'}},
        {l63, qname63},
        {"a..b", {}},
        {".a", {}},
        {"", {}},
        {"...", {}},
        {std::string(64, 'x') + ".com", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto q = build_direct_dns_query(c.name, 0xBEEF);
        // An empty expected name marks a failure row, since no valid name encodes to zero bytes.
        if (c.qname.empty()) {
            ASSERT_FALSE(q.has_value());
            EXPECT_EQ(q.error().display(), "invalid DNS label");
            EXPECT_EQ(q.error().kind(), base::IoErrorKind::InvalidInput);
            continue;
        }
        ASSERT_TRUE(q.has_value()) << q.error().display();
        EXPECT_EQ(*q, cat({head, c.qname, tail}));
    }
}

// Well-formed records that are not usable A records are skipped, while a message that ends too
// early or has a bad label fails as a whole, even when an earlier answer was readable.
TEST(DirectDnsReply, ReadsTheARecordsOrFailsWithItsText) {
    // 16 bytes: 12 up to the data length, then the four address bytes. Cutting it to 11 leaves
    // half of the length field; dropping its last byte leaves 3 data bytes where the length says
    // 4.
    const Bytes a1 = answer(1, 1, {192, 0, 2, 7});
    const Bytes a2 = answer(1, 1, {198, 51, 100, 9});
    struct Case {
        std::string what;
        Bytes reply;
        std::vector<Ipv4Addr> addrs;
        std::string error;  // empty: success
    };
    // Flags 0x8383 carry the response and truncation bits and code 3, yet the address is still
    // returned; 0x0180 lacks the response bit and is a mismatch. Label bytes 64 and 191 are the
    // ends of the range between the longest length, 63, and the first pointer byte, 192. In the
    // last row the header promises two answers, so the parser looks for a second owner name where
    // the message has ended.
    const std::vector<Case> cases = {
        {"two A records by pointer", cat({header(kId, kResponse, 1, 2), kQuestion, a1, a2}),
         {ip(192, 0, 2, 7), ip(198, 51, 100, 9)}, ""},
        {"CNAME, other class, other length and AAAA skipped",
         cat({header(kId, kResponse, 1, 5), kQuestion, answer(5, 1, {1, 'b', 0}), answer(1, 3, {10, 0, 0, 1}),
              answer(1, 1, {10, 0, 0, 2, 0}), answer(28, 1, Bytes(16, 1)), a1}),
         {ip(192, 0, 2, 7)}, ""},
        {"owner written out", cat({header(kId, kResponse, 1, 1), kQuestion, Bytes{1, 'a', 0}, Bytes(a1.begin() + 2, a1.end())}),
         {ip(192, 0, 2, 7)}, ""},
        {"rcode and truncation not looked at", cat({header(kId, 0x8383, 1, 1), kQuestion, a1}), {ip(192, 0, 2, 7)}, ""},
        {"NXDOMAIN", cat({header(kId, 0x8183, 1, 0), kQuestion}), {}, ""},
        {"only a CNAME", cat({header(kId, kResponse, 1, 1), kQuestion, answer(5, 1, {0xC0, 12})}), {}, ""},
        {"short", Bytes(11, 0), {}, "short DNS response"},
        {"other id", cat({header(kId + 1, kResponse, 1, 1), kQuestion, a1}), {}, "mismatched DNS response"},
        {"QR clear", cat({header(kId, 0x0180, 1, 1), kQuestion, a1}), {}, "mismatched DNS response"},
        {"question missing", header(kId, kResponse, 1, 0), {}, "truncated DNS name"},
        {"label runs past the end", cat({header(kId, kResponse, 1, 0), Bytes{5, 'a', 'b'}}), {}, "truncated DNS name"},
        {"label byte 64", cat({header(kId, kResponse, 1, 0), Bytes{64, 'a', 0, 0, 1, 0, 1}}), {}, "invalid DNS label"},
        {"label byte 191", cat({header(kId, kResponse, 1, 0), Bytes{191, 'a', 0, 0, 1, 0, 1}}), {}, "invalid DNS label"},
        {"question without its class", cat({header(kId, kResponse, 1, 0), Bytes{1, 'a', 0, 0, 1, 0}}), {},
         "truncated DNS question"},
        {"pointer as the last byte", cat({header(kId, kResponse, 1, 1), kQuestion, Bytes{0xC0}}), {},
         "truncated DNS pointer"},
        {"answer cut in its fixed part", cat({header(kId, kResponse, 1, 1), kQuestion, Bytes(a1.begin(), a1.begin() + 11)}),
         {}, "truncated DNS answer"},
        {"rdata cut", cat({header(kId, kResponse, 1, 1), kQuestion, Bytes(a1.begin(), a1.end() - 1)}), {},
         "truncated DNS rdata"},
        {"second answer missing", cat({header(kId, kResponse, 1, 2), kQuestion, a1}), {}, "truncated DNS name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = parse_direct_dns_reply(c.reply, kId);
        // An empty error text means success, so a reply without addresses is a success with an
        // empty list here; the lookup is what turns that into "empty DNS answer".
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.error);
            EXPECT_EQ(got.error().kind(), base::IoErrorKind::InvalidData);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().display();
        // Compares the order as well, because a connect tries the addresses in the order of the
        // answers.
        EXPECT_EQ(*got, c.addrs);
    }
}

TEST(DirectEgressInterface, TheGatewaysNetworkChoosesTheInterface) {
    const Ipv4Addr mask24 = ip(255, 255, 255, 0);
    const std::vector<InterfaceAddress> ifs = {
        {"lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0), true},
        {"tun0", ip(10, 7, 0, 2), mask24, true},
        {"eth0", ip(192, 168, 1, 20), ip(255, 255, 0, 0), true},
        {"eth1", ip(192, 168, 1, 30), mask24, true},
        {"down0", ip(172, 16, 0, 2), mask24, false},
        {"any0", ip(0, 0, 0, 0), ip(0, 0, 0, 0), true},
    };
    struct Case {
        Ipv4Addr gateway;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {ip(192, 168, 1, 1), "eth1"},  // the longer prefix
        {ip(192, 168, 7, 1), "eth0"},
        {ip(127, 0, 0, 1), "lo"},
        {ip(172, 16, 0, 1), std::nullopt},  // its interface is down
        {ip(203, 0, 113, 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gateway.to_string());
        EXPECT_EQ(interface_reaching(ifs, c.gateway), c.name);
    }
}

// A TCP listener on 127.0.0.1 that answers each connection with "hi".
class LoopbackServer {
public:
    // The port is left zero in the bind, so the kernel picks a free one and getsockname reads it
    // back. The thread starts last, once the descriptor and the port are set.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                // The shutdown in the destructor makes the blocked accept fail, which is how this
                // loop ends.
                if (c < 0) return;
                (void)!::write(c, "hi", 2);
                ::close(c);
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The join comes before the close, so the descriptor number cannot be reused while the
        // thread may still be passing it to accept.
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 where TCP connects and UDP queries are both refused while this
// lives (the lookups here go over UDP, the connects over TCP). A TCP socket bound there
// never listens; a UDP socket bound there is connected to itself, so a datagram from
// anyone else finds no socket and the sender is told the port is unreachable. Neither
// lets a test running beside this one bind the port and answer.
class ClosedPort {
public:
    ClosedPort() {
        // The TCP port is drawn first and the UDP socket must then get the same number. A UDP
        // socket of another process may already hold it, hence the repeated attempts.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // On a retry this destroys the previous TCP holder before taking another.
            tcp_.emplace();
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(tcp_->port());
            // The bind has to come first: it fixes the local port, and connecting to that same
            // address afterwards makes the socket its own peer.
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                ::connect(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                return;
            ::close(udp_);  // that UDP port is someone else's: draw again
        }
        // The destructor does not run when the constructor throws, but each failed attempt has
        // already closed its UDP socket.
        throw std::runtime_error("no loopback port free for both TCP and UDP");
    }
    ~ClosedPort() { ::close(udp_); }
    // A copy would hold the same raw descriptor and close it a second time.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::uint16_t port() const { return tcp_->port(); }

private:
    std::optional<tavo_test::RefusingPort> tcp_;
    int udp_ = -1;
};

// The suite's namespace has only loopback: the gateway 127.0.0.1 puts every socket on
// lo, and loopback targets and resolvers take no route. 0.0.0.0 is not excluded from
// host routes yet reaches this host, so its route's add and delete are seen while the
// connect or exchange itself stays on lo (an address that nothing on lo answers would
// only time out).
class DirectEgressTest : public ::testing::Test {
protected:
    std::shared_ptr<DirectEgress> egress(std::vector<base::SocketAddr> resolvers) {
        auto e = std::make_shared<DirectEgress>();
        e->registry = registry_;
        e->gateway = ip(127, 0, 0, 1);
        e->filter.set_adapter_subnet(ip(10, 7, 0, 2), 24);
        e->resolvers = std::move(resolvers);
        // Short waits keep a silent resolver cheap; the test that measures the wait relies on the
        // 300 ms for the reply.
        e->timing = {.dns_send = 500ms, .dns_reply = 300ms};
        return e;
    }
    // Runs the lookup to its end on the fixture's runtime while the test thread waits, so the
    // recorded tool calls can be checked as soon as this returns.
    std::expected<std::vector<Ipv4Addr>, base::BoxError> lookup(std::shared_ptr<DirectEgress> e, std::string name) {
        return rt_.block_on(direct_dns_lookup(std::move(e), std::move(name)));
    }
    std::expected<asio::ip::tcp::socket, base::BoxError> connect(std::shared_ptr<DirectEgress> e,
                                                                 base::TargetAddr target, std::uint16_t port) {
        return rt_.block_on(connect_direct_target(std::move(e), std::move(target), port));
    }
    static std::string add_line(const std::string& dest) {
        return "route.exe add " + dest + " mask 255.255.255.255 127.0.0.1 metric 1";
    }
    static std::string delete_line(const std::string& dest) {
        return "route.exe delete " + dest + " mask 255.255.255.255 127.0.0.1";
    }

    // Members are built in this order and destroyed in reverse: the registry needs the runner to
    // exist first, and the runtime goes away before both.
    std::shared_ptr<tavo_test::ScriptedToolRunner> runner_ = std::make_shared<tavo_test::ScriptedToolRunner>();
    std::shared_ptr<HostRouteRegistry> registry_ =
        HostRouteRegistry::create(RouteTools{runner_, RoutesTiming{.adapter_poll = 1ms, .tool_limit = 5s}});
    rt::Runtime rt_{2};
};

ScriptedSend send(Bytes b) { return ScriptedSend{.bytes = std::move(b)}; }

TEST_F(DirectEgressTest, OnlyTheReplyToTheQueryCounts) {
    ScriptedResolver resolver([](const SeenQuery& q) {
        auto wrong_id = make_reply(q.bytes, 0, {dns::testing::a_record(ip(192, 0, 2, 1))});
        // Flips the lowest bit of the id's second byte: 0xABCD would come back as 0xABCC.
        wrong_id[1] ^= 1;
        auto qr_clear = make_reply(q.bytes, 0, {dns::testing::a_record(ip(192, 0, 2, 2))});
        // Clears the top bit of the flags, the response bit, so the datagram looks like a query
        // with the right id.
        qr_clear[2] &= 0x7F;
        // Rebuilds the query's own id from its two bytes, so the id and the response bit are both
        // right and nothing but the question tells this reply apart.
        auto other_question = make_reply(dns::testing::make_query(static_cast<std::uint16_t>((q.bytes[0] << 8) | q.bytes[1]),
                                                                   "other.test", 1),
                                         0, {dns::testing::a_record(ip(192, 0, 2, 3))});
        return std::vector<ScriptedSend>{send(wrong_id), send(qr_clear), send(other_question),
                                         send(make_reply(q.bytes, 0, {dns::testing::a_record(ip(192, 0, 2, 4))}))};
    });
    const auto got = lookup(egress({resolver.addr()}), "Host.Example.");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, std::vector<Ipv4Addr>{ip(192, 0, 2, 4)});
    const auto seen = resolver.seen();
    // One query in all: ignoring a datagram does not make the lookup send again.
    ASSERT_EQ(seen.size(), 1u);
    const auto& q = seen[0];
    // Labels keep their case, the trailing dot is gone.
    EXPECT_EQ(dns::testing::question_bytes(q.bytes),
              (Bytes{4, 'H', 'o', 's', 't', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}));
    EXPECT_EQ(q.bytes[2], 0x01);  // RD only
    EXPECT_EQ(q.bytes[3], 0x00);
    EXPECT_TRUE(runner_->calls().empty());  // a loopback resolver takes no route
}

TEST_F(DirectEgressTest, EachResolverInTurnUntilOneAnswers) {
    auto answer_with = [](std::vector<Ipv4Addr> addrs) {
        // Captures the addresses by copy, because the resolver calls this handler after
        // answer_with has returned.
        return [addrs](const SeenQuery& q) {
            std::vector<dns::testing::Record> records;
            for (auto a : addrs) records.push_back(dns::testing::a_record(a));
            return std::vector<ScriptedSend>{send(make_reply(q.bytes, 0, records))};
        };
    };
    // Receives the query and sends nothing back, so the lookup has to run out its reply wait.
    ScriptedResolver silent([](const SeenQuery&) { return std::vector<ScriptedSend>{}; });
    ScriptedResolver empty(answer_with({}));
    ScriptedResolver first(answer_with({ip(192, 0, 2, 8), ip(192, 0, 2, 9)}));
    ScriptedResolver never(answer_with({ip(192, 0, 2, 10)}));

    // A silent resolver is left after the one wait; the next one answers.
    const auto start = std::chrono::steady_clock::now();
    auto got = lookup(egress({silent.addr(), first.addr(), never.addr()}), "a.example");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // The wait is 300 ms; the bound sits a little lower to leave room for timer rounding. There is
    // no upper bound, which a busy machine could break.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(*got, (std::vector<Ipv4Addr>{ip(192, 0, 2, 8), ip(192, 0, 2, 9)}));
    EXPECT_EQ(silent.seen().size(), 1u);
    EXPECT_EQ(first.seen().size(), 1u);
    // Still unasked, since the lookup stops at the first answer that has addresses.
    EXPECT_TRUE(never.seen().empty());

    // The last resolver's failure is the lookup's.
    got = lookup(egress({silent.addr(), empty.addr()}), "a.example");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "empty DNS answer");
    // The same two resolvers swapped. The silent one is now last, so its expired wait, reported as
    // error 11 (EAGAIN), replaces the earlier "empty DNS answer".
    got = lookup(egress({empty.addr(), silent.addr()}), "a.example");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "Resource temporarily unavailable (os error 11)");
}

TEST_F(DirectEgressTest, LookupFailuresAndTheirRoutes) {
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add", "192.0.2.54"}, .exit_code = 1}});
    struct Case {
        std::string what;
        std::vector<base::SocketAddr> resolvers;
        std::string name;
        std::string error;
        std::vector<std::string> tools;
    };
    const base::SocketAddr v6{base::Ipv6Addr{}, 53};
    // Declared outside the table because the port must stay held until the last row has run.
    const ClosedPort closed;
    const base::SocketAddr refusing{ip(0, 0, 0, 0), closed.port()};
    const base::SocketAddr unroutable{ip(192, 0, 2, 54), 53};
    // The expected tool lines show how far each lookup got. A bad name fails before its resolver's
    // route is taken, so there are none. A refused exchange has both add and delete. A failed add
    // has no delete, as there is no route to remove.
    const std::vector<Case> cases = {
        {"no resolvers", {}, "a.example", "no DNS answer", {}},
        {"an IPv6 resolver", {v6}, "a.example", "direct DNS server must be IPv4", {}},
        {"a bad name takes no route", {refusing}, "a..example", "invalid DNS label", {}},
        {"the route is given back after a failed exchange",
         {refusing},
         "a.example",
         "Connection refused (os error 111)",
         {add_line("0.0.0.0"), delete_line("0.0.0.0")}},
        {"a route that cannot be added",
         {unroutable},
         "a.example",
         "DNS host route install failed: command failed (exit 1): " + add_line("192.0.2.54"),
         {add_line("192.0.2.54")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The runner keeps its calls from row to row, so without this a row would also see the
        // lines of those before it.
        runner_->clear_calls();
        const auto got = lookup(egress(c.resolvers), c.name);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.error);
        EXPECT_EQ(runner_->lines(), c.tools);
    }
}

// Names meant for the local network go to the configured resolvers only, never to the
// built-in public ones (stood in for here by loopback resolvers), and fail without them.
TEST_F(DirectEgressTest, LocalNamesNeverReachThePublicResolvers) {
    // Each resolver answers with an address of its own, so the result tells which one was asked.
    auto answering = [](Ipv4Addr addr) {
        return [addr](const SeenQuery& q) {
            return std::vector<ScriptedSend>{send(make_reply(q.bytes, 0, {dns::testing::a_record(addr)}))};
        };
    };
    ScriptedResolver public1(answering(ip(192, 0, 2, 1)));
    ScriptedResolver public2(answering(ip(192, 0, 2, 2)));
    ScriptedResolver configured(answering(ip(192, 0, 2, 3)));
    auto with_local = [&](std::vector<base::SocketAddr> local) {
        auto e = egress({public1.addr(), public2.addr()});
        e->local_resolvers = std::move(local);
        return e;
    };

    // Besides the .local and .lan endings this covers a name without dots and one with mixed case
    // and a trailing dot, which must be recognised as local all the same.
    for (const std::string name : {"printer.local", "nas.Home.Arpa.", "PRINTER", "box.lan"}) {
        SCOPED_TRACE(name);
        const auto got = lookup(with_local({configured.addr()}), name);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, std::vector<Ipv4Addr>{ip(192, 0, 2, 3)});

        // The public resolvers are still listed here and would answer, so this failure shows that
        // the lookup does not fall back to them.
        const auto none = lookup(with_local({}), name);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().display(),
                  "no resolver for the local name `" + name +
                      "`: only a configured `[dns] upstream_direct` that is not a built-in public resolver is asked");
    }
    // Captured TCP to a local name fails the same way, before any route or connect.
    const ClosedPort closed;
    const auto conn = connect(with_local({}), base::TargetAddr::domain("printer.local"), closed.port());
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().display().starts_with("no resolver for the local name `printer.local`"));
    EXPECT_TRUE(runner_->calls().empty());
    // One query for each of the four names; the lookups without a local resolver and the failed
    // connect added none.
    EXPECT_EQ(configured.seen().size(), 4u);
    EXPECT_TRUE(public1.seen().empty());
    EXPECT_TRUE(public2.seen().empty());

    // Any other name still asks the built-in list, and only it.
    const auto other = lookup(with_local({configured.addr()}), "printer.example");
    ASSERT_TRUE(other.has_value()) << other.error().display();
    EXPECT_EQ(*other, std::vector<Ipv4Addr>{ip(192, 0, 2, 1)});
    // The first built-in resolver answered, so the second has no reason to be asked.
    EXPECT_EQ(public1.seen().size(), 1u);
    EXPECT_EQ(configured.seen().size(), 4u);
}

TEST_F(DirectEgressTest, ConnectsByAddressAndByName) {
    LoopbackServer server;
    auto read_hi = [&](asio::ip::tcp::socket& s) {
        return rt_.block_on([](asio::ip::tcp::socket& sock) -> rt::Task<std::string> {
            // The read completes when the buffer is full, so its size of 2 matches the "hi" that
            // the server sends.
            std::string buf(2, '\0');
            co_await asio::async_read(sock, asio::buffer(buf), asio::use_awaitable);
            co_return buf;
        }(s));
    };
    // An address target needs no lookup, so an empty resolver list does not matter here.
    auto conn = connect(egress({}), base::TargetAddr::ipv4(ip(127, 0, 0, 1)), server.port());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(read_hi(*conn), "hi");
    EXPECT_TRUE(runner_->calls().empty());

    // A name whose first address would re-enter the adapter: the second one is
    // connected, its route held only while the connect runs.
    ScriptedResolver resolver([](const SeenQuery& q) {
        return std::vector<ScriptedSend>{send(make_reply(
            q.bytes, 0, {dns::testing::a_record(ip(198, 18, 0, 5)), dns::testing::a_record(ip(0, 0, 0, 0))}))};
    });
    conn = connect(egress({resolver.addr()}), base::TargetAddr::domain("srv.example"), server.port());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(read_hi(*conn), "hi");
    EXPECT_EQ(runner_->lines(), (std::vector<std::string>{add_line("0.0.0.0"), delete_line("0.0.0.0")}));
    EXPECT_EQ(registry_->holders("0.0.0.0/32", ip(127, 0, 0, 1)), 0u);
}

TEST_F(DirectEgressTest, ConnectFailures) {
    runner_->set_script({{.program = "route.exe", .args_prefix = {"add", "192.0.2.9"}, .exit_code = 1}});
    // Neither address can be connected: the first lies in the fake-IP range, the second reaches
    // the closed port.
    ScriptedResolver resolver([](const SeenQuery& q) {
        return std::vector<ScriptedSend>{send(make_reply(
            q.bytes, 0, {dns::testing::a_record(ip(198, 18, 0, 5)), dns::testing::a_record(ip(0, 0, 0, 0))}))};
    });
    const ClosedPort closed;
    struct Case {
        std::string what;
        base::TargetAddr target;
        std::string error;
        std::vector<std::string> tools;
    };
    // As with lookups, the tool lines show where each connect stopped: turned away before a route,
    // failed at the add, or refused with the route given back. For srv.example the first address
    // fails with the re-entry text and the second is refused, and the refusal is what the caller
    // sees.
    const std::vector<Case> cases = {
        {"IPv6", base::TargetAddr::ipv6(base::Ipv6Addr{}), "direct egress supports IPv4 targets only", {}},
        {"fake-IP range", base::TargetAddr::ipv4(ip(198, 18, 0, 5)),
         "direct egress target 198.18.0.5 would re-enter the TUN adapter", {}},
        {"adapter subnet", base::TargetAddr::ipv4(ip(10, 7, 0, 9)),
         "direct egress target 10.7.0.9 would re-enter the TUN adapter", {}},
        {"refused", base::TargetAddr::ipv4(ip(127, 0, 0, 1)), "Connection refused (os error 111)", {}},
        {"route not added", base::TargetAddr::ipv4(ip(192, 0, 2, 9)),
         "host route install failed: command failed (exit 1): " + add_line("192.0.2.9"), {add_line("192.0.2.9")}},
        {"refused through a route", base::TargetAddr::ipv4(ip(0, 0, 0, 0)), "Connection refused (os error 111)",
         {add_line("0.0.0.0"), delete_line("0.0.0.0")}},
        {"every address of a name failed: the last failure", base::TargetAddr::domain("srv.example"),
         "Connection refused (os error 111)", {add_line("0.0.0.0"), delete_line("0.0.0.0")}},
        {"a name that does not resolve", base::TargetAddr::domain("srv..example"), "invalid DNS label", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runner_->clear_calls();
        // Every row gets the same resolver and the closed port, so a target that passes the checks
        // and gets its route ends in a refusal.
        const auto got = connect(egress({resolver.addr()}), c.target, closed.port());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.error);
        EXPECT_EQ(runner_->lines(), c.tools);
    }
}

}  // namespace
}  // namespace tun_win
