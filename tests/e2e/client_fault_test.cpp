// The running client when its upstream dies in the middle of a transfer: the reference
// upstream runs as a process of its own and is killed while a SOCKS5 client downloads
// from, or uploads to, a loopback server through it. The application sees a reset, the
// end-of-connection line follows the verbose switch, later connections reach the
// fallback upstream, and the client goes on to a clean exit (under ASan: without a leak
// report). The same cuts of a download in TUN mode, through the device.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/e2e/peers.hpp"
#include "sorvel/client/inbound/testing/support.hpp"
#include "tests/support/child_netns.hpp"
#include "tests/support/ref_upstream/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavo_e2e::ChildProcess;
using tavo_e2e::Finished;

const std::string kClient = TAVO_CLIENT_BIN;
const std::string kRefUpstream = TAVO_REF_UPSTREAM_BIN;
const std::string kUuidText = "6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";

ref_upstream::Uuid uuid_bytes() {
    ref_upstream::Uuid u{};
    std::string hex;
    for (char c : kUuidText)
        if (c != '-') hex += c;
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return u;
}

std::string hex(const std::array<std::uint8_t, 32>& b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

std::string upstream_entry(const std::string& id, const std::string& server, const std::string& public_key) {
    return fmt::format(
        "[[upstreams]]\nid = \"{}\"\nserver = \"{}\"\nmode = \"reality\"\nsni = \"unused.example\"\n"
        "masquerade_domain = \"localhost\"\nreality_public_key = \"{}\"\nuuid = \"{}\"\n",
        id, server, public_key, kUuidText);
}

struct KillCase {
    const char* what;
    bool upload;
    bool verbose;
};

class UpstreamKilledMidTransfer : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);

        // The primary upstream, a process that can be killed.
        primary_ = std::make_unique<ChildProcess>(
            kRefUpstream, std::vector<std::string>{"--mode", "reality", "--uuid", kUuidText}, temp_.path());
        while (auto line = primary_->read_out_line(10s)) {
            if (line->starts_with("tavo-ref-upstream listening on ")) primary_addr_ = line->substr(31);
            if (line->starts_with("reality public key ")) {
                primary_key_ = line->substr(19);
                break;
            }
        }
        ASSERT_FALSE(primary_addr_.empty());
        ASSERT_FALSE(primary_key_.empty());

        ref_upstream::Options opt;
        opt.mode = ref_upstream::Mode::Reality;
        base::random_fill(opt.reality_private_key);
        opt.users.push_back(uuid_bytes());
        auto s = ref_upstream::Server::start(std::move(opt));
        ASSERT_TRUE(s.has_value()) << s.error();
        backup_ = std::move(*s);
    }

    void TearDown() override { ::unsetenv("TAVO_VERBOSE_ROUTES"); }

    void start_client(bool verbose) {
        const std::string text =
            "mixed_listen = \"127.0.0.1:0\"\npool_min_size = 1\ndefault_upstream = \"edge\"\n"
            "fallback_upstream = \"backup\"\n" +
            upstream_entry("edge", primary_addr_, primary_key_) +
            upstream_entry("backup", backup_->local_addr().to_string(), hex(backup_->reality_public_key()));
        std::ofstream(temp_.file("client.toml"), std::ios::binary) << text;
        if (verbose) {
            ::setenv("TAVO_VERBOSE_ROUTES", "1", 1);
        } else {
            ::unsetenv("TAVO_VERBOSE_ROUTES");
        }
        client_ = std::make_unique<ChildProcess>(kClient, std::vector<std::string>{"--config", "client.toml"},
                                                 temp_.path());
        const std::string listening = "tavo-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:";
        while (auto line = client_->read_out_line(10s)) {
            if (line->starts_with(listening)) mixed_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(listening.size())));
            if (line->starts_with("tavo-client routing default action: ")) break;
        }
        ASSERT_NE(mixed_port_, 0);
    }

    Finished quit() {
        EXPECT_TRUE(tavo_e2e::control_request(temp_.path(), R"({"kind":"quit"})").has_value());
        return client_->wait();
    }

    tavo_test::TempDir temp_;
    std::unique_ptr<ChildProcess> primary_;
    std::string primary_addr_;
    std::string primary_key_;
    std::unique_ptr<ref_upstream::Server> backup_;
    std::unique_ptr<ChildProcess> client_;
    std::uint16_t mixed_port_ = 0;
};

