/*
 * Checks how an upstream connection is configured, raced, negotiated and released. The first tests
 * call the pure helpers directly with tables of inputs and exact results or error texts. The
 * ConnectTest cases run the whole connect path against an in-process reference server, scripted
 * DNS resolvers and ports that refuse or never answer, then compare the outcome with what the
 * server saw, the lines logged and the counters. Log and counters belong to the fixture and add up
 * over several connects in one test, so later expectations include the earlier calls. State on the
 * server side changes independently of the client, so it is polled with wait_until before it is
 * read.
 */
#include "sorvel/client/upstream/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/target_addr.hpp"
#include "dns/testing/resolver.hpp"
#include "sorvel/client/upstream/hex.hpp"
#include "sorvel/client/upstream/testing/fixture.hpp"
#include "tests/support/portable_socket.hpp"

namespace client::upstream {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::closed_port;
using testing::SilentPort;
using testing::UpstreamFixture;

using Clock = std::chrono::steady_clock;

// The OS error of opening a file in a folder that does not exist.
#ifdef _WIN32
constexpr int kNoSuchFolder = 3;  // ERROR_PATH_NOT_FOUND
#else
constexpr int kNoSuchFolder = ENOENT;
#endif

// ---- pure parts --------------------------------------------------------------------------

TEST(NegotiateCaps, TakesTheSmallerOfOursAndTheServers) {
    struct Case {
        kvxtp::ControlFrame::Caps server;
        NegotiatedCaps want;
    };
    // The two structs order their fields differently: the server's Caps has the stream count third
    // and the in-flight bytes fourth, NegotiatedCaps the other way round. Row one shows both
    // limits: 256 streams drop to our 64, while 0 in-flight bytes means no limit from the server
    // and yields our 262144, not 0. Flags are intersected, so 0xff becomes 0x2f.
    const Case cases[] = {
        {{0, 0xff, 256, 0, 3}, {0, 0x2f, 262144, 64, 3}},
        {{0, 0x21, 8, 1000, 1}, {0, 0x21, 1000, 8, 1}},
        {{0, 0x01, 64, 262145, 0}, {0, 0x01, 262144, 64, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(negotiate_caps(c.server), c.want);
}

// The age starts at about three quarters of the rotation period and the fraction spreads it
// upwards by less than half a period, so a result can exceed the configured period: 3600 s with
// 0.999 gives 4498 s.
TEST(SessionMaxAge, RotationFormula) {
    struct Case {
        std::optional<std::uint64_t> secs;
        double fraction;
        std::optional<std::uint64_t> want;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The 1 s and 40 s rows sit on either side of the floor: 1 - 0 = 1 is raised to 30, while 40 -
    // 10 = 30 reaches it exactly.
    const Case cases[] = {
        {std::nullopt, 0.0, std::nullopt},
        {1, 0.0, 30},
        {40, 0.0, 30},
        {100, 0.0, 75},
        {3600, 0.0, 2700},
        {100, 0.5, 100},     // 75 + floor(100 * 0.5 / 2)
        {3600, 0.999, 4498},  // 2700 + floor(1798.2)
        {kMax, 0.99, kMax},   // saturates, then capped like every duration
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs.value_or(0));
        const auto got = session_max_age(c.secs, c.fraction);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            // The expected seconds go through the saturating conversion because the largest row
            // does not fit a nanosecond duration; a plain conversion would overflow in the test
            // itself.
            EXPECT_EQ(*got, base::saturating_secs(*c.want));
        }
    }
}

TEST(DecodeHex32, ErrorTexts) {
    const std::string good(64, 'a');
    // Four digits plus sixty make the required 64. The upper-case tail also shows that both letter
    // cases are accepted, and the checks on bytes 0, 1 and 31 fix the byte order.
    auto ok = decode_hex_32("00ff" + std::string(60, 'A'));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)[0], 0x00);
    EXPECT_EQ((*ok)[1], 0xff);
    EXPECT_EQ((*ok)[31], 0xaa);
    struct Case {
        std::string text;
        std::string display;
    };
    // The order of the checks shows in the lengths. 63 digits report the odd count, not the wrong
    // length, and 62 and 66 are even but do not make 32 bytes. The rows with a bad character are
    // 64 bytes long, so no length error can hide the position they expect.
    const Case cases[] = {
        {std::string(63, 'a'), "Odd number of digits"},
        {std::string(62, 'a'), "Invalid string length"},
        {std::string(66, 'a'), "Invalid string length"},
        {"g" + std::string(63, 'a'), "Invalid character 'g' at position 0"},
        {std::string(10, 'a') + "'" + std::string(53, 'a'), "Invalid character '\\'' at position 10"},
        {std::string(5, 'a') + "\n" + std::string(58, 'a'), "Invalid character '\\n' at position 5"},
        // A non-ASCII byte is shown as the Latin-1 character of that byte.
        {std::string(2, 'a') + "\xc3\xa9" + std::string(60, 'a'), "Invalid character '\u00c3' at position 2"},
    };
    for (const auto& c : cases) {
        auto r = decode_hex_32(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.display);
    }
}

TEST(BuildConnectSettings, ModesAndCertificateChecks) {
    config::UpstreamConfig up;
    up.id = "edge";
    up.uuid = testing::kUserText;
    up.sni = "front.example";
    up.masquerade_domain = "cover.example";
    // The key decodes to 31 zero bytes and a final 0x2a, so checking byte 31 alone shows that the
    // whole string was decoded in order.
    up.reality_public_key = std::string(62, '0') + "2a";

    // Anything but exactly "reality" is standard mode.
    up.mode = "Reality";
    // The reality fields are filled in here too, which proves that the mode string alone decides:
    // the cover domain and the key are ignored and sni becomes the server name.
    auto standard = build_connect_settings(up);
    ASSERT_TRUE(standard.has_value()) << standard.error().display();
    EXPECT_EQ(standard->server_name, "front.example");
    EXPECT_FALSE(standard->reality_key.has_value());
    EXPECT_EQ(standard->cert.kind, CertVerification::Kind::Disabled);
    EXPECT_EQ(standard->user.bytes, testing::kUser);

    up.mode = "reality";
    // With the check on and no certificate path, the built-in roots are used; the standard case
    // above left the check off and got Disabled.
    up.verify_cert = true;
    auto reality = build_connect_settings(up);
    ASSERT_TRUE(reality.has_value());
    EXPECT_EQ(reality->server_name, "cover.example");
    ASSERT_TRUE(reality->reality_key.has_value());
    EXPECT_EQ((*reality->reality_key)[31], 0x2a);
    EXPECT_EQ(reality->cert.kind, CertVerification::Kind::BuiltInRoots);

    // A certificate path forces the check on and is read now.
    const std::string path = ::testing::TempDir() + "upstream_trusted.der";
    {
        // Five bytes are too few for a certificate, yet the settings are expected to succeed and
        // return them unchanged: the content is not validated at this stage. The inner scope
        // closes the stream, so the bytes are on disk before they are read back.
        std::ofstream out(path, std::ios::binary);
        out << "\x30\x03\x02\x01\x05";
    }
    // Turning the flag off first makes the TrustedDer result below depend on the path alone.
    up.verify_cert = false;
    up.trusted_cert_der_path = path;
    auto trusted = build_connect_settings(up);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(trusted->cert.kind, CertVerification::Kind::TrustedDer);
    EXPECT_EQ(trusted->cert.der, (std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x05}));
    std::remove(path.c_str());

