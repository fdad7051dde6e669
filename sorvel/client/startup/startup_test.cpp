// The start-up's own parts: the summary line of a lowered configuration, which accept
// errors the accept loop survives, and the host-route hooks it builds over scripted route
// tools. The sequence itself runs in the end-to-end tests.

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "config/parse.hpp"
#include "platform/system_tools.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/startup/startup.hpp"

namespace client::startup {
namespace {

// Feeds short TOML texts through the real parser and lowering, so the tests start from the same
// kind of configuration as the program, and checks three pure or nearly pure pieces of start-up.
// The summary tests compare printed text, and the accept-error test builds error codes by hand.
// The hook test runs a coroutine on its own runtime against a recording tool runner, then compares
// the route commands it was given. No sockets are opened by the tests themselves, and no state is
// shared between them beyond constant strings.
config::ResolvedClientConfig lowered(const std::string& toml) {
    auto parsed = config::parse_client_config(toml);
    EXPECT_TRUE(parsed.has_value());
    auto resolved = config::lower_client_config(std::move(*parsed), [](std::string_view) {});
    EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().display());
    return std::move(*resolved);
}

// Ends inside the [[upstreams]] table, so position matters in the texts built from it: top-level
// keys go before it, and [dns] or [tun] after it. A top-level key appended behind it would be read
// as a key of the upstream.
const std::string kUpstream =
    "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:8443\"\nsni = \"a.example\"\n"
    "uuid = \"6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e\"\n";

// The whole line is compared, so a renamed key, a moved field or a changed separator fails here,
// as does a new policy version until all three expected lines are updated.
TEST(StartupSummary, WritesTheLoweredValuesInOrder) {
    struct Case {
        const char* name;
        std::string toml;
        std::string line;
    };
    // Together the cases reach both words of the oversized policy and all three of the P2P policy:
    // balanced by default, then low_ping and privacy. The second also shows that a [tun] table
    // alone does not count as enabled. No text sets default_upstream, yet each line shows edge,
    // the id of the sole upstream.
    const Case cases[] = {
        {"defaults",
         kUpstream,
         "tavo-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
         "game_realtime_udp_over_tunnel=false, game_services_direct_by_default=true, "
         "playrush_requires_explicit_opt_in=true, game_policy_version=playrush_reliable_udp_proxy_v22, "
         "native_udp_max_payload=1200, native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, "
         "game_p2p_no_reply_packets=3, game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, "
         "block_udp_443_quic=false, gpu_offload_experimental=false, tun_enabled=false, default_upstream=edge"},
        {"every value changed; [tun] present but off",
         "native_udp_enabled = true\nnative_udp_game_realtime_enabled = true\ngame_realtime_udp_over_tunnel = true\n"
         "game_services_direct_by_default = false\nplayrush_requires_explicit_opt_in = false\n"
         "native_udp_max_payload = 900\nnative_udp_oversized_policy = \"drop\"\ngame_p2p_fallback_policy = \"low_ping\"\n"
         "game_p2p_no_reply_packets = 7\ngame_p2p_no_reply_timeout_ms = 2750\ngame_p2p_suppress_ttl_secs = 45\n"
         "block_udp_443_quic = true\ngpu_offload_experimental = true\n" +
             kUpstream + "[tun]\nenabled = false\n",
         "tavo-client config: native_udp_enabled=true, native_udp_game_realtime_enabled=true, "
         "game_realtime_udp_over_tunnel=true, game_services_direct_by_default=false, "
         "playrush_requires_explicit_opt_in=false, game_policy_version=playrush_reliable_udp_proxy_v22, "
         "native_udp_max_payload=900, native_udp_oversized_policy=drop, game_p2p_fallback_policy=low_ping, "
         "game_p2p_no_reply_packets=7, game_p2p_no_reply_timeout_ms=2750, game_p2p_suppress_ttl_secs=45, "
         "block_udp_443_quic=true, gpu_offload_experimental=true, tun_enabled=false, default_upstream=edge"},
        {"[tun] enabled, privacy",
         "game_p2p_fallback_policy = \"privacy\"\n" + kUpstream + "[dns]\nlisten = \"127.0.0.1:53\"\n[tun]\nenabled = true\n",
         "tavo-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
         "game_realtime_udp_over_tunnel=false, game_services_direct_by_default=true, "
         "playrush_requires_explicit_opt_in=true, game_policy_version=playrush_reliable_udp_proxy_v22, "
         "native_udp_max_payload=1200, native_udp_oversized_policy=log, game_p2p_fallback_policy=privacy, "
         "game_p2p_no_reply_packets=3, game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, "
         "block_udp_443_quic=false, gpu_offload_experimental=false, tun_enabled=true, default_upstream=edge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config_summary_line(lowered(c.toml)), c.line);
    }
}

TEST(StartupSummary, SubMillisecondTimeoutIsRoundedDown) {
    auto cfg = lowered(kUpstream);
    // Set on the lowered struct to get a fraction of a millisecond: 2,999,999 us is 2999.999 ms,
    // and duration_cast truncates it to 2999 where rounding to nearest would print 3000.
    cfg.game_p2p_no_reply_timeout = std::chrono::microseconds(2'999'999);
    // Likewise 61,999 ms is 61.999 s and prints as 61.
    cfg.game_p2p_suppress_ttl = std::chrono::milliseconds(61'999);
    const std::string line = config_summary_line(cfg);
    // The closing comma is part of the search, so a longer number such as 610 could not pass for
    // 61.
    EXPECT_NE(line.find("game_p2p_no_reply_timeout_ms=2999, game_p2p_suppress_ttl_secs=61,"), std::string::npos) << line;
}

TEST(AcceptErrors, OnlyShortagesAndPendingConnectionFaultsAreTransient) {
#ifdef _WIN32
    // Mirrors the Windows branch of the switch; the two platforms' lists differ and are kept
    // separately.
    const int transient[] = {WSAECONNRESET, WSAECONNABORTED, WSAEMFILE, WSAENOBUFS, WSA_NOT_ENOUGH_MEMORY};
    const int broken[] = {WSAEBADF, WSAEINVAL, WSAENOTSOCK, WSAEFAULT};
#else
    const int transient[] = {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, ENETDOWN, ENOPROTOOPT,
                             EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM};
    const int broken[] = {EBADF, EINVAL, ENOTSOCK, EFAULT};
#endif
    // The system category is needed here: a code of another category is refused before its value
    // is looked at.
    for (int e : transient) {
        EXPECT_TRUE(is_transient_accept_error(std::error_code(e, asio::error::get_system_category()))) << e;
    }
    // The listener itself is broken or gone: the run ends.
    for (int e : broken) {
        EXPECT_FALSE(is_transient_accept_error(std::error_code(e, asio::error::get_system_category()))) << e;
    }
    // Asio reports a cancelled or closed acceptor with this code. It is in the system category
    // too, so it is refused by the switch's default, and the accept loop ends instead of pausing
    // and retrying.
    EXPECT_FALSE(is_transient_accept_error(asio::error::operation_aborted));
}

// The physical interface 192.168.1.20 on its LAN, 192.168.1.0/24, behind the gateway.
const std::string kRoutePrint =
    "IPv4 Route Table\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "      192.168.1.0    255.255.255.0         On-link     192.168.1.20    281\r\n";

// Route tools that show kRoutePrint, succeed at everything else and keep the command
// lines of the changes.
class RouteTools final : public platform::ToolRunner {
public:
    std::expected<platform::ToolResult, base::IoError> run(std::string_view program, std::span<const std::string> args,
                                                           base::Nanos) const override {
        // Answered before anything is recorded, so reading the table never shows up among the
        // changes.
        if (!args.empty() && args[0] == "PRINT") return platform::ToolResult{.out = kRoutePrint};
        std::string line(program);
        for (const auto& a : args) line += " " + a;
        // Covers the case where the tools run on another thread than the test body that calls
        // take().
        std::lock_guard lk(mu_);
        changes_.push_back(std::move(line));
        return platform::ToolResult{};
    }
    // Empties the list as it returns it, so each call yields just the commands since the previous
    // one.
    std::vector<std::string> take() const {
        std::lock_guard lk(mu_);
        return std::exchange(changes_, {});
    }

private:
    mutable std::mutex mu_;
    // Mutable, like the mutex, because run() is const in the interface and still has to record.
    mutable std::vector<std::string> changes_;
};

TEST(HostRouteHooks, NoHookRoutesALanHostOrTheAdaptersSubnet) {
    const std::string dns = "[dns]\nlisten = \"127.0.0.1:53\"\n";
    const std::string tun = "[tun]\nenabled = true\naddress = \"10.7.0.2/24\"\n";
    struct Case {
        const char* name;
        std::string toml;
        std::optional<base::Ipv4Addr> gateway;
        bool split_dns;
        bool upstream_lookups;
    };
    const base::Ipv4Addr gateway{{192, 168, 1, 1}};
    // The split_direct_real_dns line is joined straight after the [dns] text so that it lands in
    // that table, ahead of [tun]. The last case asks for both hooks and gets neither, since a
    // missing gateway returns early.
    const Case cases[] = {
        {"split DNS in TUN mode", kUpstream + dns + "split_direct_real_dns = true\n" + tun, gateway, true, true},
        {"TUN mode alone", kUpstream + dns + tun, gateway, false, true},
        {"split DNS alone", kUpstream + dns + "split_direct_real_dns = true\n", gateway, true, false},
        {"no gateway", kUpstream + dns + "split_direct_real_dns = true\n" + tun, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = lowered(c.toml);
        auto runner = std::make_shared<RouteTools>();
        auto registry = tun_win::HostRouteRegistry::create(tun_win::RouteTools{runner});
        rt::Runtime runtime(1);
        // The coroutine takes the configuration by reference, so config must outlive this call.
        // With a gateway given, the on-link networks are read from kRoutePrint here.
        const HostRouteHooks hooks = runtime.block_on(make_host_route_hooks(config, registry, c.gateway));
        EXPECT_EQ(hooks.split_dns != nullptr, c.split_dns);
        EXPECT_EQ(hooks.upstream_lookups != nullptr, c.upstream_lookups);

        // A LAN host (on-link), an address in the adapter's subnet (only in TUN mode is it
        // one) and a public address, through each hook built.
        std::uint8_t last = 0;
        for (const auto& hook : {hooks.split_dns, hooks.upstream_lookups}) {
            if (!hook) continue;
            const base::Ipv4Addr remote{{203, 0, 113, ++last}};
            (void)runner->take();
            runtime.block_on(tun_win::DnsRouteHook::add_dns_bypass_routes(
                hook, {base::Ipv4Addr{{192, 168, 1, 40}}, base::Ipv4Addr{{10, 7, 0, 9}}, remote}));
            std::vector<std::string> added;
            if (!c.upstream_lookups) added.push_back("route.exe add 10.7.0.9 mask 255.255.255.255 192.168.1.1 metric 1");
            added.push_back(fmt::format("route.exe add {} mask 255.255.255.255 192.168.1.1 metric 1", remote.to_string()));
            EXPECT_EQ(runner->take(), added);
        }
    }
}

}  // namespace
}  // namespace client::startup