// Writes 16 KiB chunks until the connection fails.
void endless_source(int fd) {
    const std::vector<char> chunk(16384, 'd');
    while (tavo_e2e::send_all(fd, chunk.data(), chunk.size())) {
    }
}

// Reads until the end.
void sink(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

TEST_P(UpstreamKilledMidTransfer, TheApplicationSeesAResetAndLaterConnectionsUseTheFallback) {
    const KillCase c = GetParam();
    tavo_e2e::ThreadedTcpServer target(c.upload ? sink : endless_source);
    ASSERT_NO_FATAL_FAILURE(start_client(c.verbose));

    const int app = tavo_e2e::socks5_connect(mixed_port_, target.port(), 10s);
    ASSERT_GE(app, 0);
    // The application moves data without a pause, before, during and after the kill, until
    // its connection fails; the error that ends it is kept.
    std::atomic<std::size_t> moved{0};
    std::atomic<int> error{-1};
    std::thread transfer([&] {
        std::vector<char> chunk(65536, 'u');
        for (;;) {
            const ssize_t n = c.upload ? ::send(app, chunk.data(), chunk.size(), MSG_NOSIGNAL)
                                       : ::recv(app, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                return;
            }
            moved += static_cast<std::size_t>(n);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (moved < (1u << 20) && error == -1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const bool flowing = moved >= (1u << 20);
    if (flowing) {
        EXPECT_EQ(::kill(primary_->pid(), SIGKILL), 0);
    }
    transfer.join();
    ::close(app);
    ASSERT_TRUE(flowing) << "the transfer broke before the upstream was killed: " << std::strerror(error);
    (void)primary_->wait();
    // The transfer ends with a reset, not a clean end, and not by the 10 s time limit.
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
    std::vector<char> buf(65536, 'u');

    // A new connection is served through the fallback.
    const int later = tavo_e2e::socks5_connect(mixed_port_, target.port(), 15s);
    ASSERT_GE(later, 0);
    if (c.upload) {
        EXPECT_TRUE(tavo_e2e::send_all(later, buf.data(), buf.size()));
    } else {
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::recv(later, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_GE(got, buf.size());
    }
    ::close(later);
    EXPECT_TRUE(backup_->wait_until(
        [](const auto& conns) {
            for (const auto& ci : conns)
                if (ci.auth == ref_upstream::Auth::Accepted && !ci.frames.empty()) return true;
            return false;
        },
        5s));

    const Finished f = quit();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err.find("Sanitizer"), std::string::npos) << f.err;
    const auto ended = f.err.find("client conn ended: ");
    if (!c.verbose) {
        EXPECT_EQ(ended, std::string::npos) << f.err;
    } else {
        // The relay ends with the multiplexer's closed error, whether the upload's send
        // into the dead connection or the stream's end is seen first.
        ASSERT_NE(ended, std::string::npos) << f.err;
        const std::string line = f.err.substr(ended, f.err.find('\n', ended) - ended);
        EXPECT_NE(line.find("dispatcher closed"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, UpstreamKilledMidTransfer,
                         ::testing::Values(KillCase{"download", false, false}, KillCase{"upload", true, false},
                                           KillCase{"upload_verbose", true, true}),
                         [](const ::testing::TestParamInfo<KillCase>& p) { return std::string(p.param.what); });

// A download in TUN mode cut short on its way: the reference upstream resets the stream or
// closes its connection part way, or is killed. The application, reading through the
// device, sees a reset connection, as it would through SOCKS5, never a clean end of data.
struct CutCase {
    const char* what;
    std::vector<std::string> upstream_flags;
    bool kill;
};

class TunDownloadCutShort : public ::testing::TestWithParam<CutCase> {};

// The system's part of TUN mode, done by hand once the client's device appears.
void capture_through_adapter() {
    using client::inbound::testing::run_command;
    bool appeared = false;
    for (int i = 0; i < 100 && !appeared; ++i) {
        appeared = run_command({"ip", "link", "show", "dev", "Korvane"}).exit_code == 0;
        if (!appeared) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(appeared);
    for (const char* cmd :
         {"ip addr add 10.7.0.2/24 dev Korvane", "ip route add 0.0.0.0/1 dev Korvane", "ip route add 128.0.0.0/1 dev Korvane"}) {
        ASSERT_EQ(std::system(cmd), 0) << cmd;
    }
}

TEST_P(TunDownloadCutShort, TheApplicationSeesAReset) {
    // Port 53 and the adapter's name are the namespace's: each case gets one of its own.
    if (!tavo_test::run_in_child_netns(std::chrono::seconds(120))) return;
    const CutCase c = GetParam();
    tavo_test::TempDir temp;
    ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    tavo_e2e::ThreadedTcpServer target(endless_source);

    std::vector<std::string> args = {"--mode", "reality", "--uuid", kUuidText, "--resolve", "site.test=127.0.0.1"};
    args.insert(args.end(), c.upstream_flags.begin(), c.upstream_flags.end());
    ChildProcess upstream(kRefUpstream, args, temp.path());
    std::string addr;
    std::string key;
    while (auto line = upstream.read_out_line(10s)) {
        if (line->starts_with("tavo-ref-upstream listening on ")) addr = line->substr(31);
        if (line->starts_with("reality public key ")) {
            key = line->substr(19);
            break;
        }
    }
    ASSERT_FALSE(addr.empty());
    std::ofstream(temp.file("client.toml"), std::ios::binary)
        << "mixed_listen = \"127.0.0.1:0\"\npool_min_size = 1\ndefault_upstream = \"edge\"\n"
        << upstream_entry("edge", addr, key)
        << "[dns]\nlisten = \"127.0.0.1:53\"\nupstream_direct = \"127.0.0.1:9\"\n[tun]\nenabled = true\n"
           "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n";
    ChildProcess client(kClient, {"--config", "client.toml"}, temp.path());
    bool started = false;
    while (auto line = client.read_out_line(10s)) {
        if ((started = line->starts_with("tavo-client routing default action: "))) break;
    }
    ASSERT_TRUE(started);
    ASSERT_NO_FATAL_FAILURE(capture_through_adapter());
    const auto dig = client::inbound::testing::run_command(
        {"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "site.test"});
    ASSERT_EQ(dig.out, "198.18.0.2\n") << dig.err;

    const int app = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(app, 0);
    const timeval wait{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port());
    to.sin_addr.s_addr = htonl(0xC6120002);  // 198.18.0.2
    ASSERT_EQ(::connect(app, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    std::size_t moved = 0;
    int error = -1;
    bool killed = false;
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::recv(app, buf.data(), buf.size(), 0);
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        moved += static_cast<std::size_t>(n);
        if (c.kill && !killed && moved >= (2u << 20)) {
            EXPECT_EQ(::kill(upstream.pid(), SIGKILL), 0);
            killed = true;
        }
    }
    ::close(app);
    EXPECT_GT(moved, 1u << 20);
    EXPECT_EQ(error, ECONNRESET) << (error == 0 ? "a clean end of data" : std::strerror(error)) << " after "
                                 << moved << " bytes";
    EXPECT_TRUE(tavo_e2e::control_request(temp.path(), R"({"kind":"quit"})").has_value());
    const Finished f = client.wait();
    EXPECT_EQ(f.exit_code, 0) << f.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TunDownloadCutShort,
    ::testing::Values(CutCase{"stream_reset", {"--rst-after-bytes", "8388608"}, false},
                      CutCase{"connection_closed", {"--close-after-bytes", "8388608"}, false},
                      CutCase{"upstream_killed", {}, true}),
    [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.what); });

}  // namespace
