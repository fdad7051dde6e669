// The resolver's matching and caches over fake owner tables and a fake clock.

#include "platform/process_lookup.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
base::SocketAddr sa(const char* text) { return *base::parse_socket_addr(text); }

// The far end is the same in each row, so rows differ by local address, pid and state alone.
OwnedSocketEntry tcp_row(const char* local, std::uint32_t pid,
                         TcpConnState state = TcpConnState::Established) {
    return {TcpEndpoints{sa(local), sa("127.0.0.1:443"), state}, {pid}};
}
OwnedSocketEntry udp_row(const char* local, std::uint32_t pid) {
    return {UdpEndpoints{sa(local)}, {pid}};
}

// Replaces just the two system queries; find_owner is inherited, so its row matching runs for real
// against the lists set here. The counters let a test tell a cached answer from a fresh one.
class FakeTables final : public OwnerTables {
public:
    std::map<std::pair<SocketProtocol, AddressFamily>, std::vector<OwnedSocketEntry>> tables;
    std::map<std::uint32_t, std::string> names;
    bool fail = false;
    std::vector<std::pair<SocketProtocol, AddressFamily>> fetches;
    int name_queries = 0;

    std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(SocketProtocol protocol,
                                                                       AddressFamily family,
                                                                       std::uint16_t) override {
        // Recorded before the failure check, so a failed fetch counts as well.
        fetches.emplace_back(protocol, family);
        if (fail) return std::unexpected(base::IoError::from_os(5));
        // A table nobody filled is created empty here, which reads as a successful fetch without
        // rows.
        return tables[{protocol, family}];
    }
    std::optional<std::string> process_name(std::uint32_t pid) override {
        // Counts queries for unknown pids too, so a test can see that an empty name was cached.
        ++name_queries;
        const auto it = names.find(pid);
        if (it == names.end()) return std::nullopt;
        return it->second;
    }
};

class ProcessLookupTest : public ::testing::Test {
protected:
    FakeTables tables;
    base::FakeClock clock;
    // Declared after tables and clock because it keeps references to both: they are built before
    // it and destroyed after it.
    SocketProcessResolver resolver{tables, clock};

    void add(SocketProtocol protocol, AddressFamily family, OwnedSocketEntry row) {
        tables.tables[{protocol, family}].push_back(std::move(row));
    }
};

constexpr auto kTcp = SocketProtocol::Tcp;
constexpr auto kUdp = SocketProtocol::Udp;
constexpr auto kV4 = AddressFamily::V4;
constexpr auto kV6 = AddressFamily::V6;

TEST_F(ProcessLookupTest, FoundOwnerIsLowerCasedAndCachedForEightSeconds) {
    add(kTcp, kV4, tcp_row("127.0.0.1:50000", 4242));
    tables.names[4242] = "GameHelper.EXE";
    const auto addr = sa("127.0.0.1:50000");

    EXPECT_EQ(resolver.lookup(kTcp, addr), (ProcessOwner{"gamehelper.exe", 4242}));
    EXPECT_EQ(tables.fetches.size(), 1u);
    tables.names[4242] = "Renamed.exe";  // only a fresh query would see this
    // One nanosecond before expiry the entry still counts as fresh, though the pid entry ran out
    // at 5 s: the socket cache answers first and the name is not asked for again.
    clock.advance(8s - 1ns);
    EXPECT_EQ(resolver.lookup(kTcp, addr), (ProcessOwner{"gamehelper.exe", 4242}));
    EXPECT_EQ(tables.fetches.size(), 1u);

    clock.advance(1ns);  // the entry expires at exactly 8 s; the pid entry (5 s) too
    EXPECT_EQ(resolver.lookup(kTcp, addr), (ProcessOwner{"renamed.exe", 4242}));
    EXPECT_EQ(tables.fetches.size(), 2u);
}