    // Read at every connect: a path to a device or a huge file must fail at once, not
    // read without end.
    const std::string huge = ::testing::TempDir() + "upstream_huge.der";
    // resize_file needs an existing file, hence the empty one first. The size is one byte over the
    // limit, 1048577, so the row tests the boundary itself.
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, kMaxTrustedCertBytes + 1);

    struct Case {
        std::function<void(config::UpstreamConfig&)> change;
        std::string text;
    };
    // Each row breaks one field of a copy of a valid reality entry, so the error can only come
    // from that field. The last key keeps its 64 characters so that it fails on the character and
    // not on the length.
    const Case cases[] = {
        {[](auto& u) { u.trusted_cert_der_path = "/nonexistent/ca.der"; },
         "failed to read trusted_cert_der_path `/nonexistent/ca.der`: " + base::IoError::from_os(kNoSuchFolder).display()},
        {[](auto& u) { u.trusted_cert_der_path = "/dev/zero"; },
         "failed to read trusted_cert_der_path `/dev/zero`: not a regular file"},
        {[&](auto& u) { u.trusted_cert_der_path = huge; },
         "failed to read trusted_cert_der_path `" + huge + "`: file is larger than the limit of 1 MiB"},
        {[](auto& u) { u.uuid = "not-a-uuid"; }, "invalid UUID: expected 32 hex chars (with or without hyphens)"},
        {[](auto& u) { u.masquerade_domain.reset(); },
         "internal: reality upstream missing masquerade_domain after validation"},
        {[](auto& u) { u.reality_public_key.reset(); },
         "internal: reality upstream missing reality_public_key after validation"},
        {[](auto& u) { u.reality_public_key = "zz" + std::string(62, '0'); },
         "reality_public_key hex decode: Invalid character 'z' at position 0"},
    };
    // The path still names the file removed above. Left in place, it would make the rows that do
    // not set a path fail on reading it instead of on their own fault.
    up.trusted_cert_der_path.reset();
    for (const auto& c : cases) {
        config::UpstreamConfig changed = up;
        c.change(changed);
        auto r = build_connect_settings(changed);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
    }
    std::remove(huge.c_str());
}

