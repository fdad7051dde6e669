/*
 * Pins down the game and voice traffic classifiers with tables of inputs and expected answers,
 * mostly one value inside and one just outside a limit. Small helpers turn text into addresses and
 * build STUN, DTLS, Discord and RakNet datagrams byte by byte; the tests loop over their rows and
 * use EXPECT macros, so one failing row does not hide the next. Tests of single rules (names,
 * address blocks, ports, payload shapes) come first, then those that combine them with a
 * configuration. The sample payloads are constants and nothing is carried from one test to
 * another, so the tests can run in any order.
 */
#include "sorvel/client/game/classify.hpp"
#include "base/target_addr.hpp"
#include "sorvel/client/game/policy.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace client::game {
namespace {

using base::TargetAddr;
using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced without a check, here and in v6() and peer(), so the text has
// to be a well-formed address; a typo in a row does not show up as an ordinary test failure.
base::Ipv4Addr ip4(const char* text) { return *base::parse_ipv4(text); }
TargetAddr v4(const char* text) { return TargetAddr::ipv4(ip4(text)); }
TargetAddr v6(const char* text) { return TargetAddr::ipv6(*base::parse_ipv6(text)); }
TargetAddr dom(const char* name) { return TargetAddr::domain(name); }
// The text carries address and port together, with an IPv6 address in brackets, as in
// "[2001:db8::1]:3075".
base::SocketAddr peer(const char* text) { return *base::parse_socket_addr(text); }

// Builds a payload from its leading bytes and pads it with zeros up to `total`. For example,
// bytes({0, 1, 0, 70}, 74) gives those four bytes and 70 zeros. The elements are int so that
// character literals and hex values can be mixed without casts.
Bytes bytes(std::initializer_list<int> head, std::size_t total = 0) {
    Bytes out;
    for (int b : head) out.push_back(static_cast<std::uint8_t>(b));
    // Grows but never shrinks: without the test, the default total of 0 would empty the vector and
    // a total below the head's size would cut the head.
    if (out.size() < total) out.resize(total, 0);
    return out;
}

// A STUN header: type 0x0001 (binding request), the given length and cookie, padded
// with `extra` bytes of attributes.
Bytes stun(std::uint16_t length, std::size_t total, std::uint8_t first = 0x00, std::uint32_t cookie = 0x2112A442) {
    // Length and cookie go in high byte first, as STUN sends them. The cookie's parts need casts
    // because a braced list of int rejects narrowing from uint32_t, while the 16-bit length is
    // promoted to int by itself. The eight bytes written here are followed by zeros, so a total of
    // 20 leaves 12 zero bytes for the transaction ID.
    Bytes out = bytes({first, 0x01, length >> 8, length & 0xFF, static_cast<int>(cookie >> 24),
                       static_cast<int>((cookie >> 16) & 0xFF), static_cast<int>((cookie >> 8) & 0xFF),
                       static_cast<int>(cookie & 0xFF)},
                      total);
    return out;
}

// The shortest message the STUN test accepts: a bare 20-byte header whose length field is 0.
const Bytes kStun = stun(0, 20);
const Bytes kDtls = bytes({22, 0xFE, 0xFD, 0, 0});
// The length field counts what follows the first four bytes: 74 - 4 = 70.
const Bytes kDiscordDiscovery = bytes({0, 1, 0, 70}, 74);
const Bytes kEmpty;

// The fixed 16-byte marker that RakNet puts in its offline messages. Its position depends on the
// message ID, which is why raknet() takes an offset.
const std::array<std::uint8_t, 16> kRakNetId = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// Puts the message ID at byte 0 and the marker at `offset`, with zeros elsewhere. raknet(5, 1, 17)
// is an exact fit, as the marker fills bytes 1 to 16; raknet(1, 9, 25) leaves bytes 1 to 8 zero
// and fills 9 to 24. `total` must be at least 1 because the ID is written unconditionally.
Bytes raknet(std::uint8_t id, std::size_t offset, std::size_t total) {
    Bytes out(total, 0);
    out[0] = id;
    // Stopping at `total` lets a row ask for a truncated datagram: with offset 1 and total 16, the
    // marker loses its last byte and must no longer be recognised.
    for (std::size_t i = 0; i < kRakNetId.size() && offset + i < total; ++i) out[offset + i] = kRakNetId[i];
    return out;
}

// Names are stored exactly as given, without the lower-casing that the configuration's own names
// have had. Tests therefore pass lower-case names, except where they want to show that the lookup
// is exact.
config::ResolvedClientConfig make_config(std::initializer_list<const char*> names, bool realtime) {
    config::ResolvedClientConfig cfg;
    for (const char* n : names) cfg.playrush_process_names.emplace(n);
    cfg.native_udp_game_realtime_enabled = realtime;
    return cfg;
}

// ---- Text tests ----

TEST(DomainMatchesSuffix, CaseDotsAndLabelBoundaries) {
    struct Case {
        const char* name;
        const char* entry;
        bool match;
    };
    // A match has to begin at the start of the name or right after a dot, which is why the row
    // with a prepended letter fails although its text ends with the entry. Trailing dots are
    // dropped first, so "..." becomes an empty name and matches nothing.
    const Case cases[] = {
        {"steampowered.com", "steampowered.com", true},
        {"STORE.SteamPowered.COM", "steampowered.com", true},
        {"steampowered.com.", "steampowered.com", true},
        {"Api.STEAMPOWERED.com...", "steampowered.com", true},
        {"a.b.c.steampowered.com", "steampowered.com", true},
        {"xsteampowered.com", "steampowered.com", false},  // entry with a letter prepended
        {"steampowered.com.evil.net", "steampowered.com", false},
        {"steampowered.co", "steampowered.com", false},
        {"powered.com", "steampowered.com", false},
        {"", "steampowered.com", false},
        {"...", "steampowered.com", false},
        {"steampowered.com\xC3\x89", "steampowered.com", false},  // non-ASCII bytes are not folded away
    };
    for (const Case& c : cases) {
        EXPECT_EQ(domain_matches_suffix(c.name, c.entry), c.match) << c.name << " vs " << c.entry;
    }
}

// Every list entry must be stored lower case without a leading or trailing dot, or it
// could never match.
TEST(GameServiceDomains, EveryEntryMatchesItsOwnSubdomainsInAnyCase) {
    struct List {
        std::vector<std::string_view> entries;
        bool (*test)(std::string_view);
        std::size_t size;
    };
    // The expected sizes are written out so that an entry added to or lost from a table fails
    // here; a deliberate change to a table must update its number too.
    const List lists[] = {
        {{tables::STEAM_DOMAINS.begin(), tables::STEAM_DOMAINS.end()}, &is_steam_domain, 6},
        {{tables::EPIC_DOMAINS.begin(), tables::EPIC_DOMAINS.end()}, &is_epic_domain, 2},
        {{tables::DISCORD_DOMAINS.begin(), tables::DISCORD_DOMAINS.end()}, &is_discord_target_domain, 16},
    };
    for (const List& list : lists) {
        EXPECT_EQ(list.entries.size(), list.size);
        for (std::string_view e : list.entries) {
            EXPECT_EQ(base::ascii_lower(e), e);
            EXPECT_FALSE(e.starts_with('.') || e.ends_with('.')) << e;
            std::string upper(e);
            // Upper-cases by hand: a to z lie 32 above A to Z in ASCII, and the range check leaves
            // dots, digits and hyphens as they are.
            for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
            EXPECT_TRUE(list.test(e)) << e;
            // One name covers three rules at once: a subdomain, mixed case and a trailing dot.
            EXPECT_TRUE(list.test("Host." + upper + ".")) << e;
            // This also keeps a list free of entries that lie under one another. If it held both
            // "b.com" and "a.b.com", then "xa.b.com" would still match through "b.com" and this
            // check would fail.
            EXPECT_FALSE(list.test("x" + std::string(e))) << e;
        }
    }
    // A name from one service must not be claimed by another service's test, since callers treat
    // the services differently by port and flag.
    EXPECT_FALSE(is_steam_domain("epicgames.com"));
    EXPECT_FALSE(is_epic_domain("discord.gg"));
    EXPECT_FALSE(is_discord_target_domain("steamcommunity.com"));
}

// ---- Address blocks ----

void expect_block_bounds(const Ipv4Block& b, bool (*inside)(base::Ipv4Addr)) {
    // Works on the address as a 32-bit number, so that the neighbours of a block are reached by
    // adding and subtracting.
    const std::uint32_t net = base::Ipv4Addr{b.network}.to_u32();
    // A prefix of n bits leaves 2^(32 - n) addresses: 65536 for /16, 1024 for /22 and 256 for /24.
    const std::uint32_t size = b.prefix_len == 0 ? 0 : (std::uint32_t{1} << (32 - b.prefix_len));
    // The text is stored beside the numeric network and prefix length, so the two could drift
    // apart; rebuilding it from the numbers catches that.
    EXPECT_EQ(b.text, fmt::format("{}/{}", base::Ipv4Addr{b.network}.to_string(), b.prefix_len));
    EXPECT_EQ(net % size, 0u) << b.text << ": host bits set";
    EXPECT_TRUE(inside(base::Ipv4Addr::from_u32(net))) << b.text;
    EXPECT_TRUE(inside(base::Ipv4Addr::from_u32(net + size - 1))) << b.text;
    // The addresses just before and just after the block must be outside. As `inside` answers for
    // a whole table, this fails as well if two blocks in it adjoin; such a pair would have to be
    // merged or this check relaxed.
    EXPECT_FALSE(inside(base::Ipv4Addr::from_u32(net - 1))) << b.text;
    EXPECT_FALSE(inside(base::Ipv4Addr::from_u32(net + size))) << b.text;
}

TEST(ValveRelayBlocks, WellFormedWithExactBoundaries) {
    std::vector<int> lengths;
    for (const Ipv4Block& b : tables::VALVE_RELAY_BLOCKS) {
        lengths.push_back(b.prefix_len);
        // The lambda captures nothing, which lets it convert to the plain function pointer the
        // helper takes. It reduces the lookup to whether some block matched.
        expect_block_bounds(b, [](base::Ipv4Addr a) { return valve_relay_cidr(a).has_value(); });
        const std::uint32_t net = base::Ipv4Addr{b.network}.to_u32();
        // Here the text matters: the lookup has to name this very block, not merely find one.
        EXPECT_EQ(valve_relay_cidr(base::Ipv4Addr::from_u32(net + 1)), b.text);
    }
    // Vector comparison depends on order, so this fixes the number of blocks, their prefix lengths
    // and their order in the table.
    EXPECT_EQ(lengths, (std::vector<int>{16, 21, 21, 22, 22, 23, 24}));
    EXPECT_EQ(valve_relay_cidr(ip4("8.8.8.8")), std::nullopt);
}

// The game's two realtime blocks and ports, written out rather than read from the table, so
// that a wrong block in the table fails here.
TEST(MarathonRealtimePrefixes, AddressesAndPortsAtTheEdges) {
    // Both the Marathon name and the realtime flag are needed for the positive rows; without
    // either one, is_marathon_realtime_target is false for these addresses.
    static const config::ResolvedClientConfig cfg = make_config({"marathon.exe"}, true);
    struct Case {
        const char* addr;
        std::uint16_t port;
        bool realtime;
    };
    const Case cases[] = {
        {"35.217.0.0", 50001, true},      {"35.217.255.255", 50004, true}, {"35.217.12.34", 50002, true},
        {"35.216.255.255", 50001, false}, {"35.218.0.0", 50001, false},    {"35.217.12.34", 50000, false},
        {"35.217.12.34", 50005, false},   {"104.29.0.0", 50004, true},     {"104.29.255.255", 50001, true},
        {"104.28.255.255", 50001, false}, {"104.30.0.0", 50004, false},    {"104.29.1.1", 50000, false},
        {"104.29.1.1", 50005, false},     {"20.33.1.1", 50001, false},     {"20.150.1.1", 50001, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_marathon_realtime_target(cfg, v4(c.addr), c.port), c.realtime) << c.addr << ":" << c.port;
        // The profile lookup has to agree with the classifier row by row, so that traffic
        // recognised as Marathon's also gets Marathon's profile.
        const auto profile = native_udp_profile_for(cfg.playrush_process_names, std::nullopt, v4(c.addr), c.port);
        // Compares the reason and not just the presence of a profile: a negative row may still
        // receive a profile for some other reason. Testing has_value() first keeps the dereference
        // from touching an empty optional.
        EXPECT_EQ(profile.has_value() && profile->reason == reason::kMarathonProfileNativeUdp, c.realtime)
            << c.addr << ":" << c.port;
    }
}

TEST(GamePrivateOrLocalIpv4, Boundaries) {
    struct Case {
        const char* addr;
        bool is_private;
    };
    const Case cases[] = {
        {"0.0.0.0", true},          {"0.0.0.1", false},          {"9.255.255.255", false},
        {"10.0.0.0", true},         {"10.255.255.255", true},    {"11.0.0.0", false},
        {"100.63.255.255", false},  {"100.64.0.0", true},        {"100.127.255.255", true},
        {"100.128.0.0", false},     {"126.255.255.255", false},  {"127.0.0.1", true},
        {"127.255.255.255", true},  {"128.0.0.0", false},        {"169.253.255.255", false},
        {"169.254.0.0", true},      {"169.254.255.255", true},   {"169.255.0.0", false},
        {"172.15.255.255", false},  {"172.16.0.0", true},        {"172.31.255.255", true},
        {"172.32.0.0", false},      {"192.167.255.255", false},  {"192.168.0.0", true},
        {"192.168.255.255", true},  {"192.169.0.0", false},      {"198.18.0.1", false},
        {"223.255.255.255", false}, {"224.0.0.0", true},         {"239.255.255.255", true},
        {"240.0.0.0", false},       {"255.255.255.254", false},  {"255.255.255.255", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_private_or_local_ipv4(v4(c.addr)), c.is_private) << c.addr;
        // For IPv4 the two tests are exact opposites. That does not carry over to IPv6, where both
        // are false for the addresses tested here.
        EXPECT_EQ(is_public_target(v4(c.addr)), !c.is_private) << c.addr;
    }
    // The test speaks about IPv4 literals alone, so even loopback in another form gives false. A
    // false result must therefore not be read as "public"; is_public_target answers that.
    EXPECT_FALSE(is_private_or_local_ipv4(dom("localhost")));
    EXPECT_FALSE(is_private_or_local_ipv4(v6("::1")));
}

TEST(GamePublicTarget, DomainsAndIpv6) {
    struct Case {
        TargetAddr target;
        bool is_public;
    };
    // The local suffixes count after a dot: "printer.local" is local, while "local", "lan" and
    // "homelan" are ordinary names. Case and trailing dots are ignored first, so "router.lan.." is
    // local and ".." is empty, which is not public. An IPv6 literal is not public either.
    const Case cases[] = {
        {dom("example.com"), true},  {dom("local"), true},        {dom("homelan"), true},
        {dom("x.localhost"), true},  {dom("printer.local"), false}, {dom("PRINTER.LOCAL"), false},
        {dom("nas.home."), false},   {dom("router.lan.."), false},  {dom("lan"), true},
        {dom(""), false},            {dom(".."), false},          {v6("2001:db8::1"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_public_target(c.target), c.is_public) << c.target.debug();
}

// ---- Port sets ----

TEST(GamePortSets, MembershipAtEveryBoundary) {
    struct Case {
        const char* set_name;
        const PortSet* set;
        std::vector<std::uint16_t> inside;
        std::vector<std::uint16_t> outside;
    };
    // The rows probe the edges, so a hole in the middle of a range would not show up here.
    // Neighbours tell single ports from ranges: 4951 and 4954 are outside, so 4950 and 4955 stand
    // alone. The sets overlap without being equal: 15000 is in both GAME_SERVER_PORTS and
    // kRelayPorts, but 15050 is checked for the former and 15001 is outside the latter.
    const Case cases[] = {
        {"GAME_SERVER_PORTS", &GAME_SERVER_PORTS,
         {3074, 4950, 4955, 6672, 6673, 7777, 7784, 7790, 15000, 15050, 27000, 27200},
         {0, 3073, 3075, 4949, 4951, 4954, 4956, 6671, 6674, 7776, 7785, 7789, 7791, 14999, 15051, 26999, 27201,
          5349, 8443, 65535}},
        {"LOCAL_DISCOVERY_PORTS", &LOCAL_DISCOVERY_PORTS,
         {137, 138, 139, 1900, 3702, 5353, 5355, 27036},
         {136, 140, 1899, 1901, 3701, 3703, 5352, 5354, 5356, 27035, 27037}},
        {"kRelayPorts", &kRelayPorts,
         {3478, 3481, 5349, 7790, 8443, 15000, 19294, 19344, 27000, 27200},
         {3477, 3482, 5348, 5350, 7789, 8442, 8444, 15001, 19293, 19345, 26999, 27201, 50000}},
        {"kDiscordVoicePorts", &kDiscordVoicePorts,
         {2053, 2083, 3478, 3481, 5349, 8443, 19294, 19344},
         {2052, 2054, 2082, 2084, 3477, 3482, 19293, 19345, 27015}},
        {"kMarathonQosPorts", &kMarathonQosPorts, {3075, 30000, 31999}, {3074, 3076, 29999, 32000}},
        {"kMarathonRealtimePorts", &kMarathonRealtimePorts, {50001, 50004}, {50000, 50005}},
        {"kSteamPorts", &kSteamPorts, {27000, 27200}, {26999, 27201}},
    };
    for (const Case& c : cases) {
        for (auto p : c.inside) EXPECT_TRUE(c.set->contains(p)) << c.set_name << " " << p;
        for (auto p : c.outside) EXPECT_FALSE(c.set->contains(p)) << c.set_name << " " << p;
    }
}

// ---- Payload tests ----

TEST(GamePayloadTests, StunDtlsAndDiscordDiscovery) {
    struct Case {
        const char* label;
        Bytes payload;
        bool stun_msg, dtls, discovery;
    };
    // A STUN message needs a first byte below 64, the right cookie, a length divisible by 4 and
    // that many bytes after the 20-byte header: length 4 needs 24 bytes, so 23 fail. Three bytes
    // are enough for DTLS, with content types 19 and 24 just outside. Discord discovery must be
    // exactly 74 bytes long, so one byte more or less is refused.
    const Case cases[] = {
        {"stun 20 bytes, length 0", stun(0, 20), true, false, false},
        {"stun length 2 (not a multiple of 4)", stun(2, 24), false, false, false},
        {"stun length 4 with attribute", stun(4, 24), true, false, false},
        {"stun length 4 past the end", stun(4, 23), false, false, false},
        {"stun first byte 63", stun(0, 20, 63), true, false, false},
        {"stun first byte 64", stun(0, 20, 64), false, false, false},
        {"stun first byte 0xC0", stun(0, 20, 0xC0), false, false, false},
        {"stun wrong cookie", stun(0, 20, 0, 0x2112A443), false, false, false},
        {"stun 19 bytes", stun(0, 19), false, false, false},
        {"dtls handshake 1.2", bytes({22, 0xFE, 0xFD}), false, true, false},
        {"dtls change cipher 1.0", bytes({20, 0xFE, 0xFF}), false, true, false},
        {"dtls application data", bytes({23, 0xFE, 0xFD, 1, 2}), false, true, false},
        {"dtls content type 19", bytes({19, 0xFE, 0xFD}), false, false, false},
        {"dtls content type 24", bytes({24, 0xFE, 0xFD}), false, false, false},
        {"dtls version byte FC", bytes({22, 0xFE, 0xFC}), false, false, false},
        {"dtls major FF", bytes({22, 0xFF, 0xFD}), false, false, false},
        {"dtls 2 bytes", bytes({22, 0xFE}), false, false, false},
        {"discovery request", bytes({0, 1, 0, 70}, 74), false, false, true},
        {"discovery response", bytes({0, 2, 0, 70}, 74), false, false, true},
        {"discovery type 3", bytes({0, 3, 0, 70}, 74), false, false, false},
        {"discovery length 71", bytes({0, 1, 0, 71}, 74), false, false, false},
        {"discovery 73 bytes", bytes({0, 1, 0, 70}, 73), false, false, false},
        {"discovery 75 bytes", bytes({0, 1, 0, 70}, 75), false, false, false},
        {"empty", {}, false, false, false},
    };
    for (const Case& c : cases) {
        // Runs the three tests on the same payload, so a row also proves that the other two do not
        // claim it. Callers combine these tests, and an overlap would blur which rule decided.
        EXPECT_EQ(is_stun_message(c.payload), c.stun_msg) << c.label;
        EXPECT_EQ(is_dtls_record(c.payload), c.dtls) << c.label;
        EXPECT_EQ(is_discord_ip_discovery(c.payload), c.discovery) << c.label;
    }
}

TEST(GamePayloadTests, GameHandshakes) {
    struct Case {
        const char* label;
        Bytes payload;
        bool handshake;
    };
    // The ID decides where the marker must be: at byte 1 for 5 to 8, which takes 17 bytes, and at
    // byte 9 for the pings 1 and 2, which takes 25. A ping with the marker at byte 1 is refused
    // for that reason. A Source query needs four 0xFF bytes and one known letter, so five bytes
    // are enough, and the letter's case matters.
    const Case cases[] = {
        {"raknet open request id 5", raknet(5, 1, 17), true},
        {"raknet id 8", raknet(8, 1, 40), true},
        {"raknet id 4", raknet(4, 1, 17), false},
        {"raknet id 9", raknet(9, 1, 17), false},
        {"raknet id 5 cut to 16", raknet(5, 1, 16), false},
        {"raknet ping 25 bytes", raknet(1, 9, 25), true},
        {"raknet ping id 2", raknet(2, 9, 33), true},
        {"raknet ping 24 bytes", raknet(1, 9, 24), false},
        {"raknet ping id 3", raknet(3, 9, 25), false},
        {"raknet ping id with id at 1", raknet(1, 1, 25), false},
        {"source A2S_INFO 18 bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'T'}, 18), true},
        {"source 5 bytes A", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'A'}), true},
        {"source U", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'U'}), true},
        {"source V", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'V'}), true},
        {"source W", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'W'}), true},
        {"source lower t", bytes({0xFF, 0xFF, 0xFF, 0xFF, 't'}), false},
        {"source X", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'X'}), false},
        {"source 4 bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF}), false},
        {"source FE header", bytes({0xFF, 0xFF, 0xFF, 0xFE, 'T'}), false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_game_handshake_datagram(c.payload), c.handshake) << c.label;
}

