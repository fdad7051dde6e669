// tavo-client's normal run as a child process: the start-up lines and their order, the
// start-up failures, each road of a connection (tunnel through the reference upstream by
// SOCKS5 and by HTTP proxy, direct, blocked), split DNS with a fake address, TUN mode's
// captured TCP and UDP (direct by the physical side, the native side channel, associations
// of the tunnel) and the loss of its adapter, the control pipe, and an accept loop that
// outlives a shortage of descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "dns/testing/resolver.hpp"
#include "sorvel/client/inbound/testing/support.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/e2e/peers.hpp"
#include "tests/support/child_netns.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/ref_upstream/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::inbound::testing::AppConn;
using client::inbound::testing::CommandResult;
using client::inbound::testing::HttpServer;
using client::inbound::testing::run_command;
using client::inbound::testing::UdpEcho;
using tavo_e2e::ChildProcess;
using tavo_e2e::Finished;

const std::string kBinary = TAVO_CLIENT_BIN;
const std::string kBanner = "tavo-client build_id=2026-06-11-raknet-direct-v39";
const std::string kUuidText = "6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
const std::string kSummaryPrefix = "tavo-client config: native_udp_enabled=false, ";
const std::string kMixedListening = "tavo-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on ";
const std::string kMixedPrefix = kMixedListening + "127.0.0.1:";
const std::string kDefaultAction = "tavo-client routing default action: proxy(edge)";
const std::string kAddrInUse = R"(Error: Os { code: 98, kind: AddrInUse, message: "Address already in use" })";

ref_upstream::Uuid uuid_bytes() {
    ref_upstream::Uuid u{};
    std::string hex;
    for (char c : kUuidText)
        if (c != '-') hex += c;
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return u;
}

std::string hex(const std::array<std::uint8_t, 32>& b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

// The DNS listener's port, for tests that run in a network namespace of their own: there
// nothing else binds it, whereas a port picked in the suite's namespace and let go could
// be another test's by the time the client binds it. Not the default 53, so the port the
// client takes is seen to be the configured one.
constexpr std::uint16_t kDnsPort = 5353;

// A socket that holds 127.0.0.1:port (TCP listening, or UDP bound) while it lives.
class PortHolder {
public:
    PortHolder(int type, std::uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (type == SOCK_STREAM) ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// One request on the control endpoint: the framed JSON body out, the framed reply back.
std::optional<std::string> control_request(const fs::path& runtime_dir, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (runtime_dir / "korvane-ctl").string();
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    frame += body;
    (void)::write(fd, frame.data(), frame.size());
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        reply.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (reply.size() < 4) return std::nullopt;
    return reply.substr(4);
}

// The control task runs beside the rest of the start-up, so its endpoint may appear a
// moment after the last start-up line (and a file left by an earlier run refuses until it
// is replaced): asks until an answer comes.
std::optional<std::string> control_request_eventually(const fs::path& runtime_dir, const std::string& body) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        if (auto reply = control_request(runtime_dir, body)) return reply;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        ::usleep(20'000);
    }
}

class ClientRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        // The control endpoint of every child lives in this test's own directory.
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::unsetenv("TAVO_VERBOSE_ROUTES");

        ref_upstream::Options opt;
        opt.mode = ref_upstream::Mode::Reality;
        base::random_fill(opt.reality_private_key);
        opt.users.push_back(uuid_bytes());
        opt.resolver = [](std::string_view name) -> std::vector<base::IpAddr> {
            if (name == "site.test" || name == "peer.test") return {base::Ipv4Addr{{127, 0, 0, 1}}};
            return {};
        };
        auto s = ref_upstream::Server::start(std::move(opt));
        ASSERT_TRUE(s.has_value()) << s.error();
        upstream_ = std::move(*s);
    }
    void TearDown() override {
        child_.reset();
        // The adapter outlives the client that made it (as it does on Windows); the next
        // test starts without one.
        (void)run_command({"ip", "link", "del", "dev", "Korvane"});
    }

    // The configuration: the reference upstream as `edge`, a mixed listener on a port of
    // the system's choice, and `extra` appended (rules, [dns]).
    std::string config_text(const std::string& extra = "", const std::string& listen = "127.0.0.1:0") const {
        return fmt::format(
            "mixed_listen = \"{}\"\n"
            "pool_min_size = 1\n"
            "[[upstreams]]\n"
            "id = \"edge\"\n"
            "server = \"{}\"\n"
            "mode = \"reality\"\n"
            "sni = \"unused.example\"\n"
            "masquerade_domain = \"localhost\"\n"
            "reality_public_key = \"{}\"\n"
            "uuid = \"{}\"\n{}",
            listen, upstream_->local_addr().to_string(), hex(upstream_->reality_public_key()), kUuidText, extra);
    }

    void write_config(const std::string& text) { std::ofstream(dir_ / "client.toml", std::ios::binary) << text; }

    // Starts the client and reads standard output up to the default-action line, the last
    // start-up line; returns every line read.
    // With `nofile`, the client runs under that limit of open descriptors; `env` ("NAME=value")
    // is added to its environment.
    std::vector<std::string> start(const std::string& text, std::optional<int> nofile = std::nullopt,
                                   const std::vector<std::string>& env = {}) {
        write_config(text);
        if (nofile) {
            child_ = std::make_unique<ChildProcess>(
                "/usr/bin/prlimit",
                std::vector<std::string>{fmt::format("--nofile={0}:{0}", *nofile), kBinary, "--config", "client.toml"},
                dir_.string());
        } else {
            child_ = std::make_unique<ChildProcess>(kBinary, std::vector<std::string>{"--config", "client.toml"},
                                                    dir_.string(), env);
        }
        std::vector<std::string> lines;
        while (auto line = child_->read_out_line(10s)) {
            lines.push_back(*line);
            if (line->starts_with("tavo-client routing default action: ")) break;
            if (lines.size() > 20) break;
        }
        for (const auto& l : lines)
            if (l.starts_with(kMixedListening)) mixed_port_ = static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
        return lines;
    }

    // Ends the running client through the control pipe and collects the rest of its output.
    Finished quit() {
        const auto reply = control_request_eventually(dir_, R"({"kind":"quit"})");
        EXPECT_TRUE(reply.has_value());
        Finished f = child_->wait();
        child_.reset();
        return f;
    }

    Finished run_to_end(const std::string& text) {
        write_config(text);
        return tavo_e2e::run_program(kBinary, {"--config", "client.toml"}, dir_.string());
    }

    CommandResult curl(const std::string& proxy, const std::string& url) const {
        return run_command({"curl", "-sS", "--max-time", "10", "-x", proxy, url});
    }
    std::string socks5h() const { return fmt::format("socks5h://127.0.0.1:{}", mixed_port_); }

    // TUN mode beside a "physical" network (defined below); `text` is the configuration.
    void start_beside_gateway(const std::vector<std::string>& hosts, const std::string& text);

    tavo_test::TempDir temp_;
    fs::path dir_;
    std::unique_ptr<ref_upstream::Server> upstream_;
    std::unique_ptr<ChildProcess> child_;
    std::uint16_t mixed_port_ = 0;
    // Set by start_beside_gateway.
    std::unique_ptr<tavo_test::VethPeer> phys_;
    std::unique_ptr<tavo_test::TempDir> tools_dir_;
    std::unique_ptr<tavo_test::FakeSystemRoot> root_;
};

