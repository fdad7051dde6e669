#pragma once
// The run-time configuration: the file's records validated and lowered, with the
// deprecated keys folded in. Built once at start-up and only read afterwards.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "config/records.hpp"

namespace config {

struct ResolvedClientConfig {
    base::SocketAddr listen;
    // The implicit upstream `default` first when the deprecated keys built one, then the
    // [[upstreams]] entries in file order.
    std::vector<UpstreamConfig> upstreams;
    std::string default_upstream;                   // always one of the upstream ids
    std::optional<std::string> fallback_upstream;   // one of the upstream ids when set
    std::uint64_t zero_rtt_max = 0;
    std::uint64_t pool_min_size = 0;
    std::uint64_t pool_max_size = 0;
    std::uint16_t pool_max_streams_per_conn = 0;    // 1..=256
    std::uint64_t pool_idle_timeout_secs = 0;       // >= 1
    std::optional<std::uint64_t> session_rotation;  // seconds; none means never
    std::uint64_t native_udp_max_payload = 0;
    bool block_udp_443_quic = false;
    bool native_udp_enabled = false;
    bool game_services_direct_by_default = false;
    bool playrush_requires_explicit_opt_in = false;
    bool native_udp_game_realtime_enabled = false;
    bool game_realtime_udp_over_tunnel = false;
    bool native_udp_duplicate_realtime = false;
    bool gpu_offload_experimental = false;
    NativeUdpOversizedPolicy native_udp_oversized_policy = NativeUdpOversizedPolicy::Log;
    GameP2pFallbackPolicy game_p2p_fallback_policy = GameP2pFallbackPolicy::Balanced;
    std::uint32_t game_p2p_no_reply_packets = 1;  // >= 1
    base::Nanos game_p2p_no_reply_timeout{};      // >= 1 ms, capped far ahead
    base::Nanos game_p2p_suppress_ttl{};          // >= 1 s, capped far ahead
    // Trimmed, ASCII-lower-cased, non-empty process names.
    std::unordered_set<std::string> playrush_process_names;
    std::optional<RoutingConfig> routing;
    std::optional<DnsConfig> dns;
    std::optional<TunConfig> tun;

    // The second-counts above as durations. Any u64 is accepted: values past the far-future
    // cap are clamped to it, so adding them to a clock reading never overflows.
    base::Nanos pool_idle_timeout() const { return base::saturating_secs(pool_idle_timeout_secs); }
    std::optional<base::Nanos> session_rotation_interval() const {
        if (!session_rotation) return std::nullopt;
        return base::saturating_secs(*session_rotation);
    }
};

// Receives each "warn:" line of lowering, without its line end; the program writes them
// to standard error as they come, whatever the route verbosity says.
using WarningSink = std::function<void(std::string_view line)>;

// Validates `cfg` and lowers it. Stops at the first failed rule and returns its text
// ("config: ...", "legacy config: ...", ...); warnings sent before that stay sent.
std::expected<ResolvedClientConfig, base::TextError> lower_client_config(ClientConfig cfg,
                                                                         const WarningSink& warn);

}  // namespace config