// ---- against the reference upstream ---------------------------------------------------------

class ConnectTest : public UpstreamFixture {};

TEST_F(ConnectTest, StandardModeWithTrustedCertificate) {
    auto options = server_options();
    options.caps = ref_upstream::CapsValues{0, 0xff, 256, 0, 3};
    start_server(options);
    // The server's own certificate becomes the one trusted certificate. Setting the path forces
    // the check on, so a successful connect also shows that the certificate was accepted.
    const std::string path = ::testing::TempDir() + "upstream_server.der";
    {
        const auto& der = server().certificate_der();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    }
    auto up = standard_upstream();
    up.trusted_cert_der_path = path;
    auto cfg = client_config();
    cfg.session_rotation = 100;
    const auto e = env();

    auto conn = connect(up, cfg, e);
    // The certificate is read during the connect, so the file can go now, before an assertion that
    // might leave the test early.
    std::remove(path.c_str());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->caps, (NegotiatedCaps{0, 0x2f, 262144, 64, 3}));
    // 100 s of rotation give 100 - 25 = 75 s plus floor(50 * f), so the exact match holds only
    // while the fraction used by the connect is below 0.02.
    EXPECT_EQ(conn->max_age, std::optional<base::Nanos>(75s));
    // A new connection counts as last used when it was created, so its idle time starts from zero.
    EXPECT_EQ(conn->created_at, conn->last_used);
    EXPECT_TRUE(conn->dispatcher.is_alive());
    EXPECT_EQ(conn->dispatcher.max_streams(), 64u);

    // The server authenticated us and got our Caps.
    ASSERT_TRUE(server().wait_until([](const auto& cs) { return !cs.empty() && !cs[0].client_caps.empty(); }, 5000ms));
    const auto info = server().connections()[0];
    EXPECT_EQ(info.auth, ref_upstream::Auth::Accepted);
    EXPECT_EQ(info.sni, "localhost");
    auto ours = kvxtp::decode_control_frame(info.client_caps);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, kvxtp::ControlFrame(client_caps()));
    // The size is checked apart from the decoded value, so a change made to the encoder and
    // decoder together would still be noticed on the wire.
    EXPECT_EQ(info.client_caps.size(), 16u);

    EXPECT_EQ(log_->snapshot(), std::vector<std::string>{"upstream `edge`: resolved connected to " +
                                                         server().local_addr().to_string()});
    EXPECT_EQ(counters_.reconnect_attempts.load(), 1u);
    EXPECT_EQ(counters_.reconnect_success.load(), 1u);
    EXPECT_EQ(counters_.reconnect_failed.load(), 0u);
    // A standard upstream leaves the handshake counters of reality mode alone, even when it
    // succeeds.
    EXPECT_EQ(counters_.reality_handshakes_ok.load(), 0u);
}