TEST_F(ProcessLookupTest, MissAndFailedFetchAreCachedForFiftyMilliseconds) {
    // Each pass uses its own address, since the first pass ends with a found entry that would stay
    // cached for 8 s.
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failed fetch" : "no row");
        tables.fail = fail;
        tables.fetches.clear();
        const auto addr = fail ? sa("127.0.0.1:2") : sa("127.0.0.1:1");
        EXPECT_EQ(resolver.lookup(kUdp, addr), std::nullopt);
        clock.advance(20ms);
        // A cached answer does not extend the entry: it still expires 50 ms after the first
        // lookup, which the 20 ms and 30 ms steps reach exactly.
        EXPECT_EQ(resolver.lookup(kUdp, addr), std::nullopt);
        EXPECT_EQ(tables.fetches.size(), 1u);
        clock.advance(30ms);
        // Owned by now; the next fetch sees it.
        add(kUdp, kV4, udp_row(fail ? "127.0.0.1:2" : "127.0.0.1:1", 7));
        tables.names[7] = "app.exe";
        // Cleared so that the fetch after expiry can succeed in the second pass as well.
        tables.fail = false;
        EXPECT_EQ(resolver.lookup(kUdp, addr), (ProcessOwner{"app.exe", 7}));
        EXPECT_EQ(tables.fetches.size(), 2u);
    }
}

// Three sockets of one process: each lookup uses a new port, so it misses the socket cache and has
// to go through the pid cache.
TEST_F(ProcessLookupTest, ProcessNamesAreCachedPerPidForFiveSeconds) {
    for (const char* local : {"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003"})
        add(kTcp, kV4, tcp_row(local, 9));
    tables.names[9] = "Client.exe";

    EXPECT_EQ(resolver.lookup(kTcp, sa("127.0.0.1:1001"))->name, "client.exe");
    clock.advance(5s - 1ns);
    EXPECT_EQ(resolver.lookup(kTcp, sa("127.0.0.1:1002"))->name, "client.exe");
    EXPECT_EQ(tables.name_queries, 1);
    // Exactly 5 s after the first query the pid entry no longer counts as fresh, so the third
    // lookup asks for the name again.
    clock.advance(1ns);
    EXPECT_EQ(resolver.lookup(kTcp, sa("127.0.0.1:1003"))->name, "client.exe");
    EXPECT_EQ(tables.name_queries, 2);
}

TEST_F(ProcessLookupTest, OwnerThatHasGoneGivesEmptyNameCachedAsFound) {
    add(kUdp, kV4, udp_row("10.7.0.2:5000", 31337));  // no process 31337 any more
    const auto addr = sa("10.7.0.2:5000");
    EXPECT_EQ(resolver.lookup(kUdp, addr), (ProcessOwner{"", 31337}));
    // 7 s lies past the pid entry's 5 s but within the socket entry's 8 s, so neither the table
    // nor the name is queried again. Had this been stored as a miss, it would have expired after
    // 50 ms.
    clock.advance(7s);
    EXPECT_EQ(resolver.lookup(kUdp, addr), (ProcessOwner{"", 31337}));
    EXPECT_EQ(tables.fetches.size(), 1u);
    EXPECT_EQ(tables.name_queries, 1);
}

TEST_F(ProcessLookupTest, OnlyAsciiLettersAreLowered) {
    add(kTcp, kV4, tcp_row("127.0.0.1:7", 1));
    // The accented letters are two-byte UTF-8 sequences whose bytes lie outside ASCII, so they
    // must come through unchanged, capital É included. When editing, note that a hex escape takes
    // in any hex digits that follow it, so a letter from a to f cannot come directly after one.
    tables.names[1] = "G\xC3\x84ME-\xC3\x89t\xC3\xA9.EXE";  // GÄME-Été.EXE
    EXPECT_EQ(resolver.lookup(kTcp, sa("127.0.0.1:7"))->name, "g\xC3\x84me-\xC3\x89t\xC3\xA9.exe");
}

