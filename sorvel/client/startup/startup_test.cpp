// The start-up's own pure parts: the summary line of a lowered configuration and which
// accept errors the accept loop survives. The sequence itself runs in the end-to-end tests.

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "config/parse.hpp"
#include "sorvel/client/startup/startup.hpp"

namespace client::startup {
namespace {

config::ResolvedClientConfig lowered(const std::string& toml) {
    auto parsed = config::parse_client_config(toml);
    EXPECT_TRUE(parsed.has_value());
    auto resolved = config::lower_client_config(std::move(*parsed), [](std::string_view) {});
    EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().display());
    return std::move(*resolved);
}

const std::string kUpstream =
    "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:8443\"\nsni = \"a.example\"\n"
    "uuid = \"6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e\"\n";

TEST(StartupSummary, WritesTheLoweredValuesInOrder) {
    struct Case {
        const char* name;
        std::string toml;
        std::string line;
    };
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
    cfg.game_p2p_no_reply_timeout = std::chrono::microseconds(2'999'999);
    cfg.game_p2p_suppress_ttl = std::chrono::milliseconds(61'999);
    const std::string line = config_summary_line(cfg);
    EXPECT_NE(line.find("game_p2p_no_reply_timeout_ms=2999, game_p2p_suppress_ttl_secs=61,"), std::string::npos) << line;
}

TEST(AcceptErrors, OnlyShortagesAndPendingConnectionFaultsAreTransient) {
#ifdef _WIN32
    const int transient[] = {WSAECONNRESET, WSAECONNABORTED, WSAEMFILE, WSAENOBUFS, WSA_NOT_ENOUGH_MEMORY};
    const int broken[] = {WSAEBADF, WSAEINVAL, WSAENOTSOCK, WSAEFAULT};
#else
    const int transient[] = {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, ENETDOWN, ENOPROTOOPT,
                             EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM};
    const int broken[] = {EBADF, EINVAL, ENOTSOCK, EFAULT};
#endif
    for (int e : transient) {
        EXPECT_TRUE(is_transient_accept_error(std::error_code(e, asio::error::get_system_category()))) << e;
    }
    // The listener itself is broken or gone: the run ends.
    for (int e : broken) {
        EXPECT_FALSE(is_transient_accept_error(std::error_code(e, asio::error::get_system_category()))) << e;
    }
    EXPECT_FALSE(is_transient_accept_error(asio::error::operation_aborted));
}

}  // namespace
}  // namespace client::startup