TEST_F(ConnectTest, RealityModeConnectsAndAWrongKeyIsRefused) {
    auto options = server_options();
    options.mode = ref_upstream::Mode::Reality;
    // The highest value is 31 * 7 + 1 = 218, so all 32 key bytes are distinct and the cast loses
    // nothing.
    for (std::size_t i = 0; i < 32; ++i) options.reality_private_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    start_server(options);

    auto good = connect(reality_upstream());
    ASSERT_TRUE(good.has_value()) << good.error().display();
    // No session rotation is configured here, so the connection has no age limit at all, as
    // opposed to an age of zero.
    EXPECT_FALSE(good->max_age.has_value());
    ASSERT_TRUE(server().wait_until([](const auto& cs) { return !cs.empty() && cs[0].reality_signal_sent; }, 5000ms));
    EXPECT_EQ(server().connections()[0].sni, "localhost");  // the masquerade domain
    EXPECT_EQ(counters_.reality_handshakes_ok.load(), 1u);

    auto wrong = reality_upstream();
    auto key = server().reality_public_key();
    // One flipped bit leaves the key a valid 32-byte hex string. It passes build_connect_settings
    // and the failure has to come from the handshake, as the "TLS: " text confirms.
    key[0] ^= 0x40;
    wrong.reality_public_key = testing::hex(key);
    auto refused = connect(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().display(), HasSubstr(server().local_addr().to_string() + ": TLS: "));
    EXPECT_EQ(counters_.reality_handshakes_failed.load(), 1u);
    // The counts cover both connects of this test: two attempts, one success and one failure.
    EXPECT_EQ(counters_.reconnect_attempts.load(), 2u);
    EXPECT_EQ(counters_.reconnect_success.load(), 1u);
    EXPECT_EQ(counters_.reconnect_failed.load(), 1u);
}

TEST_F(ConnectTest, CapsFaultsFailTheConnectAndCloseTheConnection) {
    struct Case {
        std::string name;
        std::function<void(ref_upstream::Options&)> fault;
        std::string text;
    };
    // The rows fail at successive steps: no frame at all, a valid frame of the wrong kind, bytes
    // that do not decode, then Caps that decode but break the v0 rules. 0x2e is 0x2f without bit
    // 0x01. The last text names only the version, so it reads version=0 although the flags are at
    // fault.
    const Case cases[] = {
        {"no caps", [](auto& o) { o.faults.no_caps = true; }, "timed out waiting for CAPS after 0.5 s"},
        {"pong first", [](auto& o) { o.faults.first_control = std::vector<std::uint8_t>{0x11, 0, 0, 0, 1}; },
         "expected CAPS, got HeartbeatPong([0, 0, 0, 1])"},
        {"garbage", [](auto& o) { o.faults.first_control = std::vector<std::uint8_t>{0x99}; },
         "unknown KVXTP control op 0x99"},
        {"version 1", [](auto& o) { o.caps.version = 1; }, "server CAPS violates v0 (version=1)"},
        {"flag 0x01 missing", [](auto& o) { o.caps.flags = 0x2e; }, "server CAPS violates v0 (version=0)"},
    };
    // The counters are not reset between rows, so the expected number of failures grows by one
    // with each row.
    std::uint64_t failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = server_options();
        c.fault(options);
        start_server(options);
        const auto started = Clock::now();
        auto r = connect(standard_upstream());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
        // The bound lies under the default 8 s Caps wait, so a connect that ignored the shortened
        // timing would fail here.
        EXPECT_LT(Clock::now() - started, 3s);
        EXPECT_EQ(counters_.reconnect_failed.load(), ++failed);
        // Nothing holds the connection any more: it is closed, not left open for ever.
        EXPECT_TRUE(server().wait_until([](const auto& cs) { return !cs.empty() && cs[0].closed; }, 5000ms));
    }
}

TEST_F(ConnectTest, ClosedFirstAddressThenTheSecondWinsAfterTheStagger) {
    start_server();
    auto up = standard_upstream();
    // The closed port has index 0 and starts at once; the real server has index 1 and starts one
    // stagger later.
    up.pinned_addrs = {closed_port(), server().local_addr()};
    const auto started = Clock::now();
    auto conn = connect(up);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // The refusal comes back quickly, yet the second attempt still waits out its full stagger: a
    // failed address does not bring the next one forward.
    EXPECT_GE(took, fast_timing().stagger);
    EXPECT_EQ(log_->snapshot(), std::vector<std::string>{"upstream `edge`: resolved connected to " +
                                                         server().local_addr().to_string()});
}

TEST_F(ConnectTest, SilentFirstAddressIsAbortedWhenTheSecondWins) {
    start_server();
    SilentPort silent;
    auto up = standard_upstream();
    up.pinned_addrs = {silent.addr(), server().local_addr()};
    const auto started = Clock::now();
    auto conn = connect(up);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // The lower bound shows that the second address did not start early. The upper one shows that
    // its success ended the connect while the first attempt was still pending, since waiting for
    // both would take at least per_address.
    EXPECT_GE(took, fast_timing().stagger);
    EXPECT_LT(took, fast_timing().per_address);  // nobody waited for the silent one
    EXPECT_EQ(log_->snapshot().size(), 1u);
    EXPECT_EQ(server().connections().size(), 1u);
}