// Which row answers a query: the first live row of the asked protocol whose local
// address and port are the query's, byte for byte.
TEST(ProcessLookupMatching, FirstLiveRowWithTheExactLocalAddress) {
    // One query against a list of rows; the order of rows matters, as the first match wins. An
    // empty pid means that no owner may be found.
    struct Case {
        const char* what;
        std::vector<std::pair<SocketProtocol, OwnedSocketEntry>> rows;
        SocketProtocol protocol;
        const char* query;
        std::optional<std::uint32_t> pid;
    };
    const Case cases[] = {
        {"specific bind", {{kUdp, udp_row("10.7.0.2:5000", 11)}}, kUdp, "10.7.0.2:5000", 11},
        {"wildcard bind is no wildcard", {{kUdp, udp_row("0.0.0.0:5000", 11)}}, kUdp, "10.7.0.2:5000",
         std::nullopt},
        {"wildcard bind answers for itself", {{kUdp, udp_row("0.0.0.0:5000", 11)}}, kUdp,
         "0.0.0.0:5000", 11},
        {"other port", {{kUdp, udp_row("10.7.0.2:5001", 11)}}, kUdp, "10.7.0.2:5000", std::nullopt},
        {"ipv6", {{kTcp, tcp_row("[::1]:8080", 12)}}, kTcp, "[::1]:8080", 12},
        {"ipv6 wildcard", {{kUdp, udp_row("[::]:9000", 12)}}, kUdp, "[::]:9000", 12},
        {"dual-stack socket is not found by its ipv4 address",
         {{kUdp, udp_row("[::ffff:127.0.0.1]:9000", 12)}}, kUdp, "127.0.0.1:9000", std::nullopt},
        {"the ipv4-mapped address finds it", {{kUdp, udp_row("[::ffff:127.0.0.1]:9000", 12)}}, kUdp,
         "[::ffff:127.0.0.1]:9000", 12},
        {"first matching row wins",
         {{kTcp, tcp_row("127.0.0.1:80", 13, TcpConnState::Listen)}, {kTcp, tcp_row("127.0.0.1:80", 14)}},
         kTcp, "127.0.0.1:80", 13},
        // TCP and UDP ports are separate spaces: the other protocol's socket on the same
        // port belongs to someone else.
        {"udp query skips tcp rows",
         {{kTcp, tcp_row("127.0.0.1:3074", 21)}, {kUdp, udp_row("127.0.0.1:3074", 22)}}, kUdp,
         "127.0.0.1:3074", 22},
        {"tcp query skips udp rows",
         {{kUdp, udp_row("127.0.0.1:3074", 22)}, {kTcp, tcp_row("127.0.0.1:3074", 21)}}, kTcp,
         "127.0.0.1:3074", 21},
        {"udp query with only a tcp row", {{kTcp, tcp_row("127.0.0.1:3074", 21)}}, kUdp,
         "127.0.0.1:3074", std::nullopt},
        // Rows the system holds never name the process.
        {"time-wait row", {{kTcp, tcp_row("127.0.0.1:4000", 31, TcpConnState::TimeWait)}}, kTcp,
         "127.0.0.1:4000", std::nullopt},
        {"pid 0 row", {{kTcp, tcp_row("127.0.0.1:4000", 0, TcpConnState::FinWait2)}}, kTcp,
         "127.0.0.1:4000", std::nullopt},
        {"row without owner", {{kUdp, {UdpEndpoints{sa("127.0.0.1:4000")}, {}}}}, kUdp,
         "127.0.0.1:4000", std::nullopt},
        {"live row after a time-wait row",
         {{kTcp, tcp_row("127.0.0.1:4000", 0, TcpConnState::TimeWait)},
          {kTcp, tcp_row("127.0.0.1:4000", 32)}},
         kTcp, "127.0.0.1:4000", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Tables, clock and resolver are new for each case, so no cached answer or recorded fetch
        // carries over to the next.
        FakeTables tables;
        for (const auto& [protocol, row] : c.rows) {
            // Each row goes into the table of its own address family, as the fetch is made by
            // family.
            const auto family = row.local().ip.is_v4() ? kV4 : kV6;
            tables.tables[{protocol, family}].push_back(row);
        }
        // A pid without a name would still be returned as an owner, with an empty name; the check
        // below compares pids alone.
        tables.names = {{11, "a"}, {12, "b"}, {13, "c"}, {14, "d"}, {21, "e"}, {22, "f"}, {31, "g"},
                        {32, "h"}};
        base::FakeClock clock;
        SocketProcessResolver resolver(tables, clock);
        const auto owner = resolver.lookup(c.protocol, sa(c.query));
        EXPECT_EQ(owner ? std::optional(owner->pid) : std::nullopt, c.pid);
        // Exactly one table: the asked protocol's, of the query's family.
        const auto family = sa(c.query).ip.is_v4() ? kV4 : kV6;
        // Comparing the whole list also fixes the count at one: a miss must not lead to a second
        // fetch in the other family or protocol.
        EXPECT_EQ(tables.fetches, (std::vector<std::pair<SocketProtocol, AddressFamily>>{{c.protocol, family}}));
    }
}

// Both sockets share one address. With the address alone as key, the UDP lookup would get the
// cached TCP owner, 21. The third lookup comes from the cache, hence two fetches for three
// answers.
TEST_F(ProcessLookupTest, ProtocolIsPartOfTheCacheKey) {
    add(kTcp, kV4, tcp_row("127.0.0.1:3074", 21));
    add(kUdp, kV4, udp_row("127.0.0.1:3074", 22));
    tables.names = {{21, "browser.exe"}, {22, "game.exe"}};
    const auto addr = sa("127.0.0.1:3074");
    EXPECT_EQ(resolver.lookup(kTcp, addr)->pid, 21u);
    EXPECT_EQ(resolver.lookup(kUdp, addr)->pid, 22u);
    EXPECT_EQ(resolver.lookup(kTcp, addr)->pid, 21u);
    EXPECT_EQ(tables.fetches.size(), 2u);
}

TEST_F(ProcessLookupTest, PruneDropsExpiredEntriesOnlyAboveTheLimit) {
    const auto port_addr = [](int i) {
        return base::SocketAddr{base::Ipv4Addr{{10, 0, static_cast<std::uint8_t>(i >> 8),
                                                static_cast<std::uint8_t>(i)}},
                                1000};
    };
    add(kUdp, kV4, udp_row("10.0.0.0:1000", 5));  // one found entry (8 s) among the misses
    tables.names[5] = "keep.exe";
    // Fills the cache to exactly 4096 entries, one found and 4095 misses, all stored at the same
    // clock time.
    for (int i = 0; i < 4096; ++i) resolver.lookup(kUdp, port_addr(i));
    clock.advance(100ms);  // every miss has expired; the found entry has not
    resolver.lookup(kUdp, port_addr(5000));
    EXPECT_EQ(resolver.cached_sockets(), 4097u);  // 4096 is not above the limit: no pruning

    // This store sees 4097 entries, above the limit, and drops the 4095 expired misses. The found
    // entry and the miss for 5000 remain, and the new entry makes three.
    resolver.lookup(kUdp, port_addr(5001));
    EXPECT_EQ(resolver.cached_sockets(), 3u);  // the found entry, the fresh miss, the new one
    const auto fetches = tables.fetches.size();
    // The found entry must have survived the pruning: the right owner comes back and the fetch
    // count does not move.
    EXPECT_EQ(resolver.lookup(kUdp, port_addr(0)), (ProcessOwner{"keep.exe", 5}));
    EXPECT_EQ(tables.fetches.size(), fetches);
}

}  // namespace
}  // namespace platform