// The lines up to the default action, with the warm pool's line (written by its own task,
// so anywhere after the listener's line) taken out.
std::vector<std::string> without_warm_pool_line(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("tavo-client warm pool: "); });
    return lines;
}

TEST_F(ClientRun, StartupLinesWithoutDnsAndQuit) {
    const auto lines = without_warm_pool_line(start(config_text()));
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_TRUE(lines[1].starts_with(kSummaryPrefix)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(", tun_enabled=false, default_upstream=edge")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(kMixedPrefix)) << lines[2];
    EXPECT_NE(mixed_port_, 0);
    EXPECT_EQ(lines[3], kDefaultAction);

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    // The pinned addresses are the one literal address of the upstream's server text.
    EXPECT_NE(f.err.find(fmt::format("upstream `edge` pinned to [{}]\n", upstream_->local_addr().to_string())),
              std::string::npos)
        << f.err;
    EXPECT_EQ(f.err.find("tavo-dns"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Error"), std::string::npos) << f.err;
}

TEST_F(ClientRun, StartupLinesWithDnsAndGpuWarning) {
    if (!tavo_test::run_in_child_netns()) return;  // for kDnsPort
    const std::uint16_t dns_port = kDnsPort;
    const auto lines = without_warm_pool_line(start(
        "gpu_offload_experimental = true\n" +
        config_text(fmt::format("[dns]\nlisten = \"127.0.0.1:{}\"\nupstream_direct = \"127.0.0.1:9\"\n", dns_port))));
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_TRUE(lines[1].starts_with(kSummaryPrefix)) << lines[1];
    EXPECT_NE(lines[1].find(", gpu_offload_experimental=true, "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], fmt::format("tavo-dns: split-DNS resolver listening on 127.0.0.1:{}", dns_port));
    EXPECT_TRUE(lines[3].starts_with(kMixedPrefix)) << lines[3];
    EXPECT_EQ(lines[4], kDefaultAction);

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    // Pinning comes first, then the GPU warning.
    const auto pinned = f.err.find("upstream `edge` pinned to [");
    const auto gpu = f.err.find(
        "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU crypto "
        "for latency/stability\n");
    ASSERT_NE(pinned, std::string::npos) << f.err;
    ASSERT_NE(gpu, std::string::npos) << f.err;
    EXPECT_LT(pinned, gpu);
    EXPECT_EQ(f.err.find("TCP listener disabled"), std::string::npos) << f.err;
}

TEST_F(ClientRun, TunEnabledStartsTunModeBesideTheMixedListener) {
    // Port 53 and the adapter's name are the namespace's: this test gets one of its own.
    if (!tavo_test::run_in_child_netns()) return;
    // [tun] needs a DNS listener on port 53 to pass validation (the test's namespace lets
    // the client bind it). No SystemRoot: the route tools cannot run, so the adapter comes
    // up without routes and the stale-route clean-up finds nothing.
    struct Case {
        const char* name;
        std::string tun_extra;
        std::string stale_warning;  // empty: none expected
    };
    const std::vector<Case> cases = {
        {"default address", "", ""},
        {"unparsable address", "address = \"ten.seven/24\"\n",
         "warn: [tun].address `ten.seven/24` could not be parsed for stale-route cleanup; leaving existing "
         "half-default routes untouched\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string extra = "[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n" +
                                  c.tun_extra;
        auto lines = without_warm_pool_line(start(config_text(extra)));
        // TUN start-up runs beside the rest: its lines may come between the others.
        std::string tun_out;
        for (const auto& l : lines) {
            if (l.starts_with("tavo-tun: ")) tun_out += l + "\n";
        }
        std::erase_if(lines, [](const std::string& l) { return l.starts_with("tavo-tun: "); });
        ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(lines[1].ends_with(", tun_enabled=true, default_upstream=edge")) << lines[1];
        EXPECT_EQ(lines[2], "tavo-dns: split-DNS resolver listening on 127.0.0.1:53");
        EXPECT_TRUE(lines[3].starts_with(kMixedPrefix)) << lines[3];
        EXPECT_EQ(lines[4], kDefaultAction);

        HttpServer site("proxy mode");
        const CommandResult r = curl(socks5h(), fmt::format("http://127.0.0.1:{}/", site.port()));
        EXPECT_EQ(r.out, "proxy mode") << r.err;

        const Finished f = quit();
        EXPECT_EQ(f.exit_code, 0);
        EXPECT_EQ(f.err.find("TUN mode is not available"), std::string::npos) << f.err;
        tun_out += f.out;
        EXPECT_NE(tun_out.find("tavo-tun: Korvane adapter `Korvane` active (MTU 1420)\n"), std::string::npos) << tun_out;
        EXPECT_NE(f.err.find("tun: route setup failed: could not discover physical default gateway\n"),
                  std::string::npos)
            << f.err;
        const auto pinned = f.err.find("upstream `edge` pinned to ");
        ASSERT_NE(pinned, std::string::npos) << f.err;
        if (c.stale_warning.empty()) {
            EXPECT_EQ(f.err.find("stale-route cleanup"), std::string::npos) << f.err;
        } else {
            // The clean-up comes before the pinning.
            const auto warned = f.err.find(c.stale_warning);
            ASSERT_NE(warned, std::string::npos) << f.err;
            EXPECT_LT(warned, pinned);
        }
    }
}

TEST_F(ClientRun, RouteToolsSeeStaleCleanupFirstAndOneHostRoutePerRealAnswer) {
    // Port 53 and the adapter's name are the namespace's: this test gets one of its own.
    if (!tavo_test::run_in_child_netns()) return;
    // SystemRoot names fake route tools whose table holds a half-default route left on the
    // adapter's address and the physical default route.
    const tavo_test::TempDir tools_dir;
    const tavo_test::FakeSystemRoot root(tools_dir);
    const std::string table =
        "IPv4 Route Table\r\n"
        "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
        "          0.0.0.0        128.0.0.0         10.7.0.1        10.7.0.2      1\r\n"
        "          0.0.0.0          0.0.0.0        192.0.2.1      192.0.2.20     25\r\n";
    root.set_script({{.program = "route.exe", .args_prefix = {"PRINT"}, .out = table}});

    using dns::testing::ScriptedSend;
    dns::testing::ScriptedResolver resolver([](const dns::testing::SeenQuery& q) {
        std::vector<dns::testing::Record> records;
        if (q.qtype == 1) {
            records = {dns::testing::a_record(base::Ipv4Addr{{198, 51, 100, 7}}),
                       dns::testing::a_record(base::Ipv4Addr{{198, 51, 100, 8}})};
        }
        return std::vector<ScriptedSend>{ScriptedSend{dns::testing::make_reply(q.bytes, 0, records)}};
    });

    const std::string extra = fmt::format(
        "[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"{}\"\nsplit_direct_real_dns = true\n"
        "[tun]\nenabled = true\n"
        "[routing]\ndefault_action = {{ kind = \"proxy\", upstream = \"edge\" }}\n"
        "[[routing.rules]]\nmatch_domain_exact = [\"direct.test\"]\naction = {{ kind = \"direct\" }}\n",
        resolver.addr().to_string());
    const auto started = start(config_text(extra), std::nullopt, {"SystemRoot=" + tools_dir.path()});
    ASSERT_FALSE(started.empty());
    ASSERT_EQ(started.back(), kDefaultAction) << ::testing::PrintToString(started);

    // Asked twice: each answer address is routed once.
    for (int i = 0; i < 2; ++i) {
        const CommandResult dig =
            run_command({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "direct.test"});
        EXPECT_EQ(dig.out, "198.51.100.7\n198.51.100.8\n") << dig.err;
    }

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_NE(f.err.find("tavo-dns: split-direct real DNS will pin host routes via 192.0.2.1\n"), std::string::npos)
        << f.err;

    std::vector<std::string> lines;
    for (const auto& call : root.calls()) lines.push_back(call.joined());
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    // The clean-up runs before anything else looks at the table.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "route.exe PRINT -4") << ::testing::PrintToString(lines);
    const auto stale = at("route.exe delete 0.0.0.0 mask 128.0.0.0 10.7.0.1");
    ASSERT_LT(stale, std::ssize(lines)) << ::testing::PrintToString(lines);
    EXPECT_LT(stale, at("route.exe PRINT 0.0.0.0")) << ::testing::PrintToString(lines);
    for (const char* addr : {"198.51.100.7", "198.51.100.8"}) {
        EXPECT_EQ(count(fmt::format("route.exe add {} mask 255.255.255.255 192.0.2.1 metric 1", addr)), 1)
            << addr << ::testing::PrintToString(lines);
    }
}

TEST_F(ClientRun, StartupFailuresEndWithExitOne) {
    if (!tavo_test::run_in_child_netns()) return;  // for kDnsPort
    const std::uint16_t dns_port = kDnsPort;
    auto dns_extra = [&](std::uint16_t port) {
        return fmt::format("[dns]\nlisten = \"127.0.0.1:{}\"\nupstream_direct = \"127.0.0.1:9\"\n", port);
    };
    {
        SCOPED_TRACE("mixed listener's port taken");
        PortHolder taken(SOCK_STREAM, 0);
        const Finished f = run_to_end(config_text("", fmt::format("127.0.0.1:{}", taken.port())));
        EXPECT_EQ(f.exit_code, 1);
        EXPECT_TRUE(f.err.ends_with(kAddrInUse + "\n")) << f.err;
        EXPECT_EQ(f.out.find("listening on"), std::string::npos) << f.out;
        EXPECT_NE(f.out.find(kSummaryPrefix), std::string::npos) << f.out;
    }
    {
        SCOPED_TRACE("DNS UDP port taken");
        PortHolder taken(SOCK_DGRAM, dns_port);
        const Finished f = run_to_end(config_text(dns_extra(dns_port)));
        EXPECT_EQ(f.exit_code, 1);
        EXPECT_TRUE(f.err.ends_with(kAddrInUse + "\n")) << f.err;
        EXPECT_EQ(f.out.find("listening on"), std::string::npos) << f.out;
    }
    {
        SCOPED_TRACE("dns.listen names a host");
        const Finished f = run_to_end(config_text("[dns]\nlisten = \"localhost:5353\"\n"));
        EXPECT_EQ(f.exit_code, 1);
        EXPECT_TRUE(f.err.ends_with(
            "Error: \"dns.listen is not a valid socket address: invalid socket address syntax\"\n"))
            << f.err;
        EXPECT_NE(f.out.find(kSummaryPrefix), std::string::npos) << f.out;
    }
    {
        SCOPED_TRACE("DNS TCP port taken: a warning, then UDP alone");
        PortHolder taken(SOCK_STREAM, dns_port);
        const auto lines = without_warm_pool_line(start(config_text(dns_extra(dns_port))));
        ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[2], fmt::format("tavo-dns: split-DNS resolver listening on 127.0.0.1:{}", dns_port));
        // The UDP side answers.
        const CommandResult dig = run_command(
            {"dig", "+short", "+time=2", "+tries=1", "-p", std::to_string(dns_port), "@127.0.0.1", "site.test"});
        EXPECT_EQ(dig.out, "198.18.0.2\n") << dig.err;
        const Finished f = quit();
        EXPECT_EQ(f.exit_code, 0);
        EXPECT_NE(f.err.find(fmt::format(
                      "tavo-dns: TCP listener disabled on 127.0.0.1:{}: Address already in use (os error 98)\n",
                      dns_port)),
                  std::string::npos)
            << f.err;
    }
}

TEST_F(ClientRun, EachRoadOfAConnection) {
    HttpServer tunnelled("through the tunnel");
    HttpServer direct("straight out");
    HttpServer blocked("never seen");
    start(config_text(fmt::format(
        "[routing]\n"
        "default_action = {{ kind = \"proxy\", upstream = \"edge\" }}\n"
        "[[routing.rules]]\nmatch_port = [{}]\naction = {{ kind = \"direct\" }}\n"
        "[[routing.rules]]\nmatch_port = [{}]\naction = {{ kind = \"block\" }}\n",
        direct.port(), blocked.port())));
    ASSERT_NE(mixed_port_, 0);

    // Tunnel: by address and by name (the upstream resolves site.test).
    for (const std::string host : {"127.0.0.1", "site.test"}) {
        SCOPED_TRACE(host);
        const CommandResult r = curl(socks5h(), fmt::format("http://{}:{}/", host, tunnelled.port()));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "through the tunnel");
    }
    // The same through the HTTP proxy: CONNECT, and a plain request with an absolute URI.
    for (const bool connect : {true, false}) {
        SCOPED_TRACE(connect ? "HTTP CONNECT" : "HTTP forward");
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "-x",
                                      fmt::format("http://127.0.0.1:{}", mixed_port_)};
        if (connect) argv.push_back("--proxytunnel");
        argv.push_back(fmt::format("http://site.test:{}/", tunnelled.port()));
        const CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "through the tunnel");
    }
    const std::size_t connections_before = upstream_->connections().size();

    // Direct: served without the upstream.
    const CommandResult d = curl(socks5h(), fmt::format("http://127.0.0.1:{}/", direct.port()));
    EXPECT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(d.out, "straight out");

    // Block: refused, and the site never sees a request.
    const CommandResult b = curl(socks5h(), fmt::format("http://127.0.0.1:{}/", blocked.port()));
    EXPECT_NE(b.exit_code, 0);
    EXPECT_TRUE(blocked.requests().empty());
    EXPECT_EQ(tunnelled.requests().size(), 4u);
    EXPECT_EQ(upstream_->connections().size(), connections_before);

    const Finished f = quit();
    EXPECT_NE(f.err.find(fmt::format("-> direct")), std::string::npos) << f.err;
    EXPECT_NE(f.err.find(fmt::format("-> block")), std::string::npos) << f.err;
}