TEST_F(ConnectTest, SilentAddressTimesOutWithinItsLimit) {
    SilentPort silent;
    config::UpstreamConfig up;
    up.id = "edge";
    // An address literal with nothing pinned goes straight to the attempt without a resolver, so
    // the time measured is the attempt's own.
    up.server = silent.addr().to_string();
    up.sni = "localhost";
    up.uuid = testing::kUserText;

    // Unpinned: the attempt's own limit; no pinned-failure line, no second lookup.
    auto timing = fast_timing();
    timing.per_address = 400ms;
    auto cfg = client_config();
    const auto e = env(timing);
    const auto started = Clock::now();
    auto r = connect(up, cfg, e);
    ASSERT_FALSE(r.has_value());
    // With no pinned addresses the attempt's own error reaches the caller unchanged, without an
    // upstream prefix.
    EXPECT_EQ(r.error().display(), silent.addr().to_string() + ": timed out after 0.4 s");
    EXPECT_LT(Clock::now() - started, 1500ms);
    EXPECT_TRUE(log_->snapshot().empty());

    // Pinned: the fresh lookup finds only the pinned address again.
    up.pinned_addrs = {silent.addr()};
    r = connect(up, cfg, e);
    ASSERT_FALSE(r.has_value());
    // The lookup returns the address that has just failed. It is filtered out and not tried a
    // second time, and the error says so instead of repeating the timeout.
    EXPECT_EQ(r.error().display(), "upstream `edge`: fresh DNS produced no new addresses");
    EXPECT_EQ(log_->snapshot(),
              std::vector<std::string>{"upstream `edge`: all 1 pinned IP(s) failed — performing fresh DNS lookup"});

    // The stage's deadline cuts the attempt and leaves no time for a fresh lookup.
    timing.per_address = 5s;
    // The attempt limit is now ten times the stage limit, so only the stage deadline can end the
    // attempt. A new environment is built because the earlier one still carries the 400 ms timing.
    timing.address_stage = 500ms;
    const auto cut = env(timing);
    const auto started2 = Clock::now();
    r = connect(up, cfg, cut);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "upstream `edge`: connect exceeded global 0.5 s deadline");
    EXPECT_LT(Clock::now() - started2, 1500ms);
    EXPECT_EQ(counters_.reconnect_failed.load(), 3u);
}

TEST_F(ConnectTest, FreshLookupAfterThePinnedAddressesFail) {
    start_server();
    const std::uint16_t port = server().local_addr().port;
    dns::testing::ScriptedResolver resolver([](const dns::testing::SeenQuery& q) {
        return std::vector<dns::testing::ScriptedSend>{
            {dns::testing::make_reply(q.bytes, 0, {dns::testing::a_record(base::Ipv4Addr{{127, 0, 0, 1}})})}};
    });
    auto up = standard_upstream();
    // DNS supplies only the IP address; the port comes from this string. The result is therefore
    // the running server, which is not in the pinned list and counts as a new address.
    up.server = "relay.test:" + std::to_string(port);
    const auto refused = closed_port();
    up.pinned_addrs = {refused};
    auto cfg = client_config();
    auto e = env();
    e.dns_servers = {resolver.addr()};

    auto conn = connect(up, cfg, e);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{
                                    "upstream `edge`: all 1 pinned IP(s) failed — performing fresh DNS lookup",
                                    "upstream `edge`: fresh DNS connected to 127.0.0.1:" + std::to_string(port),
                                    "upstream `edge`: fresh DNS connected",
                                }));
    // A single query for the whole connect: the pinned pass does not resolve the name, and the
    // fresh pass asks once.
    EXPECT_EQ(resolver.seen_names(), std::vector<std::string>{"relay.test"});
}

TEST_F(ConnectTest, UnresolvableServerFailsBeforeAnyConnect) {
    dns::testing::ScriptedResolver resolver(
        [](const dns::testing::SeenQuery& q) {
            // The reply carries no records, so there is no address to dial, and an entry without a
            // port or sni is enough for this test.
            return std::vector<dns::testing::ScriptedSend>{{dns::testing::make_reply(q.bytes, 3, {})}};
        });
    config::UpstreamConfig up;
    up.id = "edge";
    up.server = "nowhere.test";
    up.uuid = testing::kUserText;
    auto cfg = client_config();
    auto e = env();
    e.dns_servers = {resolver.addr()};
    auto r = connect(up, cfg, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "server address `nowhere.test` did not resolve: no IPv4 address for `nowhere.test`");
    // A connect that fails in the lookup still counts as one attempt and one failure, so the
    // totals stay balanced.
    EXPECT_EQ(counters_.reconnect_attempts.load(), 1u);
    EXPECT_EQ(counters_.reconnect_failed.load(), 1u);
}