// ---- Peers and targets ----

TEST(GamePeerTests, PublicDirectPeerAndMarathonQosPeer) {
    struct Case {
        const char* addr;
        bool direct_peer;
        bool qos_peer;
    };
    const Case cases[] = {
        {"8.8.8.8:53", true, false},         {"8.8.8.8:5353", false, false},  {"8.8.8.8:137", false, false},
        {"8.8.8.8:139", false, false},       {"8.8.8.8:140", true, false},    {"8.8.8.8:27036", false, false},
        {"8.8.8.8:3075", true, true},        {"8.8.8.8:3074", true, false},   {"8.8.8.8:30000", true, true},
        {"8.8.8.8:31999", true, true},       {"8.8.8.8:32000", true, false},  {"198.18.0.1:3075", true, true},
        {"192.168.1.1:3075", false, false},  {"100.64.0.1:53", false, false}, {"[2001:db8::1]:3075", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_public_direct_udp_peer(peer(c.addr)), c.direct_peer) << c.addr;
        EXPECT_EQ(is_marathon_qos_peer(peer(c.addr)), c.qos_peer) << c.addr;
    }
}

TEST(GameTargetTests, GamePortSteamAndEpic) {
    struct Case {
        TargetAddr target;
        std::uint16_t port;
        bool game_port, steam_game, epic_or_steam;
    };
    const Case cases[] = {
        {v4("155.133.1.1"), 27015, true, true, true},
        {v4("155.133.1.1"), 26999, false, false, false},
        {v4("155.133.1.1"), 27201, false, false, false},
        {v4("8.8.8.8"), 27015, true, false, false},
        {v4("10.0.0.1"), 27015, false, false, false},
        {dom("API.steampowered.com."), 27200, true, true, true},
        {dom("api.steampowered.com"), 27201, false, false, false},
        {dom("epicgames.dev"), 7777, true, false, true},
        {dom("ds.epicgames.com"), 27015, true, false, true},
        {dom("ds.epicgames.com"), 15051, false, false, false},
        {dom("ds.epicgames.com"), 443, false, false, false},
        {dom("example.com"), 15050, true, false, false},
        {v6("2001:db8::1"), 27015, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string label = fmt::format("{}:{}", c.target.debug(), c.port);
        EXPECT_EQ(is_game_port_target(c.target, c.port), c.game_port) << label;
        EXPECT_EQ(is_steam_game_target(c.target, c.port), c.steam_game) << label;
        EXPECT_EQ(is_epic_or_steam_game_target(c.target, c.port), c.epic_or_steam) << label;
    }
}

// The whole executable name is compared without regard to case, so neither a missing ".exe" nor
// extra text before or after it passes. A process that could not be determined is not Discord.
TEST(GameServiceTests, DiscordProcess) {
    EXPECT_TRUE(is_discord_process("Discord.exe"));
    EXPECT_TRUE(is_discord_process("DISCORDPTB.EXE"));
    EXPECT_TRUE(is_discord_process("discord.exe"));
    EXPECT_FALSE(is_discord_process("discord"));
    EXPECT_FALSE(is_discord_process("mydiscord.exe"));
    EXPECT_FALSE(is_discord_process("discord.exe.bak"));
    EXPECT_FALSE(is_discord_process(std::nullopt));
}

TEST(GameServiceTests, MarathonQosHost) {
    struct Case {
        const char* name;
        std::uint16_t port;
        bool qos;
    };
    // Each host prefix has its own ports: "qos-server" goes with 3075 and "qosping-" with 30000 to
    // 31999, and swapping them fails. This is stricter than is_marathon_qos_peer, which sees no
    // name and accepts both groups of ports. The region label may be absent, as in
    // "qos-server.cloudapp.azure.com", but the hyphen in "qosping-" may not.
    const Case cases[] = {
        {"qos-server.eastus.cloudapp.azure.com", 3075, true},
        {"QOS-SERVER.EastUS.CloudApp.Azure.COM..", 3075, true},
        {"qos-server.cloudapp.azure.com", 3075, true},
        {"qos-server.eastus.cloudapp.azure.com", 3076, false},
        {"qos-server.eastus.cloudapp.azure.com", 30000, false},  // prefix A only with 3075
        {"qosping-7.westeurope.cloudapp.azure.com", 30000, true},
        {"QosPing-7.westeurope.cloudapp.azure.com.", 31999, true},
        {"qosping-7.westeurope.cloudapp.azure.com", 29999, false},
        {"qosping-7.westeurope.cloudapp.azure.com", 32000, false},
        {"qosping-7.westeurope.cloudapp.azure.com", 3075, false},  // prefix B never with 3075
        {"qos-server.example.com", 3075, false},
        {"qosping-7.example.com", 30000, false},
        {"xqos-server.eastus.cloudapp.azure.com", 3075, false},
        {"qos-servercloudapp.azure.com", 3075, false},  // no dot before the provider domain
        {"cloudapp.azure.com", 3075, false},
        {"qosping.westeurope.cloudapp.azure.com", 30000, false},
        {"", 3075, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_marathon_qos_host(c.name, c.port), c.qos) << c.name << ":" << c.port;
}

// ---- Configuration-dependent tests ----

TEST(GameConfigTests, GameAppAndMarathonNames) {
    const auto games = make_config({"game.exe", "marathon.exe"}, false);
    const auto none = make_config({}, false);
    EXPECT_TRUE(is_game_app(games, "Game.EXE"));
    EXPECT_TRUE(is_game_app(games, "marathon.exe"));
    EXPECT_FALSE(is_game_app(games, "game"));
    EXPECT_FALSE(is_game_app(games, std::nullopt));
    // With no names configured nothing is a game, and an unknown or empty process name must not
    // slip through as a match.
    EXPECT_FALSE(is_game_app(none, std::nullopt));
    EXPECT_FALSE(is_game_app(none, ""));

    struct Case {
        // The backing arrays of these lists live as long as `cases` because Case is an aggregate.
        // Giving Case a constructor that copies the list would leave `names` pointing at an array
        // that is already gone.
        std::initializer_list<const char*> names;
        bool marathon;
    };
    const Case cases[] = {
        {{"marathon.exe"}, true},
        {{"game.exe", "marathoneac.exe"}, true},
        {{"marathon-win64-shipping.exe"}, true},
        {{"marathon"}, false},
        {{"marathon.exe.bak"}, false},
        {{"Marathon.exe"}, false},  // the set is lower case; comparison is exact
        {{}, false},
    };
    for (const Case& c : cases) {
        const auto cfg = make_config(c.names, false);
        // The overload taking the configuration and the one taking the bare set must give the same
        // answer, since callers may hold either.
        EXPECT_EQ(has_marathon_process_name(cfg), c.marathon);
        EXPECT_EQ(has_marathon_process_name(cfg.playrush_process_names), c.marathon);
    }
}

TEST(GameConfigTests, MarathonRealtimeTargetPerFlagCombination) {
    const TargetAddr rt = v4("35.217.10.20");
    const TargetAddr qos = dom("qos-server.eastus.cloudapp.azure.com");
    struct Case {
        const char* label;
        bool realtime;
        std::initializer_list<const char*> names;
        TargetAddr target;
        std::uint16_t port;
        bool expected;
    };
    // The first row meets every condition, and the negative rows break one of them: the flag, the
    // configured name, the address or the port. The QoS host is a second way in, with its own port
    // 3075, but it depends on the same flag and name.
    const Case cases[] = {
        {"realtime prefix, first port", true, {"marathon.exe"}, rt, 50001, true},
        {"realtime prefix, last port", true, {"marathoneac.exe"}, rt, 50004, true},
        {"realtime prefix, port 50000", true, {"marathon.exe"}, rt, 50000, false},
        {"realtime prefix, port 50005", true, {"marathon.exe"}, rt, 50005, false},
        {"outside the prefixes", true, {"marathon.exe"}, v4("35.218.0.1"), 50001, false},
        {"qos host", true, {"marathon.exe"}, qos, 3075, true},
        {"qos host wrong port", true, {"marathon.exe"}, qos, 3076, false},
        {"ipv6", true, {"marathon.exe"}, v6("2001:db8::1"), 50001, false},
        {"realtime off", false, {"marathon.exe"}, rt, 50001, false},
        {"realtime off, qos", false, {"marathon.exe"}, qos, 3075, false},
        {"no marathon name", true, {"game.exe"}, rt, 50001, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_marathon_realtime_target(make_config(c.names, c.realtime), c.target, c.port), c.expected)
            << c.label;
    }
}

TEST(GameConfigTests, GameRealtimeTargetTakesTheFirstThatHolds) {
    const auto cfg = make_config({"game.exe", "marathon.exe"}, true);
    const auto plain = make_config({}, false);
    EXPECT_TRUE(is_game_realtime_target(cfg, "GAME.exe", v4("10.0.0.1"), 53));  // the app alone decides
    EXPECT_TRUE(is_game_realtime_target(cfg, std::nullopt, v4("35.217.1.1"), 50002));
    // The target is in the same block as in the line above, but `plain` has neither the Marathon
    // name nor the flag, so the address and port do not count.
    EXPECT_FALSE(is_game_realtime_target(plain, std::nullopt, v4("35.217.1.1"), 50002));
    // A Steam relay address on a Steam port needs no configuration here. is_realtime_udp_target
    // differs: it accepts the same kind of target only while its flag is on.
    EXPECT_TRUE(is_game_realtime_target(plain, std::nullopt, v4("155.133.2.3"), 27015));
    EXPECT_FALSE(is_game_realtime_target(plain, "game.exe", v4("8.8.8.8"), 53));
}

// ---- Datagram classifications ----

TEST(GameDatagramTests, RealtimeUdpTarget) {
    struct Case {
        const char* label;
        TargetAddr target;
        std::uint16_t port;
        Bytes payload;
        bool realtime_enabled;
        bool expected;
    };
    // A voice port is enough by itself, even for a private or IPv6 address, and so is a Discord
    // name or a STUN or discovery payload on an unrelated port. DTLS also depends on the port,
    // passing on 443 but not on 444. Steam and Epic targets count only with the flag on, and the
    // last row shows that the flag alone makes nothing realtime.
    const Case cases[] = {
        {"ipv6 on a voice port", v6("2001:db8::1"), 3478, kEmpty, false, true},
        {"voice port 2053", v4("10.0.0.1"), 2053, kEmpty, false, true},
        {"voice port 19345", v4("8.8.8.8"), 19345, kEmpty, false, false},
        {"discord domain", dom("Gateway.Discord.GG."), 9999, kEmpty, false, true},
        {"stun anywhere", v4("8.8.8.8"), 9999, kStun, false, true},
        {"discord discovery", v4("8.8.8.8"), 50010, kDiscordDiscovery, false, true},
        {"dtls on 443", v4("8.8.8.8"), 443, kDtls, false, true},
        {"dtls on 444", v4("8.8.8.8"), 444, kDtls, false, false},
        {"steam relay, realtime on", v4("155.133.1.1"), 27015, kEmpty, true, true},
        {"steam relay, realtime off", v4("155.133.1.1"), 27015, kEmpty, false, false},
        {"epic domain, realtime on", dom("epicgames.com"), 7777, kEmpty, true, true},
        {"plain datagram", dom("example.com"), 9999, bytes({1, 2, 3}), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_realtime_udp_target(c.target, c.port, c.payload, c.realtime_enabled), c.expected) << c.label;
    }
}

TEST(GameDatagramTests, GenericUdp443) {
    struct Case {
        const char* label;
        bool flag;
        TargetAddr target;
        std::uint16_t port;
        Bytes payload;
        bool expected;
    };
    // With the flag on, port 443 is blocked unless the datagram is recognised as voice, so an
    // empty payload is blocked too. {22, 0xFE} starts like DTLS but is a byte short of the three
    // that test needs. The QUIC row starts with 0xC0, or 192, which is neither below 64 as in STUN
    // nor a DTLS content type.
    const Case cases[] = {
        {"flag off", false, v4("8.8.8.8"), 443, kEmpty, false},
        {"flag off, quic", false, dom("example.com"), 443, bytes({0xC0, 0, 0, 0, 1}, 1200), false},
        {"empty payload", true, v4("8.8.8.8"), 443, kEmpty, true},
        {"two bytes", true, v4("8.8.8.8"), 443, bytes({22, 0xFE}), true},
        {"quic initial", true, dom("example.com"), 443, bytes({0xC0, 0, 0, 0, 1}, 1200), true},
        {"stun", true, v4("8.8.8.8"), 443, kStun, false},
        {"dtls", true, v4("8.8.8.8"), 443, kDtls, false},
        {"discord domain", true, dom("media.discord.media"), 443, kEmpty, false},
        {"port 444", true, v4("8.8.8.8"), 444, kEmpty, false},
        {"ipv6", true, v6("2001:db8::1"), 443, kEmpty, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_generic_udp443(c.flag, c.target, c.port, c.payload), c.expected) << c.label;
    }
}

TEST(GameDatagramTests, FlowAndDispatchRelayActivity) {
    struct Case {
        const char* label;
        TargetAddr target;
        std::uint16_t port;
        Bytes payload;
        bool flow;
        bool dispatch;  // for the same port and payload on an IPv4 destination
    };
    // The flow test wants a fitting port along with an Epic or Steam name or a relay payload; 443
    // serves the payloads but not a bare name. The dispatch test sees no name: a relay port is
    // enough for it, as are STUN and discovery on 1234, while DTLS there is not. So "other domain
    // on a relay port" is false for the flow and true for dispatch.
    const Case cases[] = {
        {"epic domain on a relay port", dom("relay.epicgames.com"), 3478, kEmpty, true, true},
        {"steam domain from 50000 up", dom("steamserver.net"), 50000, kEmpty, true, false},
        {"steam domain on 49999", dom("steamserver.net"), 49999, kEmpty, false, false},
        {"epic domain on 443", dom("epicgames.com"), 443, kEmpty, false, false},
        {"other domain on a relay port", dom("example.com"), 3478, kEmpty, false, true},
        {"stun from 50000 up", v4("8.8.8.8"), 60000, kStun, true, true},
        {"dtls on 19344", v4("8.8.8.8"), 19344, kDtls, true, true},
        {"plain from 50000 up", v4("8.8.8.8"), 60000, bytes({1, 2, 3}), false, false},
        {"stun on 1234", v4("8.8.8.8"), 1234, kStun, false, true},
        {"discovery on 1234", v4("8.8.8.8"), 1234, kDiscordDiscovery, false, true},
        {"dtls on 443", v4("8.8.8.8"), 443, kDtls, true, true},
        {"stun on 443", v4("8.8.8.8"), 443, kStun, true, true},
        {"plain on 443", v4("8.8.8.8"), 443, bytes({1, 2, 3}), false, false},
        {"dtls on 1234", v4("8.8.8.8"), 1234, kDtls, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_flow_relay_activity(c.target, c.port, c.payload), c.flow) << c.label;
        EXPECT_EQ(is_dispatch_relay_activity(false, c.port, c.payload), c.dispatch) << c.label;
        // An IPv6 destination switches the dispatch test off altogether, including for the rows
        // that are true on IPv4.
        EXPECT_FALSE(is_dispatch_relay_activity(true, c.port, c.payload)) << c.label;
    }
}

TEST(GameDatagramTests, GameP2pCandidate) {
    struct Case {
        const char* dst;
        Bytes payload;
        bool candidate;
    };
    const Case cases[] = {
        {"8.8.8.8:1234", Bytes(48, 1), true},
        {"8.8.8.8:1234", Bytes(47, 1), false},
        {"8.8.8.8:1234", Bytes(256, 1), true},
        {"8.8.8.8:1234", Bytes(257, 1), false},
        {"8.8.8.8:7777", kEmpty, true},
        {"8.8.8.8:15050", Bytes(1000, 1), true},
        {"8.8.8.8:3478", Bytes(100, 1), false},  // relay port
        {"8.8.8.8:1234", kStun, false},          // relay activity before the STUN rule
        {"198.18.0.1:7777", Bytes(100, 1), false},
        {"198.19.255.255:7777", Bytes(100, 1), false},
        {"198.20.0.0:7777", Bytes(100, 1), true},
        {"10.0.0.1:7777", Bytes(100, 1), false},
        {"[2001:db8::1]:7777", Bytes(100, 1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_game_p2p_candidate(peer(c.dst), c.payload), c.candidate) << c.dst;
}

}  // namespace
}  // namespace client::game