// A request for the listener itself (what `curl http://127.0.0.1:<listener>/` sends
// through it) would come back in and go out again without end. It is refused on every
// road, and the tunnel stays usable: no stream is taken by it.
TEST_F(ClientRun, ARequestForTheListenerItselfIsRefusedOnEveryRoad) {
    HttpServer tunnelled("through the tunnel");
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "loopback routed direct" : "everything through the tunnel");
        // Direct: loopback addresses and localhost, which is checked once it has resolved.
        const std::string rules =
            direct ? "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                     "[[routing.rules]]\nmatch_cidr = [\"127.0.0.0/8\"]\naction = { kind = \"direct\" }\n"
                     "[[routing.rules]]\nmatch_domain_exact = [\"localhost\"]\naction = { kind = \"direct\" }\n"
                   : "";
        start(config_text(rules, "0.0.0.0:0"));
        ASSERT_NE(mixed_port_, 0);
        const std::string proxy = fmt::format("http://127.0.0.1:{}", mixed_port_);
        std::vector<std::string> hosts{"127.0.0.1", "127.0.0.9"};
        if (direct) hosts.push_back("localhost");
        for (const std::string& host : hosts) {
            SCOPED_TRACE(host);
            const std::string url = fmt::format("http://{}:{}/", host, mixed_port_);
            const CommandResult r =
                run_command({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, url});
            EXPECT_EQ(r.out, "403") << r.err;
            const CommandResult p = run_command({"curl", "-sS", "--max-time", "10", "-p", "-x", proxy, url});
            EXPECT_NE(p.err.find("403"), std::string::npos) << p.err;
            const CommandResult s = curl(socks5h(), url);
            EXPECT_EQ(s.exit_code, 97) << s.err;
        }
        // The tunnel still serves.
        const CommandResult t = curl(socks5h(), fmt::format("http://site.test:{}/", tunnelled.port()));
        EXPECT_EQ(t.exit_code, 0) << t.err;
        EXPECT_EQ(t.out, "through the tunnel");
        const Finished f = quit();
        EXPECT_NE(f.err.find(fmt::format("route 127.0.0.1:{} -> block", mixed_port_)), std::string::npos) << f.err;
    }
    EXPECT_EQ(tunnelled.requests().size(), 2u);
}