TEST_F(ConnectTest, DroppingTheLastHandleClosesTheConnection) {
    start_server();
    {
        auto conn = connect(standard_upstream());
        ASSERT_TRUE(conn.has_value()) << conn.error().display();
        // Seeing our Caps first makes sure that the server has recorded the connection and that it
        // was open. Only then does the later closed flag prove a change, and cs[0] can be read
        // there without an empty check.
        ASSERT_TRUE(server().wait_until([](const auto& cs) { return !cs.empty() && !cs[0].client_caps.empty(); },
                                        5000ms));
        EXPECT_FALSE(server().connections()[0].closed);
    }
    // The watchdog still runs on it, but its handle does not keep the connection open.
    EXPECT_TRUE(server().wait_until([](const auto& cs) { return cs[0].closed; }, 5000ms));
}

// The other side of finding dead paths by TCP's progress: a server that stops reading
// closes its window but goes on acknowledging TCP's probes, so however long it holds an
// upload (three times the bound here) its connection and stream stay, and nothing is
// written about a dead path.
TEST_F(ConnectTest, AServerThatStopsReadingDuringAnUploadKeepsItsConnectionAndStream) {
    if (tavo_test::under_wine()) GTEST_SKIP() << "under Wine this upload to a server that stops reading never ends";
    auto options = server_options();
    options.faults.stall_reads = true;
    start_server(options);
    const auto cfg = client_config();
    const auto e = env();
    // The upload below lasts 30 s, three times this bound. Should the fixture's timing shorten or
    // lengthen it, the test would no longer cover the production case.
    ASSERT_EQ(e.timing.mux.dead_path_after, 10s);  // the production bound
    auto conn = connect(standard_upstream(), cfg, e);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    testing::IdleTarget target;
    kvxtp::OpenRequest req;
    req.target = base::TargetAddr::ipv4(target.addr().ip.v4());
    req.port = target.addr().port;

    // The lambda's captures live in the closure object and not in the coroutine frame. The
    // temporary closure lasts until run returns, so the references stay valid across the
    // suspensions.
    run([&]() -> rt::Task<void> {
        auto stream = co_await sorvel::mux::mux_open_stream(conn->dispatcher, kvxtp::encode_open_request(req).value());
        if (!stream) {
            // The fatal gtest assertions expand to a plain return, which a coroutine does not
            // allow, so failures are recorded and left with co_return.
            ADD_FAILURE() << "open failed";
            co_return;
        }
        const sorvel::mux::MuxBytes chunk(32 * 1024, 0x5a);
        const base::MonoTime until = rt::deadline_after(30s);
        std::uint64_t sent = 0;
        while (base::MonoClock::now() < until) {
            // A send waits for room once the server's window and the queues are full.
            auto r = co_await rt::with_deadline(sorvel::mux::mux_stream_send(*stream, chunk), until);
            // An empty result means that the deadline passed while the send was waiting for room.
            // That is the expected way out, since the server no longer reads; an error inside the
            // result means that the stream or connection was lost.
            if (!r) break;
            if (!*r) {
                ADD_FAILURE() << "send failed after " << sent << " bytes: " << r->error().display();
                co_return;
            }
            // Only finished sends are counted; the chunk that was waiting at the deadline is left
            // out.
            sent += chunk.size();
        }
        EXPECT_GT(sent, 0u);
        // 64 MiB would be 2048 chunks of 32 KiB. Reaching that would mean the server was still
        // taking data, and the test would then say nothing about a closed window.
        EXPECT_LT(sent, 64u * 1024 * 1024) << "the server's window never closed";
        EXPECT_TRUE(conn->dispatcher.is_alive());
        EXPECT_EQ(conn->dispatcher.live_streams(), 1u);
        EXPECT_EQ(sorvel::mux::mux_stream_try_recv(*stream), std::nullopt);  // no reset
    }());
    EXPECT_FALSE(server().connections().at(0).closed);
    // The line about the successful connect is expected in the log, so the check searches for the
    // dead-path wording instead of requiring an empty log.
    for (const auto& line : log_->snapshot()) EXPECT_THAT(line, ::testing::Not(HasSubstr("acknowledged")));
}

}  // namespace
}  // namespace client::upstream