TEST_F(ClientRun, SplitDnsFakeAddressLeadsThroughTheTunnel) {
    if (!tavo_test::run_in_child_netns()) return;  // for kDnsPort
    HttpServer site("the named site");
    const std::uint16_t dns_port = kDnsPort;
    start(config_text(fmt::format("[dns]\nlisten = \"127.0.0.1:{}\"\nupstream_direct = \"127.0.0.1:9\"\n", dns_port)));
    ASSERT_NE(mixed_port_, 0);

    const CommandResult dig = run_command(
        {"dig", "+short", "+time=2", "+tries=1", "-p", std::to_string(dns_port), "@127.0.0.1", "site.test"});
    ASSERT_EQ(dig.out, "198.18.0.2\n") << dig.err;
    // Over TCP too.
    const CommandResult dig_tcp = run_command({"dig", "+short", "+tcp", "+time=2", "+tries=1", "-p",
                                               std::to_string(dns_port), "@127.0.0.1", "site.test"});
    EXPECT_EQ(dig_tcp.out, "198.18.0.2\n") << dig_tcp.err;

    // The application connects to the fake address; the client maps it back to the name.
    const CommandResult r =
        curl(fmt::format("socks5://127.0.0.1:{}", mixed_port_), fmt::format("http://198.18.0.2:{}/", site.port()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "the named site");

    // An address of the range that was never handed out finds no name.
    const CommandResult unknown =
        curl(fmt::format("socks5://127.0.0.1:{}", mixed_port_), fmt::format("http://198.18.0.9:{}/", site.port()));
    EXPECT_NE(unknown.exit_code, 0);
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(quit().exit_code, 0);
}

// The system's part of TUN mode, done here with `ip` once the client's device appears: the
// adapter's address and the half-default routes that send everything else into it.
void capture_through_adapter() {
    bool appeared = false;
    for (int i = 0; i < 100 && !appeared; ++i) {
        appeared = run_command({"ip", "link", "show", "dev", "Korvane"}).exit_code == 0;
        if (!appeared) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(appeared);
    for (const std::vector<std::string>& cmd : {
             std::vector<std::string>{"ip", "addr", "add", "10.7.0.2/24", "dev", "Korvane"},
             std::vector<std::string>{"ip", "route", "add", "0.0.0.0/1", "dev", "Korvane"},
             std::vector<std::string>{"ip", "route", "add", "128.0.0.0/1", "dev", "Korvane"},
         }) {
        const CommandResult r = run_command(cmd);
        ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(cmd) << r.err;
    }
}

// TUN mode beside a "physical" network: this namespace holds 192.0.2.2/24 on a veth pair
// whose other end, in a namespace of its own, is the gateway 192.0.2.1 with `hosts` (each a
// /32 on its loopback, so off the veth subnet), and the default route through it. The route
// tools show that gateway as the default route and, once the device is there, its real
// interface index under the adapter's name. Starts the client, captures through the
// adapter and waits for the client's routes.
void ClientRun::start_beside_gateway(const std::vector<std::string>& hosts, const std::string& text) {
    phys_ = std::make_unique<tavo_test::VethPeer>("tavo-phy0", "tavo-gw0");
    for (const std::vector<std::string>& cmd : {
             std::vector<std::string>{"ip", "addr", "add", "192.0.2.2/24", "dev", "tavo-phy0"},
             std::vector<std::string>{"ip", "route", "add", "default", "via", "192.0.2.1"},
         }) {
        ASSERT_EQ(run_command(cmd).exit_code, 0) << ::testing::PrintToString(cmd);
    }
    ASSERT_EQ(phys_->run({"ip", "addr", "add", "192.0.2.1/24", "dev", "tavo-gw0"}), 0);
    for (const std::string& host : hosts) ASSERT_EQ(phys_->run({"ip", "addr", "add", host + "/32", "dev", "lo"}), 0);

    tools_dir_ = std::make_unique<tavo_test::TempDir>();
    root_ = std::make_unique<tavo_test::FakeSystemRoot>(*tools_dir_);
    const auto route_print = [&](const std::string& interfaces) {
        root_->set_script({{.program = "route.exe",
                            .args_prefix = {"PRINT"},
                            .out = "Interface List\r\n" + interfaces +
                                   "IPv4 Route Table\r\n"
                                   "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
                                   "          0.0.0.0          0.0.0.0        192.0.2.1       192.0.2.2     25\r\n"}});
    };
    route_print("");
    const auto started = start(text, std::nullopt, {"SystemRoot=" + tools_dir_->path()});
    ASSERT_FALSE(started.empty());
    ASSERT_NO_FATAL_FAILURE(capture_through_adapter());
    route_print(fmt::format(" {}...00 00 00 00 00 00 ......Korvane\r\n", ::if_nametoindex("Korvane")));
    bool applied = false;
    std::vector<std::string> seen;
    for (int i = 0; i < 40 && !applied; ++i) {
        const auto line = child_->read_out_line(20s);
        if (!line) break;
        seen.push_back(*line);
        applied = *line == "tavo-tun: routes applied (gateway 192.0.2.1)";
    }
    ASSERT_TRUE(applied) << ::testing::PrintToString(seen);
}

// TUN mode end to end: the client's device gets the adapter's address and the
// half-default routes (the system's part, done here with `ip`); an application then reaches
// a named site by its fake address through the device, the captured-TCP endpoint, the
// tunnel and the upstream, without any proxy setting.
TEST_F(ClientRun, TunModeCarriesAnApplicationThroughTheDeviceAndTheTunnel) {
    // Port 53 and the adapter's name are the namespace's: this test gets one of its own.
    if (!tavo_test::run_in_child_netns()) return;
    HttpServer site("through the device");
    HttpServer blocked("never reached");
    start(config_text(fmt::format(
        "[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
        "[routing]\ndefault_action = {{ kind = \"proxy\", upstream = \"edge\" }}\n"
        "[[routing.rules]]\nmatch_port = [{}]\naction = {{ kind = \"block\" }}\n",
        blocked.port())));
    ASSERT_NE(mixed_port_, 0);
    ASSERT_NO_FATAL_FAILURE(capture_through_adapter());

    const CommandResult dig = run_command({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "site.test"});
    ASSERT_EQ(dig.out, "198.18.0.2\n") << dig.err;
    const std::string host = fmt::format("site.test:{}", site.port());
    const CommandResult r = run_command({"curl", "-sS", "--max-time", "10", "--resolve", host + ":198.18.0.2",
                                         fmt::format("http://{}/", host)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through the device");
    EXPECT_EQ(site.requests().size(), 1u);

    // A blocked connection ends without reaching anything.
    const std::string blocked_host = fmt::format("site.test:{}", blocked.port());
    const CommandResult b = run_command({"curl", "-sS", "--max-time", "10", "--resolve",
                                         blocked_host + ":198.18.0.2", fmt::format("http://{}/", blocked_host)});
    EXPECT_NE(b.exit_code, 0);
    EXPECT_TRUE(blocked.requests().empty());

    // A UDP datagram to the name's fake address comes back from an echo behind the upstream,
    // through an association of the tunnel.
    UdpEcho echo;
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(u, 0);
    const timeval wait{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echo.addr().port);
    to.sin_addr.s_addr = htonl(0xC6120002);  // 198.18.0.2
    const std::string ping = "a datagram through the device";
    std::string echoed;
    for (int i = 0; i < 3 && echoed.empty(); ++i) {
        ASSERT_EQ(::sendto(u, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(ping.size()));
        char buf[256];
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n = ::recvfrom(u, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0) {
            echoed.assign(buf, static_cast<std::size_t>(n));
            EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0xC6120002u) << "the reply comes from the address sent to";
        }
    }
    ::close(u);
    EXPECT_EQ(echoed, ping);

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
}

// Direct with `split_direct` in TUN mode: the captured connection leaves by the physical
// interface to a host behind the gateway (the route tools show the client that gateway),
// not back into the adapter; a rule naming the application's process decides before a rule
// on the address, so curl gets through and this test's own connection to the same host is
// blocked.
TEST_F(ClientRun, TunModeSplitDirectLeavesByThePhysicalSideAndAProcessRuleApplies) {
    if (!tavo_test::run_in_child_netns()) return;
    ASSERT_NO_FATAL_FAILURE(start_beside_gateway(
        {"198.51.100.7"},
        config_text("[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n"
                    "[tun]\nenabled = true\nsplit_direct = true\n"
                    "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                    "[[routing.rules]]\nmatch_process_name = [\"curl\"]\naction = { kind = \"direct\" }\n"
                    "[[routing.rules]]\nmatch_cidr = [\"198.51.100.7/32\"]\naction = { kind = \"block\" }\n")));
    std::unique_ptr<HttpServer> remote;
    phys_->on_peer([&] { remote = std::make_unique<HttpServer>("behind the gateway", base::Ipv4Addr{{198, 51, 100, 7}}); });

    const std::string url = fmt::format("http://198.51.100.7:{}/", remote->port());
    const CommandResult r = run_command({"curl", "-sS", "--max-time", "10", url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "behind the gateway");
    EXPECT_EQ(remote->requests().size(), 1u);

    // Not curl: the address rule blocks it, and the host sees nothing.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(remote->port());
    sa.sin_addr.s_addr = htonl(0xC6336407);  // 198.51.100.7
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        char buf[64];
        EXPECT_LE(::recv(fd, buf, sizeof(buf), 0), 0) << "a blocked connection gets no answer";
    }
    ::close(fd);
    EXPECT_EQ(remote->requests().size(), 1u);

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    phys_->on_peer([&] { remote.reset(); });
}

// A UDP peer that sends each datagram back to its sender, on `addr`:`port` in the namespace
// it is made in.
class EchoPeer {
public:
    EchoPeer(base::Ipv4Addr addr, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr.to_u32());
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << addr.to_string() << ":" << port;
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;
    std::size_t received() const { return received_.load(); }

private:
    void serve() {
        char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            ++received_;
            (void)::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

const std::string kUdpExchange = TAVO_UDP_EXCHANGE_BIN;

// Runs the UDP application `program` (udp_exchange, or a copy of it under another name):
// one socket sends each peer ("IP:PORT") its payload and waits for the answer. Its output:
// one "IP:PORT HEX" line per peer, with what came back from that address.
CommandResult udp_exchange(const std::string& program, const std::vector<std::pair<std::string, std::string>>& peers) {
    std::vector<std::string> argv{program};
    for (const auto& [peer, payload] : peers) {
        argv.push_back(peer);
        argv.push_back(hex_of(payload));
    }
    return run_command(argv, 30s);
}

// The output udp_exchange gives when every peer echoes its payload.
std::string echoed(const std::vector<std::pair<std::string, std::string>>& peers) {
    std::string out;
    for (const auto& [peer, payload] : peers) out += peer + " " + hex_of(payload) + "\n";
    return out;
}

// The UDP associations the reference upstream was asked for, on every connection.
std::vector<std::string> udp_associations(const ref_upstream::Server& upstream) {
    std::vector<std::string> out;
    for (const auto& c : upstream.connections()) {
        for (const auto& e : c.events)
            if (e.find(": udp associate ") != std::string::npos) out.push_back(e);
    }
    return out;
}

// Direct UDP in TUN mode: a rule sends the captured flow direct, and it leaves by the
// physical interface (the adapter's routes would take it back into the adapter) to a peer
// behind the gateway, whose echo comes back to the application through the adapter. The
// direct path carries only what it can tell apart: a public address on a game server's
// port, and an address of a private network, whose one way out is direct.
TEST_F(ClientRun, TunModeDirectUdpRuleReachesAPeerBehindThePhysicalGateway) {
    if (!tavo_test::run_in_child_netns()) return;
    struct Case {
        const char* name;
        base::Ipv4Addr addr;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"public address, game server port", base::Ipv4Addr{{198, 51, 100, 7}}, 7777},
        {"private network address", base::Ipv4Addr{{192, 168, 77, 7}}, 40001},
    };
    ASSERT_NO_FATAL_FAILURE(start_beside_gateway(
        {"198.51.100.7", "192.168.77.7"},
        config_text("[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
                    "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                    "[[routing.rules]]\nmatch_cidr = [\"198.51.100.7/32\", \"192.168.77.7/32\"]\n"
                    "action = { kind = \"direct\" }\n")));
    std::vector<std::unique_ptr<EchoPeer>> peers;
    phys_->on_peer([&] {
        for (const Case& c : cases) peers.push_back(std::make_unique<EchoPeer>(c.addr, c.port));
    });

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<std::pair<std::string, std::string>> exchange = {
            {fmt::format("{}:{}", c.addr.to_string(), c.port), fmt::format("direct to {}", c.name)}};
        const CommandResult r = udp_exchange(kUdpExchange, exchange);
        EXPECT_EQ(r.out, echoed(exchange)) << r.err;
        // Only the veth reaches the peer's namespace.
        EXPECT_GE(peers[i]->received(), 1u);
    }
    EXPECT_TRUE(udp_associations(*upstream_).empty());

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    for (const Case& c : cases) {
        EXPECT_NE(f.err.find(fmt::format("target=Ipv4({}):{}, direct_socket_local=", c.addr.to_string(), c.port)),
                  std::string::npos)
            << f.err;
    }
    phys_->on_peer([&] { peers.clear(); });
}

// A native flow's datagrams to a private network behind the physical gateway (a LAN behind
// the router) go direct on the flow's own sockets: they leave by the physical interface,
// where the adapter's routes would take them back into the adapter as a new flow of the
// client itself, and the peer's echo comes back to the application through the adapter.
TEST_F(ClientRun, TunModeNativeFlowReachesAPrivatePeerBehindThePhysicalGateway) {
    if (!tavo_test::run_in_child_netns()) return;
    const EchoPeer relayed(base::Ipv4Addr{{127, 0, 0, 1}}, 3478);
    ASSERT_NO_FATAL_FAILURE(start_beside_gateway(
        {"192.168.77.7"},
        "native_udp_enabled = true\n" +
            config_text("[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
                        "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                        "[[routing.rules]]\nmatch_cidr = [\"192.168.77.7/32\"]\naction = { kind = \"direct\" }\n")));
    std::unique_ptr<EchoPeer> lan;
    phys_->on_peer([&] { lan = std::make_unique<EchoPeer>(base::Ipv4Addr{{192, 168, 77, 7}}, 27015); });
    const CommandResult dig = run_command({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "site.test"});
    ASSERT_EQ(dig.out, "198.18.0.2\n") << dig.err;

    // Both on game ports from one socket: one flow, which the STUN message puts on the
    // side channel.
    const std::string stun("\x00\x01\x00\x00\x21\x12\xa4\x42" "a transaction", 20);
    const std::vector<std::pair<std::string, std::string>> exchange = {
        {"198.18.0.2:3478", stun}, {"192.168.77.7:27015", "to the LAN peer"}};
    const CommandResult r = udp_exchange(kUdpExchange, exchange);
    EXPECT_EQ(r.out, echoed(exchange)) << r.err;
    EXPECT_GE(lan->received(), 1u);

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_NE(f.err.find("tun-udp: native UDP side-channel active: assoc_id="), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("from native flow"), std::string::npos) << f.err;
    // Nothing of the peer's came back through the adapter to start a direct flow.
    EXPECT_EQ(f.err.find("target=Ipv4(192.168.77.7):27015, direct_socket_local="), std::string::npos) << f.err;
    phys_->on_peer([&] { lan.reset(); });
}

// Native UDP in TUN mode: a real-time flow (a STUN message here) to a proxied name's fake
// address goes over the upstream's side channel, not through an association of the tunnel,
// and the echo behind the upstream comes back through the adapter.
TEST_F(ClientRun, TunModeNativeUdpCarriesARealTimeFlowOverTheSideChannel) {
    if (!tavo_test::run_in_child_netns()) return;
    UdpEcho echo;
    start("native_udp_enabled = true\n" +
          config_text("[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
                      "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"));
    ASSERT_NE(mixed_port_, 0);
    ASSERT_NO_FATAL_FAILURE(capture_through_adapter());
    const CommandResult dig = run_command({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "site.test"});
    ASSERT_EQ(dig.out, "198.18.0.2\n") << dig.err;

    // A STUN binding request: type, length 0, the magic cookie, a transaction id.
    const std::string stun("\x00\x01\x00\x00\x21\x12\xa4\x42" "a transaction", 20);
    const std::vector<std::pair<std::string, std::string>> exchange = {
        {fmt::format("198.18.0.2:{}", echo.addr().port), stun}};
    const CommandResult r = udp_exchange(kUdpExchange, exchange);
    EXPECT_EQ(r.out, echoed(exchange)) << r.err;

    const std::string relayed = fmt::format("relayed 20 bytes to site.test:{}", echo.addr().port);
    const std::string replied = fmt::format("reply of 20 bytes from 127.0.0.1:{}", echo.addr().port);
    EXPECT_TRUE(upstream_->wait_native_udp(
        [&](const std::vector<std::string>& events) {
            const auto has = [&](const std::string& text) {
                return std::ranges::any_of(events, [&](const std::string& e) { return e.find(text) != std::string::npos; });
            };
            return has(relayed) && has(replied);
        },
        5s))
        << ::testing::PrintToString(upstream_->native_udp_events());
    EXPECT_TRUE(udp_associations(*upstream_).empty());

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_NE(f.err.find("tun-udp: native UDP side-channel active: assoc_id="), std::string::npos) << f.err;
    EXPECT_NE(f.err.find(fmt::format("target=Domain(\"site.test\"):{}, payload=20 bytes", echo.addr().port)),
              std::string::npos)
        << f.err;
}

// A game application's socket is one flow whatever it talks to: its datagrams to two peers
// (behind two proxied names) share one association of the tunnel; another application's
// socket doing the same gets one association per peer. The peers' ports are below the
// dispatcher's game and relay ports, so only the application tells the two apart; the
// client knows an application by its executable's name.
TEST_F(ClientRun, TunModeGameSourceTalksToTwoPeersOverOneAssociation) {
    if (!tavo_test::run_in_child_netns()) return;
    const EchoPeer first(base::Ipv4Addr{{127, 0, 0, 1}}, 40001);
    const EchoPeer second(base::Ipv4Addr{{127, 0, 0, 1}}, 40002);
    const fs::path game = dir_ / "arena.exe";
    fs::copy_file(kUdpExchange, game);
    start("playrush_process_names = [\"Arena.exe\"]\ngame_realtime_udp_over_tunnel = true\n" +
          config_text("[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
                      "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"));
    ASSERT_NE(mixed_port_, 0);
    ASSERT_NO_FATAL_FAILURE(capture_through_adapter());
    for (const auto& [name, fake] : {std::pair{"site.test", "198.18.0.2\n"}, std::pair{"peer.test", "198.18.0.3\n"}}) {
        const CommandResult dig = run_command({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", name});
        ASSERT_EQ(dig.out, fake) << dig.err;
    }
    const std::vector<std::pair<std::string, std::string>> exchange = {
        {"198.18.0.2:40001", "to the first peer"}, {"198.18.0.3:40002", "to the second peer"}};

    // The associations so far, each named by its first datagram's target.
    const auto opened_to = [&](std::string_view target) {
        const auto all = udp_associations(*upstream_);
        return std::ranges::count_if(all, [&](const std::string& e) { return e.ends_with(target); });
    };
    struct Case {
        const char* name;
        std::string program;
        // Associations opened so far toward the first peer and toward the second.
        std::ptrdiff_t first_total;
        std::ptrdiff_t second_total;
    };
    const std::vector<Case> cases = {
        {"another application", kUdpExchange, 1, 1},
        {"the game", game.string(), 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = udp_exchange(c.program, exchange);
        EXPECT_EQ(r.out, echoed(exchange)) << r.err;
        EXPECT_EQ(opened_to(" site.test:40001"), c.first_total) << ::testing::PrintToString(udp_associations(*upstream_));
        EXPECT_EQ(opened_to(" peer.test:40002"), c.second_total) << ::testing::PrintToString(udp_associations(*upstream_));
    }

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_NE(f.err.find("tun-udp: realtime target Domain(\"site.test\"):40001 is using TAVO UDP_ASSOCIATE "
                         "(reliable tunnel)"),
              std::string::npos)
        << f.err;
}

// The adapter deleted under a running download (as a user or a driver update may do):
// standard error says so, the download's stream is reset at the upstream, and the mixed
// listener and the control endpoint go on serving; the status keeps the mode the process
// started in.
TEST_F(ClientRun, TunAdapterDeletedUnderADownloadIsToldAndTheRestGoesOn) {
    if (!tavo_test::run_in_child_netns()) return;
    const tavo_e2e::ThreadedTcpServer source([](int fd) {
        const std::vector<char> chunk(16384, 'd');
        while (tavo_e2e::send_all(fd, chunk.data(), chunk.size())) {
        }
    });
    HttpServer site("after the adapter");
    start(config_text("[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
                      "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"));
    ASSERT_NE(mixed_port_, 0);
    ASSERT_NO_FATAL_FAILURE(capture_through_adapter());
    const CommandResult dig = run_command({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "site.test"});
    ASSERT_EQ(dig.out, "198.18.0.2\n") << dig.err;

    AppConn app = AppConn::connect_to(base::SocketAddr{base::Ipv4Addr{{198, 18, 0, 2}}, source.port()});
    ASSERT_TRUE(app.valid());
    ASSERT_EQ(app.read_n(1 << 20, 10s).size(), std::size_t{1} << 20) << "the download runs";
    const auto download_stream = [&]() -> std::string {
        for (const auto& c : upstream_->connections())
            for (const auto& e : c.events)
                if (e.find(fmt::format(": connect site.test:{} with ", source.port())) != std::string::npos)
                    return e.substr(0, e.find(':'));  // "stream N"
        return {};
    };
    const std::string stream = download_stream();
    ASSERT_FALSE(stream.empty()) << "the download goes through the upstream";

    ASSERT_EQ(run_command({"ip", "link", "del", "dev", "Korvane"}).exit_code, 0);
    EXPECT_TRUE(upstream_->wait_until(
        [&](const std::vector<ref_upstream::ConnectionInfo>& conns) {
            return std::ranges::any_of(conns, [&](const ref_upstream::ConnectionInfo& c) {
                return std::ranges::find(c.events, stream + ": reset by the client") != c.events.end();
            });
        },
        20s))
        << "the download's stream is reset at the upstream";

    const CommandResult r = curl(socks5h(), fmt::format("http://site.test:{}/", site.port()));
    EXPECT_EQ(r.out, "after the adapter") << r.err;
    const auto status = control_request_eventually(dir_, R"({"kind":"status"})");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find(R"("mode":"tun")"), std::string::npos) << *status;

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_NE(f.err.find("tavo-tun: adapter `Korvane` lost: File descriptor in bad state (os error 77)\n"),
              std::string::npos)
        << f.err;
}

TEST_F(ClientRun, ControlPipeStatusSetActiveQuitAndRestart) {
    HttpServer site("hello");
    start(config_text());
    ASSERT_NE(mixed_port_, 0);

    const auto status = control_request_eventually(dir_, R"({"kind":"status"})");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("\"kind\":\"status\""), std::string::npos) << *status;
    EXPECT_NE(status->find("\"default_action\":\"proxy(edge)\""), std::string::npos) << *status;

    const auto off = control_request(dir_, R"({"kind":"set_active","active":false})");
    ASSERT_TRUE(off.has_value());
    EXPECT_NE(off->find("\"ok\""), std::string::npos) << *off;
    {
        // A SOCKS5 client is closed at once, without a reply.
        AppConn app = AppConn::connect_to(base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, mixed_port_});
        ASSERT_TRUE(app.valid());
        app.write(std::string("\x05\x01\x00", 3));
        EXPECT_TRUE(app.closed_within(1000ms));
    }
    ASSERT_TRUE(control_request(dir_, R"({"kind":"set_active","active":true})").has_value());
    const CommandResult r = curl(socks5h(), fmt::format("http://127.0.0.1:{}/", site.port()));
    EXPECT_EQ(r.out, "hello") << r.err;

    EXPECT_EQ(quit().exit_code, 0);

    // A second start answers on the control endpoint again.
    start(config_text());
    const auto pong = control_request_eventually(dir_, R"({"kind":"ping"})");
    ASSERT_TRUE(pong.has_value());
    EXPECT_NE(pong->find("pong"), std::string::npos) << *pong;
    EXPECT_EQ(quit().exit_code, 0);
}

TEST_F(ClientRun, RunningOutOfDescriptorsDoesNotEndTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime itself needs descriptors to check a dynamic type (it probes
    // memory through a pipe); without any it reports every vptr check as a fault.
    GTEST_SKIP() << "descriptor exhaustion breaks the sanitizer runtime's own checks";
#endif
    HttpServer site("still serving");
    // Few descriptors: the clients below use them up, so accepting fails with "too many
    // open files" until the client closes them (each one sends nothing and is closed when
    // its first byte does not come within 2 s).
    start(config_text(), 48);
    ASSERT_NE(mixed_port_, 0);
    {
        std::vector<AppConn> idle;
        for (int i = 0; i < 80; ++i) idle.push_back(AppConn::connect_to(base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, mixed_port_}));
        ::usleep(500'000);
    }
    // Once the idle clients are gone, new clients are served again.
    CommandResult r;
    for (int attempt = 0; attempt < 10 && r.out != "still serving"; ++attempt) {
        r = curl(socks5h(), fmt::format("http://127.0.0.1:{}/", site.port()));
        if (r.out != "still serving") ::usleep(500'000);
    }
    EXPECT_EQ(r.out, "still serving") << r.err;

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_NE(f.err.find("warn: mixed inbound accept failed: Too many open files (os error 24); retrying in 100 ms\n"),
              std::string::npos)
        << f.err;
}

// The binaries scripts/run.sh runs: the clean Release build that scripts/test.sh makes
// exactly as run.sh makes it (TAVO_RUN_BUILD), else those of this build.
std::string run_script_build_dir() {
    const char* dir = std::getenv("TAVO_RUN_BUILD");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(TAVO_BUILD_DIR);
}

// scripts/run.sh without arguments, on the binaries of the run build, in a network namespace
// of its own (it uses the fixed ports 8443 and 1080): the reference upstream and the client
// start, curl reaches a local site through the tunnel, and once the client has ended
// (through the control pipe) the reference upstream is gone too.
TEST(RunScript, ServesACurlRequestEndToEnd) {
    const tavo_test::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "site");
    std::ofstream(dir / "site" / "hello.txt") << "hello through run.sh\n";
    const std::string script = fmt::format(R"sh(
set -u
cd '{dir}'
export XDG_RUNTIME_DIR='{dir}'
python3 -m http.server 8000 --bind 127.0.0.1 --directory site >/dev/null 2>&1 &
site=$!
TAVO_PREBUILT='{build}' setsid bash '{root}/scripts/run.sh' >run.out 2>run.err &
run=$!
for _ in $(seq 100); do grep -q "routing default action" run.out && break; sleep 0.1; done
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done
echo "curl: $(curl -sS --max-time 10 -x socks5h://127.0.0.1:1080 http://127.0.0.1:8000/hello.txt 2>&1)"
python3 - <<'PY'
import os, socket, struct
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["XDG_RUNTIME_DIR"] + "/korvane-ctl")
body = b'{{"kind":"quit"}}'
s.sendall(struct.pack("<I", len(body)) + body)
s.recv(64)
PY
wait $run; echo "run.sh exit: $?"
if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then echo "upstream: still listening"; else echo "upstream: gone"; fi
kill $site
cat run.err >&2
)sh",
                                           fmt::arg("dir", dir.string()), fmt::arg("build", run_script_build_dir()),
                                           fmt::arg("root", TAVO_SOURCE_DIR));
    std::ofstream(dir / "check.sh") << script;
    const CommandResult r = run_command(
        {"bash", std::string(TAVO_SOURCE_DIR) + "/scripts/in-netns.sh", "bash", (dir / "check.sh").string()}, 60s);
    EXPECT_NE(r.out.find("curl: hello through run.sh\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("run.sh exit: 0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("upstream: gone\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("reference upstream (reality mode) listening on 127.0.0.1:8443"), std::string::npos) << r.err;
}

}  // namespace
